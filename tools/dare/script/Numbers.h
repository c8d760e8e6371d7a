// The numbers of the host language: its Integer, UInt64 and Double values.
#pragma once

#include <DareHost.h>

namespace dare::script {

inline bool isNumber(const host::Value& value) {
  using Kind = host::Value::Kind;
  return value.kind() == Kind::Integer || value.kind() == Kind::UInt64 || value.kind() == Kind::Double;
}

// The number `value` as a Double.
inline double toDouble(const host::Value& value) {
  switch (value.kind()) {
    case host::Value::Kind::Integer:
      return static_cast<double>(value.asInteger());
    case host::Value::Kind::UInt64:
      return static_cast<double>(value.asUInt64());
    default:
      return value.asDouble();
  }
}

}  // namespace dare::script
