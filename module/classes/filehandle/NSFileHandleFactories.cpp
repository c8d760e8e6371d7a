// The lifecycle of NSFileHandleQVX and the shared methods that wrap a handle Cocoa makes or
// shares: the standard streams, the null device and a descriptor.
#include "family/InstanceRegistry.h"
#include "filehandle/FileHandleFactory.h"
#include "module/NSFileHandleQVX.h"

#include <utility>

namespace {

// A new handle made with `initializer`, autoreleased so that the factory keeps no reference.
template <class... Params>
NSFileHandle* NewHandle(NSFileHandle* (NSFileHandle::*initializer)(Params...), Params... args) {
  NSFileHandle* handle = objc_msgSend(NSFileHandle::alloc(), initializer, args...);
  objc_msgSend(handle, &NSObject::autorelease);
  return handle;
}

// Cocoa takes an int descriptor, and the host's Integer is pointer-wide. A number beyond int
// names no descriptor, and narrowed it would alias one (2^32 + 2 would be 2, standard error),
// so it goes to Cocoa as -1: every operation refuses that, and freeing closes nothing.
int DescriptorNumber(RBInteger fd) { return std::in_range<int>(fd) ? static_cast<int>(fd) : -1; }

}  // namespace

void NSFileHandleConstructor(REALobjectStruct* instance) { WrapperConstructor(instance); }

void NSFileHandleDestructor(REALobjectStruct* instance) { WrapperDestructor(instance); }

REALobjectStruct* fileHandleWithStandardInput() { return WrappedHandle(NSFileHandle::fileHandleWithStandardInput); }

REALobjectStruct* fileHandleWithStandardOutput() { return WrappedHandle(NSFileHandle::fileHandleWithStandardOutput); }

REALobjectStruct* fileHandleWithStandardError() { return WrappedHandle(NSFileHandle::fileHandleWithStandardError); }

REALobjectStruct* fileHandleWithNullDevice() { return WrappedHandle(NSFileHandle::fileHandleWithNullDevice); }

// The host's boolean byte carries the flag unchanged.
REALobjectStruct* initWithFileDescriptor(RBInteger fd) {
  return WrappedHandle([=] { return NewHandle(&NSFileHandle::initWithFileDescriptor, DescriptorNumber(fd)); });
}

REALobjectStruct* initWithFileDescriptor2(RBInteger fd, RBBoolean closeOnDealloc) {
  return WrappedHandle([=] {
    return NewHandle(&NSFileHandle::initWithFileDescriptor_closeOnDealloc, DescriptorNumber(fd),
                     static_cast<BOOL>(closeOnDealloc));
  });
}
