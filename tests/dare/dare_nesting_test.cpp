// Scripts of hostile shapes, as `dare run` and as `dare repl` take them: nesting beyond 256
// levels is refused where the 257th level opens, with status 2 from `run` and an error that the
// REPL survives; 256 levels, and flat chains of 100,000 terms, run; calls 2000 deep run, and
// the 2001st raises. Each script runs in a dare
// process of its own with the test module TestCounter loaded.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "CountedScenario.h"
#include "ScriptCase.h"

namespace {

const std::vector<std::string> kWithTestModule{"--plugin", DARE_TEST_MODULE};
const std::vector<std::string> kRunScript{"--plugin", DARE_TEST_MODULE, "run", "script.dare"};

std::string repeat(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) {
    repeated += text;
  }
  return repeated;
}

// `first`, then `joiner + term` until there are `terms` terms.
std::string chain(const std::string& first, const std::string& joiner, const std::string& term, int terms) {
  return first + repeat(joiner + term, terms - 1);
}

std::string refusedAt(int line, int column) {
  return "@SOURCE@:" + std::to_string(line) + ":" + std::to_string(column) + ": nested deeper than 256 levels\n";
}

// --- Shapes on one line: the same outcome from `run` and `repl` ---

const ScriptCase kLineCases[] = {
    // "Print " takes columns 1 to 6, so the Nth opener of one character is in column 6 + N.
    {"Parentheses10000", "Print " + repeat("(", 10000) + "1" + repeat(")", 10000) + "\n", "", refusedAt(1, 263), 2},
    {"Parentheses256", "Print " + repeat("(", 256) + "1" + repeat(")", 256) + "\n", "1\n", "", 0},
    {"Not10000", "Print " + repeat("Not ", 10000) + "True\n", "", refusedAt(1, 6 + 256 * 4 + 1), 2},
    {"Not256", "Print " + repeat("Not ", 256) + "False\n", "False\n", "", 0},
    {"Minus10000", "Print " + repeat("-", 10000) + "1\n", "", refusedAt(1, 263), 2},
    {"Minus256", "Print " + repeat("-", 256) + "1\n", "1\n", "", 0},
    {"CallArguments10000", "Print " + repeat("Str(", 10000) + "1" + repeat(")", 10000) + "\n", "",
     refusedAt(1, 6 + 257 * 4), 2},
    {"CallArguments256", "Print " + repeat("Str(", 256) + "1" + repeat(")", 256) + "\n", "1\n", "", 0},
    {"PlusChain100000", chain("Print 1", " + ", "1", 100000) + "\n", "100000\n", "", 0},
    {"AndChain100000", chain("Print True", " And ", "True", 100000) + "\n", "True\n", "", 0},
    {"OrChain100000", chain("Print False", " Or ", "False", 99999) + " Or True\n", "True\n", "", 0},
    {"StringJoin100000", "Print Len(" + chain("\"a\"", " + ", "\"b\"", 100000) + ")\n", "100000\n", "", 0},
    {"MemberChain100000", chain("Print TestCounter.make(4)", ".", "same", 100000) + ".label\nPrint TestCounter.liveCount\n",
     "counter 4\n0\n", "", 0},
    // The left operand of each IsA is a Boolean, so the innermost IsA but one fails.
    {"IsAChain100000", "Dim c As New TestCounter(1)\nPrint c" + repeat(" IsA TestCounter = True", 50000) + "\n", "",
     "@SOURCE@:2:25: RuntimeException: type mismatch: expected an object, found Boolean\n", 1},
    {"AmpersandChain100000", chain("Print \"a\"", " & ", "\"b\"", 100000) + "\n", "",
     "@SOURCE@:1:11: unexpected character '&'\n", 2},
};

// --- Calls: a Function that calls itself from its body goes 2000 calls deep; one first called
// inside a block of the main script starts a level deeper ---

const std::string kDepth = "Function Depth(n As Integer) As Integer\n  If n = 1 Then Return 1\n  Return Depth(n - 1) + 1\nEnd Function\n";
// The report of the call that goes too deep, with the stack of the calls that were made: `calls`
// of Depth, the first made by the main script at `firstCall` (LINE:COLUMN).
std::string callTooDeep(int calls, const std::string& firstCall) {
  return "@SOURCE@:3:10: RuntimeException: calls nested deeper than 2000 levels\n  at @SOURCE@:3:10 in Depth\n  ... " +
         std::to_string(calls - 1) + " more times\n  at @SOURCE@:" + firstCall + "\n";
}

