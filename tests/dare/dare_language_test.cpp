// The language's procedures, arrays, loop exits and steps, Select Case, Do loops and integer
// arithmetic, as `dare run` and `dare repl` take them: scripts with their exact output,
// diagnostics and exit status. Each runs in a dare process of its own with the test module
// TestCounter loaded; TestCounter.liveCount and the counters' "destroying" lines show which
// objects the script still holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "CountedScenario.h"
#include "DareProcess.h"
#include "Scratch.h"
#include "ScriptCase.h"

namespace {

// --- Subs and Functions ---

const ScriptCase kProcedures[] = {
    {"CallsComeBeforeOrAfterTheDefinition",
     R"(Greet "you"
Print Twice(4), Twice(Twice(1))
Sub Greet(name As String)
  Print "hello", name
End Sub
Function Twice(n As Integer) As Integer
  Return 2 * n
End Function
Greet("again")
Print Answer, Answer()
Function Answer As Integer
  Return 42
End Function
)",
     "hello you\n8 4\nhello again\n42 42\n", "", 0},
    {"RecursionComputesFactorialAndFibonacci",
     R"(Function Factorial(n As Integer) As Integer
  If n <= 1 Then Return 1
  Return n * Factorial(n - 1)
End Function
Function Fibonacci(n As Integer) As Integer
  If n < 2 Then Return n
  Return Fibonacci(n - 1) + Fibonacci(n - 2)
End Function
Print Factorial(12), Fibonacci(15)
)",
     "479001600 610\n", "", 0},
    {"ByRefWritesBackToTheCallersVariable",
     R"(Sub Add(ByRef total As Integer, amount As Integer)
  total = total + amount
  amount = 0
End Sub
Sub AddTwice(ByRef total As Integer, amount As Integer)
  Add total, amount
  Add(total, amount)
End Sub
Sub Swap(ByRef a As TestCounter, ByRef b As TestCounter)
  Dim kept As TestCounter = a
  a = b
  b = kept
End Sub
Sub Parse(text As String, ByRef value As Integer)
  Print TestCounter.parse(text, value)
End Sub
Dim total As Integer = 1
Dim amount As Integer = 10
AddTwice total, amount
Print total, amount
Dim first As New TestCounter(1)
Dim second As New TestCounter(2)
Swap first, second
Print first.Value, second.Value
Parse "123", total
Print total
)",
     "21 10\n2 1\nTrue\n123\n", "", 0},
    // The parameter is the caller's variable, so what the body assigned before it failed stays.
    {"ByRefAssignmentsStayWhenTheBodyFails",
     R"(Sub SetAndFail(ByRef n As Integer)
  n = 7
  Raise New RuntimeException
End Sub
Dim n As Integer
Try
  SetAndFail n
Catch
  Print "caught", n
End Try
)",
     "caught 7\n", "", 0},
    {"LocalsAreLocalToEachCall",
     R"(Dim depth As Integer = 100
Function Trail(n As Integer) As String
  Dim depth As Integer = n
  If n = 0 Then Return Str(depth)
  Dim inner As String = Trail(n - 1)
  Return inner + " " + Str(depth)
End Function
Print Trail(3), depth
)",
     "0 1 2 3 100\n", "", 0},
    {"ArgumentsAndResultsConvertToTheirTypes",
     R"(Function Half(d As Double) As Integer
  Return d / 2
End Function
Function Nothing As TestCounter
End Function
Function Empty As String
End Function
Function Zero As Integer
End Function
Print Half(7), Half(2.5e1), Nothing Is Nil, "[" + Empty + "]", Zero
Print Half("7")
)",
     "3 12 True [] 0\n", "script.dare:11:12: RuntimeException: type mismatch: expected Double, found String\n", 1},
    {"ReturnLeavesLoopsAndRunsFinally",
     R"(Function FirstAbove(limit As Integer) As Integer
  Dim i As Integer
  For i = 1 To 100
    While True
      Try
        If i * i > limit Then Return i
        Exit While
      Finally
        Print "finally", i
      End Try
    Wend
  Next
  Return -1
End Function
Print FirstAbove(5)
)",
     "finally 1\nfinally 2\nfinally 3\n3\n", "", 0},
    {"ExceptionInAProcedureReportsItsLine",
     R"(Sub Check(n As Integer)
  If n > 2 Then
    Print 1 \ 0
  End If
End Sub
Dim i As Integer
For i = 1 To 5
  Check i
Next
)",
     "", "script.dare:3:13: RuntimeException: division by zero\n  at script.dare:3:13 in Check\n  at script.dare:8:3\n", 1},
    // Depth(n) and Down n make n calls. A call's body runs one level in from the call, which is
    // at its caller's levels plus 1 in the body of a Function, 2 inside an If there.
    {"CallsNest2000LevelsDeep",
     R"(Function Depth(n As Integer) As Integer
  If n = 1 Then Return 1
  Return Depth(n - 1) + 1
End Function
Sub Down(n As Integer)
  If n > 1 Then
    Down n - 1
  End If
End Sub
Print Depth(2000)
Try
  Print Depth(2001)
Catch e As RuntimeException
  Print e.Message
End Try
Down 1000
Print "down"
Down 1001
)",
     "2000\ncalls nested deeper than 2000 levels\ndown\n",
     "script.dare:7:5: RuntimeException: calls nested deeper than 2000 levels\n  at script.dare:7:5 in Down\n  ... 999 more times\n"
     "  at script.dare:18:1\n",
     1},
    {"CallTooDeepIsCaughtAndEveryFrameGivesBack",
     R"(Function Hold(n As Integer) As Integer
  Dim c As TestCounter = TestCounter.make(n)
  Return Hold(n + 1)
End Function
Try
  Print Hold(1)
Catch e As RuntimeException
  Print e.Message, TestCounter.liveCount
End Try
)",
     "calls nested deeper than 2000 levels 0\n", "", 0},
    {"ObjectsOfACallAreGivenBackWhenItReturns",
     R"(Sub Use(c As TestCounter)
  Dim local As TestCounter = TestCounter.make(2)
  local.announce
  c.announce
  Print "in", TestCounter.liveCount
End Sub
Use TestCounter.make(1)
Print "after", TestCounter.liveCount
)",
     "in 2\ndestroying counter 1\ndestroying counter 2\nafter 0\n", "", 0},
};

