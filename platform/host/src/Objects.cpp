// Host objects: a 24-byte header and the instance data of every class of the chain, top class
// first; locks; constructors and destructors; the fields of the standard accessors.
#include "Runtime.h"

#include <common/Allocation.h>

#include <cstdlib>

namespace dare::host {
namespace runtime {

HostCount<size_t> liveObjects;
HostCount<size_t> liveStrings;
HostCount<int64_t> lockSum;

namespace {

// The memory of the last object the thread freed, for the next object that fits in it: a call
// that answers a new object (a memory block for every read) would otherwise take a trip through
// the heap for it each time.
[[gnu::tls_model("initial-exec")]] constinit thread_local common::SpareSlot<> spareObject;

void* allocateObject(size_t size) {
  if (void* spare = spareObject.takeFitting(size)) {
    return spare;
  }
  return std::malloc(size);
}

// The constructors of the chain from the top class down to `cls`.
void construct(REALobjectStruct* object, const Class& cls) {
  if (cls.superclass != nullptr) {
    construct(object, *cls.superclass);
  }
  if (cls.constructor != nullptr) {
    cls.constructor(object);
  }
}

// Gives back the strings and objects that the standard setters of `cls` stored.
void releaseFields(REALobjectStruct* object, const Class& cls) {
  for (const Property* property : cls.referenceFields) {
    void* field = nullptr;
    std::memcpy(&field, instanceData(object, cls) + property->param, sizeof field);
    std::memset(instanceData(object, cls) + property->param, 0, sizeof field);
    if (property->type.kind == Type::Kind::String) {
      unlockString(static_cast<REALstringStruct*>(field));
    } else {
      unlockObject(static_cast<REALobjectStruct*>(field));
    }
  }
}

// The destructors from the object's class up, each followed by the release of its class's fields.
void destruct(REALobjectStruct* object) {
  for (const Class* c = &ClassOf(object); c != nullptr; c = c->superclass) {
    if (c->destructor != nullptr) {
      c->destructor(object);
    }
    releaseFields(object, *c);
  }
}

}  // namespace

// At the last unlock: destructors from the object's class up, then the memory goes. The object
// holds one lock of the host's own meanwhile, so that locks taken and given back by destructors
// never bring it to zero again. A host exception raised here has no caller to go to: it is
// reported. The host's own classes run no module code, so they need neither pool nor frame.
void destroyObject(REALobjectStruct* object) {
  object->lockCount = 1;
  lockSum.add(1);
  if (ClassOf(object).hostOwn) {
    destruct(object);
  } else if (REALobjectStruct* raised = runModuleCode([object] { destruct(object); })) {
    reportUntaken(raised);
  }
  lockSum.subtract(object->lockCount);
  liveObjects.subtract(1);
  spareObject.keep(object);
}

REALobjectStruct* createObject(const Class& cls, size_t extra) {
  // Not calloc, which skips the heap's per-thread cache of small chunks; the header is written
  // apart from the zeroed rest, so that the compiler does not turn the two back into calloc.
  const auto size = static_cast<size_t>(cls.dataOffset + cls.dataSize);
  auto* object = static_cast<REALobjectStruct*>(allocateObject(size + extra));
  if (object == nullptr) {
    return nullptr;
  }
  object->hostClassSlot = 0;  // the whole slot at every word size, as calloc left it
  object->hostClass = &cls;
  object->lockCount = 1;
  object->hostDataSlot = 0;
  std::memset(reinterpret_cast<char*>(object) + sizeof(REALobjectStruct), 0, size + extra - sizeof(REALobjectStruct));
  liveObjects.add(1);
  lockSum.add(1);
  if (cls.hostOwn) {
    construct(object, cls);
  } else {
    AutoreleasePool pool;
    construct(object, cls);
  }
  return object;
}

REALobjectStruct* newInstanceNamed(const char* className) {
  const Class* cls = className == nullptr ? nullptr : FindClass(className);
  return cls == nullptr ? nullptr : createObject(*cls);
}

size_t fieldSize(const Type& type) {
  switch (type.kind) {
    case Type::Kind::Integer:
      return sizeof(RBInteger);
    case Type::Kind::UInt64:
      return sizeof(uint64_t);
    case Type::Kind::Boolean:
      return sizeof(RBBoolean);
    case Type::Kind::Double:
      return sizeof(double);
    case Type::Kind::String:
    case Type::Kind::Object:
      return sizeof(void*);
  }
  return 0;
}

Value readField(REALobjectStruct* object, const Class& owner, const Property& property) {
  Slot slot{};
  std::memcpy(&slot, instanceData(object, owner) + property.param, fieldSize(property.type));
  return valueOf(slot, property.type, false);
}

void writeField(REALobjectStruct* object, const Class& owner, const Property& property, const Value& value) {
  char* field = instanceData(object, owner) + property.param;
  Slot slot = slotFor(value, property.type);
  if (property.type.kind == Type::Kind::String) {
    REALstringStruct* old = nullptr;
    std::memcpy(&old, field, sizeof old);
    lockString(static_cast<REALstringStruct*>(slot.pointer));
    std::memcpy(field, &slot.pointer, sizeof slot.pointer);
    unlockString(old);
  } else if (property.type.kind == Type::Kind::Object) {
    REALobjectStruct* old = nullptr;
    std::memcpy(&old, field, sizeof old);
    lockObject(static_cast<REALobjectStruct*>(slot.pointer));
    std::memcpy(field, &slot.pointer, sizeof slot.pointer);
    unlockObject(old);
  } else {
    std::memcpy(field, &slot, fieldSize(property.type));
  }
}

}  // namespace runtime

bool IsA(const REALobjectStruct* object, std::string_view className) {
  const Class* cls = FindClass(className);
  return object != nullptr && cls != nullptr && ClassOf(object).isKindOf(*cls);
}

size_t LiveObjectCount() { return runtime::liveObjects.get(); }
size_t LiveStringCount() { return runtime::liveStrings.get(); }
int64_t LockSum() { return runtime::lockSum.get(); }
int64_t LockCount(const REALobjectStruct* object) { return object->lockCount; }

}  // namespace dare::host
