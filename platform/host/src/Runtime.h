// What the parts of the host runtime share. The entries' implementations carry names of their
// own; the entry names belong to the modules' wrappers.
#pragma once

#include "DareHostTesting.h"
#include "DareModuleCode.h"

#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSException.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <ffi.h>
#include <utility>

namespace dare::host {
namespace runtime {

// One argument, result or field in the form of its declared type.
union Slot {
  RBInteger integer;
  uint64_t uint64;
  RBBoolean boolean;
  double real;
  void* pointer;
};

}  // namespace runtime

// How the runtime calls one routine of a module: its address, the declared types as libffi
// knows them, and the invoker that runs it as module code (runModuleCode below), passing
// `arguments` (one slot for each declared argument) in those types, and answers the result as a
// Value of its declared type (Nil for none), which owns it; HostException when the routine
// returns with a host exception pending. Most routines have an invoker that calls them
// directly; the others go through the libffi interface.
struct Routine {
  using Invoker = Value (*)(const Routine& routine, const runtime::Slot* arguments);
  REALproc function = nullptr;
  Invoker invoke = nullptr;
  std::vector<ffi_type*> argumentTypes;
  mutable ffi_cif cif{};
};

namespace runtime {

// ---- Names compare as SameName compares them (DareHost.h).
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const;
};
struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return SameName(a, b); }
};

// ---- Counts. Only the host's thread changes them, so a change needs no locked instruction
// (which would also hold back the memory accesses around it); any thread reads them whole.
template <class T>
class HostCount {
 public:
  void add(T delta) { value_.store(value_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed); }
  void subtract(T delta) { value_.store(value_.load(std::memory_order_relaxed) - delta, std::memory_order_relaxed); }
  void reset() { value_.store(0, std::memory_order_relaxed); }
  T get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_{0};
};
extern HostCount<size_t> liveObjects;
extern HostCount<size_t> liveStrings;
extern HostCount<int64_t> lockSum;

// ---- Locks of objects and strings (null ignored); the last one given back calls `atLastUnlock`.
template <class Locked>
inline void takeLock(Locked* locked) {
  if (locked != nullptr) {
    ++locked->lockCount;
    lockSum.add(1);
  }
}
template <auto atLastUnlock, class Locked>
inline void giveLockBack(Locked* locked) {
  if (locked != nullptr) {
    lockSum.subtract(1);
    if (--locked->lockCount == 0) {
      atLastUnlock(locked);
    }
  }
}

// ---- Objects
// A new object of `cls`: zero-filled instance data, one lock, constructors run from the top
// class down (inside a pool of their own, unless the class is one of the host's own, whose
// constructors autorelease nothing). Null when it cannot be allocated. `extra` bytes, zero-filled
// as the instance data, follow it in the same allocation.
REALobjectStruct* createObject(const Class& cls, size_t extra = 0);
REALobjectStruct* newInstanceNamed(const char* className);
// Locks are taken and given back on every call, so these are inline; the last unlock destroys
// the object out of line.
void destroyObject(REALobjectStruct* object);
inline void lockObject(REALobjectStruct* object) { takeLock(object); }
inline void unlockObject(REALobjectStruct* object) { giveLockBack<destroyObject>(object); }
// A lock on an object for the length of a scope.
class ObjectLock {
 public:
  explicit ObjectLock(REALobjectStruct* object) : object_(object) { lockObject(object); }
  ~ObjectLock() { unlockObject(object_); }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  REALobjectStruct* object_;
};
inline char* instanceData(REALobjectStruct* object, const Class& cls) {
  return reinterpret_cast<char*>(object) + cls.dataOffset;
}

// ---- Values as the declared types pass them
// How well `value` fits `type` (0 exactly; higher for a conversion), or nothing when it does not.
// A String fits a MemoryBlock only through a new block that the caller makes.
std::optional<int> fitCost(const Value& value, const Type& type);
// `value` in the form of `type`, which it fits (strings and objects borrowed). Inline, as
// valueOf is: every argument and result passes through them.
inline Slot slotFor(const Value& value, const Type& type) {
  using K = Value::Kind;
  Slot slot{};
  switch (type.kind) {
    case Type::Kind::Integer:
      slot.integer = value.kind() == K::UInt64 ? static_cast<RBInteger>(value.asUInt64()) : value.asInteger();
      break;
    case Type::Kind::UInt64:
      slot.uint64 = value.kind() == K::Integer ? static_cast<uint64_t>(value.asInteger()) : value.asUInt64();
      break;
    case Type::Kind::Double:
      slot.real = value.kind() == K::Integer  ? static_cast<double>(value.asInteger())
                  : value.kind() == K::UInt64 ? static_cast<double>(value.asUInt64())
                                              : value.asDouble();
      break;
    case Type::Kind::Boolean:
      slot.boolean = value.asBoolean() ? 1 : 0;
      break;
    case Type::Kind::String:
      slot.pointer = value.isNil() ? nullptr : value.asString();
      break;
    case Type::Kind::Object:
      slot.pointer = value.isNil() ? nullptr : value.asObject();
      break;
  }
  return slot;
}

// The value in a slot of `type`; `adopt`: a string or object there brings its lock along.
inline Value valueOf(const Slot& slot, const Type& type, bool adopt) {
  switch (type.kind) {
    case Type::Kind::Integer:
      return Value::Integer(slot.integer);
    case Type::Kind::UInt64:
      return Value::UInt64(slot.uint64);
    case Type::Kind::Double:
      return Value::Double(slot.real);
    case Type::Kind::Boolean:
      return Value::Boolean(slot.boolean != 0);
    case Type::Kind::String: {
      auto* string = static_cast<REALstringStruct*>(slot.pointer);
      return adopt ? Value::AdoptString(string) : Value::String(string);
    }
    case Type::Kind::Object: {
      auto* object = static_cast<REALobjectStruct*>(slot.pointer);
      return adopt ? Value::AdoptObject(object) : Value::Object(object);
    }
  }
  return Value();
}

