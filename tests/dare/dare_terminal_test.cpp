// dare at a terminal, through a pseudo-terminal as someone types: line editing, the history that
// one session leaves to the next (and sessions at the same time), what ~/.dare_history may be,
// a block with a line that fails, Ctrl-C that stops a statement wherever it waits and keeps the
// session's variables, Ctrl-C at the prompt, Ctrl-D, and Ctrl-C in `dare run`. Where dare was
// built without libedit, the tests of editing and history are skipped and the others run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "CountedScenario.h"
#include "DareProcess.h"
#include "Golden.h"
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

  // Keys typed at the prompt, and what the terminal shows once dare has taken them.
  struct Step {
    std::string keys;
    std::string shown;
  };

  // Types the keys of each step once the step before was answered, then Ctrl-D, which ends the
  // session with status 0; `dropped` never shows.
  void expectSessionWithout(const std::vector<Step>& steps, const std::string& dropped) {
    TerminalSession session = repl();
    ASSERT_TRUE(prompted(session, "> "));
    for (const Step& step : steps) {
      EXPECT_TRUE(answered(session, step.keys, step.shown));
    }
    EXPECT_EQ(endedByCtrlD(session), 0);
    EXPECT_EQ(session.shown().find(dropped), std::string::npos) << session.shown();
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

  std::string historyFile() const { return home_.pathOf(".dare_history"); }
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

// Up recalls a block whole, in its session and in the next, from one line of the file.
TEST_F(DareTerminalEditing, ABlockIsOneEntryOfTheHistory) {
  const std::string shown = "\r\ninside\r\n42\r\n> ";
  {
    TerminalSession first = repl();
    ASSERT_TRUE(prompted(first, "> "));
    EXPECT_TRUE(answered(first, typed("If True Then\n"), "... "));
    EXPECT_TRUE(answered(first, typed("  Print \"in\" + \"side\"\n"), "... "));
    EXPECT_TRUE(answered(first, typed("  Print 6 * 7\n"), "... "));
    EXPECT_TRUE(answered(first, typed("End If\n"), shown));
    EXPECT_TRUE(answered(first, std::string(kUp) + "\r", shown));
    EXPECT_EQ(endedByCtrlD(first), 0);
  }
  EXPECT_EQ(ReadFile(historyFile()), "If True Then\\012  Print \"in\" + \"side\"\\012  Print 6 * 7\\012End If\n");
  TerminalSession next = repl();
  ASSERT_TRUE(prompted(next, "> "));
  EXPECT_TRUE(answered(next, std::string(kUp) + "\r", shown));
  EXPECT_EQ(endedByCtrlD(next), 0);
}

// Each session appends its own entries as they come, so that none drops another's.
TEST_F(DareTerminalEditing, SessionsAtTheSameTimeKeepAllTheirEntries) {
  TerminalSession first = repl();
  TerminalSession second = repl();
  ASSERT_TRUE(prompted(first, "> "));
  ASSERT_TRUE(prompted(second, "> "));
  EXPECT_TRUE(answered(first, typed("Print 1\n"), shownLine("1")));
  EXPECT_TRUE(answered(second, typed("Print 2\n"), shownLine("2")));
  EXPECT_TRUE(answered(first, typed("Print 3\n"), shownLine("3")));
  EXPECT_EQ(endedByCtrlD(first), 0);
  EXPECT_EQ(endedByCtrlD(second), 0);
  EXPECT_EQ(ReadFile(historyFile()), "Print 1\nPrint 2\nPrint 3\n");
}

// A history file that a session keeps: it recalls what the file held, keeps every line of it,
// appends its own entries, and leaves the file's mode as it was (0600 when it makes the file).
struct KeptHistoryCase {
  const char* name;
  const char* file;      // of the home folder, that holds the history
  bool linked;           // ~/.dare_history is a link to it
  const char* before;    // nullptr: no file
  mode_t mode;           // before, or once made
  const char* after;
};

std::ostream& operator<<(std::ostream& stream, const KeptHistoryCase& c) { return stream << c.name; }

const KeptHistoryCase kKeptHistories[] = {
    {"NoneYet", ".dare_history", false, nullptr, 0600, "Print 6 * 7\n"},
    {"ALinkToARegularFile", "kept", true, "Print \"kept\"\n", 0640, "Print \"kept\"\nPrint 6 * 7\n"},
    {"ALinkToNoFileYet", "kept", true, nullptr, 0600, "Print 6 * 7\n"},
    {"ALastLineWithoutItsEnd", ".dare_history", false, "Print \"kept\"", 0644, "Print \"kept\"\nPrint 6 * 7\n"},
    {"SavedByLibedit", ".dare_history", false, "_HiStOrY_V2_\nPrint\\040\"kept\"\n", 0600,
     "_HiStOrY_V2_\nPrint\\040\"kept\"\nPrint 6 * 7\n"},
};

class DareTerminalKeptHistory : public DareTerminalEditing, public testing::WithParamInterface<KeptHistoryCase> {};

TEST_P(DareTerminalKeptHistory, KeepsEveryLineAndTheModeAndAppendsItsOwn) {
  const KeptHistoryCase& c = GetParam();
  const std::string file = home_.pathOf(c.file);
  if (c.before != nullptr) {
    home_.write(c.file, c.before);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
  }
  if (c.linked) {
    std::filesystem::create_symlink(file, historyFile());
  }
  {
    TerminalSession session = repl();
    ASSERT_TRUE(prompted(session, "> "));
    if (c.before != nullptr) {
      EXPECT_TRUE(answered(session, std::string(kUp) + "\r", shownLine("kept")));
    }
    EXPECT_TRUE(answered(session, typed("Print 6 * 7\n"), shownLine("42")));
    EXPECT_EQ(endedByCtrlD(session), 0);
  }
  EXPECT_EQ(ReadFile(file), c.after);
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, c.mode);
  EXPECT_EQ(std::filesystem::is_symlink(historyFile()), c.linked);
}

