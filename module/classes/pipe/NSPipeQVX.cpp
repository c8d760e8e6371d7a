#include "module/NSPipeQVX.h"

#include "family/ExceptionBridge.h"
#include "family/InstanceRegistry.h"
#include "HandleField.h"

namespace {

using dare_records::MethodEntry;

const REALproperty NSPipeProperties[] = {HandleProperty()};

const REALmethodDefinition NSPipeMethods[] = {
    MethodEntry(fileHandleForWriting, "fileHandleForWriting as NSFileHandleQVX"),
    MethodEntry(fileHandleForReading, "fileHandleForReading as NSFileHandleQVX"),
    MethodEntry(Constructor, "Constructor"),
};

const REALmethodDefinition NSPipeSharedMethods[] = {
    MethodEntry(pipeRB, "pipe as NSPipeQVX"),
};

// A new pipe that the caller owns, or nil when the system refuses one.
NSPipe* NewPipe() { return objc_msgSend(NSPipe::alloc(), &NSPipe::init); }

// Both ends: the end that `end` answers, wrapped under the guard.
REALobjectStruct* WrappedEnd(REALobjectStruct* instance, NSFileHandle* (NSPipe::*end)()) {
  auto* pipe = static_cast<NSPipe*>(WrapperHandle(instance));
  REALobjectStruct* result = nullptr;
  ExceptionGuard([&] { result = NewNSFileHandleQVX(objc_msgSend(pipe, end)); });
  return result;
}

}  // namespace

// 8 bytes of instance data, rounded up to 16 at registration.
REALclassDefinition NSPipeClass = dare_records::ClassRecord({.name = "NSPipeQVX",
                                                             .dataSize = 8,
                                                             .constructor = NSPipeConstructor,
                                                             .destructor = NSPipeDestructor,
                                                             .properties = NSPipeProperties,
                                                             .methods = NSPipeMethods,
                                                             .sharedMethods = NSPipeSharedMethods});

void NSPipeConstructor(REALobjectStruct* instance) { WrapperConstructor(instance); }

void NSPipeDestructor(REALobjectStruct* instance) { WrapperDestructor(instance); }

void Constructor(REALobjectStruct* instance) {
  ExceptionGuard([&] {
    NSObject*& handle = HandleThroughRecord(instance, NSPipeClass);
    NSPipe* pipe = NewPipe();
    // Run again on a wrapping instance: the earlier pipe goes as the destructor lets it go, map
    // entry first, then its reference.
    WrapperDestructor(instance);
    handle = pipe;
  });
}

// No CocoaInit of its own: in a process where nothing has started Cocoa yet, the new wrapper's
// constructor starts it, and the registry then records the pipe in the map just made.
REALobjectStruct* pipeRB() {
  REALobjectStruct* result = nullptr;
  ExceptionGuard([&] {
    NSPipe* pipe = NewPipe();
    objc_msgSend(pipe, &NSObject::autorelease);
    result = NewNSPipeQVX(pipe);
  });
  return result;
}

REALobjectStruct* fileHandleForWriting(REALobjectStruct* instance) {
  return WrappedEnd(instance, &NSPipe::fileHandleForWriting);
}

REALobjectStruct* fileHandleForReading(REALobjectStruct* instance) {
  return WrappedEnd(instance, &NSPipe::fileHandleForReading);
}
