// At most one host wrapper per Cocoa object: the wrapper factories look the object up in the
// shared map `instances` (bridge/CocoaInit.h) and record the wrappers they create; each
// wrapper's destructor removes its entry before it gives back its reference.
#pragma once

#include "family/Cocoa.h"

#include <DarePluginSDK.h>

// The map keeps neither side alive and compares keys by address only: no message is sent to a
// key or a value while it hashes or compares.
const void* MyCFDictionaryRetainCallBack(CFAllocatorRef allocator, const void* value);
void MyCFDictionaryReleaseCallBack(CFAllocatorRef allocator, const void* value);
// The constant string "object", for every key and value.
CFStringRef MyCFDictionaryCopyDescriptionCallBack(const void* value);
Boolean MyCFDictionaryEqualCallBack(const void* value1, const void* value2);
// The address itself.
CFHashCode MyCFDictionaryHashCallBack(const void* value);
extern const CFDictionaryKeyCallBacks KeyCallbacks;
extern const CFDictionaryValueCallBacks valueCallBacks;

// The first field of every wrapper's instance data, at its fixed place right after the host
// object's header: the wrapped Cocoa object, with the one reference the wrapper holds.
inline NSObject*& WrapperHandle(REALobjectStruct* wrapper) {
  return *reinterpret_cast<NSObject**>(reinterpret_cast<char*>(wrapper) + sizeof(REALobjectStruct));
}

// The wrapper recorded for the object, with one more lock; else a new wrapper of the class
// named after the factory, holding one reference to the object and recorded in the map. Null
// for nil and when the host has no such class. The caller owns the lock.
REALobjectStruct* NewNSFileHandleQVX(NSFileHandle* handle);
REALobjectStruct* NewNSPipeQVX(NSPipe* pipe);
REALobjectStruct* NewNSErrorQVX(NSError* error);

// Removes the object's entry from the map, whichever wrapper it names; nothing when there is
// no map or no entry.
void UnregisterInstance(NSObject* object);

// The constructor and destructor of a wrapper class. The constructor starts Cocoa. The
// destructor starts Cocoa, then, under the exception guard and only when the wrapper holds an
// object: unregisters it, releases it, and clears the handle.
void WrapperConstructor(REALobjectStruct* instance);
void WrapperDestructor(REALobjectStruct* instance);