INSTANTIATE_TEST_SUITE_P(Files, DareTerminalKeptHistory, testing::ValuesIn(kKeptHistories),
                         [](const testing::TestParamInfo<KeptHistoryCase>& info) { return std::string(info.param.name); });

// A ~/.dare_history that is no regular file is never opened: one warning, and the session
// starts without a history file.
struct UnkeptHistoryCase {
  const char* name;
  void (*make)(const std::string& path);
};

std::ostream& operator<<(std::ostream& stream, const UnkeptHistoryCase& c) { return stream << c.name; }

const UnkeptHistoryCase kUnkeptHistories[] = {
    {"AFifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
    {"ALinkToDevZero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
    {"AFolder", [](const std::string& path) { std::filesystem::create_directory(path); }},
};

class DareTerminalUnkeptHistory : public DareTerminalEditing, public testing::WithParamInterface<UnkeptHistoryCase> {};

TEST_P(DareTerminalUnkeptHistory, WarnsOnceAndTheSessionStarts) {
  GetParam().make(historyFile());
  TerminalSession session = repl();
  const std::string warning = "dare: the history is not kept: " + historyFile() + ": not a regular file\r\n";
  ASSERT_TRUE(prompted(session, warning + "> "));
  EXPECT_TRUE(answered(session, typed("Print 6 * 7\n"), shownLine("42")));
  EXPECT_EQ(endedByCtrlD(session), 0);
  EXPECT_EQ(session.shown().find(warning), session.shown().rfind(warning)) << session.shown();
}

INSTANTIATE_TEST_SUITE_P(Files, DareTerminalUnkeptHistory, testing::ValuesIn(kUnkeptHistories),
                         [](const testing::TestParamInfo<UnkeptHistoryCase>& info) { return std::string(info.param.name); });

TEST_F(DareTerminal, CtrlCAtThePromptDropsTheLineAndTheBlockBeingTyped) {
  expectSessionWithout({{std::string("Print \"dropped\"") + kCtrlC, "\r\n> "},
                        {typed("If True Then\n"), "... "},
                        {typed("Print \"dropped too\"\n"), "... "},
                        {kCtrlC, "\r\n> "},
                        {typed("Print \"fresh\"\n"), shownLine("fresh")}},
                       "\r\ndropped");
}

TEST_F(DareTerminal, ABlockWithALineThatFailsIsDroppedUpToItsEnd) {
  expectSessionWithout({{typed("Dim i As Integer\n"), "\r\n> "},
                        {typed("For i = 1 To 2\n"), "... "},
                        {typed("  Print i +\n"), "\r\nrepl:3:12: expected an expression, found end of line\r\n... "},
                        {typed("  Print \"ran\"\n"), "... "},
                        {typed("Next\n"), "\r\n> "},
                        {typed("Print \"after\", i\n"), shownLine("after 0")}},
                       "\r\nran\r\n");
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
  // Without libedit the terminal echoes what is typed ahead at once, and the block's prompts come
  // after it, just before what the block prints.
  ASSERT_TRUE(session.waitFor((editsLines() ? "\r\n" : "... ") + std::string("started\r\n")));
  if (c.blocks) {
    ASSERT_TRUE(session.waitUntilBlocked());
  }
  EXPECT_TRUE(answered(session, kCtrlC, "\r\nrepl:" + std::to_string(runningLine) + ": interrupted\r\n> "));
  // The lines before the one that shows, each with its prompt, so that it shows on a line of its own.
  const std::string after = c.after;
  const size_t lastLine = after.rfind('\n', after.size() - 2) + 1;
  for (size_t start = 0, end; start < lastLine; start = end + 1) {
    end = after.find('\n', start);
    EXPECT_TRUE(answered(session, typed(after.substr(start, end + 1 - start)), "\r\n> "));
  }
  EXPECT_TRUE(answered(session, typed(after.substr(lastLine)), shownLine(c.shown)));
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
