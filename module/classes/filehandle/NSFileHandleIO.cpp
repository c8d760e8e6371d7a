// The I/O methods of NSFileHandleQVX: each sends one message to the wrapped handle. They run no
// CocoaInit (the instance's constructor did), test nothing and keep nothing; a message to the
// nil Handle of an empty wrapper answers 0 or nil without acting.
#include "family/ExceptionBridge.h"
#include "family/InstanceRegistry.h"
#include "family/MemoryBlockConversion.h"
#include "HandleField.h"
#include "module/NSFileHandleQVX.h"

#include <type_traits>
#include <utility>

namespace {

// The host's arguments as Cocoa takes them: a memory block as a new NSData (nil for null), a
// length with its bits unchanged, an offset unchanged.
NSData* CocoaForm(REALmemoryBlockStruct* data) { return NewNSData(data); }
NSUInteger CocoaForm(RBInteger length) { return static_cast<NSUInteger>(length); }
uint64_t CocoaForm(uint64_t offset) { return offset; }

// Cocoa's answers as host code gets them: data as a new memory block (null for nil or empty
// data), numbers unchanged.
REALmemoryBlockStruct* HostForm(NSData* data) { return NSDataRB(data); }
template <class Number>
Number HostForm(Number number) {
  return number;
}

// The one shape of every I/O method: under the exception guard, converts the arguments, sends
// `message` to `handle` and converts its answer. The result is assigned only once both have
// returned, so a raised NSException leaves it 0 or null.
template <class Answer, class... Params, class... Args>
auto SendToHandle(NSObject* handle, Answer (NSFileHandle::*message)(Params...), Args... args) {
  auto* fileHandle = static_cast<NSFileHandle*>(handle);
  if constexpr (std::is_void_v<Answer>) {
    ExceptionGuard([&] { objc_msgSend(fileHandle, message, CocoaForm(args)...); });
  } else {
    decltype(HostForm(std::declval<Answer>())) result{};
    ExceptionGuard([&] { result = HostForm(objc_msgSend(fileHandle, message, CocoaForm(args)...)); });
    return result;
  }
}

}  // namespace

RBInteger fileDescriptor(REALobjectStruct* instance) {
  return SendToHandle(WrapperHandle(instance), &NSFileHandle::fileDescriptor);
}

uint64_t seekToEndOfFile(REALobjectStruct* instance) {
  return SendToHandle(WrapperHandle(instance), &NSFileHandle::seekToEndOfFile);
}

uint64_t offsetInFile(REALobjectStruct* instance) {
  return SendToHandle(WrapperHandle(instance), &NSFileHandle::offsetInFile);
}

REALmemoryBlockStruct* readDataToEndOfFile(REALobjectStruct* instance) {
  return SendToHandle(WrapperHandle(instance), &NSFileHandle::readDataToEndOfFile);
}

REALmemoryBlockStruct* availableData(REALobjectStruct* instance) {
  return SendToHandle(WrapperHandle(instance), &NSFileHandle::availableData);
}

void writeData(REALobjectStruct* instance, REALmemoryBlockStruct* data) {
  SendToHandle(WrapperHandle(instance), &NSFileHandle::writeData, data);
}

void closeFile(REALobjectStruct* instance) { SendToHandle(WrapperHandle(instance), &NSFileHandle::closeFile); }

void synchronizeFile(REALobjectStruct* instance) {
  SendToHandle(WrapperHandle(instance), &NSFileHandle::synchronizeFile);
}

void truncateFileAtOffset(REALobjectStruct* instance, uint64_t offset) {
  SendToHandle(WrapperHandle(instance), &NSFileHandle::truncateFileAtOffset, offset);
}

void seekToFileOffset(REALobjectStruct* instance, uint64_t offset) {
  SendToHandle(WrapperHandle(instance), &NSFileHandle::seekToFileOffset, offset);
}

REALmemoryBlockStruct* readDataOfLength(REALobjectStruct* instance, RBInteger length) {
  return SendToHandle(HandleThroughRecord(instance, NSFileHandleClass), &NSFileHandle::readDataOfLength, length);
}
