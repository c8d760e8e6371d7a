// Lines typed at a terminal. With libedit (BSD-licensed, so nothing GPL is linked into dare;
// Debian's libedit-dev), when the build finds it: Emacs keys (arrows, Home and End, Ctrl-A and
// Ctrl-E), Ctrl-R to search earlier entries, and a history that ~/.dare_history keeps across
// sessions (HistoryFile), the home folder taken from HOME or else from the password database.
// Without it: plain lines, as the terminal itself lets them be edited, and no history.
#pragma once

#include <script/NonCopyable.h>

#include <memory>
#include <string>

#include "Interrupts.h"

namespace dare::tool {

class LineEditor : NonCopyable {
 public:
  LineEditor();
  ~LineEditor();

  enum class Outcome {
    Line,         // a line was entered
    Interrupted,  // Ctrl-C: the line typed so far is gone
    End,          // Ctrl-D on an empty line, or the terminal went away
  };
  // Shows `prompt` and reads what is entered, without its last end of line, into `text`: a line,
  // or the lines of a block recalled from the history.
  Outcome read(const char* prompt, std::string& text, InterruptHandler& interrupts);

  // Keeps `entry`, the lines of one statement as they were typed, as one entry of the history
  // (Up recalls it whole), unless it is blank or repeats the last entry.
  void remember(const std::string& entry);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dare::tool
