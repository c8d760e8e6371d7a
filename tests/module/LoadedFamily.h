// The module and its sibling loaded from their files into the host runtime, as a host program
// loads them, and called only through the runtime's calls. What the modules keep to themselves
// is observed through the platform: the map published under 'QVXi', the handler installed for
// uncaught exceptions, the host's counts.
#pragma once

#include "CountedScenario.h"

#include <Carbon/Carbon.h>
#include <CoreFoundation/CFDictionary.h>
#include <DareHostTesting.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using dare::host::CallMethod;
using dare::host::CallShared;
using dare::host::EntryCallCount;
using dare::host::GetProperty;
using dare::host::Value;

inline void LoadFamily() {
  dare::host::LoadModule(DARE_MODULE_FILE);
  dare::host::LoadModule(DARE_SIBLING_MODULE_FILE);
}

// The map that the first module of the family to start published; null before any started.
inline CFMutableDictionaryRef SharedMap() {
  intptr_t response = 0;
  return Gestalt(FourCharCode("QVXi"), &response) == noErr ? reinterpret_cast<CFMutableDictionaryRef>(response)
                                                           : nullptr;
}

// The wrapper that the shared map records for `object`, or null.
inline REALobjectStruct* RecordedWrapper(const void* object) {
  return static_cast<REALobjectStruct*>(const_cast<void*>(CFDictionaryGetValue(SharedMap(), object)));
}

// The Cocoa object in a wrapper's Handle, read as host code reads the property.
template <class Object = NSObject>
Object* HandleOf(const Value& wrapper) {
  return reinterpret_cast<Object*>(GetProperty(wrapper, "Handle").asInteger());
}

// The file of the loaded module whose code is the installed uncaught-exception handler, as the
// host reports it; empty when none is installed or it is in no module.
inline std::string HandlerModule() {
  NSUncaughtExceptionHandler* handler = NSGetUncaughtExceptionHandler();
  const dare::host::Module* module =
      handler != nullptr ? dare::host::ModuleHolding(reinterpret_cast<const void*>(handler)) : nullptr;
  return module != nullptr ? module->file : std::string();
}

// A string property of a host object; nothing when it is Nil.
inline std::optional<std::string> StringProperty(const Value& object, const char* name) {
  Value value = GetProperty(object, name);
  if (value.isNil()) {
    return std::nullopt;
  }
  return std::string(value.text());
}

// The bytes of a memory block.
inline std::string BytesOf(const Value& block) {
  auto bytes = dare::host::MemoryBlockBytes(block);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A host exception as host code sees it: its class, Message, Name and Reason.
struct RaisedException {
  std::string className;
  std::string message;
  std::optional<std::string> name;
  std::optional<std::string> reason;

  bool operator==(const RaisedException&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const RaisedException& raised) {
  return out << raised.className << " {Message \"" << raised.message << "\", Name \"" << raised.name.value_or("(unset)")
             << "\", Reason \"" << raised.reason.value_or("(unset)") << "\"}";
}

// The NSExceptionQVX that a file handle operation raises, as Foundation words it.
inline RaisedException FileHandleOperationException(const std::string& reason) {
  return {"NSExceptionQVX", "A Cocoa NSFileHandleOperationException was not handled: " + reason,
          "NSFileHandleOperationException", reason};
}

// The host exception that `call` raises; nothing when it raises none.

template <class Call>
std::optional<RaisedException> RaisedBy(Call&& call) {
  try {
    call();
  } catch (const dare::host::HostException& raised) {
    return RaisedException{raised.className(), raised.message(), StringProperty(raised.object(), "Name"),
                           StringProperty(raised.object(), "Reason")};
  }
  return std::nullopt;
}

// Checks that `wrapper` is laid out as every wrapper class of the family is: no superclass, 16
// bytes of instance data after the object header, and one property, the Integer Handle, which
// the standard accessors read and write at the start of that data.
inline void ExpectFamilyWrapperLayout(const dare::host::Class& wrapper) {
  EXPECT_EQ(wrapper.superclass, nullptr);
  EXPECT_EQ(wrapper.dataOffset, 24);
  EXPECT_EQ(wrapper.dataSize, 16);
  ASSERT_EQ(wrapper.properties.size(), 1u);
  const dare::host::Property& handle = wrapper.properties[0];
  EXPECT_EQ(handle.name, "Handle");
  EXPECT_EQ(handle.typeText, "Integer");
  EXPECT_EQ(handle.flags, 6);
  EXPECT_TRUE(handle.standardGetter);
  EXPECT_TRUE(handle.standardSetter);
  EXPECT_EQ(handle.param, 0);
}

// Loads the family and starts it with a first call; each scenario then ends where it began.
class LoadedFamilyScenario : public CountedScenario {
 protected:
  void SetUp() override {
    LoadFamily();
    CallShared("NSFileHandleQVX", "fileHandleWithNullDevice");
    CountedScenario::SetUp();
  }
};