// --- Arrays ---

const ScriptCase kArrays[] = {
    {"DimGivesElementsFromZeroToTheLastIndex",
     R"(Dim a(9) As Integer
Dim s(2) As String
Dim d(0) As Double
Dim empty() As Boolean
Dim none(-1) As TestCounter
Dim n As Integer = 3
Dim computed(n * 2) As UInt64
Print UBound(a), a(0), a(9), UBound(s), "[" + s(2) + "]", UBound(d), d(0), UBound(empty), UBound(none), UBound(computed)
)",
     "9 0 0 2 [] 0 0 -1 -1 6\n", "", 0},
    {"ElementsAreAssignedAsTheirType",
     R"(Dim a(2) As Integer
Dim i As Integer
For i = 0 To UBound(a)
  a(i) = i * 10 + 0.5
Next
a(a(1) \ 10) = a(2) + 1
Print a(0), a(1), a(2)
Dim c(0) As TestCounter
c(0) = New TestCounter(5)
c(0).increment
Print c(0).Value, c(0).label
c(0) = 5
)",
     "0 21 20\n6 counter 6\n", "script.dare:12:8: RuntimeException: type mismatch: expected TestCounter, found Integer\n", 1},
    {"AppendRemoveAndRedim",
     R"(Dim a() As String
a.Append "x"
a.Append("y")
a.Append "z"
Print UBound(a), a(0), a(1), a(2)
a.Remove 0
Print UBound(a), a(0), a(1)
Redim a(3)
Print UBound(a), a(0), a(1), "[" + a(3) + "]"
Redim a(0)
Print UBound(a), a(0)
Redim a(-1)
Print UBound(a)
)",
     "2 x y z\n1 y z\n3 y z []\n0 y\n-1\n", "", 0},
    {"IndexesOutsideTheArrayRaise",
     R"(Dim a(9) As Integer
Dim empty() As Integer
Try
  Print a(10)
Catch e As OutOfBoundsException
  Print e.Message
End Try
Try
  a(-1) = 1
Catch e As OutOfBoundsException
  Print e.Message
End Try
Try
  a.Remove 10
Catch e As OutOfBoundsException
  Print e.Message
End Try
Try
  Redim a(-2)
Catch e As RuntimeException
  Print e.Message
End Try
Try
  Dim b(-5) As Integer
Catch e As RuntimeException
  Print e.Message
End Try
Try
  Print a(1e30)
Catch e As RuntimeException
  Print e.Message
End Try
Print empty(0)
)",
     "a(10) lies outside the array of 10 elements\na(-1) lies outside the array of 10 elements\n"
     "Remove(10) lies outside the array of 10 elements\nan array's last index is -1 or more, not -2\n"
     "an array's last index is -1 or more, not -5\n1e+30 is out of the range of Integer\n",
     "script.dare:33:13: OutOfBoundsException: empty(0) lies outside the array of 0 elements\n", 1},
    {"ArraysPassToProceduresShared",
     R"(Sub Fill(values() As Integer, value As Integer)
  Dim i As Integer
  For i = 0 To UBound(values)
    values(i) = value
  Next
  values.Append value + 1
End Sub
Function Total(values() As Integer) As Integer
  Dim i As Integer
  Dim sum As Integer
  For i = 0 To UBound(values)
    sum = sum + values(i)
  Next
  Return sum
End Function
Dim a(2) As Integer
Fill a, 7
Print UBound(a), a(0), a(3), Total(a)
)",
     "3 7 8 29\n", "", 0},
    // The array holds a lock on each object in it, given back when the element is removed or
    // replaced, or when the array goes.
    {"ObjectsInAnArrayStayAliveUntilTheArrayLetsThemGo",
     R"(Dim keep(1) As TestCounter
keep(0) = TestCounter.make(1)
keep(1) = New TestCounter(2)
keep.Append TestCounter.make(3)
Dim i As Integer
For i = 0 To UBound(keep)
  keep(i).announce
Next
Print "held", TestCounter.liveCount
keep.Remove 0
Print "removed", TestCounter.liveCount
Redim keep(0)
Print "shrunk", TestCounter.liveCount
keep(0) = TestCounter.make(4)
Print "replaced", TestCounter.liveCount
If True Then
  Dim inner(0) As TestCounter
  inner(0) = keep(0)
  inner(0).announce
  keep(0) = Nil
  Print "inner holds it", TestCounter.liveCount
End If
Print "after the block", TestCounter.liveCount
Sub Hold()
  Dim local(1) As TestCounter
  local(0) = TestCounter.make(5)
  local(1) = local(0)
  local(0).announce
  Print "in the call", TestCounter.liveCount
End Sub
Hold
Print "after the call", TestCounter.liveCount
keep.Append TestCounter.make(6)
keep(1).announce
Print "end"
)",
     "held 3\ndestroying counter 1\nremoved 2\ndestroying counter 3\nshrunk 1\ndestroying counter 2\nreplaced 1\n"
     "inner holds it 1\ndestroying counter 4\nafter the block 0\nin the call 1\ndestroying counter 5\n"
     "after the call 0\nend\ndestroying counter 6\n",
     "", 0},
    {"ObjectsInAnArrayAreGivenBackWhenAnExceptionEndsTheScript",
     R"(Dim keep(0) As TestCounter
keep(0) = TestCounter.make(7)
keep(0).announce
keep(0).fail("stop")
)",
     "destroying counter 7\n", "script.dare:4:8: RuntimeException: stop\n", 1},
};

