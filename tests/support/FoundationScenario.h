// Fixtures for scenarios that must leave the process-wide counts where they found them: over any
// record of counts (a static now(), ==, <<), and over Foundation's for the programs that run
// Foundation alone.
#pragma once

#include <Foundation/NSAutoreleasePool.h>
#include <gtest/gtest.h>

#include "FoundationCounts.h"

// Takes the counts before each scenario and compares them after it.
template <class Counts>
class CountedScenarioOf : public ::testing::Test {
 protected:
  void SetUp() override { before_ = Counts::now(); }
  void TearDown() override { EXPECT_EQ(Counts::now(), before_); }

 private:
  Counts before_;
};

using FoundationScenario = CountedScenarioOf<FoundationCounts>;

// The same with the scenario inside an autorelease pool, drained before the counts are compared.
class PooledFoundationScenario : public FoundationScenario {
 protected:
  void SetUp() override {
    FoundationScenario::SetUp();
    pool_ = NSAutoreleasePool::alloc()->init();
  }
  void TearDown() override {
    pool_->drain();
    FoundationScenario::TearDown();
  }

 private:
  NSAutoreleasePool* pool_ = nullptr;
};
