// Raised host exceptions: each call of module code has a frame that holds the exception raised
// during it until the runtime hands it to the caller; none is dropped without a report.
// Messages for the user go to the message sink.
#include "Runtime.h"

#include <cstdio>

namespace dare::host {
namespace runtime {

// Each thread has its own chain of module calls, so an exception raised on one thread cannot land
// in another's frame.
constinit thread_local ModuleCall* innermostModuleCall = nullptr;

namespace {

// An empty function means that no sink is set, and report() then writes to stderr.
std::function<void(std::string_view)>& sink() {
  static auto* instance = new std::function<void(std::string_view)>;  // lives as long as the process
  return *instance;
}

// The exception raised outside any call of module code.
struct TopLevel {
  // Holds the reference that raiseException() took; whoever clears the field takes over that
  // reference.
  REALobjectStruct* pending = nullptr;
  // At exit nobody can take it any more.
  ~TopLevel() {
    if (pending != nullptr) {
      std::fprintf(stderr, "host exception %s was never handled\n", ClassOf(pending).name.c_str());
    }
  }
};
TopLevel topLevel;

// Returns the field itself, not a copy, so that raiseException() can exchange its content in
// place.
REALobjectStruct*& pendingSlot() {
  return innermostModuleCall != nullptr ? innermostModuleCall->pending : topLevel.pending;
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
  // The slot gets a reference of its own, so the caller keeps the one it had. Raising the pending
  // exception again therefore balances: this adds one and reportUntaken() drops the earlier one.
  lockObject(exception);
  REALobjectStruct*& slot = pendingSlot();
  REALobjectStruct* replaced = slot;
  // Stored before the replaced exception is reported, because the sink is arbitrary code and must
  // find the slot already up to date.
  slot = exception;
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

// The leftover exception is reported before the sink is removed, so the sink that was in use still
// receives it.
void resetExceptions() {
  if (REALobjectStruct* pending = std::exchange(topLevel.pending, nullptr)) {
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

// Hands over the slot's reference and empties it, so a second call returns nothing. Exceptions
// held in the frame of a module call are not seen here.
std::optional<HostException> TakePendingException() {
  REALobjectStruct* pending = std::exchange(runtime::topLevel.pending, nullptr);
  if (pending == nullptr) {
    return std::nullopt;
  }
  return HostException(Value::AdoptObject(pending));
}

}  // namespace dare::host
