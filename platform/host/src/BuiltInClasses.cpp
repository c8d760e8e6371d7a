// The classes the host registers itself, through the same records a module hands in.
#include "Runtime.h"

#include <DareClassRecords.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace dare::host {
namespace runtime {
namespace {

REALmemoryBlockStruct* asBlock(REALobjectStruct* object) { return static_cast<REALmemoryBlockStruct*>(object); }

// `New MemoryBlock(size)`.
void memoryBlockConstructor(REALobjectStruct* object, RBInteger size) {
  if (size < 0) {
    raiseHostException("RuntimeException", "a MemoryBlock cannot have the size " + std::to_string(size));
  } else if (!resizeMemoryBlock(asBlock(object), size)) {
    raiseHostException("RuntimeException", "no memory for a MemoryBlock of " + std::to_string(size) + " bytes");
  }
}

// Whether the range lies inside the block; raises a RuntimeException when it does not.
bool rangeInside(REALmemoryBlockStruct* block, RBInteger offset, RBInteger length) {
  if (offset >= 0 && length >= 0 && offset <= block->size && length <= block->size - offset) {
    return true;
  }
  raiseHostException("RuntimeException", "StringValue(" + std::to_string(offset) + ", " + std::to_string(length) +
                                             ") lies outside the MemoryBlock of " + std::to_string(block->size) +
                                             " bytes");
  return false;
}

// The bytes as a string of unknown encoding.
REALstringStruct* stringValue(REALobjectStruct* object, RBInteger offset, RBInteger length) {
  REALmemoryBlockStruct* block = asBlock(object);
  if (!rangeInside(block, offset, length)) {
    return nullptr;
  }
  return newString({static_cast<const char*>(block->bytes) + offset, static_cast<size_t>(length)},
                   kCFStringEncodingInvalidId);
}

// Writes the string's bytes into the range, as many as fit; the rest of the range becomes zero.
void setStringValue(REALobjectStruct* object, RBInteger offset, RBInteger length, REALstringStruct* value) {
  REALmemoryBlockStruct* block = asBlock(object);
  if (!rangeInside(block, offset, length)) {
    return;
  }
  char* range = static_cast<char*>(block->bytes) + offset;
  std::string_view bytes = value == nullptr ? std::string_view() : stringBytes(value);
  size_t copied = std::min(bytes.size(), static_cast<size_t>(length));
  std::memcpy(range, bytes.data(), copied);
  std::memset(range + copied, 0, static_cast<size_t>(length) - copied);
}

// `New RuntimeException` and `New RuntimeException(message)`, and so for every exception class
// below it that declares no constructor of its own.
void exceptionWithoutMessage(REALobjectStruct*) {}
void exceptionWithMessage(REALobjectStruct* object, REALstringStruct* message) {
  const Class* owner = nullptr;
  const Property* property = findProperty(ClassOf(object), "Message", &owner);
  writeField(object, *owner, *property, Value::String(message));
}

using namespace dare_records;

// The size follows the bytes pointer in the instance data; host code only reads it.
const REALproperty memoryBlockProperties[] = {
    PropertyEntry("Size", "Integer", REALstandardGetter, nullptr, static_cast<RBInteger>(sizeof(void*)), kNoFlags),
};
const REALmethodDefinition memoryBlockMethods[] = {
    MethodEntry(memoryBlockConstructor, "Constructor(size as integer)"),
    MethodEntry(stringValue, "StringValue(offset as integer, length as integer) as string", setStringValue),
};
const REALproperty runtimeExceptionProperties[] = {StandardProperty("Message", "String", 0, kNoFlags)};
const REALmethodDefinition runtimeExceptionMethods[] = {
    MethodEntry(exceptionWithoutMessage, "Constructor()"),
    MethodEntry(exceptionWithMessage, "Constructor(message as string)"),
};

// Instance data that the host's own structures lay out past the object header.
constexpr RBInteger kMemoryBlockData = sizeof(REALmemoryBlockStruct) - sizeof(REALobjectStruct);
constexpr RBInteger kFolderItemData = sizeof(REALfolderItemStruct) - sizeof(REALobjectStruct);

REALclassDefinition memoryBlockClass = ClassRecord({.name = "MemoryBlock",
                                                    .dataSize = kMemoryBlockData,
                                                    .constructor = constructMemoryBlock,
                                                    .destructor = destroyMemoryBlock,
                                                    .properties = memoryBlockProperties,
                                                    .methods = memoryBlockMethods});
REALclassDefinition folderItemClass =
    ClassRecord({.name = "FolderItem", .dataSize = kFolderItemData, .destructor = destroyFolderItem});
REALclassDefinition runtimeExceptionClass = ClassRecord({.name = "RuntimeException",
                                                         .dataSize = sizeof(REALstringStruct*),
                                                         .properties = runtimeExceptionProperties,
                                                         .methods = runtimeExceptionMethods});
REALclassDefinition nilObjectExceptionClass =
    ClassRecord({.name = "NilObjectException", .superName = "RuntimeException"});
REALclassDefinition outOfBoundsExceptionClass =
    ClassRecord({.name = "OutOfBoundsException", .superName = "RuntimeException"});

}  // namespace

void registerBuiltInClasses(Registry& registry) {
  for (REALclassDefinition* record :
       {&memoryBlockClass, &folderItemClass, &runtimeExceptionClass, &nilObjectExceptionClass, &outOfBoundsExceptionClass}) {
    if (auto refusal = registerRecord(registry, record, nullptr)) {
      std::fprintf(stderr, "the host's own class is malformed: %s\n", refusal->c_str());
      std::abort();
    }
  }
}

}  // namespace runtime
}  // namespace dare::host
