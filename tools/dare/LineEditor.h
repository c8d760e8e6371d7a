// Lines typed at a terminal, read with libedit (BSD-licensed, so nothing GPL is linked into dare):
// Emacs keys (arrows, Home and End, Ctrl-A and Ctrl-E), Ctrl-R to search earlier lines, and a
// history that a file keeps across sessions.
#pragma once

#include <histedit.h>

#include <string>

#include "Interrupts.h"
#include "script/NonCopyable.h"

namespace dare::tool {

class LineEditor : NonCopyable {
 public:
  // Reads the history from `historyFile` and writes it back there after each line; no file when
  // empty.
  explicit LineEditor(std::string historyFile);
  ~LineEditor();

  enum class Outcome {
    Line,         // a line was entered
    Interrupted,  // Ctrl-C: the line typed so far is gone
    End,          // Ctrl-D on an empty line, or the terminal went away
  };
  // Shows `prompt` and reads one line, without its end, into `line`.
  Outcome read(const char* prompt, std::string& line, InterruptHandler& interrupts);

  // ~/.dare_history, the home folder taken from HOME or else from the password database; no file
  // when there is no home.
  static std::string DefaultHistoryFile();

 private:
  static const char* promptOf(EditLine* editor);

  std::string historyFile_;
  const char* prompt_ = "";
  EditLine* editor_;
  History* history_;
};

}  // namespace dare::tool
