// Runs a parsed script, each of its procedures and its main script compiled once, when first run,
// into closures. Every call into a module goes through the host runtime's calls by declaration,
// each call site keeping the host's resolution of it; variables hold host values, which own
// their locks.
#pragma once

#include <DareHost.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "script/Environment.h"
#include "script/Parser.h"
#include "script/Syntax.h"

namespace dare::script {

// A host exception on its way through the script: the exception object, where it was raised,
// and the calls it has left. `run` throws the one that nothing caught.
struct RaisedException {
  // Where the exception was in one procedure, or in the main script (no name).
  struct Frame {
    SourcePosition position;
    std::string procedure;
  };
  host::Value object;
  SourcePosition position;
  // Empty while the exception is in the procedure or main script that raised it; once it leaves
  // a Sub or Function, where it was raised in that one, then the call in each caller, innermost
  // first, down to the main script.
  std::vector<Frame> stack;
};

// A Quit that ran: the script ends with `status`, from 0 to 255. Like Interrupted it is no host
// exception, so no Catch takes it, but the Finally blocks it leaves run first.
struct QuitRequested {
  int status = 0;
};

// A bound on the work of a script that its host does not trust: every statement, block and
// expression that runs costs a step, and every value it gives one more for each 64 bytes of a
// String or a MemoryBlock, so that neither time nor memory grows without bound. A step limit of
// 0 is none. The script's Try does not catch this.
class StepLimitReached : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the script to its end; throws RaisedException, QuitRequested or StepLimitReached. Every variable is
// cleared, and every notification still queued given back, when the script ends, normally or not.
void run(const Program& program, const Environment& environment, uint64_t stepLimit = 0);

class Interpreter;

// An interactive session: pieces of a script parsed and run one after the other, each seeing
// the variables that earlier pieces declared, until the session ends.
class Session : NonCopyable {
 public:
  // The step limit counts for the whole session.
  explicit Session(Environment environment, uint64_t stepLimit = 0);
  ~Session();

  // Parses the piece, which begins on the session's line `firstLine`, and runs it; answers what
  // it declared or defined again, the earlier variables of those names given back. Throws
  // SyntaxError (and then nothing of the piece has run), RaisedException, QuitRequested or
  // StepLimitReached (what ran before it stays done); a piece that fails leaves nothing declared
  // and replaces nothing.
  std::vector<Replacement> run(std::string_view source, int firstLine);

 private:
  Environment environment_;
  Program program_;
  std::unique_ptr<Interpreter> interpreter_;
};

}  // namespace dare::script
