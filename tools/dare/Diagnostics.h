// How dare reports what went wrong in a script, as "LABEL:LINE..." where LABEL is the script's
// file or "repl".
#pragma once

#include <script/Interpreter.h>
#include <script/SyntaxError.h>

#include <string>

namespace dare::tool {

// "LABEL:LINE:COLUMN: Class: Message", as an exception that nothing caught is reported, at the
// operation that raised it; then, when it left a Sub or Function, a line
// "  at LABEL:LINE:COLUMN in NAME" for where it was in each, the innermost first, and
// "  at LABEL:LINE:COLUMN" for the call in the main script. A line that repeats the one before
// (a recursion) is counted instead: "  ... N more times".
std::string DescribeUncaught(const std::string& label, const script::RaisedException& uncaught);

// "LABEL:LINE:COLUMN: what was expected, found what".
std::string DescribeSyntaxError(const std::string& label, const script::SyntaxError& error);

}  // namespace dare::tool
