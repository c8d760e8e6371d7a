/*
 * Tests the reference counting beneath the Foundation classes: autorelease pools, retains and
 * releases across threads, the live object count, immortal objects and messages to nil. A typical
 * test makes an object with one reference, adds more by hand, and reads the count before and after
 * a pool drains or a thread ends. Pools nest per thread: autorelease leaves a reference with the
 * innermost pool, and draining gives it back. No pool is in place when a test begins, so tests
 * make their own, and one can run without any.
 */
#include <AppKit/AppKit.h>
#include <Foundation/FoundationTesting.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSObject.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FoundationScenario.h"

namespace {

class ObjectModel : public FoundationScenario {};

// The count goes 1, then 3 after two retains, stays 3 through two autoreleases, and falls to 1
// when the drain gives both back.
TEST_F(ObjectModel, DrainGivesBackEveryAutoreleasedReference) {
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  EXPECT_TRUE(NSAutoreleasePool::autoreleasePoolExists());
  NSObject* object = NSObject::alloc()->init();
  EXPECT_EQ(object->retainCount(), 1u);
  object->retain();
  object->retain();
  EXPECT_EQ(object->autorelease(), object);
  object->autorelease();
  EXPECT_EQ(object->retainCount(), 3u);  // autorelease defers; it does not give back yet
  pool->drain();
  EXPECT_EQ(object->retainCount(), 1u);
  EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists());
  object->release();
}

TEST_F(ObjectModel, NestedPoolsDrainInnermostFirst) {
  NSAutoreleasePool* outer = NSAutoreleasePool::alloc()->init();
  NSObject* object = NSObject::alloc()->init();
  // Retained first so that the pool gets a reference of its own to give back. Autoreleasing the
  // only one would free the object at the drain.
  object->retain();
  object->autorelease();  // to the outer pool
  NSAutoreleasePool* inner = NSAutoreleasePool::alloc()->init();
  object->retain();
  object->autorelease();  // to the inner pool
  EXPECT_EQ(object->retainCount(), 3u);
  inner->drain();
  EXPECT_EQ(object->retainCount(), 2u);
  EXPECT_TRUE(NSAutoreleasePool::autoreleasePoolExists());
  outer->drain();
  EXPECT_EQ(object->retainCount(), 1u);
  object->release();
}

TEST_F(ObjectModel, DrainingAnOuterPoolDrainsAnInnerOneLeftInPlace) {
  NSAutoreleasePool* outer = NSAutoreleasePool::alloc()->init();
  NSObject* object = NSObject::alloc()->init();
  object->retain();
  object->autorelease();
  // The result is dropped on purpose: only the thread's nesting of pools still leads to it.
  NSAutoreleasePool::alloc()->init();  // never drained by its creator, as when an exception skips it
  object->retain();
  object->autorelease();
  // Its only reference is in the inner pool, so a drain that passed over that pool would leave it
  // alive.
  NSObject* onlyInInner = NSObject::alloc()->init();
  onlyInInner->autorelease();
  EXPECT_EQ(object->retainCount(), 3u);
  outer->drain();
  EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists());
  EXPECT_EQ(object->retainCount(), 1u);
  object->release();
}

TEST_F(ObjectModel, AnObjectFreedByADrainMayAutoreleaseIntoTheEnclosingPool) {
  // An object whose destructor autoreleases: what it hands over must go to the outer pool.
  struct Handing : NSObject {
    explicit Handing(NSObject* heir) : heir_(heir) {}
    // Runs while the inner pool is being drained, when that pool can no longer be trusted to give
    // back something new.
    ~Handing() override { heir_->autorelease(); }
    NSObject* heir_;
  };
  NSAutoreleasePool* outer = NSAutoreleasePool::alloc()->init();
  NSObject* heir = NSObject::alloc()->init();
  heir->retain();
  NSAutoreleasePool* inner = NSAutoreleasePool::alloc()->init();
  (new Handing(heir))->autorelease();
  inner->drain();
  // Still 2, as the destructor's autorelease went to the outer pool. Had the inner pool given it
  // back, this would be 1.
  EXPECT_EQ(heir->retainCount(), 2u);
  outer->drain();
  EXPECT_EQ(heir->retainCount(), 1u);
  heir->release();
}

TEST_F(ObjectModel, PoolsBelongToTheirThread) {
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  // The new thread sees no pool although the thread that started it has one.
  std::thread([] { EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists()); }).join();
  pool->drain();
}

