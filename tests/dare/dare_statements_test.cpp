// The statements that end a script, leave loops and procedures, walk arrays and declare names,
// as `dare run` and `dare repl` take them: scripts with their exact output, diagnostics and exit
// status, each in a dare process of its own.
#include <gtest/gtest.h>

#include <string>

#include "CountedScenario.h"
#include "DareProcess.h"
#include "Scratch.h"
#include "ScriptCase.h"

namespace {

// --- Ending: the modules and their sibling, whose NSExceptionQVX takes a message too ---

const ScriptCase kEndings[] = {
    {"QuitEndsWithStatusZero", "Print \"before\"\nQuit\nPrint \"after\"\n", "before\n", "", 0},
    {"QuitGivesItsStatusWithOrWithoutParentheses", "Quit(4)\n", "", "", 4},
    {"QuitStatusIsAnExpression", "Dim code As Integer = 20\nQuit code * 2 + 2\n", "", "", 42},
    {"QuitWithTheInterruptedStatusIsNoInterrupt", "Print \"done\"\nQuit 130\n", "done\n", "", 130},
    {"QuitRunsTheFinallyBlocksOnTheWayButNoCatch",
     R"(Sub Work()
  Try
    Print "working"
    Quit 3
  Catch
    Print "caught"
  Finally
    Print "inner finally"
  End Try
End Sub
Try
  Work
Catch error As RuntimeException
  Print "caught too"
Finally
  Print "outer finally"
End Try
Print "not reached"
)",
     "working\ninner finally\nouter finally\n", "", 3},
    {"QuitInACatchRunsItsFinally",
     "Try\n  Raise New RuntimeException(\"x\")\nCatch\n  Quit 5\nFinally\n  Print \"finally\"\nEnd Try\n",
     "finally\n", "", 5},
    {"RaiseInAFinallyReplacesTheQuit",
     "Try\n  Quit 5\nFinally\n  Raise New RuntimeException(\"instead\")\nEnd Try\n", "",
     "script.dare:4:9: RuntimeException: instead\n", 1},
    {"QuitFlushesWhatTheModuleWrote",
     "Print \"first\"\nNSFileHandleQVX.fileHandleWithStandardOutput.writeData(\"second\" + Chr(10))\nQuit 1\n",
     "first\nsecond\n", "", 1},
    {"QuitStatusAbove255IsRefused", "Quit 256\n", "",
     "script.dare:1:6: RuntimeException: Quit takes a status from 0 to 255, not 256\n", 1},
    {"QuitStatusBelowZeroIsRefused", "Quit(-1)\n", "",
     "script.dare:1:6: RuntimeException: Quit takes a status from 0 to 255, not -1\n", 1},
    {"QuitStatusOfAnotherTypeIsRefused", "Quit \"3\"\n", "",
     "script.dare:1:6: RuntimeException: type mismatch: expected Integer, found String\n", 1},
    {"NewExceptionTakesItsMessage",
     R"(Dim plain As New RuntimeException
Print plain.Message = ""
Dim e As RuntimeException = New OutOfBoundsException("made with a message")
Print e.Message
Raise New RuntimeException("the message")
)",
     "True\nmade with a message\n", "script.dare:5:7: RuntimeException: the message\n", 1},
    {"ModuleExceptionTakesItsMessage", "Raise New NSExceptionQVX(\"from the script\")\n", "",
     "script.dare:1:7: NSExceptionQVX: from the script\n", 1},
    {"NewExceptionRefusesTwoArguments", "Raise New RuntimeException(\"a\", \"b\")\n", "",
     "script.dare:1:7: RuntimeException: no declaration of RuntimeException.Constructor fits (String, String); "
     "declared: Constructor(); Constructor(message as string)\n",
     1},
};

// Takes WithParamInterface instead of TestWithParam because TestWithParam would bring in
// testing::Test a second time: TEST_P needs that base, and here it already comes through
// CountedScenario.
class DareEndingTest : public CountedScenario, public testing::WithParamInterface<ScriptCase> {};

TEST_P(DareEndingTest, ScriptGivesItsExactOutputAndStatus) {
  // No --plugin is given, although rows use NSFileHandleQVX and NSExceptionQVX: dare has to find
  // those modules by itself. No table of Integer limits is passed either, so a row here writes its
  // numbers out, such as the 255 and 256 around the highest status.
  ExpectScriptOutcome(GetParam(), {"run", "script.dare"});
}

// Row names must be unique within the suite and made of letters, digits and underscores, as
// GoogleTest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Endings, DareEndingTest, testing::ValuesIn(kEndings), ScriptCaseName);