// --- Loop exits, Do loops and Select Case ---

const ScriptCase kLoops[] = {
    {"ExitLeavesTheInnermostLoopOfItsKind",
     R"(Dim i As Integer
Dim j As Integer
For i = 1 To 3
  For j = 1 To 3
    If j = 2 Then Exit For
    Print i, j
  Next
  While True
    If i = 2 Then Exit For
    Exit While
  Wend
Next
Print "after", i, j
)",
     "1 1\n2 1\nafter 2 2\n", "", 0},
    {"ContinueGoesOnWithTheNextPass",
     R"(Dim i As Integer
For i = 1 To 6
  If i Mod 2 = 0 Then Continue For
  Print "odd", i
Next
Dim n As Integer
While n < 4
  n = n + 1
  If n = 2 Then Continue While
  Print "while", n
Wend
n = 0
Do
  n = n + 1
  If n < 3 Then Continue Do
  Print "do", n
Loop Until n >= 4
)",
     "odd 1\nodd 3\nodd 5\nwhile 1\nwhile 3\nwhile 4\ndo 3\ndo 4\n", "", 0},
    {"ExitThroughTryRunsFinally",
     R"(Dim i As Integer
For i = 1 To 3
  Try
    If i = 2 Then Exit For
    Print "body", i
  Catch e As RuntimeException
    Print "never"
  Finally
    Print "finally", i
  End Try
Next
Print "after", i
)",
     "body 1\nfinally 1\nfinally 2\nafter 2\n", "", 0},
    {"DoLoopsTestBeforeAfterOrNever",
     R"(Dim n As Integer
Do While n < 3
  n = n + 1
Loop
Print "while first", n
Do Until n = 0
  n = n - 1
Loop
Print "until first", n
Do While False
  Print "never"
Loop
Do
  Print "once"
Loop Until True
Do
  n = n + 1
Loop While n < 5
Print "while last", n
Do
  n = n * 2
  If n > 100 Then Exit Do
Loop
Print "exit", n
)",
     "while first 3\nuntil first 0\nonce\nwhile last 5\nexit 160\n", "", 0},
    {"SelectRunsTheFirstMatchingCase",
     R"(Function Subject(n As Integer) As Integer
  Print "subject", n
  Return n
End Function
Dim i As Integer
For i = 1 To 5
  Select Case Subject(i)
  Case 1, 3
    Print "one or three"
  Case 2, 3
    Print "two"
  Case 4
    If i = 4 Then Exit For
  Case Else
    Print "never"
  End Select
Next
Select Case "b"
Case "a"
  Print "a"
Case "B", "b"
  Print "lower b"
End Select
Select Case 7
Case 1
  Print "never"
End Select
Select Case 1
Case 1.0
  Print "one"
Case "one"
  Print "never"
End Select
Select Case 2
Case 1
Case "two"
End Select
)",
     "subject 1\none or three\nsubject 2\ntwo\nsubject 3\none or three\nsubject 4\nlower b\none\n",
     "script.dare:36:6: RuntimeException: type mismatch: Integer = String\n", 1},
};

