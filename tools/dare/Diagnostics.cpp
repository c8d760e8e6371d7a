#include "Diagnostics.h"

namespace dare::tool {
namespace {

namespace host = dare::host;

// The exception's Message, or nothing when its class has none.
std::string messageOf(const host::Value& exception) {
  try {
    const host::Value message = host::GetProperty(exception, "Message");
    return message.kind() == host::Value::Kind::String ? std::string(message.text()) : std::string();
  } catch (const host::CallError&) {
    return std::string();
  }
}

}  // namespace

std::string DescribeUncaught(const std::string& label, const script::RaisedException& uncaught) {
  const std::string message = messageOf(uncaught.object);
  std::string text = label + ":" + std::to_string(uncaught.position.line) + ": " + host::ClassOf(uncaught.object.asObject()).name +
                     (message.empty() ? "" : ": " + message);
  std::string previous;
  size_t repeats = 0;
  const auto sayRepeats = [&] {
    if (repeats > 0) {
      text += "\n  ... " + std::to_string(repeats) + (repeats == 1 ? " more time" : " more times");
    }
    repeats = 0;
  };
  for (const script::RaisedException::Frame& frame : uncaught.stack) {
    std::string line = "\n  at " + label + ":" + std::to_string(frame.position.line) + ":" + std::to_string(frame.position.column) +
                       (frame.procedure.empty() ? "" : " in " + frame.procedure);
    if (line == previous) {
      ++repeats;
      continue;
    }
    sayRepeats();
    text += line;
    previous = std::move(line);
  }
  sayRepeats();
  return text;
}

std::string DescribeSyntaxError(const std::string& label, const script::SyntaxError& error) {
  return label + ":" + std::to_string(error.position.line) + ":" + std::to_string(error.position.column) + ": " + error.what();
}

}  // namespace dare::tool
