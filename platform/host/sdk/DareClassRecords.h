// Class records and their tables written as the tables they are: one call per method or property
// entry, and a record from its named fields whose counts come from the tables themselves. Every
// field not named is zero or null; flags default to what most records carry (console safe, and
// properties runtime only as well).
//
//   const REALmethodDefinition kMethods[] = {
//       MethodEntry(offsetInFile, "offsetInFile as UInt64", seekToFileOffset),
//   };
//   REALclassDefinition gClass = ClassRecord({.name = "Thing", .dataSize = 8, .methods = kMethods});
#pragma once

#include "DarePluginSDK.h"

#include <cstddef>
#include <span>

namespace dare_records {

// A routine as a record's slots hold it: any function's address, REALstandardGetter or
// REALstandardSetter, or null for none.
struct Proc {
  Proc() = default;
  Proc(std::nullptr_t) {}
  template <class Result, class... Parameters>
  Proc(Result (*function)(Parameters...)) : address(reinterpret_cast<REALproc>(function)) {}

  operator REALproc() const { return address; }

  REALproc address = nullptr;
};

// For a record or an entry that carries no flags.
inline constexpr RBInteger kNoFlags = 0;

// A method entry: the routine, its declaration in host syntax and, for a method that host code
// may also assign to as to a property, the routine that receives the value.
inline REALmethodDefinition MethodEntry(Proc routine, const char* declaration, Proc setter = nullptr,
                                        RBInteger flags = REALconsoleSafeMethod) {
  REALmethodDefinition entry{};
  entry.function = routine;
  entry.setterFunction = setter;
  entry.declaration = declaration;
  entry.mFlags = flags;
  return entry;
}

// A property entry with its getter and setter slots as given; `param` is what the routines
// receive, or the field's offset in the instance data for a standard slot.
inline REALproperty PropertyEntry(const char* name, const char* type, Proc getter, Proc setter, RBInteger param,
                                  RBInteger flags = REALpropRuntimeOnly | REALconsoleSafe) {
  REALproperty entry{};
  entry.name = name;
  entry.type = type;
  entry.flags = flags;
  entry.getter = getter;
  entry.setter = setter;
  entry.param = param;
  return entry;
}

// A property that the host's standard getter and setter keep in the field at `offset` of the
// instance data.
inline REALproperty StandardProperty(const char* name, const char* type, RBInteger offset,
                                     RBInteger flags = REALpropRuntimeOnly | REALconsoleSafe) {
  return PropertyEntry(name, type, REALstandardGetter, REALstandardSetter, offset, flags);
}

// The fields of a record that a module fills, in record order (the order designated
// initializers must name them in). A table's count is its length; an empty table is null.
struct ClassFields {
  const char* name = nullptr;
  const char* superName = nullptr;
  RBInteger dataSize = 0;
  void (*constructor)(REALobjectStruct* instance) = nullptr;
  void (*destructor)(REALobjectStruct* instance) = nullptr;
  std::span<const REALproperty> properties = {};
  std::span<const REALmethodDefinition> methods = {};
  RBInteger flags = REALconsoleSafeClass;
  std::span<const REALmethodDefinition> sharedMethods = {};
};

// The record of the current version with those fields; the host writes its own field at
// registration.
inline REALclassDefinition ClassRecord(const ClassFields& fields) {
  REALclassDefinition record{};
  record.version = kCurrentREALControlVersion;
  record.name = fields.name;
  record.superName = fields.superName;
  record.dataSize = fields.dataSize;
  record.constructor = fields.constructor;
  record.destructor = fields.destructor;
  record.properties = fields.properties.data();
  record.propertyCount = static_cast<RBInteger>(fields.properties.size());
  record.methods = fields.methods.data();
  record.methodCount = static_cast<RBInteger>(fields.methods.size());
  record.mFlags = fields.flags;
  record.sharedMethods = fields.sharedMethods.data();
  record.sharedMethodCount = static_cast<RBInteger>(fields.sharedMethods.size());
  return record;
}

}  // namespace dare_records