// ---- Fields of the standard accessors
size_t fieldSize(const Type& type);
// The field's value (a string or object with a lock of the value's own).
Value readField(REALobjectStruct* object, const Class& owner, const Property& property);
// Stores `value`, which must fit the field's type without a new block (a string or object gets
// a lock of the field's own; the one it replaces is given back).
void writeField(REALobjectStruct* object, const Class& owner, const Property& property, const Value& value);

// ---- Strings
REALstringStruct* newString(std::string_view bytes, uint32_t encoding);
REALstringStruct* buildString(const void* bytes, RBInteger byteCount);
void freeString(REALstringStruct* string);
inline void lockString(REALstringStruct* string) { takeLock(string); }
inline void unlockString(REALstringStruct* string) { giveLockBack<freeString>(string); }
uint32_t stringEncoding(REALstringStruct* string);
void setStringEncoding(REALstringStruct* string, uint32_t encoding);
REALstringStruct* convertString(REALstringStruct* string, uint32_t encoding);
void* copyCFString(REALstringStruct* string, RBBoolean flag);
inline std::string_view stringBytes(const REALstringStruct* string) {
  return {string->storage + 1, static_cast<size_t>(string->length)};
}

// ---- Memory blocks and folder items
REALmemoryBlockStruct* newMemoryBlock(RBInteger size);
void* memoryBlockPointer(REALmemoryBlockStruct* block);
RBInteger memoryBlockSize(REALmemoryBlockStruct* block);
// Gives the block `size` zero-filled bytes in place of its current ones; false when they cannot
// be allocated (the block then keeps its bytes).
bool resizeMemoryBlock(REALmemoryBlockStruct* block, RBInteger size);
// Constructor and destructor of the class MemoryBlock.
void constructMemoryBlock(REALobjectStruct* block);
void destroyMemoryBlock(REALobjectStruct* block);
void destroyFolderItem(REALobjectStruct* item);
RBBoolean fsRefFromFolderItem(REALfolderItemStruct* item, void* fsRef, void* name);
RBBoolean fsSpecFromFolderItem(void* fsSpec, REALfolderItemStruct* item);

// ---- Module code runs inside a pool of its own, drained when it returns or throws. A pool
// that an exception leaves while another pool encloses it stays in place: the exception may be
// an NSException that only an autorelease keeps alive for its catcher, and the enclosing pool
// drains the pools above it first.
class AutoreleasePool {
 public:
  // The bottom pool of the thread (at mark 0) always drains, so only another asks how many
  // exceptions are in flight.
  AutoreleasePool()
      : mark_(NSAutoreleasePool::push()), exceptionsInFlight_(mark_ > 0 ? std::uncaught_exceptions() : 0) {}
  ~AutoreleasePool() {
    if (mark_ == 0 || std::uncaught_exceptions() == exceptionsInFlight_) {
      NSAutoreleasePool::pop(mark_);
    }
  }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  NSAutoreleasePool::Mark mark_;
  int exceptionsInFlight_;
};

// ---- Exceptions and messages
void raiseException(REALobjectStruct* exception);
void showMessage(REALstringStruct* text);
void report(std::string_view message);
// Raises a new host exception of the host's class `className` with that Message.
void raiseHostException(std::string_view className, std::string_view message);
// A new NilObjectException for `action` on a Nil receiver, ready to throw.
HostException nilObjectException(std::string_view action);
// Writes "host exception CLASS was never handled: MESSAGE" and gives the object's lock back.
void reportUntaken(REALobjectStruct* exception);
void resetExceptions();

// ---- Declarations and routines
constexpr size_t kMaxParameters = 16;
// A routine's arguments: the object (or a property's object and param) before the parameters,
// and an assigned value after them.
constexpr size_t kMaxArguments = kMaxParameters + 2;
// A type name alone, as a property's record gives it; throws DeclarationError.
Type parseType(std::string_view text);
ffi_type* ffiType(const Type& type);
// The call interface of `function` taking those types and giving a `result` of its type, or
// nothing (null: libffi refused it).
std::shared_ptr<const Routine> makeRoutine(REALproc function, std::vector<ffi_type*> arguments,
                                           const std::optional<Type>& result);

// ---- Registry
struct Registry;
Registry& registry();
// The host's own classes, registered when the registry starts.
void registerBuiltInClasses(Registry& registry);
// Registers a record for `module` (null: the host itself); see RegisterClass.
std::optional<std::string> registerRecord(Registry& registry, REALclassDefinition* record, Module* module);
const Class& builtInClass(std::string_view name);  // a class the host registers itself
void registerClassEntry(REALclassDefinition* record);
// The property `name` of `cls` or a class above it; `owner` is the class that declares it.
const Property* findProperty(const Class& cls, std::string_view name, const Class** owner);
RBBoolean setStringProperty(REALobjectStruct* object, const char* propertyName, REALstringStruct* value);
void resetRegistry();
// Empties what calls have looked up by class and name, before classes go (a new class may come
// at a freed class's address).
void forgetNameCache();

// ---- Modules
// The module whose DAREPluginMain is running, or null.
Module* loadingModule();
void declarePluginVersion(RBInteger version);
double hostVersion();
void resetModules();

// ---- Entries
void resetEntries();

}  // namespace runtime
}  // namespace dare::host
