// Values of host code: each owns its lock on the string or object it holds.
#include "Runtime.h"

namespace dare::host {

void Value::notOfKind(Kind wanted) const {
  static const char* const kWanted[] = {"Nil",       "an Integer", "a UInt64",  "a Double",
                                        "a Boolean", "a String",   "an object", "a ByRef"};
  throw std::logic_error("a " + DescribeValue(*this) + " value is not " + kWanted[static_cast<size_t>(wanted)]);
}

// newString hands back a string with a lock count of 1, and the value adopts that lock instead of
// adding a second. A failed allocation gives Nil.
Value Value::Text(std::string_view bytes, uint32_t encoding) {
  return AdoptString(runtime::newString(bytes, encoding));
}

// Adds a lock of the value's own, so the caller still owes the unlock for the one it holds.
Value Value::String(REALstringStruct* string) {
  runtime::lockString(string);
  return AdoptString(string);
}

Value Value::Object(REALobjectStruct* object) {
  runtime::lockObject(object);
  return AdoptObject(object);
}

static_assert(sizeof(uint64_t) >= sizeof(void*) && sizeof(uint64_t) >= sizeof(double), "the payload is copied whole");

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The new lock is taken before the old one goes. If both values held the same string and the
    // order were reversed, a count that fell to 0 would free it before it was locked again.
    other.takeAnother();
    giveBack();
    kind_ = other.kind_;
    uint64_ = other.uint64_;
  }
  return *this;
}

void Value::takeAnother() const {
  if (kind_ == Kind::String) {
    runtime::lockString(string_);
  } else if (kind_ == Kind::Object) {
    runtime::lockObject(object_);
  }
}

// Leaves Nil behind before the lock goes, so that a destructor run by the unlock never sees
// this value still holding the object.
void Value::giveBack() noexcept {
  Kind kind = std::exchange(kind_, Kind::Nil);
  REALstringStruct* string = kind == Kind::String ? string_ : nullptr;
  REALobjectStruct* object = kind == Kind::Object ? object_ : nullptr;
  uint64_ = 0;
  runtime::unlockString(string);
  runtime::unlockObject(object);
}

std::string_view Value::text() const { return runtime::stringBytes(asString()); }

template <class Held>
Held* Value::handOut(Kind kind, Held* Value::*member) {
  if (kind_ == Kind::Nil) {
    return nullptr;
  }
  expect(kind);
  Held* held = this->*member;
  kind_ = Kind::Nil;
  uint64_ = 0;
  return held;
}

REALstringStruct* Value::releaseString() { return handOut(Kind::String, &Value::string_); }

REALobjectStruct* Value::releaseObject() { return handOut(Kind::Object, &Value::object_); }

std::string DescribeValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Nil:
      return "Nil";
    case Value::Kind::Integer:
      return "Integer";
    case Value::Kind::UInt64:
      return "UInt64";
    case Value::Kind::Double:
      return "Double";
    case Value::Kind::Boolean:
      return "Boolean";
    case Value::Kind::String:
      return "String";
    case Value::Kind::Object:
      return ClassOf(value.asObject()).name;
    case Value::Kind::ByRef:
      // Describes the variable referred to as well: one that holds an Integer gives "ByRef
      // Integer".
      return "ByRef " + DescribeValue(value.asTarget());
  }
  return {};
}

}  // namespace dare::host