// --- For steps: converted as an assignment to the counter converts them; one that converts to 0
// is refused before the first pass ---

// `For c = range` over a counter of `type`, printing each value it takes; `refusal` is the
// message of the RuntimeException that the For line raises at its step.
ScriptCase forLoop(std::string name, const std::string& type, const std::string& range, std::string out,
                   const std::string& refusal = "") {
  // The type, range and expected text vary from row to row, while the counter is always `c`. The
  // For line is built on its own first because the expected column of a refusal is measured in it,
  // not in the whole script.
  const std::string forLine = "For c = " + range;
  // find gives an index from 0 and a diagnostic's column counts from 1, so the 5 characters of
  // "Step " plus 1 make the 6. For "For c = 1 To 2 Step 0", "Step " starts at index 15 and the 0
  // stands in column 21. The number is used just for rows with a refusal, so such a row needs
  // "Step " in its range; without it, find returns npos and the sum wraps to a meaningless column.
  const std::string stepColumn = std::to_string(forLine.find("Step ") + 6);  // the first column after "Step "
  return {std::move(name), "Dim c As " + type + "\n" + forLine + "\n  Print c\nNext\n", std::move(out),
          refusal.empty() ? "" : "script.dare:2:" + stepColumn + ": RuntimeException: " + refusal + "\n", refusal.empty() ? 0 : 1};
}

// The converted step drives the loop, not the written one: -2 To 2 Step 1.5 on an Integer moves by
// 1 and gives five values, where a step of 1.5 would give three. A UInt64 counter takes a positive
// step as a UInt64 and a negative one as an Integer, which is why 1e30 and -1e30 name different
// types in their messages. In 5 To 0 Step -2.5 the step is -2, and the loop has to end after 1,
// though 1 - 2 in unsigned arithmetic would wrap to a huge value.
const ScriptCase kForSteps[] = {
    forLoop("FractionalStepOfAnIntegerTruncates", "Integer", "-2 To 2 Step 1.5", "-2\n-1\n0\n1\n2\n"),
    forLoop("NegativeFractionalStepOfAnIntegerTruncates", "Integer", "3 To 1 Step -1.5", "3\n2\n1\n"),
    forLoop("FractionalStepOfADouble", "Double", "1 To 2 Step 0.5", "1\n1.5\n2\n"),
    forLoop("NegativeFractionalStepOfADouble", "Double", "2 To 1 Step -0.5", "2\n1.5\n1\n"),
    forLoop("NegativeStepOfAUInt64IsAnInteger", "UInt64", "5 To 0 Step -2.5", "5\n3\n1\n"),
    forLoop("ZeroStepOfAnInteger", "Integer", "1 To 2 Step 0", "", "a For loop's step must not be 0 (Step 0 on an Integer counter)"),
    forLoop("StepThatTruncatesToZero", "Integer", "1 To 3 Step 0.5", "",
            "a For loop's step must not be 0 (Step 0.5 on an Integer counter)"),
    forLoop("NegativeStepThatTruncatesToZero", "Integer", "2 To 1 Step -0.5", "",
            "a For loop's step must not be 0 (Step -0.5 on an Integer counter)"),
    forLoop("ZeroStepOfADouble", "Double", "1 To 2 Step 0", "", "a For loop's step must not be 0 (Step 0 on a Double counter)"),
    forLoop("StepOfAUInt64ThatTruncatesToZero", "UInt64", "1 To 2 Step 0.9", "",
            "a For loop's step must not be 0 (Step 0.9 on a UInt64 counter)"),
    forLoop("StepBeyondInteger", "Integer", "0 To 10 Step 18446744073709551615", "",
            "18446744073709551615 is out of the range of Integer"),
    forLoop("DoubleStepBeyondInteger", "Integer", "0 To 10 Step 1e300", "", "1e+300 is out of the range of Integer"),
    forLoop("StepBeyondUInt64", "UInt64", "0 To 10 Step 1e30", "", "1e+30 is out of the range of UInt64"),
    forLoop("NegativeStepOfAUInt64BeyondInteger", "UInt64", "10 To 0 Step -1e30", "", "-1e+30 is out of the range of Integer"),
};

// --- Integer arithmetic wraps as the host's integers do; a conversion refuses what it cannot hold ---

// `Print values` where `top` and `bottom` are the highest and lowest Integer and `zero` a UInt64
// of 0; "@TOP@" and "@BOTTOM@" stand for those Integers in `out`.
ScriptCase arithmetic(std::string name, const std::string& values, std::string out) {
  // `bottom` is computed from `top`, so a script holds a single mark to fill in, and expectRun
  // replaces it when the row runs. The values are printed by one Print, which puts a space between
  // them; the line end is added here, so `out` is written without it. The helper expects an empty
  // stderr and status 0, so a row that should fail has to be written out in full, as the last one
  // in kWrapping is.
  return {std::move(name), "Dim top As Integer = @TOP@\nDim bottom As Integer = -top - 1\nDim zero As UInt64\nPrint " + values + "\n",
          std::move(out) + "\n", "", 0};
}

