// The text functions of the language as `dare run` and `dare repl` take them: lengths and
// positions in characters of UTF-8 text, searches that set case aside, fields and arrays of
// String, number formats, and the messages of calls that give the wrong arguments.
#include <gtest/gtest.h>

#include "DareProcess.h"
#include "ScriptCase.h"

namespace {

// Each case gives a name, a script, the exact standard output, the error text and the exit status;
// here the last two are empty and 0. Print puts one space between its values, so a changed value
// shifts a whole expected line. The raw strings need the dare delimiter because some scripts
// contain a parenthesis followed by a quote, as in ":)", which would end a plain raw string.
// Worked results: InStr("Straße", "SS") is 5, since ß matches as two letters yet counts as one
// position; Split("", ",") has upper bound 0, one empty field; Format rounds halves away from
// zero, so 2.5 gives 3 and -2.5 gives -3.
const ScriptCase kText[] = {
    {"LengthsAndPiecesCountCharacters",
     R"dare(Print Len("héllo"), Len("日本"), Len(Chr(128512) + "!"), Len("")
Print Left("héllo", 2), Left("日本語", 5), "[" + Left("abc", 0) + "]", "[" + Left("abc", -1) + "]"
Print Right("héllo", 3), Right("日本語", 9), "[" + Right("abc", 0) + "]", "[" + Right("abc", -2) + "]"
Print Mid("héllo", 2), Mid("héllo", 2, 2), Mid("日本語", 3, 5), "[" + Mid("abc", 4) + "]", "[" + Mid("abc", 0) + "]"
Print "[" + Mid("abc", 2, 0) + "]", Mid("abc", 2, -1), Mid(Chr(128512) + "ab", 2, 1), left("abc", 1)
)dare",
     "5 2 2 0\nhé 日本語 [] []\nllo 日本語 [] []\néllo él 語 [] []\n[] bc a a\n", "", 0},
    {"SearchesSetCaseAside",
     R"dare(Print InStr("Hello World", "world"), InStr("abcabc", "c"), InStr(4, "abcabc", "A"), InStr(7, "abc", "a"), InStr(-3, "abc", "b")
Print InStr("abc", "x"), InStr("abc", ""), InStr("", "a"), InStr("日本語", "語"), InStr("ÉCOLE é", "é"), InStr("Straße", "SS")
Print Replace("a-b-c", "-", "+"), ReplaceAll("a-b-c", "-", "+"), ReplaceAll("Ab ab AB", "ab", "x"), Replace("abc", "", "x"), ReplaceAll("aaa", "aa", "b")
Print ReplaceAll("日本の日本", "日本", "Japan"), ReplaceAll("😀 and 😀", "😀", ":)"), ReplaceAll("ÉTÉ", "é", "e")
Print StrComp("a", "b", 0), StrComp("b", "a", 0), StrComp("a", "A", 0), StrComp("a", "A", 1), StrComp("a", "B", 0), StrComp("a", "B", 1)
Print StrComp("straße", "STRASSE", 1), StrComp("é", "f", 0), StrComp("", "", 0)
)dare",
     "7 3 4 0 2\n0 0 0 3 1 5\na+b-c a+b+c x x x abc ba\nJapanのJapan :) and :) eTe\n-1 1 1 0 1 -1\n0 1 0\n", "", 0},
    {"TrimAndCaseMapping",
     R"dare(Print "[" + Trim("  hi there  ") + "]", "[" + LTrim(Chr(9) + "hi ") + "]", "[" + RTrim(" hi" + EndOfLine) + "]"
Print "[" + Trim(Chr(12288) + "日本" + Chr(160)) + "]", "[" + Trim("   ") + "]", "[" + Trim("") + "]"
Print Uppercase("héllo wörld"), Uppercase("straße"), Uppercase("日本"), Lowercase("ÉCOLE"), Lowercase("ΟΔΟΣ"), Uppercase(Chr(128512) + "a")
)dare",
     "[hi there] [hi ] [ hi]\n[日本] [] []\nHÉLLO WÖRLD STRASSE 日本 école οδος 😀A\n", "", 0},
    {"SplitAndJoinWithArrays",
     R"dare(Dim parts() As String
parts = Split("a,b,,c", ",")
Print UBound(parts), parts(0), parts(3), "[" + parts(2) + "]"
parts = Split("one two  three")
Print UBound(parts), Join(parts, "|")
parts = Split("", ",")
Print UBound(parts), "[" + parts(0) + "]"
parts = Split("日本😀", "")
Print UBound(parts), Join(parts, "-"), Join(Split("x y z")), Join(Split("a::b::c", "::"), "/")
parts = Split("no delimiter here", ";")
Print UBound(parts), Join(parts, "+")
Dim empty() As String
Print "[" + Join(empty, ",") + "]"
Dim shared() As String
shared = parts
shared(0) = "changed"
Print parts(0)
)dare",
     "3 a c []\n3 one|two||three\n0 []\n2 日-本-😀 x y z a/b/c\n0 no delimiter here\n[]\nchanged\n", "", 0},
    {"SplitGivesDimAndForEachTheirArrays",
     R"dare(Dim words() As String = Split("one two three")
For Each w As String In Split("a,b", ",")
  Print w
Next
Dim shared() As String = words
shared(0) = "uno"
Print Join(words, "+"), UBound(shared)
)dare",
     "a\nb\nuno+two+three 2\n", "", 0},
    {"FieldsCountFromOne",
     R"dare(Print CountFields("a,b,,c", ","), CountFields("", ","), CountFields("abc", ","), CountFields("日本", ""), CountFields("aXbxc", "x")
Print NthField("a,b,,c", ",", 2), "[" + NthField("a,b,,c", ",", 3) + "]", "[" + NthField("a,b", ",", 3) + "]", "[" + NthField("a,b", ",", 0) + "]"
Print NthField("日本,語", ",", 2), NthField("a--b--c", "--", 3)
)dare",
     "4 1 1 2 2\nb [] [] []\n語 c\n", "", 0},
    {"FormatShowsNumbers",
     R"dare(Print Format(1234567.891, "#,##0.00"), Format(1234.5, "#,###"), Format(0.5, "#.##"), Format(0.5, "0.00"), Format(3, "#.##"), Format(3, "0")
Print Format(-5, "0"), Format(-5, "-0"), Format(5, "-0"), Format(5, "+0"), Format(-5, "+0"), Format(0, "+0")
Print Format(0.256, "0.0%"), Format(1, "0%"), Format(2.5, "0"), Format(-2.5, "0"), Format(0.125, "0.00"), Format(-0.001, "0.00")
Print Format(42, "\#0"), Format(5551212, "###\-####"), Format(7, "000"), Format(12345, "0"), Format(12.5, ".00"), Format(1.5, "#.#\%")
Print Format(-3.5, "#.0;(#.0)"), Format(3.5, "#.0;(#.0)"), Format(0, "#;-#;zero"), Format(9223372036854775807, "#,#")
Print Format(18446744073709551615, "#"), Format(1.0 / 0, "#"), "[" + Format(5, "") + "]", Format(12, "a#b")
)dare",
     "1,234,567.89 1,235 .5 0.50 3. 3\n-5 -5 5 +5 -5 +0\n25.6% 100% 3 -3 0.13 0.00\n#42 555-1212 007 12345 12.50 1.5%\n"
     "(3.5) 3.5 zero 9,223,372,036,854,775,807\n18446744073709551615 inf [5] a12b\n",
     "", 0},
    {"EndOfLineIsTheSystemsNewline", "Print Len(EndOfLine), Asc(EndOfLine), \"a\" + EndOfLine() + \"b\"\n", "1 10 a\nb\n", "",
     0},
};

