// Fixtures and checks for scenarios that must leave the process-wide counts where they found them.
#pragma once

#include <Foundation/NSAutoreleasePool.h>
#include <gtest/gtest.h>

#include "ResourceCounts.h"

// Takes the counts before each scenario and compares them after it.
class CountedScenario : public ::testing::Test {
 protected:
  void SetUp() override { before_ = ResourceCounts::now(); }
  void TearDown() override { EXPECT_EQ(ResourceCounts::now(), before_); }

 private:
  ResourceCounts before_;
};

// The same with the scenario inside an autorelease pool, drained before the counts are compared.
class PooledScenario : public CountedScenario {
 protected:
  void SetUp() override {
    CountedScenario::SetUp();
    pool_ = NSAutoreleasePool::alloc()->init();
  }
  void TearDown() override {
    pool_->drain();
    CountedScenario::TearDown();
  }

 private:
  NSAutoreleasePool* pool_ = nullptr;
};

// For a scenario that needs a process where nothing has started yet: runs `body` twice, the
// first time as the process's first calls, and checks that the second run leaves every count
// where the first left it.
template <class Body>
void RunTwiceInAFreshProcess(Body&& body) {
  body(true);
  const ResourceCounts afterFirst = ResourceCounts::now();
  body(false);
  EXPECT_EQ(ResourceCounts::now(), afterFirst);
}