const ScriptCase kCallCases[] = {
    {"SelfCalls2000", kDepth + "Print Depth(2000)\n", "2000\n", "", 0},
    {"SelfCalls2001", kDepth + "Print Depth(2001)\n", "", callTooDeep(2000, "5:7"), 1},
    {"SelfCalls1999FromABlock", kDepth + "If True Then\n  Print Depth(1999)\nEnd If\n", "1999\n", "", 0},
    {"SelfCalls2000FromABlock", kDepth + "If True Then\n  Print Depth(2000)\nEnd If\n", "", callTooDeep(1999, "6:9"), 1},
};

// --- Nested blocks: the REPL refuses the line that opens the 257th level and drops the rest of
// the blocks up to their end ---

struct BlockCase {
  std::string name;
  std::string prelude;  // one line
  std::string opener;
  std::string body;  // one line or more; gives "in" at any depth
  std::string closer;
};

std::ostream& operator<<(std::ostream& stream, const BlockCase& c) { return stream << c.name; }

const BlockCase kBlockCases[] = {
    {"If", "Print \"start\"", "If True Then", "Print \"in\"", "End If"},
    {"While", "Dim n As Integer", "While n = 0", "n = 1\nPrint \"in\"", "Wend"},
    {"For", "Dim i As Integer", "For i = 1 To 1", "Print \"in\"", "Next"},
    {"Try", "Print \"start\"", "Try", "Print \"in\"", "End Try"},
};

std::string nested(const BlockCase& c, int depth) {
  return c.prelude + "\n" + repeat(c.opener + "\n", depth) + c.body + "\n" + repeat(c.closer + "\n", depth);
}

std::string preludeOutput(const BlockCase& c) { return c.prelude.starts_with("Print") ? "start\n" : ""; }

class DareNestingLineTest : public CountedScenario, public testing::WithParamInterface<ScriptCase> {};

TEST_P(DareNestingLineTest, GivesTheSameInAScriptAndInTheRepl) { ExpectInScriptAndRepl(GetParam(), kWithTestModule); }

INSTANTIATE_TEST_SUITE_P(Shapes, DareNestingLineTest, testing::ValuesIn(kLineCases), ScriptCaseName);
INSTANTIATE_TEST_SUITE_P(Calls, DareNestingLineTest, testing::ValuesIn(kCallCases), ScriptCaseName);

class DareNestingBlockTest : public CountedScenario, public testing::WithParamInterface<BlockCase> {};

TEST_P(DareNestingBlockTest, RunRefusesTheOpenerOfLevel257) {
  ExpectScriptOutcome({GetParam().name, nested(GetParam(), 10000), "", refusedAt(1 + 257, 1), 2}, kRunScript);
}

TEST_P(DareNestingBlockTest, ReplRefusesTheOpenerOfLevel257AndGoesOn) {
  ExpectReplOutcome({GetParam().name, nested(GetParam(), 257), preludeOutput(GetParam()), refusedAt(1 + 257, 1), 2},
                    kWithTestModule);
}

TEST_P(DareNestingBlockTest, Runs256LevelsInAScriptAndInTheRepl) {
  ExpectInScriptAndRepl({GetParam().name, nested(GetParam(), 256), preludeOutput(GetParam()) + "in\n", "", 0}, kWithTestModule);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DareNestingBlockTest, testing::ValuesIn(kBlockCases),
                         [](const testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

class DareNesting : public CountedScenario {};

// Blocks and expressions count as one nesting: 200 blocks leave room for 56 parentheses.
TEST_F(DareNesting, BlocksAndParenthesesShareTheLevels) {
  const std::string ifs = repeat("If True Then\n", 200);
  const std::string ends = repeat("End If\n", 200);
  const ScriptCase cases[] = {
      {"Parentheses57", ifs + "Print " + repeat("(", 57) + "1" + repeat(")", 57) + "\n" + ends, "",
       "script.dare:201:63: nested deeper than 256 levels\n", 2},
      {"Parentheses56", ifs + "Print " + repeat("(", 56) + "1" + repeat(")", 56) + "\n" + ends, "1\n", "", 0},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectScriptOutcome(c, kRunScript);
  }
}

}  // namespace