// Two kinds of failure share this table. Entries in Refused give a name, a script and a message
// that starts with line and column, both counted from 1: in Print Len(Split("a b")) the inner call
// starts at column 11, so the message says 1:11. The other entries spell out the whole case: no
// output, a RuntimeException on the error stream and status 1. Their position is that of the call,
// not of the argument at fault: Left("abc", "x") reports 1:7 although "x" stands at column 19. A
// position such as 1.5e30, which no Integer can hold, raises an error, whereas small out-of-range
// positions like 0 or -3 in the table above are accepted.
const ScriptCase kErrors[] = {
    Refused({"TooFewArgumentsForAnOptionalOne", "Print Mid(\"abc\")\n",
             "1:7: Mid takes 2 or 3 arguments"}),
    Refused({"TooManyArgumentsForAnOptionalOne", "Print InStr(1, \"a\", \"b\", \"c\")\n",
             "1:7: InStr takes 2 or 3 arguments"}),
    Refused({"WrongArgumentCount", "Print Left(\"abc\")\n",
             "1:7: Left takes 2 arguments"}),
    Refused({"ArgumentsWhereThereAreNone", "Print EndOfLine(1)\n",
             "1:7: EndOfLine takes 0 arguments"}),
    Refused({"SplitWhereAValueIsTaken", "Print Len(Split(\"a b\"))\n",
             "1:11: Split gives an array, not a value"}),
    Refused({"JoinOfAValue", "Print Join(\"a b\")\n",
             "1:12: Join takes an array of String"}),
    Refused({"JoinOfAnArrayOfIntegers", "Dim n() As Integer\nPrint Join(n)\n",
             "2:12: Join takes an array of String"}),
    Refused({"SplitIntoAnArrayOfIntegers", "Dim n() As Integer\nn = Split(\"1 2\")\n",
             "2:5: 'n' takes an array of Integer"}),
    Refused({"SplitIntoADimOfIntegers", "Dim n() As Integer = Split(\"1 2\")\n",
             "1:22: 'n' takes an array of Integer"}),
    Refused({"ForEachOverAValueOfABuiltIn", "For Each x As String In Left(\"a\", 1)\nNext\n",
             "1:25: expected an array variable, found 'Left'"}),
    Refused({"SubNamedAfterABuiltIn", "Sub Trim()\nEnd Sub\n",
             "1:5: 'Trim' is the name of a built-in function"}),
    {"TextWhereAnIntegerIsTaken", "Print Left(\"abc\", \"x\")\n", "",
     "@SOURCE@:1:7: RuntimeException: type mismatch: expected Integer, found String\n", 1},
    {"NumberWhereTextIsTaken", "Print Uppercase(3)\n", "",
     "@SOURCE@:1:7: RuntimeException: type mismatch: expected String, found Integer\n", 1},
    {"TextWhereANumberIsTaken", "Print Format(\"3\", \"#\")\n", "",
     "@SOURCE@:1:7: RuntimeException: type mismatch: expected a number, found String\n", 1},
    {"PositionBeyondInteger", "Print Mid(\"abc\", 1.5e30)\n", "",
     "@SOURCE@:1:7: RuntimeException: 1.5e+30 is out of the range of Integer\n", 1},
    {"UnknownComparisonMode", "Print StrComp(\"a\", \"b\", 2)\n", "",
     "@SOURCE@:1:7: RuntimeException: StrComp: the mode is 0 (binary) or 1 (case-insensitive), not 2\n", 1},
};

