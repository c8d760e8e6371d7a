/*
 * Finds or makes the host wrapper of a Cocoa object through a map keyed by the object's address. A
 * factory looks the object up first; on a miss it creates an instance, stores a retained reference
 * in its handle and records the pair. The map owns neither side, so the destructor must take the
 * entry out before it gives the reference up.
 */
#include "family/InstanceRegistry.h"

#include "family/CocoaInit.h"
#include "family/ExceptionBridge.h"
#include "family/HostEntries.h"

#include <type_traits>

// Handing the value back unretained keeps a map entry from prolonging the life of the object or
// its wrapper.
const void* MyCFDictionaryRetainCallBack(CFAllocatorRef, const void* value) { return value; }

void MyCFDictionaryReleaseCallBack(CFAllocatorRef, const void*) {}

CFStringRef MyCFDictionaryCopyDescriptionCallBack(const void*) { return CFSTR("object"); }

// Identity, not isEqual:, so two distinct objects with equal contents keep separate wrappers.
Boolean MyCFDictionaryEqualCallBack(const void* value1, const void* value2) { return value1 == value2; }

// The address agrees with the identity test above: equal keys are the same pointer and so hash
// alike.
CFHashCode MyCFDictionaryHashCallBack(const void* value) { return reinterpret_cast<CFHashCode>(value); }

static_assert(std::is_same_v<decltype(&MyCFDictionaryRetainCallBack), CFDictionaryRetainCallBack>);
static_assert(std::is_same_v<decltype(&MyCFDictionaryReleaseCallBack), CFDictionaryReleaseCallBack>);
static_assert(std::is_same_v<decltype(&MyCFDictionaryCopyDescriptionCallBack), CFDictionaryCopyDescriptionCallBack>);
static_assert(std::is_same_v<decltype(&MyCFDictionaryEqualCallBack), CFDictionaryEqualCallBack>);
static_assert(std::is_same_v<decltype(&MyCFDictionaryHashCallBack), CFDictionaryHashCallBack>);

const CFDictionaryKeyCallBacks KeyCallbacks = {
    0,
    MyCFDictionaryRetainCallBack,
    MyCFDictionaryReleaseCallBack,
    MyCFDictionaryCopyDescriptionCallBack,
    MyCFDictionaryEqualCallBack,
    MyCFDictionaryHashCallBack,
};

const CFDictionaryValueCallBacks valueCallBacks = {
    0,
    MyCFDictionaryRetainCallBack,
    MyCFDictionaryReleaseCallBack,
    MyCFDictionaryCopyDescriptionCallBack,
    MyCFDictionaryEqualCallBack,
};

namespace {

// A new wrapper of the host class `className` for an object that has none, recorded in the map.
// Out of line, so that finding a recorded wrapper sets up nothing for it.
[[gnu::noinline]] REALobjectStruct* NewRecordedWrapper(NSObject* object, const char* className) {
  REALobjectStruct* wrapper = REALnewInstance(className);
  if (wrapper == nullptr) {
    return nullptr;
  }
  // This reference belongs to the wrapper and is balanced by the release in WrapperDestructor.
  WrapperHandle(wrapper) = objc_msgSend(object, &NSObject::retain);
  // Read afresh: the new instance's constructor may have started Cocoa and made the map.
  if (instances != nullptr) {
    CFDictionaryAddValue(instances, object, wrapper);
  }
  return wrapper;
}

// The wrapper factory shared by every wrapped class; `className` names the host class.
REALobjectStruct* NewWrapper(NSObject* object, const char* className) {
  if (object == nullptr) {
    return nullptr;
  }
  if (instances != nullptr) {
    if (const void* recorded = CFDictionaryGetValue(instances, object)) {
      auto* wrapper = static_cast<REALobjectStruct*>(const_cast<void*>(recorded));
      // A new instance comes with one lock for the caller, so a recorded one is locked to match;
      // either way the caller owns one lock.
      DARELockObject(wrapper);
      return wrapper;
    }
  }
  return NewRecordedWrapper(object, className);
}

}  // namespace

REALobjectStruct* NewNSFileHandleQVX(NSFileHandle* handle) { return NewWrapper(handle, "NSFileHandleQVX"); }
REALobjectStruct* NewNSPipeQVX(NSPipe* pipe) { return NewWrapper(pipe, "NSPipeQVX"); }
REALobjectStruct* NewNSErrorQVX(NSError* error) { return NewWrapper(error, "NSErrorQVX"); }

void UnregisterInstance(NSObject* object) {
  if (instances == nullptr) {
    return;
  }
  CFDictionaryRemoveValue(instances, object);
}

void WrapperConstructor(REALobjectStruct*) { CocoaInit(); }

void WrapperDestructor(REALobjectStruct* instance) {
  CocoaInit();
  NSObject*& handle = WrapperHandle(instance);
  ExceptionGuard([&] {
    if (handle != nullptr) {
      // Removed while the object is still alive: after the release its address could be reused,
      // and a lookup for the new object would find this wrapper. An object with no entry is simply
      // ignored.
      UnregisterInstance(handle);
      objc_msgSend(handle, &NSObject::release);
      // Null makes a second run skip the release, and leaves the handle free for a constructor to
      // fill again.
      handle = nullptr;
    }
  });
}
