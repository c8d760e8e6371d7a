/*
 * Builds the text of dare's error reports from an exception that nothing caught or from a syntax
 * error; it returns the text and leaves printing to the caller.
 */
#include "Diagnostics.h"

namespace dare::tool {
namespace {

namespace host = dare::host;

// The exception's Message, or nothing when its class has none.
std::string messageOf(const host::Value& exception) {
  try {
    const host::Value message = host::GetProperty(exception, "Message");
    // A Message that is not a string counts as empty, so the report's first line then ends at the
    // class name.
    return message.kind() == host::Value::Kind::String ? std::string(message.text()) : std::string();
  } catch (const host::CallError&) {
    return std::string();
  }
}

// "LABEL:LINE:COLUMN", the form of every place a report names.
std::string placeOf(const std::string& label, const script::SourcePosition& position) {
  return label + ":" + std::to_string(position.line) + ":" + std::to_string(position.column);
}

}  // namespace

std::string DescribeUncaught(const std::string& label, const script::RaisedException& uncaught) {
  const std::string message = messageOf(uncaught.object);
  std::string text =
      placeOf(label, uncaught.position) + ": " + host::ClassOf(uncaught.object.asObject()).name + (message.empty() ? "" : ": " + message);
  std::string previous;
  size_t repeats = 0;
  const auto sayRepeats = [&] {
    if (repeats > 0) {
      text += "\n  ... " + std::to_string(repeats) + (repeats == 1 ? " more time" : " more times");
    }
    repeats = 0;
  };
  for (const script::RaisedException::Frame& frame : uncaught.stack) {
    std::string line = "\n  at " + placeOf(label, frame.position) + (frame.procedure.empty() ? "" : " in " + frame.procedure);
    // Whole lines are compared, place included, so two procedures that call each other in turn are
    // not folded. Five equal frames in a row give one line and "... 4 more times".
    if (line == previous) {
      ++repeats;
      continue;
    }
    sayRepeats();
    text += line;
    previous = std::move(line);
  }
  // The stack may end within a run of equal lines, whose count no later frame would write.
  sayRepeats();
  return text;
}

std::string DescribeSyntaxError(const std::string& label, const script::SyntaxError& error) {
  return placeOf(label, error.position) + ": " + error.what();
}

}  // namespace dare::tool
