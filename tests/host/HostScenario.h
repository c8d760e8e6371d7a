// What the host runtime's tests share: records built field by field, the host's entries as a
// module reaches them, the message sink captured, and counts that each scenario must leave as it
// found them.
#pragma once

#include "ResourceCounts.h"

#include <DareHost.h>
#include <Foundation/NSAutoreleasePool.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// A class record as a module fills it: version 9, the name, everything else zero.
inline REALclassDefinition ClassRecord(const char* name, RBInteger dataSize = 0, const char* superName = nullptr) {
  REALclassDefinition record{};
  record.version = kCurrentREALControlVersion;
  record.name = name;
  record.superName = superName;
  record.dataSize = dataSize;
  record.mFlags = REALconsoleSafeClass;
  return record;
}

template <class Function>
REALproc Proc(Function* function) {
  return reinterpret_cast<REALproc>(function);
}

inline REALproperty PropertyEntry(const char* name, const char* type, REALproc getter, REALproc setter, RBInteger param) {
  REALproperty entry{};
  entry.name = name;
  entry.type = type;
  entry.flags = 6;
  entry.getter = getter;
  entry.setter = setter;
  entry.param = param;
  return entry;
}

inline REALmethodDefinition MethodEntry(REALproc function, const char* declaration, REALproc setter = nullptr) {
  REALmethodDefinition entry{};
  entry.function = function;
  entry.setterFunction = setter;
  entry.declaration = declaration;
  entry.mFlags = REALconsoleSafeMethod;
  return entry;
}

template <size_t N>
void SetProperties(REALclassDefinition& record, REALproperty (&table)[N]) {
  record.properties = table;
  record.propertyCount = N;
}
template <size_t N>
void SetMethods(REALclassDefinition& record, REALmethodDefinition (&table)[N]) {
  record.methods = table;
  record.methodCount = N;
}
template <size_t N>
void SetSharedMethods(REALclassDefinition& record, REALmethodDefinition (&table)[N]) {
  record.sharedMethods = table;
  record.sharedMethodCount = N;
}

// The host entry `name` as a module calls it.
template <class Signature>
Signature* Entry(const char* name) {
  return reinterpret_cast<Signature*>(dare::host::Resolver()(name));
}

// Captures the host's messages and checks that the scenario leaves every count where it found it.
class HostScenario : public testing::Test {
 protected:
  void SetUp() override {
    dare::host::SetMessageSink([this](std::string_view message) { messages_.emplace_back(message); });
    WarmUp();
    baseline_ = ResourceCounts::now();
  }

  void TearDown() override {
    EXPECT_EQ(ResourceCounts::now(), baseline_);
    dare::host::ResetForTests();
  }

  // What lives as long as the process, made before the baseline is taken.
  virtual void WarmUp() {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    dare::host::Value converted = dare::host::Value::Text("warm");
    pool->drain();
  }

  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::vector<std::string> messages_;
  ResourceCounts baseline_;
};
