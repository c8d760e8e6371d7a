// The pieces from which both classes build their records: method entries, the Handle property
// and the record itself; and Handle reached through the record.
#pragma once

#include "family/Cocoa.h"

#include <DarePluginSDK.h>

#include <cstddef>

// A method entry with flags 4. `setter`, when given, runs when host code assigns to the method
// as to a property.
template <class Routine, class Setter = void()>
REALmethodDefinition MethodEntry(Routine* routine, const char* declaration, Setter* setter = nullptr) {
  return {reinterpret_cast<REALproc>(routine), reinterpret_cast<REALproc>(setter), declaration, REALconsoleSafeMethod,
          0, nullptr};
}

// The one property of both classes: Handle, the wrapped object at the start of the instance data,
// seen by host code as an Integer with the host's standard getter and setter; flags 6.
inline REALproperty HandleProperty() {
  return {nullptr, "Handle", "Integer", REALpropRuntimeOnly | REALconsoleSafe, REALstandardGetter,
          REALstandardSetter, 0, nullptr, 0, nullptr, 0, nullptr};
}

// A record as both classes fill it: version 9, no superclass, 8 bytes of instance data (rounded
// up to 16 at registration), class flags 4, and no events, interfaces, bindings, constants or
// shared properties.
template <size_t PropertyCount, size_t MethodCount, size_t SharedMethodCount>
REALclassDefinition ClassRecord(const char* name, void (*constructor)(REALobjectStruct*),
                                void (*destructor)(REALobjectStruct*), const REALproperty (&properties)[PropertyCount],
                                const REALmethodDefinition (&methods)[MethodCount],
                                const REALmethodDefinition (&sharedMethods)[SharedMethodCount]) {
  REALclassDefinition record{};
  record.version = kCurrentREALControlVersion;
  record.name = name;
  record.dataSize = 8;
  record.constructor = constructor;
  record.destructor = destructor;
  record.properties = properties;
  record.propertyCount = PropertyCount;
  record.methods = methods;
  record.methodCount = MethodCount;
  record.mFlags = REALconsoleSafeClass;
  record.sharedMethods = sharedMethods;
  record.sharedMethodCount = SharedMethodCount;
  return record;
}

// Handle of `instance`, reached through the instance data offset that the host wrote into the
// class record at registration: the field that WrapperHandle finds at its fixed place.
inline NSObject*& HandleThroughRecord(REALobjectStruct* instance, const REALclassDefinition& record) {
  return *reinterpret_cast<NSObject**>(reinterpret_cast<char*>(instance) + record.forSystemUse);
}