// Adds no state or set-up of its own; it exists so that one TEST_P body can serve both tables,
// which works because their elements have the same type.
class DareTextTest : public testing::TestWithParam<ScriptCase> {};

// The same expectation has to hold for a script file and for a session, so a case must not depend
// on which of the two runs it. Messages that begin with the source's name therefore write @SOURCE@
// in its place.
TEST_P(DareTextTest, ScriptAndReplGiveTheExactOutput) { ExpectInScriptAndRepl(GetParam(), {}); }

// The prefix keeps the two instantiations of this fixture apart in test names and filters, so it
// must differ from the one below. Googletest also requires the names that the generator returns to
// be unique within an instantiation and free of spaces and punctuation, which limits what a new
// case can be called.
INSTANTIATE_TEST_SUITE_P(Text, DareTextTest, testing::ValuesIn(kText), ScriptCaseName);
INSTANTIATE_TEST_SUITE_P(Errors, DareTextTest, testing::ValuesIn(kErrors), ScriptCaseName);

// Text that is not UTF-8 is cut into characters as Len counts them: a byte that begins no
// sequence, with the continuation bytes after it; case mapping leaves such bytes as they are.
TEST(DareTextNotUtf8, IsCountedAndKeptByteForByte) {
  // The literal is broken after \x80 because a hex escape takes every hex digit that follows, and
  // the letter a is one. The string holds three characters: FF with the 80 after it, the letter a,
  // and C3, which starts a sequence that never continues. So Len is 3, InStr finds "A" at 2 with
  // case set aside, Mid from 2 leaves 2 characters, and Asc of the last is 195, which is hex C3.
  const ScriptCase c{"NotUtf8",
                     "Dim s As String = \"\xff\x80" "a\xc3\"\n"
                     "Print Len(s), InStr(s, \"A\"), Len(Mid(s, 2)), Asc(Right(s, 1)), Uppercase(s) = \"\xff\x80" "A\xc3\"\n",
                     "3 2 2 195 True\n", "", 0};
  // The script prints only numbers and the result of a comparison, never the raw bytes, so the
  // expected output is plain ASCII even though the script's own text is not valid UTF-8.
  ExpectInScriptAndRepl(c, {});
}

}  // namespace
