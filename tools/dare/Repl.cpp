#include "Repl.h"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "Diagnostics.h"
#include "Interrupts.h"
#include "LineEditor.h"
#include "script/Interpreter.h"
#include "script/Interrupt.h"
#include "script/Parser.h"

namespace dare::tool {

int RunRepl(script::NotificationQueue& notifications) {
  const bool interactive = isatty(0) == 1;
  InterruptHandler interrupts(interactive);
  std::optional<LineEditor> editor;
  if (interactive) {
    editor.emplace(LineEditor::DefaultHistoryFile());
  }
  script::Session session({{""}, &notifications});
  std::string piece;
  int firstLine = 1;
  int lineNumber = 0;
  int droppedBlocks = 0;  // still open of those with a line that failed: the rest of them is dropped
  bool failed = false;
  std::optional<script::SyntaxError> unfinished;
  for (std::string line;;) {
    if (!interactive) {
      if (!std::getline(std::cin, line)) {
        break;
      }
    } else if (const auto read = editor->read(piece.empty() && droppedBlocks == 0 ? "> " : "... ", line, interrupts);
               read == LineEditor::Outcome::End) {
      break;
    } else if (read == LineEditor::Outcome::Interrupted) {
      std::cout << std::endl;
      piece.clear();
      droppedBlocks = 0;
      unfinished.reset();
      firstLine = lineNumber + 1;
      continue;
    }
    ++lineNumber;
    if (droppedBlocks > 0) {
      droppedBlocks = script::openBlocksAfter(line, droppedBlocks);
      firstLine = lineNumber + 1;
      continue;
    }
    piece += line + "\n";
    unfinished.reset();
    try {
      interrupts.runStatement([&] { session.run(piece, firstLine); });
    } catch (const script::SyntaxError& error) {
      if (error.atEndOfSource) {
        unfinished = error;
        continue;
      }
      std::cerr << DescribeSyntaxError("repl", error) << "\n";
      failed = true;
      droppedBlocks = script::openBlocksAfter(piece);
    } catch (const script::RaisedException& uncaught) {
      std::cerr << DescribeUncaught("repl", uncaught) << "\n";
      failed = true;
    } catch (const script::Interrupted&) {
      std::cerr << (interactive ? "\n" : "") << "repl:" << firstLine << ": interrupted" << std::endl;
      if (!interactive) {
        return InterruptHandler::kInterruptedStatus;
      }
    }
    piece.clear();
    firstLine = lineNumber + 1;
  }
  if (unfinished) {
    std::cerr << DescribeSyntaxError("repl", *unfinished) << "\n";
    failed = true;
  }
  if (interactive) {
    std::cout << "\n";
    return 0;
  }
  return failed ? 1 : 0;
}

}  // namespace dare::tool
