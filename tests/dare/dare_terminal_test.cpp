// dare at a terminal, through a pseudo-terminal as someone types: line editing, the history that
// one session leaves to the next, a block with a line that fails, Ctrl-C that stops a statement
// wherever it waits and keeps the session's variables, Ctrl-C at the prompt, Ctrl-D, and Ctrl-C
// in `dare run`. Where dare was built without libedit, the tests of editing and history are
// skipped and the others run.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "CountedScenario.h"
#include "DareProcess.h"
#include "Scratch.h"

namespace {

constexpr const char* kUp = "\033[A";
constexpr const char* kLeft = "\033[D";
constexpr const char* kHome = "\033[H";
constexpr const char* kEnd = "\033[F";
constexpr const char* kCtrlC = "\003";
constexpr const char* kCtrlD = "\004";
constexpr const char* kCtrlR = "\022";

// Whether dare edits lines, as `dare --version` says; built without libedit, it reads plain lines.
bool editsLines() {
  static const bool edits = [] {
    const ScratchFolder folder;
    return RunDare({"--version"}, folder.path()).out.find("\nline editing: libedit\n") != std::string::npos;
  }();
  return edits;
}

// Lines as they are typed: each ends with the Return key.
std::string typed(const std::string& lines) {
  std::string keys = lines;
  for (char& c : keys) {
    c = c == '\n' ? '\r' : c;
  }
  return keys;
}

class DareTerminal : public CountedScenario {
 protected:
  // A REPL session of the build tree's modules with its own home folder, which holds its history.
  TerminalSession repl() { return TerminalSession({"repl"}, folder_.path(), {{"HOME", home_.path()}}); }

  // What a line that shows `text` looks like on the terminal, and the prompt after it.
  static std::string shownLine(const std::string& text) { return "\r\n" + text + "\r\n> "; }

  // Waits for `prompt`, then for the line editor to read what is typed next (without one, the
  // terminal holds what is typed until dare reads it).
  static testing::AssertionResult prompted(TerminalSession& session, const std::string& prompt) {
    testing::AssertionResult shown = session.waitFor(prompt);
    return shown && editsLines() ? session.waitUntilEditing() : shown;
  }

  // Types `keys`, then waits as `prompted` does for `prompt`.
  static testing::AssertionResult answered(TerminalSession& session, std::string_view keys, const std::string& prompt) {
    session.type(keys);
    return prompted(session, prompt);
  }

  // Types Ctrl-D at the prompt and answers the status the session ends with.
  static int endedByCtrlD(TerminalSession& session) {
    session.type(kCtrlD);
    return session.waitForEnd();
  }

