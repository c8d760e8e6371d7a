// Turns a script into its syntax tree, or throws SyntaxError at the first fault with the
// position and what was expected there. Class names are looked up in the host's registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/Syntax.h"

namespace dare::script {

Program parse(std::string_view source);

// What a piece of an interactive session declared or defined again at its top level, replacing
// the earlier variable, Sub or Function of that name for what follows.
struct Replacement {
  SourcePosition position;        // of the name
  std::string notice;             // "variable x redeclared", "Function F redefined"
  std::optional<int> hiddenSlot;  // the earlier variable's, in the main script
};

// Parses the next piece of an interactive session, which begins on the session's line
// `firstLine`, into `program`: the statements it answers run after the earlier pieces' and see
// their variables, which stay declared in `program`'s main block, and the Subs and Functions it
// defines join the program's; `replacements` says which of those replace earlier ones. A bare
// expression at the top level becomes a Show. After a SyntaxError `program` may hold the piece's
// declarations and definitions: the caller takes them back.
Block parseMore(std::string_view source, int firstLine, Program& program, std::vector<Replacement>& replacements);

// The blocks left open after `source`, `open` of them being open before it, told line by line
// from the keyword that begins the line (and, for If, whether a statement follows Then), however
// the rest of the line fails to parse or lex: the REPL drops the rest of a block with a line that
// failed, up to the line that ends it. Never below 0.
int openBlocksAfter(std::string_view source, int open = 0);

}  // namespace dare::script