// The results are the exact ones cut to the width of the type. With 64 bits, top + top is 2^64 -
// 2, which reads as -2, and top * top is 2^126 - 2^64 + 1, which leaves 1. The lowest Integer has
// no positive counterpart, so negating it, or dividing it by -1, gives it back; in C++ that signed
// division overflows and is undefined, so it needs a row of its own. Mixed operands go the other
// way from assignments: zero + -1 takes -1 as 2^64 - 1 without complaint, while storing zero - 1
// in an Integer is refused, at the minus sign in column 25.
const ScriptCase kWrapping[] = {
    arithmetic("TopPlusOneIsTheBottom", "top + 1, top + top", "@BOTTOM@ -2"),
    arithmetic("BottomMinusOneIsTheTop", "bottom - 1, bottom + bottom", "@TOP@ 0"),
    arithmetic("ZeroUInt64MinusOneIsItsTop", "zero - 1, zero - 1 + 1", "18446744073709551615 0"),
    arithmetic("ProductsKeepTheirLowBits", "top * 2, top * top, bottom * -1, (zero - 1) * (zero - 1)", "-2 1 @BOTTOM@ 1"),
    arithmetic("NegatingTheBottomGivesTheBottom", "-bottom, -(zero + 1)", "@BOTTOM@ 18446744073709551615"),
    arithmetic("BottomDividedByMinusOneIsTheBottom", "bottom \\ -1, bottom Mod -1", "@BOTTOM@ 0"),
    arithmetic("AnIntegerWithAUInt64ComputesInUInt64", "zero + -1, -1 * (zero + 1)", "18446744073709551615 18446744073709551615"),
    {"WrappedUInt64IsRefusedWhereItConverts", "Dim zero As UInt64\nDim i As Integer = zero - 1\n", "",
     "script.dare:2:25: RuntimeException: 18446744073709551615 is out of the range of Integer\n", 1},
};

// --- Scripts that do not parse ---

