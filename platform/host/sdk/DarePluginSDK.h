// The Dare Studio host's published plug-in interface: the records a plug-in module shares with
// the host, the resolver, and the signatures of the host's entries.
#pragma once

#include <cstdint>

// The host's Integer: pointer-wide.
typedef intptr_t RBInteger;
// The host's Boolean: one unsigned byte.
typedef unsigned char RBBoolean;

struct REALclassDefinition;

// The header of every host object: exactly 24 bytes on every word size, so that the instance
// data of a plug-in class always begins 24 bytes after the start of the object.
struct REALobjectStruct {
  union {
    const void* hostClass;  // the host's record of the object's class
    uint64_t hostClassSlot;
  };
  int64_t lockCount;
  union {
    void* hostData;  // the host's own per-object data
    uint64_t hostDataSlot;
  };
};
static_assert(sizeof(REALobjectStruct) == 24, "the object header is 24 bytes on every word size");

// A host string. Its text begins at the second byte of `storage` and is followed by a zero
// byte; `length` counts the text's bytes (zero bytes inside included).
struct REALstringStruct {
  RBInteger lockCount;
  uint32_t encoding;  // a Core Foundation encoding number; 0xFFFF when unknown
  char* storage;
  RBInteger length;
};

// A memory block is a host object; its bytes live apart from the object, 64-byte aligned.
struct REALmemoryBlockStruct : REALobjectStruct {
  void* bytes;
  RBInteger size;
};

// A folder item is a host object naming a file system location, whether or not it exists.
struct REALfolderItemStruct : REALobjectStruct {
  char* path;  // absolute, zero-terminated, owned by the item
};

typedef void (*REALproc)(void);
// The value in a property's getter or setter slot that selects the host's standard accessors.
#define REALstandardGetter ((REALproc)(intptr_t)-1)
#define REALstandardSetter ((REALproc)(intptr_t)-1)

// Property flags.
enum : RBInteger {
  REALpropInvisible = 1,
  REALpropRuntimeOnly = 2,
  REALconsoleSafe = 4,
};

struct REALproperty {
  const char* group;
  const char* name;
  const char* type;  // a host type name such as "Integer"
  RBInteger flags;
  REALproc getter;  // REALstandardGetter, or a routine (instance, accessor parameter) -> value
  REALproc setter;  // REALstandardSetter, or a routine (instance, accessor parameter, value)
  RBInteger param;  // standard accessors: the byte offset of the field in the instance data
  REALproc editor;
  RBInteger enumCount;
  const void* enumEntries;
  RBInteger attributeCount;
  const void* attributes;
};

struct REALmethodDefinition {
  REALproc function;        // instance routines take the object first, then the parameters
  REALproc setterFunction;  // run when host code assigns to the method as to a property
  const char* declaration;  // host syntax, such as "readDataOfLength(length as integer) as MemoryBlock"
  RBInteger mFlags;
  RBInteger attributeCount;
  const void* attributes;
};

// Method flags.
enum : RBInteger {
  REALconsoleSafeMethod = 4,
};

// Class flags.
enum : RBInteger {
  REALconsoleSafeClass = 4,
};

enum : RBInteger {
  kCurrentREALControlVersion = 9,
};

struct REALclassDefinition {
  RBInteger version;
  const char* name;
  const char* superName;
  RBInteger dataSize;
  RBInteger forSystemUse;  // the host writes the instance data offset here at registration
  void (*constructor)(REALobjectStruct* instance);
  void (*destructor)(REALobjectStruct* instance);
  const REALproperty* properties;
  RBInteger propertyCount;
  const REALmethodDefinition* methods;
  RBInteger methodCount;
  const void* events;
  RBInteger eventCount;
  const void* eventInstances;
  RBInteger eventInstanceCount;
  const char* interfaces;
  const void* bindings;
  RBInteger bindingCount;
  const void* constants;
  RBInteger constantCount;
  RBInteger mFlags;
  const REALproperty* sharedProperties;
  RBInteger sharedPropertyCount;
  const REALmethodDefinition* sharedMethods;
  RBInteger sharedMethodCount;
  const void* delegates;
  RBInteger delegateCount;
  const void* sharedEvents;
  RBInteger sharedEventCount;
  const void* attributes;
  RBInteger attributeCount;
};

