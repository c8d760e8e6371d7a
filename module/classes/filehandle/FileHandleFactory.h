// The shape of every shared method of NSFileHandleQVX that answers a wrapper.
#pragma once

#include "family/CocoaInit.h"
#include "family/ExceptionBridge.h"
#include "family/InstanceRegistry.h"

#include <DarePluginSDK.h>

// Starts Cocoa, then under the exception guard wraps the handle that `makeHandle` answers (one
// the factory does not own, or nil). The wrapper takes its own reference, and a handle that
// already has a wrapper gets that wrapper back; null for nil and when Cocoa raises.
template <class MakeHandle>
REALobjectStruct* WrappedHandle(MakeHandle makeHandle) {
  REALobjectStruct* result = nullptr;
  CocoaInit();
  ExceptionGuard([&] { result = NewNSFileHandleQVX(makeHandle()); });
  return result;
}
