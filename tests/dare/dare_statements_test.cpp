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
     "script.dare:4: RuntimeException: instead\n", 1},
    {"QuitFlushesWhatTheModuleWrote",
     "Print \"first\"\nNSFileHandleQVX.fileHandleWithStandardOutput.writeData(\"second\" + Chr(10))\nQuit 1\n",
     "first\nsecond\n", "", 1},
    {"QuitStatusAbove255IsRefused", "Quit 256\n", "",
     "script.dare:1: RuntimeException: Quit takes a status from 0 to 255, not 256\n", 1},
    {"QuitStatusBelowZeroIsRefused", "Quit(-1)\n", "",
     "script.dare:1: RuntimeException: Quit takes a status from 0 to 255, not -1\n", 1},
    {"QuitStatusOfAnotherTypeIsRefused", "Quit \"3\"\n", "",
     "script.dare:1: RuntimeException: type mismatch: expected Integer, found String\n", 1},
    {"NewExceptionTakesItsMessage",
     R"(Dim plain As New RuntimeException
Print plain.Message = ""
Dim e As RuntimeException = New OutOfBoundsException("made with a message")
Print e.Message
Raise New RuntimeException("the message")
)",
     "True\nmade with a message\n", "script.dare:5: RuntimeException: the message\n", 1},
    {"ModuleExceptionTakesItsMessage", "Raise New NSExceptionQVX(\"from the script\")\n", "",
     "script.dare:1: NSExceptionQVX: from the script\n", 1},
    {"NewExceptionRefusesTwoArguments", "Raise New RuntimeException(\"a\", \"b\")\n", "",
     "script.dare:1: RuntimeException: no declaration of RuntimeException.Constructor fits (String, String); "
     "declared: Constructor(); Constructor(message as string)\n",
     1},
};

class DareEndingTest : public CountedScenario, public testing::WithParamInterface<ScriptCase> {};

TEST_P(DareEndingTest, ScriptGivesItsExactOutputAndStatus) {
  ExpectScriptOutcome(GetParam(), {"run", "script.dare"});
}

INSTANTIATE_TEST_SUITE_P(Endings, DareEndingTest, testing::ValuesIn(kEndings), ScriptCaseName);

// In the REPL, Quit ends the session with its status, whatever failed before it.
TEST(DareEndingRepl, QuitEndsTheSessionWithItsStatus) {
  const DareOutcome outcome = RunDareWithInput({"repl"}, ScratchFolder().path(),
                                               "Print 1\nmissing\nTry\n  Quit 7\nFinally\n  Print \"finally\"\nEnd Try\nPrint 2\n");
  EXPECT_EQ(outcome.out, "1\nfinally\n");
  EXPECT_EQ(outcome.err, "repl:2:1: unknown name 'missing'\n");
  EXPECT_EQ(outcome.status, 7);
}

}  // namespace
