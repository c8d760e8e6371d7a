// `dare run`: scripts with their exact output, diagnostics and exit status. Each script runs in
// a dare process of its own with the test module TestCounter (tests/dare/module) loaded.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "DareProcess.h"
#include "Scratch.h"
#include "ScriptCase.h"

namespace {

// Checks the dare interpreter from the outside: rows of script text and expected result go through
// parameterized tests, which start dare and compare what it prints, what it reports and how it
// exits. Rows of scripts that do not parse are first turned into the same kind of row, so both
// share one path through expectOutcome; the interrupt tests start dare themselves. A row holds a
// name, the script, standard output, standard error and the exit status. Script text begins right
// after R"(, so the positions in diagnostics count from there: 8:20 is the value in the eighth
// line, Dim i As Integer = 1e300.
const ScriptCase kScripts[] = {
    // --- Expressions and values ---
    {"ArithmeticFollowsPrecedenceAndTypes",
     R"(Print 1 + 2 * 3, (1 + 2) * 3, 7 \ 2, 7 Mod 3, 7 / 2, -7 \ 2, -7 Mod 2
Print 1.5e3, 0.1 + 0.2, 2.5 * 2, 10 / 4
Print @INTEGER_MAX@ + 1, @FIRST_UINT64@, 18446744073709551615 + 1
Print 7.9 \ 2, -2 * -3, --4
)",
     "7 9 3 1 3.5 -3 -1\n1500 0.30000000000000004 5 2.5\n@INTEGER_MIN@ @FIRST_UINT64@ 0\n3 6 4\n", "", 0},
    {"ComparisonsAndBooleans",
     R"(Print 1 < 2, 2 <= 2, 3 > 4, 4 >= 5, 1 = 1.0, 3 <> 3
Print "abc" < "abd", "b" > "abc", "a" = "a", "a" = "A"
Print -1 < 18446744073709551615, 18446744073709551615 > 1
Print True And False, True Or False, Not True, Not 1 = 2, True = True
)",
     "True True False False True False\nTrue True True False\nTrue True\nFalse True False True True\n", "", 0},
    {"NaNIsUnorderedWithEveryNumber",
     R"(Dim n As Double = 0 / 0
Print n = n, n <> n, n < 1, n > 1, n = 1, n <= 1, n >= 1, 1 <> n
)",
     "False True False False False False False True\n", "", 0},
    {"StringsConcatenateAndKeepEveryByte",
     R"(Dim s As String = "say ""hi"""
Print s + "!", "[" + s + "]"
Dim empty As String
Print "[" + empty + "]", empty = ""
)",
     "say \"hi\"! [say \"hi\"]\n[] True\n", "", 0},
    {"ByteOrderMarkAtTheStartIsSkipped", "\xEF\xBB\xBFPrint \"after the mark\"\n", "after the mark\n", "", 0},
    {"PrintWithoutValuesAndComments",
     R"(' a comment
Print "a" ' after a statement
Print // nothing but a comment
Print "b" // another
)",
     "a\n\nb\n", "", 0},
    {"KeywordsAndNamesIgnoreCase",
     R"(DIM Count AS INTEGER = 2
count = COUNT + 1
print count, TRUE, nil = NIL
dim c as new testcounter(4)
PRINT C.VALUE, C.Label
)",
     "3 True True\n4 counter 4\n", "", 0},

    // --- Variables and conversions ---
    {"DimGivesEachTypeItsDefault",
     R"(Dim i As Integer
Dim u As UInt64
Dim d As Double
Dim b As Boolean
Dim s As String
Dim c As TestCounter
Print i, u, d, b, "[" + s + "]", c Is Nil
)",
     "0 0 0 False [] True\n", "", 0},
    {"AssignmentConvertsToTheDeclaredType",
     R"(Dim i As Integer = 7.9
Dim u As UInt64 = 18446744073709551615
Dim d As Double = 3
Print i, u, d / 2
i = -7.9
u = 18446744073709551615
d = u
Print i, u, d
)",
     "7 18446744073709551615 1.5\n-7 18446744073709551615 18446744073709551616\n", "", 0},
    {"DoublesOutOfRangeDoNotConvert",
     R"(Dim u As UInt64 = 1e19
Print u
Try
  u = -1.5
Catch e As RuntimeException
  Print e.Message
End Try
Dim i As Integer = 1e300
)",
     "10000000000000000000\n-1.5 is out of the range of UInt64\n",
     "script.dare:8:20: RuntimeException: 1e+300 is out of the range of Integer\n", 1},
    {"CallWithANumberBeyondItsParametersRange",
     R"(Dim found As TestCounter
Try
  Print TestCounter.successor(-1)
Catch e As RuntimeException
  Print e.Message
End Try
Try
  Print TestCounter.find(18446744073709551615, found)
Catch e As RuntimeException
  Print e.Message
End Try
Print TestCounter.successor("1")
)",
     "-1 is out of the range of UInt64\n18446744073709551615 is out of the range of Integer\n",
     "script.dare:12:7: RuntimeException: no declaration of TestCounter.successor fits (String); declared: successor(value as "
     "UInt64) as UInt64\n",
     1},
    {"IntegersOutOfTheDeclaredRangeDoNotConvert",
     R"(Dim u As UInt64 = 5
Try
  u = -1
Catch e As RuntimeException
  Print e.Message
End Try
Dim i As Integer = 7
Try
  i = 18446744073709551615
Catch e As RuntimeException
  Print e.Message
End Try
Print u, i
Dim wrapped As UInt64 = -1
)",
     "-1 is out of the range of UInt64\n18446744073709551615 is out of the range of Integer\n5 7\n",
     "script.dare:14:25: RuntimeException: -1 is out of the range of UInt64\n", 1},

    // --- Control flow ---
    {"IfElseIfElseChoosesOneBranch",
     R"(Dim i As Integer
For i = 1 To 3
  If i = 1 Then
    Print "one"
  ElseIf i = 2 Then
    Print "two"
  Else
    Print "many"
  End If
Next
If i = 4 Then Print "after the loop", i
If False Then Print "never"
)",
     "one\ntwo\nmany\nafter the loop 4\n", "", 0},
    {"ForCountsWithStepsOfAnySign",
     R"(Dim i As Integer
For i = 10 To 1 Step -4
  Print i
Next i
For i = 5 To 1
  Print "never"
Next
Print i
Dim x As Double
For x = 0 To 1 Step 0.25
  Print x
Next
)",
     "10\n6\n2\n5\n0\n0.25\n0.5\n0.75\n1\n", "", 0},
    // A loop ends after its last value, even at the ends of its counter's type; the counter then
    // keeps the last value it took.
    {"ForEndsAtTheTopOfInteger",
     R"(Dim top As Integer = @INTEGER_MAX@
Dim i As Integer
For i = top - 1 To top
  Print i
Next
Print "after", i
For i = top - 5 To top Step 3
  Print i
Next
Print "after", i
For i = top To 18446744073709551615
  Print i
Next
Print "after", i
)",
     "@INTEGER_MAX_LESS_1@\n@INTEGER_MAX@\nafter @INTEGER_MAX@\n@INTEGER_MAX_LESS_5@\n@INTEGER_MAX_LESS_2@\n"
     "after @INTEGER_MAX_LESS_2@\n@INTEGER_MAX@\nafter @INTEGER_MAX@\n",
     "", 0},
    {"ForEndsAtTheBottomOfInteger",
     R"(Dim bottom As Integer = @INTEGER_MIN_PLUS_1@ - 1
Dim i As Integer
For i = bottom + 1 To bottom Step -1
  Print i
Next
Print "after", i
)",
     "@INTEGER_MIN_PLUS_1@\n@INTEGER_MIN@\nafter @INTEGER_MIN@\n", "", 0},
    {"ForEndsAtTheEndsOfUInt64",
     R"(Dim u As UInt64
For u = 18446744073709551614 To 18446744073709551615
  Print u
Next
Print "after", u
For u = 0 To 18446744073709551615 Step 9223372036854775808
  Print u
Next
Print "after", u
For u = 1 To 0 Step -1
  Print u
Next
Print "after", u
)",
     "18446744073709551614\n18446744073709551615\nafter 18446744073709551615\n0\n9223372036854775808\n"
     "after 9223372036854775808\n1\n0\nafter 0\n",
     "", 0},
    {"ForEndsWhenTheStepNoLongerMovesTheCounter",
     R"(Dim d As Double
For d = 9007199254740992 To 9007199254740994
  Print d
Next
Print "after", d
For d = 0 To 1e308 * 10 Step 1e308 * 10
  Print d
Next
Print "after", d
For d = 0 To 1 Step 0 / 0
  Print d
Next
)",
     "9007199254740992\nafter 9007199254740992\n0\ninf\nafter inf\n0\n", "", 0},
    {"WhileRunsUntilTheConditionFails",
     R"(Dim n As Integer = 3
While n > 0
  n = n - 1
  If n = 1 Then Print "n is one"
Wend
Print n
)",
     "n is one\n0\n", "", 0},
    {"AndOrShortCircuit",
     R"(Dim c As TestCounter
If c Is Nil Or c.Value > 0 Then Print "or stops at True"
If Not (c Is Nil) And c.Value > 0 Then Print "never"
Print "and stops at False"
)",
     "or stops at True\nand stops at False\n", "", 0},

    // --- Classes of a module ---
    {"NewRunsTheConstructorThatFitsTheArguments",
     R"(Dim c As New TestCounter
Dim d As New TestCounter(5)
Dim e As TestCounter = New TestCounter(6)
Print c.Value, d.Value, e.Value, TestCounter.liveCount
)",
     "100 5 6 3\n", "", 0},
    {"PropertiesAndSetterRoutines",
     R"(Dim c As New TestCounter(1)
c.Value = 9
c.Step = 3
c.increment
c.increment()
Print c.Value, c.Step
)",
     "15 3\n", "", 0},
    {"CallsWithAndWithoutParentheses",
     R"(Dim c As New TestCounter(20)
Print c.add(5)
c.add 5
c.add(5)
Print c.Value, c.label, c.label()
)",
     "25\n35 counter 35 counter 35\n", "", 0},
    {"OverloadsAreChosenByTheArguments",
     R"(Dim c As New TestCounter(25)
Print c.scaled(2), c.scaled(0.5)
Print TestCounter.join("a", "b"), TestCounter.join("a", "b", "c")
)",
     "50 12.5\na+b a+b+c\n", "", 0},
    {"SharedMethodsTakeAndGiveEveryValueType",
     R"(Print TestCounter.negate(True), TestCounter.negate(False)
Print TestCounter.successor(18446744073709551614), TestCounter.squareRoot(2.25)
)",
     "False True\n18446744073709551615 1.5\n", "", 0},
    {"ChainedCallsAndObjectIdentity",
     R"(Dim c As New TestCounter(3)
Dim d As New TestCounter(3)
Print TestCounter.make(4).same.label
Print c.same Is c, c Is d, c = c.same, c <> d, c IsA TestCounter, c IsA MemoryBlock, Nil IsA TestCounter
Print TestCounter.liveCount
)",
     "counter 4\nTrue False True True True False False\n2\n", "", 0},
    {"ByRefArgumentsLeaveTheirResultInTheVariable",
     R"(Dim n As Integer = -1
Print TestCounter.parse("42", n), n
Print TestCounter.parse("x", n), n
Dim found As TestCounter
Print TestCounter.find(7, found), found.Value, TestCounter.liveCount
Print TestCounter.find(-1, found), found Is Nil, TestCounter.liveCount
)",
     "True 42\nFalse 42\nTrue 7 1\nFalse True 0\n", "", 0},
    {"ByRefVariablesKeepTheirDeclaredType",
     R"(Dim r As RuntimeException
Dim f As TestFailure
TestCounter.recycle(r)
TestCounter.recycle r
Print r.Message
TestCounter.recycle(f)
)",
     "recycled\n", "script.dare:6:1: RuntimeException: type mismatch: expected TestFailure, found RuntimeException\n", 1},

    // --- Memory blocks ---
    {"MemoryBlockSizeAndStringValue",
     R"(Dim m As New MemoryBlock(8)
m.StringValue(2, 3) = "abc"
Print m.Size, m.StringValue(2, 3), m.StringValue(3, 1)
m.StringValue(0, 2) = "xyz"
m.StringValue(5, 3) = "q"
Dim c As New TestCounter(0)
Print c.byteSum(m), 120 + 121 + 97 + 98 + 99 + 113
)",
     "8 abc b\n648 648\n", "", 0},
    {"StringsConvertToMemoryBlocksWithTheirZeroBytes",
     R"(Dim m As New MemoryBlock(4)
m.StringValue(1, 1) = "A"
Dim copy As MemoryBlock = m.StringValue(0, 4)
Dim c As New TestCounter(2)
Print copy.Size, c.byteSum(copy), c.byteSum(m.StringValue(0, 4)), c.byteSum("ab")
Print c.fill(3).Size, c.byteSum(c.fill(3))
)",
     "4 65 65 195\n3 6\n", "", 0},

    // --- Exceptions ---
    {"CatchClausesAreTriedInOrder",
     R"(Try
  Dim c As New TestCounter(1)
  c.fail("boom")
  Print "never"
Catch e As NilObjectException
  Print "wrong clause"
Catch e As RuntimeException
  Print "caught", e.Message
Finally
  Print "finally"
End Try
)",
     "caught boom\nfinally\n", "", 0},
    {"CallOnNilRaisesNilObjectException",
     R"(Dim c As TestCounter
Try
  c.increment
Catch e As NilObjectException
  Print e.Message
End Try
Try
  Print c.Value
Catch e As RuntimeException
  Print e.Message, e IsA NilObjectException
End Try
)",
     "calling increment on Nil\nreading Value on Nil True\n", "", 0},
    {"RaiseThrowsTheObjectItself",
     R"(Dim r As New RuntimeException
r.Message = "mine"
Try
  Raise r
Catch err As RuntimeException
  Print err.Message, err Is r
End Try
)",
     "mine True\n", "", 0},
    {"FinallyRunsWhileAnExceptionPassesThrough",
     R"(Try
  Try
    Raise New NilObjectException
  Catch e As TestCounter
    Print "not an exception class"
  Finally
    Print "inner finally"
  End Try
Catch
  Print "outer catch"
End Try
)",
     "inner finally\nouter catch\n", "", 0},
    {"AnExceptionInCatchReplacesTheFirst",
     R"(Try
  Try
    Raise New NilObjectException
  Catch
    Dim second As New RuntimeException
    second.Message = "second"
    Raise second
  End Try
Catch e As RuntimeException
  Print e.Message, e IsA NilObjectException
End Try
)",
     "second False\n", "", 0},
    {"ExceptionClassOfAModule",
     R"(Try
  TestCounter.failWithCode(7)
Catch e As RuntimeException
  Print e.Message, e.Code, e IsA TestFailure
End Try
TestCounter.failWithCode(9)
)",
     "failure 7 7 True\n", "script.dare:6:1: TestFailure: failure 9\n", 1},
    {"UncaughtExceptionEndsTheScriptWithStatus1",
     R"(Print "start"
Dim c As New TestCounter(1)
c.fail("broken")
Print "never"
)",
     "start\n", "script.dare:3:2: RuntimeException: broken\n", 1},
    {"UncaughtNilObjectExceptionNamesItsLine",
     R"(Dim c As TestCounter

Print c.label
)",
     "", "script.dare:3:8: NilObjectException: reading label on Nil\n", 1},
    {"RaisedExceptionWithoutMessage",
     "Raise New NilObjectException\n", "", "script.dare:1:7: NilObjectException\n", 1},
    {"TypeMismatchIsARuntimeException",
     R"(Dim i As Integer
Try
  i = "seven"
Catch e As RuntimeException
  Print e.Message
End Try
If 1 Then Print "never"
)",
     "type mismatch: expected Integer, found String\n",
     "script.dare:7:4: RuntimeException: type mismatch: expected Boolean, found Integer\n", 1},
    {"OperatorsRefuseMismatchedOperands",
     R"(Try
  Print 1 + "a"
Catch e As RuntimeException
  Print e.Message
End Try
Print True + 1
)",
     "type mismatch: Integer + String\n", "script.dare:6:12: RuntimeException: type mismatch: Boolean + Integer\n", 1},
    {"IntegerDivisionByZero",
     "Print 1 / 0, -1 / 0\nPrint 1 \\ 0\n", "inf -inf\n", "script.dare:2:9: RuntimeException: division by zero\n", 1},
    {"MemoryBlockOutOfBounds",
     R"(Dim m As New MemoryBlock(8)
Print m.StringValue(6, 3)
)",
     "", "script.dare:2:8: RuntimeException: StringValue(6, 3) lies outside the MemoryBlock of 8 bytes\n", 1},
    {"UnknownMethodIsARuntimeException",
     R"(Dim c As New TestCounter(1)
c.frobnicate
)",
     "", "script.dare:2:2: RuntimeException: class TestCounter has no method frobnicate\n", 1},

    // --- Lifetime of objects ---
    {"ObjectsAreUnlockedWhenTheirVariablesGo",
     R"(Dim keep As New TestCounter(1)
keep.announce
If True Then
  Dim inner As TestCounter = TestCounter.make(2)
  inner.announce
End If
Print "after the block"
keep = TestCounter.make(3)
keep.announce
Print "end of script"
)",
     "destroying counter 2\nafter the block\ndestroying counter 1\nend of script\ndestroying counter 3\n", "", 0},
    {"ObjectsAreUnlockedWhenAnExceptionEndsTheScript",
     R"(Dim c As New TestCounter(5)
c.announce
c.fail("stop")
)",
     "destroying counter 5\n", "script.dare:3:2: RuntimeException: stop\n", 1},
    {"QuittingTheApplicationExitsWith3",
     R"(Print "before"
TestCounter.quit("farewell through descriptor 1")
Print "never"
)",
     "before\nfarewell through descriptor 1\n", "", 3},
};

// Scripts that do not parse.
const ParseErrorCase kParseErrors[] = {
    {"UnknownName", "If x Then Print 1\n", "1:4: unknown name 'x'"},
    {"MissingExpression", "Print 1 +\n", "1:10: expected an expression, found end of line"},
    {"MissingThen", "If True\n", "1:8: expected 'Then', found end of line"},
    {"MissingEndIf", "If True Then\n  Print 1\n", "3:1: expected ElseIf, Else or End If for the If on line 1, found end of file"},
    {"WrongBlockEnd", "While True\nEnd If\n", "2:1: expected Wend for the While on line 1, found 'End If'"},
    {"EndWithoutBlock", "Print 1\nWend\n", "2:1: expected a statement, found 'Wend'"},
    {"MissingEndTry", "Try\nCatch\nPrint 1\nEnd If\n", "4:1: expected Catch, Finally or End Try for the Try on line 1, found 'End If'"},
    {"NextOfAnotherCounter", "Dim i As Integer\nDim j As Integer\nFor i = 1 To 2\nNext j\n", "4:6: expected 'i' or end of line, found 'j'"},
    {"UnterminatedString", "Print \"abc\n", "1:7: expected '\"' to end the string, found end of line"},
    {"UnexpectedCharacter", "Print 1 $ 2\n", "1:9: unexpected character '$'"},
    // A character that does not show is named by its code point; bytes that are no UTF-8 by the first.
    {"UnexpectedControlCharacter", "Print 1 \x01 2\n", "1:9: unexpected character U+0001"},
    {"UnexpectedNoBreakSpace", "Print 1\xC2\xA0+ 2\n", "1:8: unexpected character U+00A0"},
    {"ByteOrderMarkAfterTheStart", "Print 1\n\xEF\xBB\xBFPrint 2\n", "2:1: unexpected character U+FEFF"},
    {"UnexpectedBytesThatAreNoUtf8", "Print 1 \xFF 2\n", "1:9: unexpected byte 0xFF"},
    {"ByteOrderMarkAtTheStartTakesNoColumn", "\xEF\xBB\xBFPrint 1 +\n", "1:10: expected an expression, found end of line"},
    {"LettersAfterANumber", "Print 12abc\n", "1:9: expected a digit or the end of the number, found 'a'"},
    {"ColumnsCountCharacters", "Print \"\xc3\xa9\xc3\xa9\" +\n", "1:13: expected an expression, found end of line"},
    {"DuplicateDim", "Dim a As Integer\nIf True Then\n  Dim A As String\nEnd If\n", "3:7: 'A' is already declared"},
    {"VariableNamedAfterAClass", "Dim testcounter As Integer\n", "1:5: 'testcounter' is the name of a class"},
    {"UnknownType", "Dim a As Nothing\n", "1:10: unknown type 'Nothing'"},
    {"UnknownClassInNew", "Dim a As New Nothing(1)\n", "1:14: unknown class 'Nothing'"},
    {"ForNeedsANumericCounter", "Dim s As String\nFor s = 1 To 2\nNext\n", "2:5: expected a numeric variable, found 's'"},
    {"AssignmentToASharedCall", "TestCounter.make(1) = 3\n", "1:21: expected a variable or an object's property before '='"},
    {"VariableAloneIsNoStatement", "Dim a As Integer\na\n", "2:2: expected '=', found end of line"},
    {"ClassNameAloneIsNoValue", "Print TestCounter\n", "1:18: expected '.' and a shared method of TestCounter, found end of line"},
    {"BlockStatementOnTheLineOfThen", "If True Then While True\n", "1:14: expected a statement that fits on the line of Then, found 'While'"},
    {"VariableOutOfItsBlock", "If True Then\n  Dim inner As Integer\nEnd If\nPrint inner\n", "4:7: unknown name 'inner'"},
    {"TrailingTokens", "Print 1 2\n", "1:9: expected end of line, found '2'"},
};

// The limits of the pointer-wide Integer, as scripts write and print them.
const std::vector<std::pair<std::string, std::string>> kWordSize{
    {"INTEGER_MAX_LESS_5", std::to_string(INTPTR_MAX - 5)},
    {"INTEGER_MAX_LESS_2", std::to_string(INTPTR_MAX - 2)},
    {"INTEGER_MAX_LESS_1", std::to_string(INTPTR_MAX - 1)},
    {"INTEGER_MAX", std::to_string(INTPTR_MAX)},
    {"INTEGER_MIN_PLUS_1", std::to_string(INTPTR_MIN + 1)},
    {"INTEGER_MIN", std::to_string(INTPTR_MIN)},
    {"FIRST_UINT64", std::to_string(static_cast<uint64_t>(INTPTR_MAX) + 1)},
};

// Runs the script as `dare OPTIONS... run script.dare`, with the Integer's limits in it.
void expectOutcome(const ScriptCase& c, std::vector<std::string> options, const ScratchFolder& folder = ScratchFolder()) {
  // The options stand before the command: {"--plugin", DARE_TEST_MODULE} becomes {"--plugin",
  // DARE_TEST_MODULE, "run", "script.dare"}, and an empty list becomes {"run", "script.dare"}. The
  // vector is taken by value, so appending leaves the caller's list alone.
  options.insert(options.end(), {"run", "script.dare"});
  // kWordSize gives the texts for markers such as @INTEGER_MAX@, so that a row holds on whatever
  // width intptr_t has. With 64 bits INTEGER_MAX is 9223372036854775807 and FIRST_UINT64 is
  // 9223372036854775808; that entry converts to uint64_t before it adds 1, because the sum would
  // overflow as a signed number. A folder made by the default argument lives until the whole call
  // to expectOutcome has ended, so the reference stays valid here.
  ExpectScriptOutcome(c, options, folder, kWordSize);
}

// Holds no state of its own. It gives the suite its parameter type and a name apart from
// DareModuleRunTest, which takes the same type but needs other options and a prepared folder.
class DareRunTest : public testing::TestWithParam<ScriptCase> {};

// The scripts name TestCounter, so the module has to be loaded by --plugin before they can parse.
// Counts such as the 3 of TestCounter.liveCount after three New hold because each script starts in
// a fresh process: objects left by another row cannot add to them.
TEST_P(DareRunTest, ScriptGivesItsExactOutputAndStatus) { expectOutcome(GetParam(), {"--plugin", DARE_TEST_MODULE}); }

// GoogleTest needs row names that are unique within the suite and made of letters, digits and
// underscores, so a new row has to keep to that. Rows at the limits of a type are worth tracing
// before a change: in ForEndsAtTheEndsOfUInt64 the counter takes 0 and then 9223372036854775808,
// and one more step would give 18446744073709551616, one above the maximum. The loop therefore
// ends, and the counter still prints 9223372036854775808.
INSTANTIATE_TEST_SUITE_P(Scripts, DareRunTest, testing::ValuesIn(kScripts), ScriptCaseName);

// Needs a fixture of its own because its rows are of another type: a ParseErrorCase has a name, a
// script and the expected message with its position, and leaves out output and status.
class DareParseErrorTest : public testing::TestWithParam<ParseErrorCase> {};

// Positions are line:column, both counted from 1, and columns count characters, not bytes. In
// ColumnsCountCharacters the string takes columns 7 to 10, the plus sign is at 12 and the missing
// expression is reported at 13; counting the two bytes of each accented letter would give 15. A
// mark at the very start takes no column, so the row with it reports 1:10, just as
// MissingExpression does.
TEST_P(DareParseErrorTest, RunsNothingAndSaysWhereTheScriptGoesWrong) {
  // Refused turns the row into a ScriptCase, the type that expectOutcome takes. The module is
  // needed here too, since some mistakes exist only when its class is known: testcounter is
  // refused as a variable name because TestCounter is a class, and TestCounter.make(1) = 3 has to
  // be understood as a shared call before the '=' can be refused.
  expectOutcome(Refused(GetParam()), {"--plugin", DARE_TEST_MODULE});
}

// The prefix Scripts may appear again because it belongs to another suite; within one suite each
// prefix must differ. The names come from CaseName(), an object that GoogleTest calls for each
// row, where the script tables pass the function ScriptCaseName.
INSTANTIATE_TEST_SUITE_P(Scripts, DareParseErrorTest, testing::ValuesIn(kParseErrors), CaseName());

// Scripts on the classes of the module and its sibling, which dare loads from the build tree,
// in a folder that holds notes.txt.
const ScriptCase kModuleScripts[] = {
    {"SeekToANegativeOffset", "NSFileHandleQVX.fileHandleWithNullDevice.seekToFileOffset(-1)\n", "",
     "script.dare:1:41: RuntimeException: -1 is out of the range of UInt64\n", 1},
    {"FileOpenedByPathReadsWritesSeeksAndTruncates",
     R"(Dim f As NSFileHandleQVX = NSFileHandleQVX.fileHandleForUpdatingAtPath("notes.txt")
f.offsetInFile = 7
Print f.readDataOfLength(5).StringValue(0, 5), f.offsetInFile, f.seekToEndOfFile
f.writeData("more")
f.truncateFileAtOffset(5)
f.seekToFileOffset(0)
Dim all As MemoryBlock = f.readDataToEndOfFile
Print all.Size, all.StringValue(0, all.Size), f.offsetInFile
f.closeFile
Print NSFileHandleQVX.fileHandleForReadingAtPath("missing.txt") Is Nil
)",
     "world 12 13\n5 hello 5\nTrue\n", "", 0},
    {"UrlOpenerLeavesTheErrorInItsByRefVariable",
     R"(Dim err As NSErrorQVX
Dim f As NSFileHandleQVX = NSFileHandleQVX.fileHandleForReadingFromURL("file://@FOLDER@/missing.txt", err)
Print f Is Nil, err.domain, err.code
Print err.localizedDescription
f = NSFileHandleQVX.fileHandleForReadingFromURL("file://@FOLDER@/notes.txt", err)
Print f.readDataToEndOfFile.StringValue(0, 5), err Is Nil
f = NSFileHandleQVX.fileHandleForReadingFromURL("not a URL", err)
)",
     "True NSCocoaErrorDomain 260\nThe file \u201cmissing.txt\u201d couldn\u2019t be opened because there is no such file.\n"
     "hello True\n",
     "script.dare:7:5: NSExceptionQVX: A Cocoa NSInvalidArgumentException was not handled: *** +[NSFileHandle "
     "fileHandleForReadingFromURL:error:]: nil URL argument\n",
     1},
    {"StandardOutputInterleavesWithPrint",
     R"(Print NSFileHandleQVX.fileHandleWithStandardOutput.fileDescriptor
Dim out As NSFileHandleQVX = NSFileHandleQVX.fileHandleWithStandardOutput
Print "one"
out.writeData("two")
Print "three"
out.writeData "four"
out.writeData(Nil)
Print
)",
     "1\none\ntwothree\nfour\n", "", 0},
    {"PipeCarriesBytesFromItsWriteEndToItsReadEnd",
     R"(Dim p As New NSPipeQVX
Dim w As NSFileHandleQVX = p.fileHandleForWriting
w.writeData("ping" + "pong")
Print w Is p.fileHandleForWriting, w Is p.fileHandleForReading
w.closeFile
Dim data As MemoryBlock = p.fileHandleForReading.readDataToEndOfFile
Print data.Size, data.StringValue(0, data.Size)
Print NSPipeQVX.pipe IsA NSPipeQVX
)",
     "True False\n8 pingpong\nTrue\n", "", 0},
    {"HandleUsesTheStandardAccessors",
     R"(Dim empty As New NSFileHandleQVX
Print empty.Handle, empty.fileDescriptor, empty.readDataToEndOfFile Is Nil
Print NSFileHandleQVX.fileHandleWithStandardError.Handle <> 0
)",
     "0 0 True\nTrue\n", "", 0},
    {"NullDeviceTakesEverythingAndGivesNothing",
     R"(Dim n As NSFileHandleQVX = NSFileHandleQVX.fileHandleWithNullDevice
n.writeData("discarded")
Print n.fileDescriptor, n.offsetInFile, n.seekToEndOfFile
)",
     "-1 0 0\n", "", 0},
    {"CocoaExceptionsArriveAsNSExceptionQVX",
     R"(Dim r As NSFileHandleQVX = NSPipeQVX.pipe.fileHandleForReading
Try
  Print r.offsetInFile
Catch e As NSExceptionQVX
  Print e.Name
  Print e.Reason
  Print e.Message
End Try
r.closeFile
Print r.fileDescriptor
r.offsetInFile = 10
Print "never"
)",
     "NSFileHandleOperationException\n*** -[NSFileHandle offsetInFile]: Illegal seek\n"
     "A Cocoa NSFileHandleOperationException was not handled: *** -[NSFileHandle offsetInFile]: Illegal seek\n-1\n",
     "script.dare:11:2: NSExceptionQVX: A Cocoa NSFileHandleOperationException was not handled: *** -[NSFileHandle "
     "seekToFileOffset:]: Bad file descriptor\n",
     1},
};

// Kept apart from DareRunTest because these rows read and change a file in their working folder
// and run without --plugin, so neither the folder nor the options of the other suite would suit
// them.
class DareModuleRunTest : public testing::TestWithParam<ScriptCase> {};

// The offsets in the rows follow from the file's text. Reading 5 bytes from offset 7 gives "world"
// and leaves the offset at 12, and the end is at 13. After "more" is written there, truncating to
// 5 leaves "hello", which is why the later read finds 5 bytes and not 17.
TEST_P(DareModuleRunTest, ScriptGivesItsExactOutputAndStatus) {
  // Made anew for each row, since a row may change its files:
  // FileOpenedByPathReadsWritesSeeksAndTruncates leaves notes.txt with 5 of its 13 bytes. With a
  // shared folder the result of a row could depend on which rows ran before it, or at the same
  // time.
  ScratchFolder folder;
  // These are 13 bytes with the line feed, and the file must exist before dare starts. The
  // expected 12 and 13 and the words "hello" and "world" in the rows rest on this text, so a
  // change here has to be carried over to them.
  folder.write("notes.txt", "hello, world\n");
  // The empty list means that no --plugin is given, so these rows also cover dare finding the
  // modules by itself. The folder has to be passed on: the default argument would make another
  // one, without notes.txt.
  expectOutcome(GetParam(), {}, folder);
}

// The table has the same type as kScripts, so ScriptCaseName serves here as well. The rows expect
// Cocoa's own wording, such as "Illegal seek" for asking a pipe for its offset, and compare it to
// the letter.
INSTANTIATE_TEST_SUITE_P(ModuleScripts, DareModuleRunTest, testing::ValuesIn(kModuleScripts), ScriptCaseName);

// Without its sibling the module has no NSExceptionQVX to raise: its uncaught-exception handler
// reports the exception (written out, then shown as a message, which dare says as its own) and
// quits with status 3.
TEST(DareModuleRun, ModuleQuitsWhenItCannotRaiseTheException) {
  // The adjacent literals join into one line that ends with the only line feed. The reason inside
  // it is the one that CocoaExceptionsArriveAsNSExceptionQVX expects for the same read on a pipe;
  // there the script catches the exception, here it cannot.
  const std::string report =
      "A Cocoa NSFileHandleOperationException was not handled: *** -[NSFileHandle offsetInFile]: Illegal seek. "
      "Please report to the application developer. The application will quit now. (use NSExceptionQVX class to "
      "catch this exception)\n";
  // Standard error holds the report two times: first bare, then with "dare: " before it. The line
  // feed at the end of report separates the two, so twice has two lines.
  const std::string twice = report + "dare: " + report;
  // Loading this module alone by --plugin is what sets the test apart from DareModuleRunTest,
  // where dare finds the module and its sibling. "before" must still arrive although the process
  // is ended from within the module, and "never" must not, since the script does not go on after
  // the failed read. Status 3 keeps this ending apart from the 1 of an uncaught script exception.
  expectOutcome({"QuitsWithStatus3", "Print \"before\"\nPrint NSPipeQVX.pipe.fileHandleForReading.offsetInFile\nPrint \"never\"\n",
                 "before\n", twice, 3},
                {"--plugin", DARE_FILE_HANDLE_MODULE});
}

// A storm of Ctrl-C while a statement runs: dare says that the first stopped the statement,
// then ends by SIGINT (130, as a shell reports it), however many more come meanwhile.
struct InterruptStormCase {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold
  // letters, digits and underscores alone.
  const char* name;
  // The command and its operands without the options, which the test puts before them.
  std::vector<std::string> command;
  // Text for dare's standard input. It is empty for Run, whose script comes from a file, and holds
  // the whole loop for PipedRepl, which has no script file to read.
  std::string input;
  // The whole of standard error, compared to the letter, so that a second message from a later
  // Ctrl-C would fail the test.
  std::string err;
};

// GoogleTest prints the parameter with this when it lists or reports a test; without it, the bytes
// of the struct would be shown instead. It has to stay in the namespace of InterruptStormCase to
// be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& stream, const InterruptStormCase& c) { return stream << c.name; }

// It says that it has started from inside the statement, which Ctrl-C then stops.
const std::string kLoopThatNeverEnds = "Dim n As Integer\nWhile True\n  n = n + 1\n  If n = 1 Then Print \"started\"\nWend\n";

const InterruptStormCase kInterruptStorms[] = {
    {"Run", {"run", "script.dare"}, "", "script.dare: interrupted\n"},
    {"PipedRepl", {"repl"}, kLoopThatNeverEnds, "repl:2: interrupted\n"},
};

// The rows carry a command and its input rather than a script with a status, so they need their
// own type and suite. The expected output and status are the same for both rows and stand in the
// test itself.
class DareInterruptStormTest : public testing::TestWithParam<InterruptStormCase> {};

// A shell reports a process ended by a signal as 128 plus the signal's number, and SIGINT is 2,
// hence 130. The status alone does not show that the signal did it: a script can give it too, as
// the row QuitWithTheInterruptedStatusIsNoInterrupt in dare_statements_test.cpp does with Quit
// 130. The message on standard error is checked along with it for that reason.
TEST_P(DareInterruptStormTest, SaysTheStatementWasInterruptedThenEndsBySigint) {
  const InterruptStormCase& c = GetParam();
  ScratchFolder folder;
  // Written for both rows to keep the test free of branches. The run command reads it; the REPL
  // gets the same loop through its input, so the two ways of running meet the same endless
  // statement.
  folder.write("script.dare", kLoopThatNeverEnds);
  // Loaded although the loop uses no class of the module, so that the interrupt is met with a
  // module in the process, as in the other runs of this file that pass --plugin.
  std::vector<std::string> arguments{"--plugin", DARE_TEST_MODULE};
  // Appended after the options, in the order that expectOutcome builds: the Run row gives
  // --plugin, the module, run and script.dare.
  arguments.insert(arguments.end(), c.command.begin(), c.command.end());
  // The last argument is the text that the loop prints on its first pass. It matters because a
  // signal sent before that could reach dare while it is still starting or reading, when there is
  // no running statement to interrupt and the expected message would not fit.
  const DareOutcome outcome = RunDareInterrupted(arguments, folder.path(), c.input, "started\n");
  // The loop prints when n is 1, which is so on its first pass, and then goes on counting in
  // silence. One line is therefore expected however long it runs before the signals arrive.
  EXPECT_EQ(outcome.out, "started\n");
  // Equality, not a search for the text: the message has to appear exactly once, whatever number
  // of signals follows the first.
  EXPECT_EQ(outcome.err, c.err);
  // Both rows end this way, the REPL too: it does not go on to a next statement after the
  // interrupt, as it does after an ordinary error.
  EXPECT_EQ(outcome.status, 130);
}

// The helpers for the other tables take their own row types, so this one names its rows with a
// lambda. GoogleTest expects a std::string from it, hence the conversion from const char*.
INSTANTIATE_TEST_SUITE_P(Statements, DareInterruptStormTest, testing::ValuesIn(kInterruptStorms),
                         [](const testing::TestParamInfo<InterruptStormCase>& info) { return std::string(info.param.name); });

}  // namespace
