// Runs a parsed script. Every call into a module goes through the host runtime's calls by
// declaration; variables hold host values, which own their locks.
#pragma once

#include <DareHost.h>

#include "script/Syntax.h"

namespace dare::script {

// A host exception on its way through the script: the exception object and the line where it
// was raised. `run` throws the one that nothing caught.
struct RaisedException {
  host::Value object;
  int line = 0;
};

// Runs the script to its end; throws RaisedException. Every variable is cleared when the
// script ends, normally or not.
void run(const Program& program);

}  // namespace dare::script
