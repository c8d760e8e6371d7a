// Runs the dare executable as a child process, the way a user runs it, and collects everything
// it wrote and how it ended.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct DareOutcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  long maxResidentKilobytes = 0;
};

// Environment variables set for the child in place of the test's own; DARE_PLUGIN_PATH is
// left out unless given here.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `dare arguments...` in `folder`, with standard input from /dev/null.
DareOutcome RunDare(const std::vector<std::string>& arguments, const std::string& folder, const Environment& environment = {});
// The same for a copy of dare at `program`.
DareOutcome RunDareCopy(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder);
// The same with `input` piped into its standard input, which is closed once all is written.
DareOutcome RunDareWithInput(const std::vector<std::string>& arguments, const std::string& folder, const std::string& input);
// The same as RunDare with descriptor `closed` (0, 1 or 2) closed in dare from its start, as a
// shell's `<&-`, `>&-` or `2>&-` leaves it. A dare still running after 20 seconds ends by SIGALRM
// (status 142), a guard against one that hangs.
DareOutcome RunDareWithClosedDescriptor(int closed, const std::vector<std::string>& arguments, const std::string& folder);
// The same as RunDareWithInput, except that once standard output holds `started`, dare gets a
// storm of Ctrl-C: SIGINT after SIGINT until it ends; with the same guard.
DareOutcome RunDareInterrupted(const std::vector<std::string>& arguments, const std::string& folder, const std::string& input,
                               std::string_view started);
// The same as RunDare, except that once standard output holds a whole line, `client` runs with
// that line (without its line end), as a program outside dare that talks to what it serves; with
// the same guard.
DareOutcome RunDareWithClient(const std::vector<std::string>& arguments, const std::string& folder,
                              const std::function<void(std::string_view firstLine)>& client);

// `dare arguments...` on a pseudo-terminal of its own, as someone at a terminal runs it: what the
// test types is its input, and what the terminal shows (what dare writes to standard output and
// error, and the terminal's echo of what is typed, each line ending in "\r\n") is collected.
class TerminalSession {
 public:
  // Runs in `folder`, on a terminal of 80 columns that calls itself dumb (TERM), with the
  // variables of `environment` set as RunDare sets them.
  TerminalSession(const std::vector<std::string>& arguments, const std::string& folder, const Environment& environment);
  // Kills dare if it still runs, and closes the terminal.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  void type(std::string_view keys);
  // Collects what the terminal shows until `text` appears after what the last wait found; fails,
  // with what the terminal showed, when dare ends first or shows nothing new for 20 seconds, a
  // guard against a session that hangs.
  testing::AssertionResult waitFor(std::string_view text);
  // Waits until dare's main thread sleeps, as it does in a call that blocks; fails after the same
  // guard.
  testing::AssertionResult waitUntilBlocked();
  // Waits until the terminal hands over keys one by one rather than a line at a time, as the line
  // editor sets it while it reads a line, so that what is typed next goes to the editor (in
  // between, the terminal itself takes keys such as Ctrl-R); fails after the same guard.
  testing::AssertionResult waitUntilEditing();
  // Collects the rest until dare ends; its status, or 128 + the signal that ended it (SIGKILL when
  // it shows nothing for the guard's time and does not end).
  int waitForEnd();

  const std::string& shown() const { return shown_; }

 private:
  // Collects what comes within the guard; false when nothing does or dare has closed the terminal.
  bool collect();

  pid_t child_ = -1;
  int terminal_ = -1;
  bool closed_ = false;
  std::string shown_;
  size_t found_ = 0;  // where the next wait looks from
};

// Replaces every "@NAME@" of `text` by its value.
std::string Substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& values);
