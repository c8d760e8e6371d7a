/*
 * Builds the report of a script error from its position and the text it carries. An exception's
 * text is a property looked up on the raised object, and that lookup can itself fail.
 */
#include "Diagnostics.h"

namespace dare::tool {
namespace {

namespace host = dare::host;

// The exception's Message, or nothing when its class has none.
std::string messageOf(const host::Value& exception) {
  // A CallError from the lookup must not replace the exception being reported, so it counts as no
  // message.
  try {
    const host::Value message = host::GetProperty(exception, "Message");
    return message.kind() == host::Value::Kind::String ? std::string(message.text()) : std::string();
  } catch (const host::CallError&) {
    return std::string();
  }
}

}  // namespace

std::string DescribeUncaught(const std::string& label, const script::RaisedException& uncaught) {
  // With an empty message the separator goes too, and the report ends at the class name.
  const std::string message = messageOf(uncaught.object);
  return label + ":" + std::to_string(uncaught.line) + ": " + host::ClassOf(uncaught.object.asObject()).name +
         (message.empty() ? "" : ": " + message);
}

std::string DescribeSyntaxError(const std::string& label, const script::SyntaxError& error) {
  return label + ":" + std::to_string(error.position.line) + ":" + std::to_string(error.position.column) + ": " + error.what();
}

}  // namespace dare::tool
