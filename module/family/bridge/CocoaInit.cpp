#include "family/CocoaInit.h"

#include "family/ExceptionBridge.h"
#include "family/InstanceRegistry.h"

bool Inited = false;
CFMutableDictionaryRef instances = nullptr;
bool FirstInstancesPlugin = false;
NSAutoreleasePool* pool = nullptr;

void CocoaInit() {
  if (Inited) {
    return;
  }
  // Set first, so that a call made while start-up runs returns at once.
  Inited = true;
  // Pointer-wide, so that the map's address is never cut short.
  intptr_t response = 0;
  if (Gestalt(kInstancesSelector, &response) == noErr) {
    FirstInstancesPlugin = false;
    instances = reinterpret_cast<CFMutableDictionaryRef>(response);
  } else {
    FirstInstancesPlugin = true;
    constexpr CFIndex kInstancesCapacity = 1024;
    instances = CFDictionaryCreateMutable(kCFAllocatorDefault, kInstancesCapacity, &KeyCallbacks, &valueCallBacks);
    SetGestaltValue(kInstancesSelector, reinterpret_cast<intptr_t>(instances));
  }
  NSApplicationLoad();
  NSApplication::sharedApplication();
  if (!FirstInstancesPlugin) {
    return;
  }
  NSSetUncaughtExceptionHandler(&MyNSUncaughtExceptionHandler);
  if (NSAutoreleasePool::autoreleasePoolExists()) {
    return;
  }
  pool = objc_msgSend(NSAutoreleasePool::alloc(), &NSAutoreleasePool::init);
}
