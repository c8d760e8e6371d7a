// Where a script goes wrong before it runs: a place in its text, and the error of a script that
// does not lex or parse.
#pragma once

#include <stdexcept>
#include <string>

namespace dare::script {

struct SourcePosition {
  int line = 0;
  int column = 0;  // counted in characters, from 1
};

// A script that does not lex or parse, or names something that does not exist.
class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(SourcePosition position, const std::string& message, bool atEndOfSource = false)
      : std::runtime_error(message), position(position), atEndOfSource(atEndOfSource) {}
  SourcePosition position;
  bool atEndOfSource;  // found at the end: more lines could complete the script
};

}  // namespace dare::script
