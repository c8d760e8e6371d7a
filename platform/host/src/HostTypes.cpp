// The declared types as routines receive them: libffi types, and which values fit.
#include "Runtime.h"

#include <limits>

namespace dare::host {
namespace runtime {
namespace {

// The number of class levels from `cls` up to `ancestor`, or nothing when it is not above it.
std::optional<int> levelsUp(const Class& cls, const Class& ancestor) {
  int levels = 0;
  // Classes are compared by address, so one class must be one Class object. The class itself gives
  // 0, its direct superclass 1.
  for (const Class* c = &cls; c != nullptr; c = c->superclass, ++levels) {
    if (c == &ancestor) {
      return levels;
    }
  }
  return std::nullopt;
}

}  // namespace

// Each type must agree in width with the Slot member that slotFor() fills and valueOf() reads for
// the same kind.
ffi_type* ffiType(const Type& type) {
  switch (type.kind) {
    case Type::Kind::Integer:
      return sizeof(RBInteger) == sizeof(int64_t) ? &ffi_type_sint64 : &ffi_type_sint32;
    case Type::Kind::UInt64:
      return &ffi_type_uint64;
    case Type::Kind::Boolean:
      return &ffi_type_uint8;
    case Type::Kind::Double:
      return &ffi_type_double;
    case Type::Kind::String:
    case Type::Kind::Object:
      return &ffi_type_pointer;
  }
  return nullptr;
}

// How far a value is from a declared type: 0 is the closest, larger is further, and nothing means
// it does not fit. A UInt64 of 5 costs 0 for UInt64, 1 for Integer and 2 for Double.
std::optional<int> fitCost(const Value& value, const Type& type) {
  using K = Value::Kind;
  switch (type.kind) {
    case Type::Kind::Integer:
      if (value.kind() == K::Integer) {
        return 0;
      }
      // The bound keeps the later cast from changing the value. With a 64-bit RBInteger,
      // 9223372036854775807 fits and 9223372036854775808 does not.
      if (value.kind() == K::UInt64 && value.asUInt64() <= static_cast<uint64_t>(std::numeric_limits<RBInteger>::max())) {
        return 1;
      }
      return std::nullopt;
    case Type::Kind::UInt64:
      if (value.kind() == K::UInt64) {
        return 0;
      }
      // A negative number would wrap: -1 would become 18446744073709551615.
      if (value.kind() == K::Integer && value.asInteger() >= 0) {
        return 1;
      }
      return std::nullopt;
    case Type::Kind::Double:
      if (value.kind() == K::Double) {
        return 0;
      }
      // Costs more than a change between integer types, so an integer parameter is the closer fit.
      // Magnitudes above 2^53 may be rounded.
      if (value.kind() == K::Integer || value.kind() == K::UInt64) {
        return 2;
      }
      return std::nullopt;
    case Type::Kind::Boolean:
      return value.kind() == K::Boolean ? std::optional<int>(0) : std::nullopt;
    case Type::Kind::String:
      return value.kind() == K::String || value.kind() == K::Nil ? std::optional<int>(0) : std::nullopt;
    case Type::Kind::Object: {
      // Tested before the class lookup, so Nil fits even when the class name is unknown.
      if (value.kind() == K::Nil) {
        return 0;
      }
      const Class* cls = FindClass(type.className);
      if (cls == nullptr) {
        return std::nullopt;
      }
      if (value.kind() == K::Object) {
        // An object of the declared class costs 0, one of a direct subclass 1, and one of an
        // unrelated class does not fit.
        return levelsUp(ClassOf(value.asObject()), *cls);
      }
      // A string is accepted where a MemoryBlock is declared, but slotFor() does not convert it:
      // the value must already be an object by then.
      if (value.kind() == K::String && cls == &builtInClass("MemoryBlock")) {
        return 3;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace runtime
}  // namespace dare::host
