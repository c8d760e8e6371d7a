// What the tests of the module's own routines share: the module started with the host runtime's
// resolver, an autorelease pool around each call into the module (as the host has), and the
// counts that every scenario must leave where it found them.
#pragma once

#include "CountedScenario.h"
#include "family/Plugin.h"

#include <DareHostTesting.h>
#include <Foundation/NSAutoreleasePool.h>
#include <gtest/gtest.h>

// Runs `call` inside an autorelease pool of its own and answers what it answers.
template <class Call>
decltype(auto) InPool(Call&& call) {
  struct Pool {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    ~Pool() { pool->drain(); }
  } pool;
  return call();
}

// Starts the module as the host does.
inline void StartModule() {
  InPool([] { DAREPluginMain(dare::host::Resolver()); });
}

// Starts the module; each scenario then ends where it began.
class ModuleScenario : public CountedScenario {
 protected:
  void SetUp() override {
    StartModule();
    WarmUp();
    CountedScenario::SetUp();
  }

  // What lives as long as the process, made after start-up and before the baseline is taken.
  virtual void WarmUp() {}
};
