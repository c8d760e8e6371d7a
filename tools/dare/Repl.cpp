#include "Repl.h"

#include <script/Interpreter.h>
#include <script/Interrupt.h>
#include <script/Parser.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "Diagnostics.h"
#include "Interrupts.h"
#include "LineEditor.h"

namespace dare::tool {

int RunRepl() {
  const bool interactive = isatty(0) == 1;
  InterruptHandler interrupts(interactive);
  std::optional<LineEditor> editor;
  if (interactive) {
    editor.emplace();
  }
  script::Session session({{""}});
  std::string piece;  // the lines of the statement being typed, which runs once it is whole
  std::string typed;  // the same, and those of the rest of a block that failed: one entry of the history
  int firstLine = 1;
  int lineNumber = 0;
  int droppedBlocks = 0;  // still open of those with a line that failed: the rest of them is dropped
  bool failed = false;
  std::optional<script::SyntaxError> unfinished;
  // The statement being typed has run, failed, or been dropped up to its end.
  const auto endStatement = [&] {
    if (editor && !typed.empty()) {
      typed.pop_back();  // the end of its last line
      editor->remember(typed);
    }
    typed.clear();
    piece.clear();
    firstLine = lineNumber + 1;
  };
  // Takes the next line of the input; false when Ctrl-C ended a piped session.
  const auto take = [&](std::string_view line) {
    ++lineNumber;
    typed.append(line).push_back('\n');
    if (droppedBlocks > 0) {
      droppedBlocks = script::openBlocksAfter(line, droppedBlocks);
      if (droppedBlocks == 0) {
        endStatement();
      }
      return true;
    }
    piece.append(line).push_back('\n');
    unfinished.reset();
    try {
      interrupts.runStatement([&] {
        for (const script::Replacement& replacement : session.run(piece, firstLine)) {
          std::cerr << "repl:" << replacement.position.line << ": " << replacement.notice << "\n";
        }
      });
    } catch (const script::SyntaxError& error) {
      if (error.atEndOfSource) {
        unfinished = error;
        return true;
      }
      std::cerr << DescribeSyntaxError("repl", error) << "\n";
      failed = true;
      droppedBlocks = script::openBlocksAfter(piece);
      if (droppedBlocks > 0) {
        piece.clear();
        return true;
      }
    } catch (const script::RaisedException& uncaught) {
      std::cerr << DescribeUncaught("repl", uncaught) << "\n";
      failed = true;
    } catch (const script::QuitRequested&) {
      endStatement();
      throw;
    } catch (const script::Interrupted&) {
      std::cerr << (interactive ? "\n" : "") << "repl:" << firstLine << ": interrupted" << std::endl;
      if (!interactive) {
        return false;
      }
    }
    endStatement();
    return true;
  };
  for (std::string text;;) {
    if (!interactive) {
      if (!std::getline(std::cin, text)) {
        break;
      }
    } else if (const auto read = editor->read(piece.empty() && droppedBlocks == 0 ? "> " : "... ", text, interrupts);
               read == LineEditor::Outcome::End) {
      break;
    } else if (read == LineEditor::Outcome::Interrupted) {
      std::cout << std::endl;
      piece.clear();
      typed.clear();
      droppedBlocks = 0;
      unfinished.reset();
      firstLine = lineNumber + 1;
      continue;
    }
    // A block recalled from the history comes as several lines.
    for (size_t start = 0; start <= text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      if (!take(std::string_view(text).substr(start, end - start))) {
        return InterruptHandler::kInterruptedStatus;
      }
      start = end + 1;
    }
  }
  if (unfinished) {
    std::cerr << DescribeSyntaxError("repl", *unfinished) << "\n";
    failed = true;
  }
  endStatement();
  if (interactive) {
    std::cout << "\n";
    return 0;
  }
  return failed ? 1 : 0;
}

}  // namespace dare::tool