  ScratchFolder home_;
  ScratchFolder folder_;
};

// Editing and the history, which need libedit.
class DareTerminalEditing : public DareTerminal {
 protected:
  void SetUp() override {
    DareTerminal::SetUp();
    if (!editsLines()) {
      GTEST_SKIP() << "dare was built without libedit (Debian's libedit-dev): it reads plain lines, without editing or history";
    }
  }
};

TEST_F(DareTerminalEditing, EditingKeysMoveAlongTheLine) {
  TerminalSession session = repl();
  ASSERT_TRUE(prompted(session, "> "));
  EXPECT_TRUE(answered(session, std::string("* 7") + kHome + "Print 6 " + kEnd + " + 0\r", shownLine("42")));
  EXPECT_TRUE(answered(session, std::string("Print 4") + kLeft + "1\r", shownLine("14")));
  EXPECT_EQ(endedByCtrlD(session), 0);
}

TEST_F(DareTerminalEditing, HistoryOfOneSessionIsRecalledInTheNext) {
  {
    TerminalSession first = repl();
    ASSERT_TRUE(prompted(first, "> "));
    EXPECT_TRUE(answered(first, typed("Print \"first\" + \"!\"\nPrint 6 * 7\n"), shownLine("42")));
    EXPECT_EQ(endedByCtrlD(first), 0);
  }
  TerminalSession next = repl();
  ASSERT_TRUE(prompted(next, "> "));
  EXPECT_TRUE(answered(next, std::string(kUp) + "\r", shownLine("42")));  // the last line
  EXPECT_TRUE(answered(next, std::string(kCtrlR) + "first\r", shownLine("first!")));  // the line that holds "first"
  EXPECT_EQ(endedByCtrlD(next), 0);
}

TEST_F(DareTerminal, CtrlCAtThePromptDropsTheLineAndTheBlockBeingTyped) {
  TerminalSession session = repl();
  ASSERT_TRUE(prompted(session, "> "));
  EXPECT_TRUE(answered(session, std::string("Print \"dropped\"") + kCtrlC, "\r\n> "));
  EXPECT_TRUE(answered(session, typed("If True Then\n"), "... "));
  EXPECT_TRUE(answered(session, typed("Print \"dropped too\"\n"), "... "));
  EXPECT_TRUE(answered(session, kCtrlC, "\r\n> "));
  EXPECT_TRUE(answered(session, typed("Print \"fresh\"\n"), shownLine("fresh")));
  EXPECT_EQ(endedByCtrlD(session), 0);
  EXPECT_EQ(session.shown().find("\r\ndropped"), std::string::npos) << session.shown();
}

TEST_F(DareTerminal, ABlockWithALineThatFailsIsDroppedUpToItsEnd) {
  TerminalSession session = repl();
  ASSERT_TRUE(prompted(session, "> "));
  EXPECT_TRUE(answered(session, typed("Dim i As Integer\n"), "\r\n> "));
  EXPECT_TRUE(answered(session, typed("For i = 1 To 2\n"), "... "));
  EXPECT_TRUE(answered(session, typed("  Print i +\n"), "\r\nrepl:3:12: expected an expression, found end of line\r\n... "));
  EXPECT_TRUE(answered(session, typed("  Print \"ran\"\n"), "... "));
  EXPECT_TRUE(answered(session, typed("Next\n"), "\r\n> "));
  EXPECT_TRUE(answered(session, typed("Print \"after\", i\n"), shownLine("after 0")));
  EXPECT_EQ(endedByCtrlD(session), 0);
  EXPECT_EQ(session.shown().find("\r\nran\r\n"), std::string::npos) << session.shown();
}

TEST_F(DareTerminal, CtrlDOnAnEmptyLineEndsTheSession) {
  TerminalSession session = repl();
  ASSERT_TRUE(prompted(session, "> "));
  EXPECT_EQ(endedByCtrlD(session), 0);
}

// A statement that does not end by itself, each printing "started" first; Ctrl-C stops it, and
// what comes after shows the session's state as it was.
struct InterruptCase {
  const char* name;
  const char* before;    // lines that set the state up
  const char* running;   // the statement, which begins on the line after `before`
  bool blocks;           // sleeps in a call, rather than computing
  const char* after;     // a line that shows the state
  const char* shown;     // what it shows
};

std::ostream& operator<<(std::ostream& stream, const InterruptCase& c) { return stream << c.name; }

const InterruptCase kInterruptCases[] = {
    {"WhileLoopThatNeverEnds", "Dim n As Integer\n", "While True\n  n = n + 1\n  If n = 1 Then Print \"started\"\nWend\n", false,
     "Print n > 0\n", "True"},
    {"WaitForANotificationThatNeverComes", "Dim kept As String = \"kept\"\n",
     "If True Then\n  Print \"started\"\n  Dim n As Notification = WaitForNotification(\"NSFileHandleReadCompletionNotification\", 1e9)\nEnd If\n",
     true, "Print kept\n", "kept"},
    // The failed read raises inside the module, and still no Catch takes it.
    {"ReadFromAPipeThatNothingWrites", "Dim p As NSPipeQVX = NSPipeQVX.pipe\n",
     "Try\n  Print \"started\"\n  Print p.fileHandleForReading.readDataOfLength(4).Size\nCatch e As NSExceptionQVX\n  Print \"caught\"\nEnd Try\n",
     true, "p.fileHandleForWriting.writeData(\"abcd\")\nPrint p.fileHandleForReading.readDataOfLength(4).StringValue(0, 4)\n", "abcd"},
    {"WriteIntoAFullPipe", "Dim p As NSPipeQVX = NSPipeQVX.pipe\nDim s As String = Chr(120)\nDim i As Integer\nFor i = 1 To 20\n  s = s + s\nNext\n",
     "Try\n  Print \"started\"\n  p.fileHandleForWriting.writeData(s)\nCatch e As NSExceptionQVX\n  Print \"caught\"\nEnd Try\n", true,
     "Print p.fileHandleForReading.availableData.Size > 0, Len(s)\n", "True 1048576"},
};

class DareTerminalInterrupt : public DareTerminal, public testing::WithParamInterface<InterruptCase> {};

TEST_P(DareTerminalInterrupt, CtrlCStopsTheStatementAndTheSessionKeepsItsState) {
  const InterruptCase& c = GetParam();
  const std::string before = c.before;
  const int runningLine = static_cast<int>(std::count(before.begin(), before.end(), '\n')) + 1;
  TerminalSession session = repl();
  ASSERT_TRUE(prompted(session, "> "));
  session.type(typed(before + c.running));
  ASSERT_TRUE(session.waitFor("\r\nstarted\r\n"));
  if (c.blocks) {
    ASSERT_TRUE(session.waitUntilBlocked());
  }
  EXPECT_TRUE(answered(session, kCtrlC, "\r\nrepl:" + std::to_string(runningLine) + ": interrupted\r\n> "));
  EXPECT_TRUE(answered(session, typed(c.after), shownLine(c.shown)));
  EXPECT_EQ(endedByCtrlD(session), 0);
  EXPECT_EQ(session.shown().find("\r\ncaught\r\n"), std::string::npos) << session.shown();
}

INSTANTIATE_TEST_SUITE_P(Statements, DareTerminalInterrupt, testing::ValuesIn(kInterruptCases),
                         [](const testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.name); });

TEST_F(DareTerminal, CtrlCEndsARunWithStatus130) {
  folder_.write("script.dare", "Print \"started\"\nWhile True\nWend\n");
  TerminalSession session({"run", "script.dare"}, folder_.path(), {});
  ASSERT_TRUE(session.waitFor("started\r\n"));
  session.type(kCtrlC);
  EXPECT_TRUE(session.waitFor("script.dare: interrupted\r\n"));
  EXPECT_EQ(session.waitForEnd(), 130);
}

}  // namespace
