// What the host runtime's tests share: the host's entries as a module reaches them, the message
// sink captured, and counts that each scenario must leave as it found them.
#pragma once

#include "CountedScenario.h"

#include <DareHostTesting.h>
#include <Foundation/NSAutoreleasePool.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The host entry `name` as a module calls it.
template <class Signature>
Signature* Entry(const char* name) {
  return reinterpret_cast<Signature*>(dare::host::Resolver()(name));
}

// Captures the host's messages and checks that the scenario leaves every count where it found it.
class HostScenario : public CountedScenario {
 protected:
  void SetUp() override {
    dare::host::SetMessageSink([this](std::string_view message) { messages_.emplace_back(message); });
    WarmUp();
    CountedScenario::SetUp();
  }

  void TearDown() override {
    CountedScenario::TearDown();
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
};
