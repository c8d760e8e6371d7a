#include "LineEditor.h"

#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace dare::tool {
namespace {

constexpr int kHistoryLines = 1000;

}  // namespace

LineEditor::LineEditor(std::string historyFile)
    : historyFile_(std::move(historyFile)), editor_(nullptr), history_(history_init()) {
  // UTF-8 typed at the terminal edits as characters, not bytes.
  std::setlocale(LC_CTYPE, "");
  editor_ = el_init("dare", stdin, stdout, stderr);
  HistEvent event;
  history(history_, &event, H_SETSIZE, kHistoryLines);
  history(history_, &event, H_SETUNIQUE, 1);
  if (!historyFile_.empty()) {
    history(history_, &event, H_LOAD, historyFile_.c_str());  // none yet is no history
  }
  el_set(editor_, EL_EDITOR, "emacs");
  el_set(editor_, EL_HIST, history, history_);
  el_set(editor_, EL_CLIENTDATA, this);
  el_set(editor_, EL_PROMPT, &LineEditor::promptOf);
  // Home, End and Delete as terminals that libedit's table misses send them.
  el_set(editor_, EL_BIND, "\033[1~", "ed-move-to-beg", nullptr);
  el_set(editor_, EL_BIND, "\033[4~", "ed-move-to-end", nullptr);
  el_set(editor_, EL_BIND, "\033[3~", "ed-delete-next-char", nullptr);
  el_source(editor_, nullptr);  // the user's ~/.editrc, as every libedit program reads it
}

LineEditor::~LineEditor() {
  el_end(editor_);
  history_end(history_);
}

LineEditor::Outcome LineEditor::read(const char* prompt, std::string& line, InterruptHandler& interrupts) {
  prompt_ = prompt;
  int count = 0;
  const char* text = nullptr;
  const bool interrupted = interrupts.readAtPrompt([&] { text = el_gets(editor_, &count); });
  // Ctrl-C wins over a line that it came just after.
  if (interrupted) {
    return Outcome::Interrupted;
  }
  if (text == nullptr) {
    return Outcome::End;
  }
  line.assign(text, static_cast<size_t>(count));
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  if (line.find_first_not_of(" \t") != std::string::npos) {
    HistEvent event;
    history(history_, &event, H_ENTER, line.c_str());
    if (!historyFile_.empty()) {
      history(history_, &event, H_SAVE, historyFile_.c_str());  // a history it cannot keep is no failure
    }
  }
  return Outcome::Line;
}

std::string LineEditor::DefaultHistoryFile() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* user = getpwuid(getuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  return home == nullptr || *home == '\0' ? std::string() : std::string(home) + "/.dare_history";
}

const char* LineEditor::promptOf(EditLine* editor) {
  void* data = nullptr;
  el_get(editor, EL_CLIENTDATA, &data);
  return static_cast<LineEditor*>(data)->prompt_;
}

}  // namespace dare::tool
