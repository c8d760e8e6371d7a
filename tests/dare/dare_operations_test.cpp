// What Integer and Boolean operations, a MemoryBlock's bytes and For loops over Integers give,
// the forms a script repeats most, and calls at the deepest level of each shape, which run on
// half the usual stack. Each script runs in a dare process of its own with TestCounter loaded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "CountedScenario.h"
#include "DareProcess.h"
#include "Scratch.h"
#include "ScriptCase.h"

namespace {

const ScriptCase kOperations[] = {
    {"IntegerOperationsWrapInEveryForm",
     R"(Dim top As Integer = @TOP@
Dim x As Integer = top
x = x + 1
Print x, top + 1, top * 2, -top - 2
If top + 1 < 0 Then Print "below"
Print top + 1 = -top - 1, top - -1 <> -top - 1
)",
     "@BOTTOM@ @BOTTOM@ -2 @TOP@\nbelow\nTrue False\n", "", 0},
    {"ComparisonsOfIntegersAgreeWithThoseOfOtherNumbers",
     R"(Dim i As Integer = -1
Dim u As UInt64 = 1
Dim d As Double = -1
Dim t As Boolean = True
Print i < 0, i < u, i = d, i <= -1, i >= 0, i > -2, Not (i = 0) And i <> 0 Or False
Print Not t Or t And Not False, t = (i < 0), False And 1 \ 0 = 0, True Or 1 \ 0 = 0
)",
     "True True True True False True True\nTrue True False True\n", "", 0},
    {"ByteReadsOfAMemoryBlock",
     R"(Dim m As MemoryBlock = "a" + Chr(10) + "b"
Dim i As Integer
Dim newlines As Integer
For i = 0 To m.Size - 1
  If m.Byte(i) = 10 Then newlines = newlines + 1
Next
Print newlines, m.Byte(0) + m.Byte(2), m.Byte(1 + 1)
Try
  Print m.Byte(i)
Catch outside As RuntimeException
  Print outside.Message
End Try
Dim none As MemoryBlock
Try
  Print none.Byte(0) = 1
Catch nothing As NilObjectException
  Print "Nil"
End Try
Print m.Byte(-1)
)",
     "1 195 98\nByte(3) lies outside the MemoryBlock of 3 bytes\nNil\n",
     "@SOURCE@:19:8: RuntimeException: Byte(-1) lies outside the MemoryBlock of 3 bytes\n", 1},
    // The counter is read again after each pass, whatever the body made of it.
    {"ForLoopsOfIntegers",
     R"(Dim i As Integer
Dim passes As Integer
For i = 1 To 10
  passes = passes + 1
  If i = 3 Then i = 8
  If i = 9 Then Continue For
  If i = 10 Then Exit For
Next
Print i, passes
For i = 3 To 1 Step -1
  Print i
Next
Print i
For i = @TOP@ - 1 To @TOP@
  passes = passes + 1
Next
Print i = @TOP@, passes
)",
     "10 5\n3\n2\n1\n0\nTrue 7\n", "", 0},
};

const Values kIntegerRange{{"TOP", std::to_string(INTPTR_MAX)}, {"BOTTOM", std::to_string(INTPTR_MIN)}};

class DareOperationTest : public CountedScenario, public testing::WithParamInterface<ScriptCase> {};

TEST_P(DareOperationTest, ScriptAndReplGiveTheExactOutputAndStatus) {
  ExpectInScriptAndRepl(GetParam(), {"--plugin", DARE_TEST_MODULE}, kIntegerRange);
}

INSTANTIATE_TEST_SUITE_P(Operations, DareOperationTest, testing::ValuesIn(kOperations), ScriptCaseName);

// A Function `Depth` whose first call gives `result` and whose body is `body` otherwise, its
// `calls`th call printed.
std::string depth(const std::string& type, const std::string& result, const std::string& body, int calls) {
  return "Function Depth(n As Integer) As " + type + "\n  If n = 1 Then Return " + result + "\n" + body +
         "End Function\nPrint Depth(" + std::to_string(calls) + ")\n";
}

std::string repeat(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) {
    repeated += text;
  }
  return repeated;
}

// The stack that dare gets here: half the usual 8 MiB, or the whole of it where a sanitizer
// makes each frame several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr rlim_t kStack = rlim_t{8} << 20;
#else
constexpr rlim_t kStack = rlim_t{4} << 20;
#endif

// Children started while it lives get `kStack` of stack.
class SmallerStack {
 public:
  SmallerStack() {
    getrlimit(RLIMIT_STACK, &saved_);
    rlimit smaller = saved_;
    smaller.rlim_cur = std::min(saved_.rlim_cur, kStack);
    EXPECT_EQ(setrlimit(RLIMIT_STACK, &smaller), 0);
  }
  ~SmallerStack() { setrlimit(RLIMIT_STACK, &saved_); }
  SmallerStack(const SmallerStack&) = delete;
  SmallerStack& operator=(const SmallerStack&) = delete;

 private:
  rlimit saved_{};
};

class DareDeepestCalls : public CountedScenario {};

// Each reaches the 2000th level: by calls alone, or by calls each inside nine blocks,
// parentheses, built-in calls or Nots of its caller.
TEST_F(DareDeepestCalls, RunOnASmallerStack) {
  const std::string nineIfs = repeat("  If n > 1 Then\n", 9) + "  Return Depth(n - 1) + 1\n" + repeat("  End If\n", 9);
  const std::string nineWhiles =
      "  Dim k As Integer\n" + repeat("  While k = 0\n", 9) + "  Return Depth(n - 1) + 1\n" + repeat("  Wend\n", 9);
  const ScriptCase cases[] = {
      {"Calls", depth("Integer", "1", "  Return Depth(n - 1) + 1\n", 2000), "2000\n", "", 0},
      {"CallsInBlocks", depth("Integer", "1", nineIfs, 200), "200\n", "", 0},
      {"CallsInLoops", depth("Integer", "1", nineWhiles, 200), "200\n", "", 0},
      {"CallsInParentheses", depth("Integer", "1", "  Return " + repeat("(", 9) + "Depth(n - 1)" + repeat(")", 9) + " + 1\n", 200),
       "200\n", "", 0},
      {"CallsInBuiltInCalls", depth("String", "\"1\"", "  Return " + repeat("Str(", 9) + "Depth(n - 1)" + repeat(")", 9) + "\n", 200),
       "1\n", "", 0},
      {"CallsUnderNots", depth("Boolean", "True", "  Return " + repeat("Not ", 9) + "Depth(n - 1)\n", 200), "False\n", "", 0},
  };
  const SmallerStack stack;
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectScriptOutcome(c, {"--plugin", DARE_TEST_MODULE, "run", "script.dare"});
  }
}

}  // namespace
