// The lifecycle of NSFileHandleQVX and the shared methods that wrap a handle Cocoa makes or
// shares: the standard streams, the null device and a descriptor.
#include "bridge/InstanceRegistry.h"
#include "classes/filehandle/FileHandleFactory.h"
#include "classes/filehandle/NSFileHandleQVX.h"

namespace {

// A new handle made with `initializer`, autoreleased so that the factory keeps no reference.
template <class... Params>
NSFileHandle* NewHandle(NSFileHandle* (NSFileHandle::*initializer)(Params...), Params... args) {
  NSFileHandle* handle = objc_msgSend(NSFileHandle::alloc(), initializer, args...);
  objc_msgSend(handle, &NSObject::autorelease);
  return handle;
}

}  // namespace

void NSFileHandleConstructor(REALobjectStruct* instance) { WrapperConstructor(instance); }

void NSFileHandleDestructor(REALobjectStruct* instance) { WrapperDestructor(instance); }

REALobjectStruct* fileHandleWithStandardInput() { return WrappedHandle(NSFileHandle::fileHandleWithStandardInput); }

REALobjectStruct* fileHandleWithStandardOutput() { return WrappedHandle(NSFileHandle::fileHandleWithStandardOutput); }

REALobjectStruct* fileHandleWithStandardError() { return WrappedHandle(NSFileHandle::fileHandleWithStandardError); }

REALobjectStruct* fileHandleWithNullDevice() { return WrappedHandle(NSFileHandle::fileHandleWithNullDevice); }

// The host's Integer carries a 32-bit descriptor, and its boolean byte the flag, unchanged.
REALobjectStruct* initWithFileDescriptor(RBInteger fd) {
  return WrappedHandle([=] { return NewHandle(&NSFileHandle::initWithFileDescriptor, static_cast<int>(fd)); });
}

REALobjectStruct* initWithFileDescriptor2(RBInteger fd, RBBoolean closeOnDealloc) {
  return WrappedHandle([=] {
    return NewHandle(&NSFileHandle::initWithFileDescriptor_closeOnDealloc, static_cast<int>(fd),
                     static_cast<BOOL>(closeOnDealloc));
  });
}
