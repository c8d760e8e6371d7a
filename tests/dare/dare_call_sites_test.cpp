// A call written once in a script and run many times: what it calls follows the receiver's
// class, the arguments' types and the REPL's pieces, however often it ran before. Each script
// runs as `dare run` and as `dare repl`, in a dare process of its own with TestCounter loaded.
#include <gtest/gtest.h>

#include <string>

#include "CountedScenario.h"
#include "DareProcess.h"
#include "Scratch.h"
#include "ScriptCase.h"

namespace {

const ScriptCase kSites[] = {
    // One site reads Message of two classes below RuntimeException, and of Nil.
    {"AReadFollowsTheReceiversClass",
     R"(Dim errors(2) As RuntimeException
errors(0) = New TestFailure
errors(0).Message = "first"
errors(1) = New OutOfBoundsException
errors(1).Message = "second"
Dim i As Integer
For i = 0 To 2
  Try
    Print errors(i).Message
  Catch failure As NilObjectException
    Print "Nil at", i
  End Try
Next
)",
     "first\nsecond\nNil at 2\n", "", 0},
    // A String that is Nil on one run and text on the next, the overload chosen by each
    // argument's type, and a byref argument passed as the variable on every run and as a value
    // once it is no variable.
    {"ACallFollowsItsArgumentsOnEveryRun",
     R"(Dim words(2) As String
words(1) = "12"
words(2) = "x"
Dim c As New TestCounter(1)
Dim value As Integer
Dim i As Integer
For i = 0 To 2
  value = -1
  Print TestCounter.join(words(i), "!"), c.scaled(i + 1), c.scaled((i + 1) / 4), TestCounter.parse(words(i), value), value
Next
Try
  Print TestCounter.parse("7", value + 0)
Catch refused As RuntimeException
  Print refused.Message
End Try
)",
     "+! 1 0.25 False -1\n12+! 2 0.5 True 12\nx+! 3 0.75 False -1\nno declaration of TestCounter.parse fits (String, "
     "Integer); declared: parse(text as string, byref value as integer) as boolean\n",
     "", 0},
    // Byte is the host's own member of MemoryBlock, found on the receiver's class; a
    // TestCounter's members are its record's.
    {"ABuiltInMemberIsTheReceiversClasssOwn",
     R"(Dim block As MemoryBlock = "AB"
Dim i As Integer
For i = 0 To 1
  block.Byte(i) = block.Byte(i) + 1
  Print block.Byte(i)
Next
Dim c As New TestCounter(5)
For i = 1 To 2
  Print c.add(i)
Next
)",
     "66\n67\n6\n8\n", "", 0},
    // A New resolves its Constructor for each run's arguments.
    {"ANewFollowsItsArguments",
     R"(Dim i As Integer
For i = 1 To 2
  Dim c As TestCounter
  If i = 1 Then
    c = New TestCounter
  Else
    c = New TestCounter(i * 10)
  End If
  Print c.Value
Next
Print TestCounter.liveCount
)",
     "100\n20\n0\n", "", 0},
};

class DareCallSiteTest : public CountedScenario, public testing::WithParamInterface<ScriptCase> {};

TEST_P(DareCallSiteTest, ScriptAndReplGiveTheExactOutputAndStatus) {
  ExpectInScriptAndRepl(GetParam(), {"--plugin", DARE_TEST_MODULE});
}

INSTANTIATE_TEST_SUITE_P(Sites, DareCallSiteTest, testing::ValuesIn(kSites), ScriptCaseName);

class DareCallSites : public CountedScenario {};

// A piece that fails leaves nothing of its calls behind: the next piece's calls call what they
// name.
TEST_F(DareCallSites, APieceThatFailsLeavesNothingToTheNextPiecesCalls) {
  const std::string input = R"(Dim c As New TestCounter(4)
If True Then
  Print c.add(1), c.label
  Print 1 \ 0
End If
Print c.scaled(3), c.Value
Print c.label
)";
  const DareOutcome outcome = RunDareWithInput({"--plugin", DARE_TEST_MODULE, "repl"}, ScratchFolder().path(), input);
  EXPECT_EQ(outcome.out, "5 counter 5\n15 5\ncounter 5\n");
  EXPECT_TRUE(outcome.err.starts_with("repl:")) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with(": RuntimeException: division by zero\n")) << outcome.err;
  EXPECT_EQ(outcome.status, 1);
}

// A Sub already compiled keeps calling the Function it was parsed with once a later piece
// defines the Function again; what is parsed after calls the new one.
TEST_F(DareCallSites, ARedefinitionLeavesWhatWasParsedBeforeItAsItWas) {
  const std::string input = R"(Function Twice(n As Integer) As Integer
  Return n + n
End Function
Sub Show(n As Integer)
  Print Twice(n)
End Sub
Show 4
Function Twice(n As Integer) As Integer
  Return n * 3
End Function
Show 4
Print Twice(4)
)";
  const DareOutcome outcome = RunDareWithInput({"--plugin", DARE_TEST_MODULE, "repl"}, ScratchFolder().path(), input);
  EXPECT_EQ(outcome.out, "8\n8\n12\n");
  EXPECT_EQ(outcome.err, "repl:8: Function Twice redefined\n");
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