// The resolver: the address of the host entry of that name, or null.
typedef void* (*REALResolver)(const char* entryName);

// The module's one export, called once by the host after loading it.
extern "C" typedef void DAREPluginMainFunction(REALResolver resolver);

// The host's entries, one line each: DARE_ENTRY(name, result, (parameters)). A module asks the
// resolver for an entry by its name as a string; namespace dare_entry holds its signature under
// the same name. Where an entry takes or answers a Carbon or Core Foundation object, the
// signature says void*.
#define DARE_HOST_ENTRIES(DARE_ENTRY)                                                                          \
  DARE_ENTRY(PluginRegisterClass, void, (REALclassDefinition* record))                                         \
  DARE_ENTRY(PluginNewInstance, REALobjectStruct*, (const char* className))                                    \
  DARE_ENTRY(DARELockObject, void, (REALobjectStruct* object))                                                 \
  DARE_ENTRY(DAREUnlockObject, void, (REALobjectStruct* object))                                               \
  DARE_ENTRY(DARESetPropValueString, RBBoolean,                                                                \
             (REALobjectStruct* object, const char* propertyName, REALstringStruct* value))                    \
  DARE_ENTRY(RuntimeRaiseException, void, (REALobjectStruct* exception))                                       \
  DARE_ENTRY(RuntimeMsgBox, void, (REALstringStruct* text))                                                    \
  DARE_ENTRY(DAREBuildString, REALstringStruct*, (const void* bytes, RBInteger byteCount))                     \
  DARE_ENTRY(DARELockString, void, (REALstringStruct* string))                                                 \
  DARE_ENTRY(DAREUnlockString, void, (REALstringStruct* string))                                               \
  DARE_ENTRY(DAREGetStringEncoding, uint32_t, (REALstringStruct* string))                                      \
  DARE_ENTRY(DARESetStringEncoding, void, (REALstringStruct* string, uint32_t encoding))                       \
  DARE_ENTRY(DAREConvertString, REALstringStruct*, (REALstringStruct* string, uint32_t encoding))              \
  /* A Core Foundation string (CFStringRef) with one reference for the caller, or null. */                     \
  DARE_ENTRY(DAREGetStringCFString, void*, (REALstringStruct* string, RBBoolean flag))                         \
  DARE_ENTRY(newMemoryBlock, REALmemoryBlockStruct*, (RBInteger size))                                         \
  DARE_ENTRY(memoryBlockGetPtr, void*, (REALmemoryBlockStruct* block))                                         \
  DARE_ENTRY(memoryBlockGetSize, RBInteger, (REALmemoryBlockStruct* block))                                    \
  /* `fsRef` points to a Carbon FSRef, `name` to an HFSUniStr255 or is null. */                                \
  DARE_ENTRY(REALFSRefFromFolderItem, RBBoolean, (REALfolderItemStruct* item, void* fsRef, void* name))        \
  /* `fsSpec` points to a Carbon FSSpec. */                                                                    \
  DARE_ENTRY(REALFSSpecFromFolderItem, RBBoolean, (void* fsSpec, REALfolderItemStruct* item))                  \
  DARE_ENTRY(RegisterPluginVersion, void, (RBInteger version))                                                 \
  DARE_ENTRY(DAREGetRBVersion, double, ())

namespace dare_entry {
#define DARE_ENTRY_SIGNATURE(name, result, parameters) typedef result name parameters;
DARE_HOST_ENTRIES(DARE_ENTRY_SIGNATURE)
#undef DARE_ENTRY_SIGNATURE
}  // namespace dare_entry