const ScriptCase kParseErrors[] = {
    Refused({"MissingEndSub", "Sub S()\n  Print 1\n",
             "3:1: expected End Sub for the Sub on line 1, found end of file"}),
    Refused({"WrongEndOfFunction", "Function F() As Integer\nEnd Sub\n",
             "2:1: expected End Function for the Function on line 1, found 'End Sub'"}),
    Refused({"FunctionWithoutResultType", "Function F()\nEnd Function\n",
             "1:13: expected 'As', found end of line"}),
    Refused({"ParameterWithoutType", "Sub S(a)\nEnd Sub\n",
             "1:8: expected 'As', found ')'"}),
    Refused({"ParametersWithoutComma", "Sub S(a As Integer b As Integer)\nEnd Sub\n",
             "1:20: expected ',' or ')', found 'b'"}),
    Refused({"SubInsideABlock", "If True Then\n  Sub S()\n  End Sub\nEnd If\n",
             "2:3: expected ElseIf, Else or End If for the If on line 1, found 'Sub'"}),
    Refused({"SubInsideASub", "Sub A()\n  Function B() As Integer\n  End Function\nEnd Sub\n",
             "2:3: expected End Sub for the Sub on line 1, found 'Function'"}),
    Refused({"SecondDefinitionOfAName", "Sub Go()\nEnd Sub\nFunction go() As Integer\nEnd Function\n",
             "3:10: 'go' is already defined"}),
    Refused({"ProcedureNamedAfterAClass", "Sub TestCounter()\nEnd Sub\n",
             "1:5: 'TestCounter' is the name of a class"}),
    Refused({"ProcedureNamedAfterABuiltIn", "Function UBound(n As Integer) As Integer\nEnd Function\n",
             "1:10: 'UBound' is the name of a built-in function"}),
    Refused({"VariableNamedAfterAProcedure", "Dim Go As Integer\nSub Go()\nEnd Sub\n",
             "1:5: 'Go' is the name of a Sub"}),
    Refused({"ParameterNamedAfterAProcedure", "Function F(f As Integer) As Integer\nEnd Function\n",
             "1:12: 'f' is the name of a Function"}),
    Refused({"MainVariablesAreNotSeenInABody", "Dim x As Integer\nSub S()\n  Print x\nEnd Sub\n",
             "3:9: unknown name 'x'"}),
    Refused({"WrongArgumentCount", "S 1, 2\nSub S(a As Integer)\nEnd Sub\n",
             "1:1: S takes 1 argument"}),
    Refused({"ByRefTakesAVariable", "Sub Inc(ByRef n As Integer)\nEnd Sub\nDim n As Integer\nInc n + 1\n",
             "4:5: the ByRef parameter 'n' of Inc takes a variable of type Integer"}),
    Refused({"ByRefTakesTheVeryType", "Dim d As Double\nInc(d)\nSub Inc(ByRef n As Integer)\nEnd Sub\n",
             "2:5: the ByRef parameter 'n' of Inc takes a variable of type Integer"}),
    Refused({"ArrayParameterTakesAnArray", "Sub F(a() As Integer)\nEnd Sub\nDim s() As String\nF s\n",
             "4:3: the parameter 'a' of F takes an array of Integer"}),
    Refused({"ValueParameterTakesNoArray", "Sub V(n As Integer)\nEnd Sub\nDim a() As Integer\nV(a)\n",
             "4:3: the parameter 'n' of V takes a value of type Integer, not an array"}),
    Refused({"ByRefArrayParameter", "Sub F(ByRef a() As Integer)\nEnd Sub\n",
             "1:7: ByRef before the array parameter 'a': an array is always shared"}),
    Refused({"SubGivesNoValue", "Sub S()\nEnd Sub\nPrint S\n",
             "3:7: 'S' is a Sub: it gives no value"}),
    Refused({"ReturnOutsideAProcedure", "Print 1\nReturn\n",
             "2:1: Return outside a Sub or Function"}),
    Refused({"ReturnWithoutTheFunctionsValue", "Function F() As Integer\n  Return\nEnd Function\n",
             "2:9: expected the value that F returns, found end of line"}),
    Refused({"ReturnWithAValueInASub", "Sub S()\n  Return 1\nEnd Sub\n",
             "2:10: expected end of line, found '1'"}),
    Refused({"ReturnOutOfFinally", "Sub S()\n  Try\n  Finally\n    Return\n  End Try\nEnd Sub\n",
             "4:5: Return cannot leave a Finally block"}),
    Refused({"ExitOutsideALoop", "Exit For\n",
             "1:1: Exit For outside a For loop"}),
    Refused({"ExitOfAnotherLoop", "While True\n  Exit Do\nWend\n",
             "2:3: Exit Do outside a Do loop"}),
    Refused({"ContinueOfAnotherLoop", "Do\n  Continue While\nLoop\n",
             "2:3: Continue While outside a While loop"}),
    Refused({"ContinueWithoutALoop", "Sub Skip()\n  Continue\nEnd Sub\n",
             "2:3: Continue outside a loop"}),
    Refused({"ContinueOfAnotherWord", "Do\n  Continue Sub\nLoop\n",
             "2:12: expected For, While, Do or end of line after Continue, found 'Sub'"}),
    Refused({"ExitSubOutsideASub", "Do\n  Exit Sub\nLoop\n",
             "2:3: Exit Sub outside a Sub"}),
    Refused({"ExitOfAnotherWord", "Do\n  Exit Loop\nLoop\n",
             "2:8: expected For, While, Do, Sub, Function or end of line after Exit, found 'Loop'"}),
    Refused({"ExitOutOfFinally", "Do\n  Try\n  Finally\n    Exit Do\n  End Try\nLoop\n",
             "4:5: Exit Do cannot leave a Finally block"}),
    Refused({"MissingLoop", "Do\n  Print 1\n",
             "3:1: expected Loop for the Do on line 1, found end of file"}),
    Refused({"DoWithTwoConditions", "Do While True\nLoop Until False\n",
             "2:6: expected end of line, found 'Until'"}),
    Refused({"DoOnTheLineOfThen", "If True Then Do\n",
             "1:14: expected a statement that fits on the line of Then, found 'Do'"}),
    Refused({"SelectWithoutCase", "Select 1\n",
             "1:8: expected 'Case', found '1'"}),
    Refused({"StatementBeforeTheFirstCase", "Select Case 1\n  Print 1\nEnd Select\n",
             "2:3: expected Case, Case Else or End Select for the Select on line 1, found 'Print'"}),
    Refused({"CaseAfterCaseElse", "Select Case 1\nCase Else\nCase 2\nEnd Select\n",
             "3:1: expected End Select for the Select on line 1, found 'Case'"}),
    Refused({"MissingEndSelect", "Select Case 1\nCase 1\n",
             "3:1: expected Case, Case Else or End Select for the Select on line 1, found end of file"}),
    Refused({"CaseWithoutValue", "Select Case 1\nCase\nEnd Select\n",
             "2:5: expected an expression, found end of line"}),
    Refused({"ArrayWithAnInitialValue", "Dim a(2) As Integer = 1\n",
             "1:21: expected end of line, found '='"}),
    Refused({"ArrayOfNewObjects", "Dim a(2) As New TestCounter\n",
             "1:13: expected a type name, found 'New'"}),
    Refused({"ArrayWithoutItsIndex", "Dim a(2) As Integer\nPrint 1 + a\n",
             "2:12: expected '(' and an index after the array 'a', found end of line"}),
    Refused({"ArrayWithTwoIndexes", "Dim a(2) As Integer\nPrint a(1, 2)\n",
             "2:10: expected ')', found ','"}),
    Refused({"RedimOfAVariable", "Dim x As Integer\nRedim x(3)\n",
             "2:7: expected an array variable, found 'x'"}),
    Refused({"UBoundOfAValue", "Print UBound(3)\n",
             "1:14: expected an array variable, found '3'"}),
    Refused({"UnknownArrayMember", "Dim a() As Integer\na.Insert 1\n",
             "2:3: expected Append or Remove, found 'Insert'"}),
    Refused({"ArrayAsForCounter", "Dim a(2) As Integer\nFor a = 1 To 2\nNext\n",
             "2:5: expected a numeric variable, found 'a'"}),
};