// In the REPL, Quit ends the session with its status, whatever failed before it.
TEST(DareEndingRepl, QuitEndsTheSessionWithItsStatus) {
  const DareOutcome outcome = RunDareWithInput({"repl"}, ScratchFolder().path(),
                                               "Print 1\nmissing\nTry\n  Quit 7\nFinally\n  Print \"finally\"\nEnd Try\nPrint 2\n");
  // The 1 shows that the session was at work before the error, and "finally" that Quit runs the
  // Finally block on its way out. There is no 2, because the rest of the input is dropped once the
  // session ends.
  EXPECT_EQ(outcome.out, "1\nfinally\n");
  EXPECT_EQ(outcome.err, "repl:2:1: unknown name 'missing'\n");
  EXPECT_EQ(outcome.status, 7);
}

// --- Loops, procedures, declarations and lines: the same in a script and in the REPL ---

const ScriptCase kForms[] = {
    {"ContinueAndExitAloneActOnTheInnermostLoop",
     R"(Dim i As Integer
Dim j As Integer
For i = 1 To 3
  j = 0
  Do
    j = j + 1
    If j = 2 Then Continue
    If j > 3 Then Exit
    Print i, j
  Loop
  If i = 2 Then Exit
Next
While i < 5
  i = i + 1
  If i = 4 Then Continue
  Print "while", i
Wend
)",
     "1 1\n1 3\n2 1\n2 3\nwhile 3\nwhile 5\n", "", 0},
    {"ExitSubAndExitFunctionReturnAtOnce",
     R"(Sub Greet(name As String)
  If name = "" Then Exit Sub
  Print "hello", name
End Sub
Function Half(n As Integer) As Integer
  If n Mod 2 = 1 Then Exit Function
  While True
    Return n \ 2
  Wend
End Function
Greet ""
Greet "you"
Print Half(7), Half(8)
)",
     "hello you\n0 4\n", "", 0},
    {"ForEachWalksAnArrayWithAVariableOfItsOwnOrDeclaredBefore",
     R"(Dim words() As String
words.Append "one"
words.Append "two"
words.Append "three"
For Each word As String In words
  If word = "two" Then Continue For
  Print word
Next word
Dim total As Double
Dim numbers(2) As Integer
numbers(0) = 1
numbers(1) = 2
numbers(2) = 4
For Each total In numbers
  If total > 2 Then Exit For
Next
Print total
Dim none() As String
For Each word As String In none
  Print "never"
Next
)",
     "one\nthree\n4\n", "", 0},
    {"ForEachTakesWhatTheBodyAppendsAndEndsWhereItRemoves",
     R"(Dim queue() As Integer
queue.Append 1
For Each n As Integer In queue
  If n < 3 Then queue.Append n + 1
  Print n, UBound(queue)
Next
For Each n As Integer In queue
  queue.Remove 0
  Print n
Next
)",
     "1 1\n2 2\n3 2\n1\n3\n", "", 0},
    {"ForEachOfObjectsConvertsEachElement",
     R"(Dim counters() As TestCounter
counters.Append New TestCounter(5)
counters.Append New TestCounter(7)
For Each c As TestCounter In counters
  Print c.Value
Next
Dim names() As String
names.Append "x"
For Each n As Integer In names
Next
)",
     "5\n7\n", "@SOURCE@:9:26: RuntimeException: type mismatch: expected Integer, found String\n", 1},
    {"ConstantsTakeTheirLiteralsTypeOrTheirOwn",
     R"(Const LIMIT = 3
Const RATE = -1.5
Const NAME = "dare"
Const LOUD = True
Const BIG As UInt64 = 7
Const EMPTY As String = ""
Print LIMIT * 2, RATE, NAME, LOUD, BIG, EMPTY = ""
Dim i As Integer
For i = 1 To LIMIT
Next
Print i
)",
     "6 -1.5 dare True 7 True\n4\n", "", 0},
    {"LinesGoOnAfterAnUnderscore",
     R"(Dim total As Integer = 1 + _
  2 + _   ' a comment after it
  3
Print total, _
  "a _ in a string", _
  "end" ' and _ in a comment
Dim name_ As Integer = 4
Print name_
)",
     "6 a _ in a string end\n4\n", "", 0},
    {"DimDeclaresSeveralVariablesAtOnce",
     R"(Dim a, b As Integer, c As String = "c", d(2), e() As Double, f As New TestCounter(3)
Print a, b, c, UBound(d), UBound(e), f.Value
a = 1
b = 2
Print a + b
)",
     "0 0 c 2 -1 3\n3\n", "", 0},
    {"PrintShowsObjectsAndArraysAsTheReplDoes",
     R"(Dim c As New TestCounter(2)
Dim numbers(2) As Integer
numbers(1) = 5
Dim counters(1) As TestCounter
counters(0) = c
Dim words() As String
Print c, numbers, counters, words, Split("x y", " ")
Print "last", UBound(numbers), numbers(1)
)",
     "[TestCounter] [0, 5, 0] [[TestCounter], Nil] [] [x, y]\nlast 2 5\n", "", 0},
    Refused({"AConstantIsNotAssigned", "Const LIMIT = 3\nLIMIT = 4\n",
             "2:1: 'LIMIT' is a constant: it cannot be assigned"}),
    Refused({"AConstantIsNoForCounter", "Const LIMIT = 3\nFor LIMIT = 1 To 2\nNext\n",
             "2:5: 'LIMIT' is a constant: it cannot be assigned"}),
    Refused({"AConstantIsNoForEachVariable", "Dim a() As Integer\nConst X = 1\nFor Each X In a\nNext\n",
             "3:10: 'X' is a constant: it cannot be assigned"}),
    Refused({"AConstantIsNoByRefArgument", "Const X = 1\nSub Bump(ByRef n As Integer)\n  n = n + 1\nEnd Sub\nBump X\n",
             "5:6: 'X' is a constant: it cannot be assigned"}),
    Refused({"AConstantWithoutATypeTakesALiteral", "Dim x As Integer\nConst Y = x + 1\n",
             "2:13: a Const without a type takes a literal value"}),
    Refused({"OneValueForSeveralVariables", "Dim a, b As Integer = 3\n",
             "1:21: '=' goes with a single variable"}),
    Refused({"OneNewForSeveralVariables", "Dim a, b As New TestCounter(1)\n",
             "1:13: 'New' goes with a single variable"}),
    Refused({"ExitFunctionOutsideAFunction", "Sub Greet()\n  Exit Function\nEnd Sub\n",
             "2:3: Exit Function outside a Function"}),
    Refused({"ExitSubOutOfFinally", "Sub Greet()\n  Try\n  Finally\n    Exit Sub\n  End Try\nEnd Sub\n",
             "4:5: Exit Sub cannot leave a Finally block"}),
    Refused({"ContinueAloneOutOfFinally", "While True\n  Try\n  Finally\n    Continue\n  End Try\nWend\n",
             "4:5: Continue cannot leave a Finally block"}),
    Refused({"ExitAloneOutsideALoop", "Exit\n",
             "1:1: Exit outside a loop"}),
    Refused({"ForEachOfAnUndeclaredVariable", "Dim a() As Integer\nFor Each x In a\nNext\n",
             "2:10: unknown name 'x'"}),
    Refused({"ForEachOverAValue", "Dim x As Integer\nFor Each x In x\nNext\n",
             "2:15: expected an array variable, found 'x'"}),
    Refused({"ForEachWithAnArrayForItsVariable", "Dim a() As Integer\nFor Each a In a\nNext\n",
             "2:10: 'a' is an array: For Each takes a variable for its elements"}),
    Refused({"ForEachWithoutIn", "Dim a() As Integer\nFor Each x As Integer a\nNext\n",
             "2:23: expected 'In', found 'a'"}),
    Refused({"NextOfAnotherVariable", "Dim a() As Integer\nFor Each x As Integer In a\nNext y\n",
             "3:6: expected 'x' or end of line, found 'y'"}),
};

