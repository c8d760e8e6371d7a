// Turns a script into its syntax tree, or throws SyntaxError at the first fault with the
// position and what was expected there. Class names are looked up in the host's registry.
#pragma once

#include <string_view>

#include "script/Syntax.h"

namespace dare::script {

Program parse(std::string_view source);

}  // namespace dare::script
