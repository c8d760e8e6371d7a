// Pools as marks on the thread's stack: pushed marks and pool objects nest alike, a drain gives
// back only what came after its mark (inner pools first, each pool's references in the order
// they came), and a pool left in place goes with the drain of the pool below it.
#include <Foundation/FoundationTesting.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSObject.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "FoundationScenario.h"

namespace {

class AutoreleasePool : public FoundationScenario {};

// An object that writes its name into `log` when it is freed.
struct Logged : NSObject {
  Logged(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  ~Logged() override { log_.push_back(name_); }
  std::string name_;
  std::vector<std::string>& log_;
};

NSObject* Autoreleased(const char* name, std::vector<std::string>& log) { return (new Logged(name, log))->autorelease(); }

TEST_F(AutoreleasePool, APopGivesBackOnlyWhatCameAfterItsMark) {
  std::vector<std::string> freed;
  const NSAutoreleasePool::Mark outer = NSAutoreleasePool::push();
  Autoreleased("before", freed);
  const NSUInteger live = FoundationLiveObjectCount();
  const NSAutoreleasePool::Mark inner = NSAutoreleasePool::push();
  EXPECT_EQ(inner, outer + 2);  // the outer mark, then its one reference
  Autoreleased("first", freed);
  Autoreleased("second", freed);
  EXPECT_EQ(FoundationLiveObjectCount(), live + 2);
  NSAutoreleasePool::pop(inner);
  EXPECT_EQ(freed, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(FoundationLiveObjectCount(), live);
  EXPECT_TRUE(NSAutoreleasePool::autoreleasePoolExists());
  NSAutoreleasePool::pop(outer);
  EXPECT_EQ(freed, (std::vector<std::string>{"first", "second", "before"}));
  EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists());
}

TEST_F(AutoreleasePool, AMarkThatHoldsNothingLeavesTheStackAsItFoundIt) {
  const NSAutoreleasePool::Mark outer = NSAutoreleasePool::push();
  for (int i = 0; i < 3; ++i) {
    const NSAutoreleasePool::Mark inner = NSAutoreleasePool::push();
    EXPECT_EQ(inner, outer + 1);
    EXPECT_TRUE(NSAutoreleasePool::autoreleasePoolExists());
    NSAutoreleasePool::pop(inner);
  }
  NSAutoreleasePool::pop(outer);
  EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists());
  EXPECT_EQ(NSAutoreleasePool::push(), outer);
  NSAutoreleasePool::pop(outer);
}

// Draining the bottom pool, whichever its kind, drains the pools left in place above it, the
// innermost first, and frees the pool objects among them.
TEST_F(AutoreleasePool, DrainingAnOuterPoolDrainsTheInnerOnesFirstWhateverTheirKind) {
  enum class Bottom { Mark, Object };
  for (Bottom bottom : {Bottom::Mark, Bottom::Object}) {
    SCOPED_TRACE(bottom == Bottom::Mark ? "a pushed mark below" : "a pool object below");
    const NSUInteger live = FoundationLiveObjectCount();
    std::vector<std::string> freed;
    NSAutoreleasePool* bottomPool = nullptr;
    NSAutoreleasePool::Mark bottomMark = 0;
    if (bottom == Bottom::Mark) {
      bottomMark = NSAutoreleasePool::push();
    } else {
      bottomPool = NSAutoreleasePool::alloc()->init();
    }
    Autoreleased("bottom 1", freed);
    Autoreleased("bottom 2", freed);
    NSAutoreleasePool::alloc()->init();  // never drained by its creator
    Autoreleased("middle object", freed);
    NSAutoreleasePool::push();  // never popped, as when an exception skips its pop
    Autoreleased("top mark 1", freed);
    Autoreleased("top mark 2", freed);
    EXPECT_EQ(FoundationLiveObjectCount(), live + 5 + (bottom == Bottom::Object ? 2 : 1));
    if (bottom == Bottom::Mark) {
      NSAutoreleasePool::pop(bottomMark);
    } else {
      bottomPool->drain();
    }
    EXPECT_EQ(freed, (std::vector<std::string>{"top mark 1", "top mark 2", "middle object", "bottom 1", "bottom 2"}));
    EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists());
    EXPECT_EQ(FoundationLiveObjectCount(), live);
  }
}

TEST_F(AutoreleasePool, WhatAnObjectFreedByAPopAutoreleasesGoesToTheEnclosingPool) {
  struct Handing : NSObject {
    explicit Handing(NSObject* heir) : heir_(heir) {}
    ~Handing() override { heir_->autorelease(); }
    NSObject* heir_;
  };
  const NSAutoreleasePool::Mark outer = NSAutoreleasePool::push();
  NSObject* heir = NSObject::alloc()->init();
  heir->retain();
  const NSAutoreleasePool::Mark inner = NSAutoreleasePool::push();
  (new Handing(heir))->autorelease();
  NSAutoreleasePool::pop(inner);
  EXPECT_EQ(heir->retainCount(), 2u);
  NSAutoreleasePool::pop(outer);
  EXPECT_EQ(heir->retainCount(), 1u);
  heir->release();
}

TEST_F(AutoreleasePool, APoolHoldsAnyNumberOfReferences) {
  const NSUInteger live = FoundationLiveObjectCount();
  NSObject* object = NSObject::alloc()->init();
  const NSAutoreleasePool::Mark outer = NSAutoreleasePool::push();
  constexpr NSUInteger kMany = 100000;
  for (NSUInteger i = 0; i < kMany; ++i) {
    object->retain()->autorelease();
    NSObject::alloc()->init()->autorelease();
  }
  EXPECT_EQ(object->retainCount(), kMany + 1);
  EXPECT_EQ(FoundationLiveObjectCount(), live + kMany + 1);
  NSAutoreleasePool::pop(outer);
  EXPECT_EQ(object->retainCount(), 1u);
  EXPECT_EQ(FoundationLiveObjectCount(), live + 1);
  object->release();
}

TEST_F(AutoreleasePool, MarksBelongToTheirThread) {
  const NSAutoreleasePool::Mark here = NSAutoreleasePool::push();
  std::vector<std::string> freedThere;
  std::thread([&] {
    EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists());
    const NSAutoreleasePool::Mark there = NSAutoreleasePool::push();
    EXPECT_EQ(there, 0u);
    Autoreleased("there", freedThere);
    NSAutoreleasePool::pop(there);
  }).join();
  EXPECT_EQ(freedThere, std::vector<std::string>{"there"});
  EXPECT_TRUE(NSAutoreleasePool::autoreleasePoolExists());
  NSAutoreleasePool::pop(here);
}

}  // namespace