// --- An exception that nothing catches: its line, then the calls it left, innermost first ---

const ScriptCase kUncaught[] = {
    {"StackNamesEachProcedureThenTheMainScript",
     R"(Function Ratio(a As Integer, b As Integer) As Integer
  Return a \ b
End Function
Sub Report(n As Integer)
  Print "ratio", Ratio(10, n)
End Sub
Report 5
If True Then
    Report 0
End If
)",
     "ratio 2\n",
     "@SOURCE@:2:12: RuntimeException: division by zero\n  at @SOURCE@:2:12 in Ratio\n  at @SOURCE@:5:18 in Report\n"
     "  at @SOURCE@:9:5\n",
     1},
    {"StackOfARaiseAndOfAModulesException",
     R"(Sub Fail(message As String)
  Raise New RuntimeException(message)
End Sub
Sub Seek()
  Try
    Fail "caught on the way"
  Catch e As RuntimeException
    Print e.Message
  End Try
  Dim c As New TestCounter(1)
  c.fail("from the module")
End Sub
Seek
)",
     "caught on the way\n",
     "@SOURCE@:11:4: RuntimeException: from the module\n  at @SOURCE@:11:4 in Seek\n  at @SOURCE@:13:1\n", 1},
    {"RecursionIsCountedNotRepeated",
     R"(Function Down(n As Integer) As Integer
  If n = 0 Then Return 1 \ n
  Return Down(n - 1)
End Function
Print Down(3)
)",
     "",
     "@SOURCE@:2:26: RuntimeException: division by zero\n  at @SOURCE@:2:26 in Down\n  at @SOURCE@:3:10 in Down\n"
     "  ... 2 more times\n  at @SOURCE@:5:7\n",
     1},
};

