// Runs a parsed script. Every call into a module goes through the host runtime's calls by
// declaration; variables hold host values, which own their locks.
#pragma once

#include <DareHost.h>

#include <memory>
#include <string_view>

#include "script/BuiltIns.h"
#include "script/Syntax.h"

namespace dare::script {

// A host exception on its way through the script: the exception object and the line where it
// was raised. `run` throws the one that nothing caught.
struct RaisedException {
  host::Value object;
  int line = 0;
};

// Runs the script to its end; throws RaisedException. Every variable is cleared, and every
// notification still queued given back, when the script ends, normally or not.
void run(const Program& program, const Environment& environment);

class Interpreter;

// An interactive session: pieces of a script parsed and run one after the other, each seeing
// the variables that earlier pieces declared, until the session ends.
class Session {
 public:
  explicit Session(Environment environment);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Parses the piece, which begins on the session's line `firstLine`, and runs it. Throws
  // SyntaxError (and then nothing of the piece has run or been declared) or RaisedException
  // (what ran before it stays done).
  void run(std::string_view source, int firstLine);

 private:
  Environment environment_;
  Program program_;
  std::unique_ptr<Interpreter> interpreter_;
};

}  // namespace dare::script
