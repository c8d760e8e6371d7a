// Handle, the wrapped object at the start of the instance data of both classes: its property
// entry, and the field reached through the class record.
#pragma once

#include "family/Cocoa.h"

#include <DareClassRecords.h>

// Seen by host code as an Integer with the host's standard getter and setter; flags 6.
inline REALproperty HandleProperty() { return dare_records::StandardProperty("Handle", "Integer", 0); }

// Handle of `instance`, reached through the instance data offset that the host wrote into the
// class record at registration: the field that WrapperHandle finds at its fixed place.
inline NSObject*& HandleThroughRecord(REALobjectStruct* instance, const REALclassDefinition& record) {
  return *reinterpret_cast<NSObject**>(reinterpret_cast<char*>(instance) + record.forSystemUse);
}
