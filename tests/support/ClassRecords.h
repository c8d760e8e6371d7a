// Class records and their entries built field by field, as a module fills them.
#pragma once

#include <DarePluginSDK.h>

#include <cstddef>

// A class record as a module fills it: version 9, the name, everything else zero.
inline REALclassDefinition ClassRecord(const char* name, RBInteger dataSize = 0, const char* superName = nullptr) {
  // The braces zero the record first, so the table pointers stay null and their counts 0 until the
  // Set functions below fill them.
  REALclassDefinition record{};
  record.version = kCurrentREALControlVersion;
  record.name = name;
  record.superName = superName;
  record.dataSize = dataSize;
  record.mFlags = REALconsoleSafeClass;
  return record;
}

// Gives a typed function the one pointer type that the entries hold. The cast drops the signature,
// so the function must be called back through its true type.
template <class Function>
REALproc Proc(Function* function) {
  return reinterpret_cast<REALproc>(function);
}

inline REALproperty PropertyEntry(const char* name, const char* type, REALproc getter, REALproc setter, RBInteger param) {
  REALproperty entry{};
  entry.name = name;
  entry.type = type;
  entry.flags = 6;
  entry.getter = getter;
  entry.setter = setter;
  entry.param = param;
  return entry;
}

inline REALmethodDefinition MethodEntry(REALproc function, const char* declaration, REALproc setter = nullptr) {
  REALmethodDefinition entry{};
  entry.function = function;
  entry.setterFunction = setter;
  entry.declaration = declaration;
  entry.mFlags = REALconsoleSafeMethod;
  return entry;
}

// The record points at the caller's array and copies none of it, so the table must outlive the
// record. N is deduced from the array, so three entries give a count of 3 and a bare pointer
// doesn't compile.
template <size_t N>
void SetProperties(REALclassDefinition& record, REALproperty (&table)[N]) {
  record.properties = table;
  record.propertyCount = N;
}
template <size_t N>
void SetMethods(REALclassDefinition& record, REALmethodDefinition (&table)[N]) {
  record.methods = table;
  record.methodCount = N;
}
template <size_t N>
void SetSharedMethods(REALclassDefinition& record, REALmethodDefinition (&table)[N]) {
  record.sharedMethods = table;
  record.sharedMethodCount = N;
}