// Where an exception that nothing catches is reported: the line and column of the operation
// that raised it, in characters, the same as the innermost line of its stack.
const ScriptCase kRaiseColumns[] = {
    {"AtTheStartOfALine", "TestCounter.failWithCode(4)\n", "", "@SOURCE@:1:1: TestFailure: failure 4\n", 1},
    {"InsideAnExpression", "Print Len(\"日本\") + (1 \\ 0)\n", "", "@SOURCE@:1:22: RuntimeException: division by zero\n", 1},
    {"InsideACalledFunction",
     R"(Function Half(n As Integer) As Integer
  Return n \ (n - n)
End Function
Print Half(4)
)",
     "", "@SOURCE@:2:12: RuntimeException: division by zero\n  at @SOURCE@:2:12 in Half\n  at @SOURCE@:4:7\n", 1},
    {"AfterAnUnderscore",
     R"(Dim total As Integer = 1 + _
  2 + _
  Len("abc") \ 0
)",
     "", "@SOURCE@:3:14: RuntimeException: division by zero\n", 1},
    {"RaiseAfterAnUnderscore", "Raise _\n  New RuntimeException(\"continued\")\n", "", "@SOURCE@:2:3: RuntimeException: continued\n", 1},
};

// Serves three tables with one test body: the forms of statements, the stacks of uncaught
// exceptions and the columns where they are raised. As in DareEndingTest, testing::Test comes
// through CountedScenario, so the parameter is added by WithParamInterface.
class DareFormsTest : public CountedScenario, public testing::WithParamInterface<ScriptCase> {};

// A row states one result for both ways of running. Since a diagnostic begins with script.dare in
// one and with repl in the other, the rows write @SOURCE@ for that name. A row whose text or order
// of output would differ between the two does not belong in these tables. The module is loaded
// because several rows use TestCounter.
TEST_P(DareFormsTest, ScriptAndReplGiveTheExactOutputAndStatus) { ExpectInScriptAndRepl(GetParam(), {"--plugin", DARE_TEST_MODULE}); }

// ForEachTakesWhatTheBodyAppendsAndEndsWhereItRemoves shows that the walk goes by position and
// looks at the array's length anew. Starting from [1], the elements 1 and 2 append 2 and 3, so
// three passes run. The second loop then removes the first element on each pass: it prints 1, the
// array becomes [2, 3], position 1 holds 3, and after [3] is left position 2 lies past the end.
// The 2 is skipped.
INSTANTIATE_TEST_SUITE_P(Forms, DareFormsTest, testing::ValuesIn(kForms), ScriptCaseName);
// A suite may be instantiated several times as long as the prefixes differ. In
// RecursionIsCountedNotRepeated, Down(3) calls down to Down(0), which divides by zero at 2:26. The
// calls still open in Down(1), Down(2) and Down(3) all stand at 3:10, so that line is printed once
// and followed by "... 2 more times". The main script comes last and has no "in" with a name.
INSTANTIATE_TEST_SUITE_P(Uncaught, DareFormsTest, testing::ValuesIn(kUncaught), ScriptCaseName);
INSTANTIATE_TEST_SUITE_P(RaiseColumns, DareFormsTest, testing::ValuesIn(kRaiseColumns), ScriptCaseName);

// A bare array at the REPL shows as Print shows it; in a script it is no statement.
TEST(DareShowRepl, ShowsArraysAsPrintDoes) {
  // The number in a Dim is the highest index, not the count: a(1) has the elements 0 and 1, and
  // none(0) has one element. The module is loaded for TestCounter, which the input uses both as an
  // element type and as a bare New expression.
  const DareOutcome outcome = RunDareWithInput({"--plugin", DARE_TEST_MODULE, "repl"}, ScratchFolder().path(),
                                               "Dim a(1) As Integer\na(0) = 3\na\nDim none(0) As TestCounter\nnone\n"
                                               "Split(\"p,q\", \",\")\nNew TestCounter(1)\n");
  // Seven lines of input give four lines of output, since the two Dim and the assignment show
  // nothing. Elements that were not set show their type's default, 0 for Integer and Nil for a
  // class, so a gives [3, 0] and none gives [Nil]. The text elements of Split appear without
  // quotes.
  EXPECT_EQ(outcome.out, "[3, 0]\n[Nil]\n[p, q]\n[TestCounter]\n");
  // Empty standard error is part of what is tested: a variable's name alone on a line is refused
  // in a script with "expected '='", and here it has to be taken without complaint.
  EXPECT_EQ(outcome.err, "");
  // The input ends without a Quit, and the end of input closes the session with status 0.
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
