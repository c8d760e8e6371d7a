// Cocoa start-up, once per module: what 'QVXi' holds decides whether the module creates and
// publishes the map (and is the first module, which installs the uncaught-exception handler and,
// without a pool in place, makes one) or takes what another module published. Each case runs in
// a process of its own, where nothing has started Cocoa yet.
#include "CountedScenario.h"
#include "NamedCase.h"
#include "family/CocoaInit.h"
#include "family/ExceptionBridge.h"
#include "family/InstanceRegistry.h"

#include <Foundation/FoundationTesting.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

enum class Published { Nothing, AnotherModulesMap, Zero };

struct StartCase : NamedCase {
  Published published;
  bool poolInPlace;
  // Expected
  bool first;
  bool poolCreated;
};

class CocoaStartUp : public testing::TestWithParam<StartCase> {};

std::optional<intptr_t> PublishedValue() {
  intptr_t value = 0;
  if (Gestalt(kInstancesSelector, &value) != noErr) {
    return std::nullopt;
  }
  return value;
}

void RunCocoaInit(bool inPool) {
  if (!inPool) {
    CocoaInit();
    return;
  }
  NSAutoreleasePool* outer = NSAutoreleasePool::alloc()->init();
  CocoaInit();
  outer->drain();
}

}  // namespace

TEST_P(CocoaStartUp, FindsOrCreatesTheMapOnceAndDoesTheFirstModulesDutiesOnlyWhenItCreatedIt) {
  const StartCase& start = GetParam();
  ASSERT_FALSE(Inited);
  ASSERT_EQ(PublishedValue(), std::nullopt);
  ASSERT_FALSE(NSAutoreleasePool::autoreleasePoolExists());

  CFMutableDictionaryRef othersMap = nullptr;
  if (start.published == Published::AnotherModulesMap) {
    othersMap = CFDictionaryCreateMutable(kCFAllocatorDefault, 1024, &KeyCallbacks, &valueCallBacks);
    SetGestaltValue(kInstancesSelector, reinterpret_cast<intptr_t>(othersMap));
  } else if (start.published == Published::Zero) {
    SetGestaltValue(kInstancesSelector, 0);
  }

  // The second run is a later call, which must find everything as the first left it.
  CFMutableDictionaryRef mapOfFirstRun = nullptr;
  RunTwiceInAFreshProcess([&](bool firstRun) {
    const NSUInteger objectsBefore = FoundationLiveObjectCount();
    RunCocoaInit(start.poolInPlace);

    EXPECT_TRUE(Inited);
    EXPECT_EQ(FirstInstancesPlugin, start.first);
    if (start.first) {
      ASSERT_NE(instances, nullptr);
      EXPECT_EQ(PublishedValue(), reinterpret_cast<intptr_t>(instances));
      EXPECT_EQ(CFDictionaryGetCount(instances), 0);
      EXPECT_EQ(NSGetUncaughtExceptionHandler(), &MyNSUncaughtExceptionHandler);
    } else {
      EXPECT_EQ(instances, othersMap);
      EXPECT_EQ(PublishedValue(), reinterpret_cast<intptr_t>(othersMap));
      EXPECT_EQ(NSGetUncaughtExceptionHandler(), nullptr);
    }
    EXPECT_EQ(pool != nullptr, start.poolCreated);
    EXPECT_EQ(NSAutoreleasePool::autoreleasePoolExists(), start.poolCreated ? YES : NO);

    if (firstRun) {
      // The new map and the new pool are the only objects start-up leaves.
      EXPECT_EQ(FoundationLiveObjectCount() - objectsBefore, NSUInteger{start.first} + NSUInteger{start.poolCreated});
      mapOfFirstRun = instances;
    } else {
      EXPECT_EQ(instances, mapOfFirstRun);
    }
  });
  if (othersMap != nullptr) {
    CFRelease(othersMap);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gestalt, CocoaStartUp,
    testing::Values(StartCase{"NothingPublishedWithAPoolInPlace", Published::Nothing, true, true, false},
                    StartCase{"NothingPublishedWithoutAPool", Published::Nothing, false, true, true},
                    StartCase{"AnotherModulesMapPublished", Published::AnotherModulesMap, false, false, false},
                    StartCase{"ZeroPublishedMeansNoMap", Published::Zero, false, false, false}),
    CaseName());

TEST(CocoaStartUpLaterCalls, ReadNothingAndInstallNothingAgain) {
  RunCocoaInit(true);
  CFMutableDictionaryRef map = instances;
  ASSERT_NE(map, nullptr);

  // What a second start-up would read or write, changed behind the module's back.
  SetGestaltValue(kInstancesSelector, 0);
  NSSetUncaughtExceptionHandler(nullptr);
  const ResourceCounts before = ResourceCounts::now();
  RunCocoaInit(false);

  EXPECT_EQ(instances, map);
  EXPECT_TRUE(FirstInstancesPlugin);
  EXPECT_EQ(PublishedValue(), 0);
  EXPECT_EQ(NSGetUncaughtExceptionHandler(), nullptr);
  EXPECT_EQ(pool, nullptr);
  EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists());
  EXPECT_EQ(ResourceCounts::now(), before);
}