// Runs one row as a script file. Output, diagnostics and status are checked against the row inside
// ExpectScriptOutcome, so a row needs no assertions of its own.
void expectRun(const ScriptCase& c) {
  // The file name has to stay script.dare, because the expected diagnostics in the tables begin
  // with it. The temporary ScratchFolder lives until the whole call has returned, so it outlasts
  // the process that is run. The ends of Integer come from INTPTR_MAX and INTPTR_MIN because the
  // type is expected to be as wide as a pointer of the host; fixed 64-bit numbers would tie the
  // rows to one width.
  ExpectScriptOutcome(c, {"--plugin", DARE_TEST_MODULE, "run", "script.dare"}, ScratchFolder(),
                      {{"TOP", std::to_string(INTPTR_MAX)}, {"BOTTOM", std::to_string(INTPTR_MIN)}});
}

// CountedScenario already brings in testing::Test, so the parameter is added through
// WithParamInterface. testing::TestWithParam would bring in testing::Test a second time and make
// the base ambiguous.
class DareLanguageTest : public CountedScenario, public testing::WithParamInterface<ScriptCase> {};

// One body serves the six tables instantiated below; what differs between them lies wholly in the
// rows. A new case is therefore a new row, with no new test code.
TEST_P(DareLanguageTest, ScriptGivesItsExactOutputAndStatus) { expectRun(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Procedures, DareLanguageTest, testing::ValuesIn(kProcedures), ScriptCaseName);
INSTANTIATE_TEST_SUITE_P(Arrays, DareLanguageTest, testing::ValuesIn(kArrays), ScriptCaseName);
INSTANTIATE_TEST_SUITE_P(Loops, DareLanguageTest, testing::ValuesIn(kLoops), ScriptCaseName);
INSTANTIATE_TEST_SUITE_P(ForSteps, DareLanguageTest, testing::ValuesIn(kForSteps), ScriptCaseName);
INSTANTIATE_TEST_SUITE_P(Wrapping, DareLanguageTest, testing::ValuesIn(kWrapping), ScriptCaseName);
INSTANTIATE_TEST_SUITE_P(ParseErrors, DareLanguageTest, testing::ValuesIn(kParseErrors), ScriptCaseName);

// --- The REPL: a block runs once its end is typed, a Sub or Function is defined once its End
// is typed and stays for the session; a definition that fails defines nothing ---

class DareLanguageRepl : public CountedScenario {};

// The whole session is one input, and its order matters: later lines use what earlier ones
// defined, and errors in between must not end the session or lose its state. After the failed Sub
// Broken, for example, Factorial can still be defined and `a` still holds its element.
TEST_F(DareLanguageRepl, DefinitionsStayForTheSessionAndBlocksRunAtTheirEnd) {
  const std::string input = R"(Sub Countdown(n As Integer)
  Do While n > 0
    Print n
    n = n - 1
  Loop
End Sub
Countdown 3
Function Square(x As Integer) As Integer
  Return x * x
End Function
Square(7)
Dim a() As Integer
a.Append Square(3)
a(0)
UBound(a)
Select Case a(0)
Case 9
  Print "nine"
End Select
Sub Broken()
  Wend
Broken
Sub Countdown()
End Sub
Function Factorial(n As Integer) As Integer
  If n <= 1 Then Return 1
  Return n * Factorial(n - 1)
End Function
Factorial(10)
Sub Fail()
  Print 1 \ 0
End Sub
Fail
a(1)
Countdown
)";
  // The temporary folder lives to the end of this statement, by which time the process has
  // finished and its outcome has been copied into `outcome`.
  const DareOutcome outcome = RunDareWithInput({"--plugin", DARE_TEST_MODULE, "repl"}, ScratchFolder().path(), input);
  // An expression typed alone shows its value: 49 is Square(7), 9 is a(0) and 0 is UBound(a) for
  // an array of one element. The comparison is exact, so a prompt or greeting written to stdout
  // for piped input would fail it.
  EXPECT_EQ(outcome.out, "3\n2\n1\n49\n9\n0\nnine\n3628800\n");
  EXPECT_EQ(outcome.err,
            "repl:21:3: expected End Sub for the Sub on line 20, found 'Wend'\n"
            "repl:22:1: unknown name 'Broken'\n"
            "repl:23: Sub Countdown redefined\n"
            "repl:31:11: RuntimeException: division by zero\n  at repl:31:11 in Fail\n  at repl:33:1\n"
            "repl:34:3: OutOfBoundsException: a(1) lies outside the array of 1 element\n");
  // The session goes on after an error and its last statement succeeds, yet the status still
  // reports that something failed.
  EXPECT_EQ(outcome.status, 1);
}

