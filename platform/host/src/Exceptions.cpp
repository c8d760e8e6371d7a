// Raised host exceptions: each call of module code holds the exception raised during it until
// the runtime hands it to the caller; none is dropped without a report.
// Messages for the user go to the message sink.
#include "Runtime.h"

#include <cstdio>

namespace dare::host {
namespace runtime {

constinit thread_local ModuleCalls moduleCalls;

namespace {

// An empty function means that no sink is set, and report() then writes to stderr.
std::function<void(std::string_view)>& sink() {
  static auto* instance = new std::function<void(std::string_view)>;  // lives as long as the process
  return *instance;
}

// At exit nobody can take the exception raised at the top level any more.
struct ReportAtExit {
  ~ReportAtExit() {
    if (moduleCalls.pending != nullptr) {
      std::fprintf(stderr, "host exception %s was never handled\n", ClassOf(moduleCalls.pending).name.c_str());
    }
  }
};
ReportAtExit reportAtExit;

// The exception raised at the top level, taken.
REALobjectStruct* takeTopLevel() {
  return moduleCalls.depth == 0 ? std::exchange(moduleCalls.pending, nullptr) : nullptr;
}

// Empty when the class has no Message property that is a String with a standard getter, or when
// the text is Nil. The result is a copy that does not depend on the exception staying alive.
std::string messageOf(REALobjectStruct* exception) {
  const Class* owner = nullptr;
  const Property* message = findProperty(ClassOf(exception), "Message", &owner);
  if (message == nullptr || !message->standardGetter || message->type.kind != Type::Kind::String) {
    return {};
  }
  Value text = readField(exception, *owner, *message);
  return text.isNil() ? std::string() : std::string(text.text());
}

}  // namespace

void report(std::string_view message) {
  if (sink()) {
    sink()(message);
  } else {
    // The precision bounds the output because a string_view need not end in a NUL byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
  }
}

// Uses up the caller's reference. The message and class name are read before the unlock, which may
// destroy the object.
void reportUntaken(REALobjectStruct* exception) {
  std::string message = messageOf(exception);
  report("host exception " + ClassOf(exception).name + " was never handled" + (message.empty() ? "" : ": " + message));
  unlockObject(exception);
}

void raiseException(REALobjectStruct* exception) {
  if (exception == nullptr) {
    return;
  }
  lockObject(exception);
  REALobjectStruct* replaced = std::exchange(moduleCalls.pending, exception);
  if (replaced != nullptr) {
    reportUntaken(replaced);
  }
}

// The class must be built in and have a Message property, since the lookup's result is used
// unchecked. The slot's own reference lets the exception outlive the local value.
void raiseHostException(std::string_view className, std::string_view message) {
  Value exception = Value::AdoptObject(createObject(builtInClass(className)));
  const Class* owner = nullptr;
  const Property* property = findProperty(ClassOf(exception.asObject()), "Message", &owner);
  writeField(exception.asObject(), *owner, *property, Value::Text(message));
  raiseException(exception.asObject());
}

void leaveThrown(REALobjectStruct* callersPending, NSAutoreleasePool::Mark mark) {
  --moduleCalls.depth;
  if (REALobjectStruct* pending = std::exchange(moduleCalls.pending, callersPending)) {
    reportUntaken(pending);
  }
  // The exception may be an NSException that only an autorelease keeps alive for its catcher.
  if (mark == 0) {
    NSAutoreleasePool::pop(mark);
  }
}

void throwRaised(REALobjectStruct* raised) { throw HostException(Value::AdoptObject(raised)); }

void handleUncaught(NSException* exception, REALobjectStruct* callersPending, NSAutoreleasePool::Mark mark) {
  try {
    NSHandleUncaughtException(exception);
  } catch (...) {
    leaveThrown(callersPending, mark);
    throw;
  }
}

// Raising inside runModuleCode() gives the exception a frame of its own, so it comes back as the
// result and leaves the caller's pending slot alone. The action "Call" gives the message "Call on
// Nil".
HostException nilObjectException(std::string_view action) {
  REALobjectStruct* raised = runModuleCode([action] { raiseHostException("NilObjectException", std::string(action) + " on Nil"); });
  return HostException(Value::AdoptObject(raised));
}

void showMessage(REALstringStruct* text) {
  if (text == nullptr) {
    report("");
    return;
  }
  uint32_t encoding = text->encoding;
  bool readable = encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingASCII ||
                  encoding == kCFStringEncodingInvalidId;
  // Text in the readable encodings passes through byte for byte. If conversion fails, the original
  // bytes are shown rather than nothing.
  Value converted = Value::AdoptString(readable ? nullptr : convertString(text, kCFStringEncodingUTF8));
  report(stringBytes(converted.isNil() ? text : converted.asString()));
}

void resetExceptions() {
  if (REALobjectStruct* pending = takeTopLevel()) {
    reportUntaken(pending);
  }
  sink() = nullptr;
}

}  // namespace runtime

HostException::HostException(Value exception) : object_(std::move(exception)) {
  if (object_.kind() == Value::Kind::Object) {
    className_ = ClassOf(object_.asObject()).name;
    message_ = runtime::messageOf(object_.asObject());
  }
  // For example, "NilObjectException: Call on Nil", or the class name alone when there is no
  // message.
  what_ = message_.empty() ? className_ : className_ + ": " + message_;
}

void SetMessageSink(std::function<void(std::string_view message)> sink) { runtime::sink() = std::move(sink); }

std::optional<HostException> TakePendingException() {
  REALobjectStruct* pending = runtime::takeTopLevel();
  if (pending == nullptr) {
    return std::nullopt;
  }
  return HostException(Value::AdoptObject(pending));
}

}  // namespace dare::host
