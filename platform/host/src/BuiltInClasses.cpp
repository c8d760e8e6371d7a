// The classes the host registers itself, through the same records a module hands in.
#include "Runtime.h"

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

template <class Function>
REALproc routine(Function* function) {
  return reinterpret_cast<REALproc>(function);
}

REALproperty property(const char* name, const char* type, REALproc getter, REALproc setter, RBInteger param) {
  REALproperty entry{};
  entry.name = name;
  entry.type = type;
  entry.getter = getter;
  entry.setter = setter;
  entry.param = param;
  return entry;
}

REALmethodDefinition method(REALproc function, REALproc setter, const char* declaration) {
  REALmethodDefinition entry{};
  entry.function = function;
  entry.setterFunction = setter;
  entry.declaration = declaration;
  entry.mFlags = REALconsoleSafeMethod;
  return entry;
}

REALclassDefinition record(const char* name, const char* superName, size_t dataSize, std::span<REALproperty> properties,
                           std::span<REALmethodDefinition> methods, void (*constructor)(REALobjectStruct*),
                           void (*destructor)(REALobjectStruct*)) {
  REALclassDefinition entry{};
  entry.version = kCurrentREALControlVersion;
  entry.name = name;
  entry.superName = superName;
  entry.dataSize = static_cast<RBInteger>(dataSize);
  entry.constructor = constructor;
  entry.destructor = destructor;
  entry.properties = properties.data();
  entry.propertyCount = static_cast<RBInteger>(properties.size());
  entry.methods = methods.data();
  entry.methodCount = static_cast<RBInteger>(methods.size());
  entry.mFlags = REALconsoleSafeClass;
  return entry;
}

REALproperty memoryBlockProperties[] = {
    // The size follows the bytes pointer in the instance data.
    property("Size", "Integer", REALstandardGetter, nullptr, static_cast<RBInteger>(sizeof(void*))),
};
REALmethodDefinition memoryBlockMethods[] = {
    method(routine(memoryBlockConstructor), nullptr, "Constructor(size as integer)"),
    method(routine(stringValue), routine(setStringValue), "StringValue(offset as integer, length as integer) as string"),
};
REALproperty runtimeExceptionProperties[] = {
    property("Message", "String", REALstandardGetter, REALstandardSetter, 0),
};

REALclassDefinition memoryBlockClass =
    record("MemoryBlock", nullptr, sizeof(REALmemoryBlockStruct) - sizeof(REALobjectStruct), memoryBlockProperties,
           memoryBlockMethods, constructMemoryBlock, destroyMemoryBlock);
REALclassDefinition folderItemClass = record("FolderItem", nullptr, sizeof(REALfolderItemStruct) - sizeof(REALobjectStruct),
                                             {}, {}, nullptr, destroyFolderItem);
REALclassDefinition runtimeExceptionClass =
    record("RuntimeException", nullptr, sizeof(REALstringStruct*), runtimeExceptionProperties, {}, nullptr, nullptr);
REALclassDefinition nilObjectExceptionClass =
    record("NilObjectException", "RuntimeException", 0, {}, {}, nullptr, nullptr);

}  // namespace

void registerBuiltInClasses(Registry& registry) {
  for (REALclassDefinition* record : {&memoryBlockClass, &folderItemClass, &runtimeExceptionClass, &nilObjectExceptionClass}) {
    if (auto refusal = registerRecord(registry, record, nullptr)) {
      std::fprintf(stderr, "the host's own class is malformed: %s\n", refusal->c_str());
      std::abort();
    }
  }
}

}  // namespace runtime
}  // namespace dare::host