// --- Nesting: the new blocks count toward the 256 levels, and a Sub's body is one level in ---

std::string repeat(const std::string& text, int times) {
  // A count of 0 or less gives an empty string, so a depth of 0 simply leaves the blocks out.
  std::string repeated;
  for (int i = 0; i < times; ++i) {
    repeated += text;
  }
  return repeated;
}

// A kind of block that can be nested in itself to any depth by repeating its text. One opener has
// to count as exactly one level, however many lines it takes, because the tests equate the number
// of repeats with the number of levels. Select Case with its Case is thus two lines but one level.
struct NestingCase {
  std::string name;
  // The block has to begin on the first line, at column 1, since that is where the refusal is
  // expected.
  std::string opener;  // one line or more
  // Besides closing the block, this has to end a loop after one pass. Do While True would never
  // stop by itself, so its closer leaves with Exit Do first; Exit Do leaves the innermost Do,
  // which is the level being closed.
  std::string closer;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of NestingCase. Without it, a failure would show the raw bytes of the struct in
// place of the case's name.
std::ostream& operator<<(std::ostream& stream, const NestingCase& c) { return stream << c.name; }

// Each level runs its body once.
const NestingCase kNestingCases[] = {
    {"DoLoopUntil", "Do", "Loop Until True"},
    {"DoWhile", "Do While True", "Exit Do\nLoop"},
    {"Select", "Select Case 1\nCase 1", "End Select"},
};

std::string nested(const NestingCase& c, int depth) {
  return "Print \"start\"\n" + repeat(c.opener + "\n", depth) + "Print \"in\"\n" + repeat(c.closer + "\n", depth);
}

// Returns the outcome instead of checking it, because the nesting tests work out the expected line
// from the depth and the opener.
DareOutcome runScript(const std::string& script) {
  // The folder is a named local because both the write and the run need the same one, and it has
  // to exist until RunDare has returned.
  ScratchFolder folder;
  folder.write("script.dare", script);
  return RunDare({"--plugin", DARE_TEST_MODULE, "run", "script.dare"}, folder.path());
}

// Kept apart from DareLanguageTest because its parameter is a piece of a script to repeat, not a
// whole script with its expected outcome.
class DareLanguageNesting : public CountedScenario, public testing::WithParamInterface<NestingCase> {};

// The deepest nesting that is accepted. A single "in" also shows that each of the 256 levels ran
// its body exactly once: a loop that went round twice would print it again.
TEST_P(DareLanguageNesting, Runs256Levels) {
  const DareOutcome outcome = runScript(nested(GetParam(), 256));
  EXPECT_EQ(outcome.out, "start\nin\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST_P(DareLanguageNesting, RefusesTheOpenerOfLevel257) {
  const std::string& opener = GetParam().opener;
  // The last line of an opener has no newline of its own, hence the 1 added: "Do" counts as 1 line
  // and "Select Case 1\nCase 1" as 2.
  const int openerLines = static_cast<int>(std::count(opener.begin(), opener.end(), '\n')) + 1;
  const DareOutcome outcome = runScript(nested(GetParam(), 10000));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "script.dare:" + std::to_string(2 + 256 * openerLines) + ":1: nested deeper than 256 levels\n");
  // A script refused while it is read ends with status 2; an exception that ends a running script
  // gives 1, as in the tables above.
  EXPECT_EQ(outcome.status, 2);
}

// The names become the last part of the test names, as in
// Blocks/DareLanguageNesting.Runs256Levels/DoWhile, so they have to be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Blocks, DareLanguageNesting, testing::ValuesIn(kNestingCases),
                         [](const testing::TestParamInfo<NestingCase>& info) { return info.param.name; });

// This is a TEST_F on a fixture that also has parameters: it runs once, not once for each
// NestingCase, and must not call GetParam, which has no value here. Its name carries no Blocks/
// prefix, so a filter on that prefix leaves it out.
TEST_F(DareLanguageNesting, BodyOfASubIsOneLevelIn) {
  const auto sub = [](int ifs) {
    return "Sub S()\n" + repeat("If True Then\n", ifs) + "Print \"in\"\n" + repeat("End If\n", ifs) + "End Sub\nS\n";
  };
  // The body of the Sub is the first level, so 255 Ifs bring the depth to exactly 256, the highest
  // allowed.
  const DareOutcome accepted = runScript(sub(255));
  EXPECT_EQ(accepted.out, "in\n");
  EXPECT_EQ(accepted.err, "");
  EXPECT_EQ(accepted.status, 0);
  const DareOutcome refused = runScript(sub(256));
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "script.dare:257:1: nested deeper than 256 levels\n");
  EXPECT_EQ(refused.status, 2);
}

}  // namespace
