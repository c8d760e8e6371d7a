// What a script sees of its host beyond the classes: given to the interpreter by its host, and
// passed on to the built-ins.
#pragma once

#include <string>
#include <vector>

namespace dare::script {

struct Environment {
  std::vector<std::string> arguments;  // Args(0) is the script
};

}  // namespace dare::script