TEST_F(ObjectModel, RetainedOnOneThreadAndReleasedOnAnother) {
  NSObject* object = NSObject::alloc()->init();
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  // Adds 160,000 references up front, one for each net release below: 8 threads of 20,000 rounds,
  // each round a release, a retain and a release. With the test's own reference the count cannot
  // reach zero midway, and any lost update would show in the final count.
  for (int i = 0; i < kThreads * kEach; ++i) {
    object->retain();
  }
  std::vector<std::thread> releasers;
  for (int t = 0; t < kThreads; ++t) {
    releasers.emplace_back([object] {
      for (int i = 0; i < kEach; ++i) {
        object->release();
        object->retain();
        object->release();
      }
    });
  }
  for (std::thread& releaser : releasers) {
    releaser.join();
  }
  EXPECT_EQ(object->retainCount(), 1u);
  object->release();
}

TEST_F(ObjectModel, TheLiveCountFollowsObjectsMadeAndFreedOnThreadsThatEnd) {
  const NSUInteger before = FoundationLiveObjectCount();
  std::vector<NSObject*> made(4);
  std::vector<std::thread> makers;
  for (NSObject*& slot : made) {
    // Each thread writes only its own element, and the vector is not resized meanwhile.
    makers.emplace_back([&slot] {
      NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
      slot = NSObject::alloc()->init();
      pool->drain();
    });
  }
  for (std::thread& maker : makers) {
    maker.join();
  }
  // The makers have ended, and the objects they made must still be counted.
  EXPECT_EQ(FoundationLiveObjectCount(), before + 4);
  NSObject* madeHere = NSObject::alloc()->init();
  // The opposite crossing: made on this thread and freed on one that ends.
  std::thread([madeHere] { madeHere->release(); }).join();
  for (NSObject* object : made) {
    object->release();
  }
  EXPECT_EQ(FoundationLiveObjectCount(), before);
}

TEST_F(ObjectModel, AutoreleaseWithNoPoolLeaksAndIsReportedOnce) {
  NSObject* first = NSObject::alloc()->init();
  NSObject* second = NSObject::alloc()->init();
  ::testing::internal::CaptureStderr();
  // Two autoreleases must give one line, which names the first object.
  first->autorelease();
  second->autorelease();
  const std::string report = ::testing::internal::GetCapturedStderr();
  char expected[128];
  std::snprintf(expected, sizeof expected, "*** autorelease with no pool in place: object %p just leaked\n",
                static_cast<void*>(first));
  EXPECT_EQ(report, expected);
  // Nothing took the references, so they are still the test's to give back.
  EXPECT_EQ(first->retainCount(), 1u);
  first->release();
  second->release();
}

TEST_F(ObjectModel, ConstantStringsAreInternedAndImmortal) {
  NSString* constant = CFSTR("a constant");
  // The same text gives the same pointer, whether it comes from the macro or from the function.
  EXPECT_EQ(constant, NSConstantString(u"a constant"));
  EXPECT_NE(constant, CFSTR("another constant"));
  const NSUInteger count = constant->retainCount();
  // One retain against two releases would take an ordinary object's count down by one. Here it
  // must not move.
  constant->retain();
  constant->release();
  constant->release();
  EXPECT_EQ(constant->retainCount(), count);
  EXPECT_STREQ(constant->UTF8String(), "a constant");
}

TEST_F(ObjectModel, TheSharedApplicationIsOneImmortalObject) {
  EXPECT_EQ(NSApplicationLoad(), YES);
  NSApplication* application = NSApplication::sharedApplication();
  EXPECT_EQ(NSApplication::sharedApplication(), application);
  // This release answers no retain, so it would upset the count of an ordinary object.
  application->release();
  EXPECT_EQ(NSApplication::sharedApplication()->retainCount(), application->retainCount());
  EXPECT_TRUE(application->isKindOfClass<NSObject>());
  EXPECT_FALSE(application->isKindOfClass<NSString>());
}

TEST_F(ObjectModel, MessagesToNilAnswerZero) {
  NSString* nothing = nullptr;
  // The answer is zero in the method's own return type: a length of 0 or a null pointer. The last
  // message returns nothing, and passes by doing no harm.
  EXPECT_EQ(objc_msgSend(nothing, &NSString::length), 0u);
  EXPECT_EQ(objc_msgSend(nothing, &NSString::UTF8String), nullptr);
  EXPECT_EQ(objc_msgSend(nothing, &NSObject::retain), nullptr);
  objc_msgSend(nothing, &NSObject::release);
}

}  // namespace
