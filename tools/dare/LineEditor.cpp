// The line editor with libedit.
#include "LineEditor.h"

#include <histedit.h>
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "HistoryFile.h"

namespace dare::tool {
namespace {

constexpr int kHistoryEntries = 1000;

// ~/.dare_history; none when there is no home.
std::string historyPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* user = getpwuid(getuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  return home == nullptr || *home == '\0' ? std::string() : std::string(home) + "/.dare_history";
}

}  // namespace

struct LineEditor::State {
  EditLine* editor = nullptr;
  History* entries = history_init();  // the history in memory
  const char* prompt = "";
  std::optional<HistoryFile> file;
  std::string lastEntry;

  static const char* promptOf(EditLine* editor) {
    void* data = nullptr;
    el_get(editor, EL_CLIENTDATA, &data);
    return static_cast<State*>(data)->prompt;
  }

  // Adds `entry` to the history in memory unless it is blank or repeats the last; answers whether
  // it did.
  bool enter(const std::string& entry) {
    if (entry.find_first_not_of(" \t\n") == std::string::npos || entry == lastEntry) {
      return false;
    }
    HistEvent event;
    history(entries, &event, H_ENTER, entry.c_str());
    lastEntry = entry;
    return true;
  }
};

LineEditor::LineEditor() : state_(std::make_unique<State>()) {
  State& state = *state_;
  // UTF-8 typed at the terminal edits as characters, not bytes.
  std::setlocale(LC_CTYPE, "");
  state.editor = el_init("dare", stdin, stdout, stderr);
  HistEvent event;
  history(state.entries, &event, H_SETSIZE, kHistoryEntries);
  if (const std::string path = historyPath(); !path.empty()) {
    state.file.emplace(path);
    for (const std::string& entry : state.file->lastEntries(kHistoryEntries)) {
      state.enter(entry);
    }
  }
  el_set(state.editor, EL_EDITOR, "emacs");
  el_set(state.editor, EL_HIST, history, state.entries);
  el_set(state.editor, EL_CLIENTDATA, &state);
  el_set(state.editor, EL_PROMPT, &State::promptOf);
  // Home, End and Delete as terminals that libedit's table misses send them.
  el_set(state.editor, EL_BIND, "\033[1~", "ed-move-to-beg", nullptr);
  el_set(state.editor, EL_BIND, "\033[4~", "ed-move-to-end", nullptr);
  el_set(state.editor, EL_BIND, "\033[3~", "ed-delete-next-char", nullptr);
  el_source(state.editor, nullptr);  // the user's ~/.editrc, as every libedit program reads it
}

LineEditor::~LineEditor() {
  el_end(state_->editor);
  history_end(state_->entries);
}

LineEditor::Outcome LineEditor::read(const char* prompt, std::string& text, InterruptHandler& interrupts) {
  state_->prompt = prompt;
  int count = 0;
  const char* read = nullptr;
  const bool interrupted = interrupts.readAtPrompt([&] { read = el_gets(state_->editor, &count); });
  // Ctrl-C wins over a line that it came just after.
  if (interrupted) {
    return Outcome::Interrupted;
  }
  if (read == nullptr) {
    return Outcome::End;
  }
  text.assign(read, static_cast<size_t>(count));
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return Outcome::Line;
}

void LineEditor::remember(const std::string& entry) {
  if (state_->enter(entry) && state_->file) {
    state_->file->append(entry);
  }
}

}  // namespace dare::tool
