// Turns a script into its syntax tree, or throws SyntaxError at the first fault with the
// position and what was expected there.
#pragma once

#include <functional>
#include <string_view>

#include "script/Syntax.h"

namespace dare::script {

// Answers whether a class of that name is registered; names match without regard to case.
using ClassExists = std::function<bool(std::string_view name)>;

Program parse(std::string_view source, const ClassExists& classExists);

}  // namespace dare::script
