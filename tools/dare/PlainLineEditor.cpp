// The line editor without libedit: lines as the terminal gives them, in its own line mode.
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "LineEditor.h"

namespace dare::tool {

struct LineEditor::State {
  std::string typed;  // what the terminal gave past the last line read
};

LineEditor::LineEditor() : state_(std::make_unique<State>()) {}

LineEditor::~LineEditor() = default;

LineEditor::Outcome LineEditor::read(const char* prompt, std::string& text, InterruptHandler& interrupts) {
  std::cout << prompt << std::flush;
  std::string& typed = state_->typed;
  size_t end = typed.find('\n');
  while (end == std::string::npos) {
    char buffer[4096];
    ssize_t count = 0;
    if (interrupts.readAtPrompt([&] { count = ::read(STDIN_FILENO, buffer, sizeof buffer); })) {
      typed.clear();
      return Outcome::Interrupted;
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      // Ctrl-D after some text ends that text as a line.
      if (typed.empty()) {
        return Outcome::End;
      }
      typed += '\n';
    } else {
      typed.append(buffer, static_cast<size_t>(count));
    }
    end = typed.find('\n');
  }
  text = typed.substr(0, end);
  typed.erase(0, end + 1);
  return Outcome::Line;
}

// Without an editor to recall them, entries are not kept.
void LineEditor::remember(const std::string&) {}

}  // namespace dare::tool
