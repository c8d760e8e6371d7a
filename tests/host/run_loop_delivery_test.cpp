// Observers of notification names and turns of the host thread's run loop: what another thread
// hands to the loop reaches the observers of its name, in order, when the host runs the loop.
#include "HostScenario.h"

#include <Foundation/FoundationTesting.h>
#include <Foundation/NSException.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSRunLoop.h>
#include <Foundation/NSString.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace dare::host;

namespace {

class RunLoopDelivery : public HostScenario {
 protected:
  void WarmUp() override {
    HostScenario::WarmUp();
    NSRunLoop::currentRunLoop();
    NSNotificationCenter::defaultCenter();
  }

  // Each notification delivered to an observer made with Observe: the observer's tag, the name
  // and whether its object was the one handed over.
  std::vector<std::string> delivered;
  NSObject* const about = NSObject::alloc()->init();

  void TearDown() override {
    HostScenario::TearDown();
    about->release();
  }

  ObserverToken Observe(const std::string& name, const std::string& tag) {
    return ObserveNotification(name, [this, tag](NSNotification* notification) {
      delivered.push_back(tag + ": " + notification->name()->UTF8String() +
                          (notification->object() == about ? " about it" : " about something else"));
    });
  }

  // Hands the host thread's run loop a notification about `about`, from a thread of its own.
  void HandToHostLoop(const char* name) {
    NSRunLoop* hostLoop = NSRunLoop::currentRunLoop();
    std::thread([&] {
      NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
      hostLoop->performNotification(
          NSNotification::notificationWithName_object_userInfo(NSString::stringWithUTF8String(name), about, nullptr));
      pool->drain();
    }).join();
  }
};

TEST_F(RunLoopDelivery, ATurnDeliversWhatOtherThreadsHandedOverToTheObserversOfItsName) {
  ObserverToken reads = Observe("ReadDone", "reads");
  ObserverToken alsoReads = Observe("ReadDone", "also reads");
  ObserverToken accepts = Observe("Accepted", "accepts");
  HandToHostLoop("ReadDone");
  HandToHostLoop("Accepted");
  HandToHostLoop("Other");
  EXPECT_TRUE(delivered.empty());  // nothing before the loop runs

  EXPECT_TRUE(RunRunLoopOnce(0));
  EXPECT_EQ(delivered, (std::vector<std::string>{"reads: ReadDone about it", "also reads: ReadDone about it",
                                                 "accepts: Accepted about it"}));
  delivered.clear();
  EXPECT_FALSE(RunRunLoopOnce(0));
  EXPECT_TRUE(delivered.empty());

  StopObserving(reads);
  StopObserving(alsoReads);
  StopObserving(accepts);
}

TEST_F(RunLoopDelivery, AStoppedObserverGetsNothingMore) {
  ObserverToken stopped = Observe("ReadDone", "stopped");
  ObserverToken kept = Observe("ReadDone", "kept");
  StopObserving(stopped);
  StopObserving(stopped);
  StopObserving(nullptr);
  HandToHostLoop("ReadDone");
  RunRunLoop(0);
  EXPECT_EQ(delivered, std::vector<std::string>{"kept: ReadDone about it"});
  StopObserving(kept);
}

// NaN and negative waits are no wait: one turn delivers what is queued and the run returns.
TEST_F(RunLoopDelivery, ARunOfNaNOrNegativeSecondsTakesOneTurn) {
  ObserverToken observer = Observe("ReadDone", "observer");
  for (double seconds : {std::nan(""), -1.0, -1e300}) {
    HandToHostLoop("ReadDone");
    RunRunLoop(seconds);
  }
  EXPECT_EQ(delivered, std::vector<std::string>(3, "observer: ReadDone about it"));
  StopObserving(observer);
}

TEST_F(RunLoopDelivery, ARunDeliversEverythingQueuedInOrder) {
  ObserverToken first = Observe("First", "first");
  ObserverToken second = Observe("Second", "second");
  HandToHostLoop("First");
  HandToHostLoop("Second");
  HandToHostLoop("First");
  RunRunLoop(0);
  EXPECT_EQ(delivered, (std::vector<std::string>{"first: First about it", "second: Second about it",
                                                 "first: First about it"}));
  StopObserving(first);
  StopObserving(second);
}

// The objects a callback autoreleases die with its turn; the names the observers keep die with
// the observers (the scenario's counts).
TEST_F(RunLoopDelivery, WhatACallbackAutoreleasesDiesWithTheTurn) {
  NSUInteger liveDuringTheCall = 0;
  ObserverToken observer = ObserveNotification("ReadDone", [&](NSNotification*) {
    NSString::stringWithUTF8String("temporary");
    liveDuringTheCall = FoundationLiveObjectCount();
  });
  HandToHostLoop("ReadDone");
  const NSUInteger before = FoundationLiveObjectCount();
  EXPECT_TRUE(RunRunLoopOnce(0));
  EXPECT_GT(liveDuringTheCall, before);
  EXPECT_EQ(FoundationLiveObjectCount(), before - 2);  // the notification the loop held, and its name, went too
  StopObserving(observer);
}

TEST_F(RunLoopDelivery, AnExceptionFromACallbackEndsTheTurnAndTheRestWaitsForTheNext) {
  ObserverToken failing = ObserveNotification("Fails", [](NSNotification*) { throw std::runtime_error("observer failed"); });
  ObserverToken raising = ObserveNotification("Raises", [](NSNotification* notification) {
    NSException::raise_format(NSGenericException, CFSTR("raised for %s"), notification->name()->UTF8String());
  });
  ObserverToken later = Observe("Later", "later");
  HandToHostLoop("Fails");
  HandToHostLoop("Raises");
  HandToHostLoop("Later");

  NSAutoreleasePool* enclosing = NSAutoreleasePool::alloc()->init();
  EXPECT_THROW(
      {
        try {
          RunRunLoopOnce(0);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "observer failed");
          throw;
        }
      },
      std::runtime_error);
  try {
    RunRunLoopOnce(0);
    ADD_FAILURE() << "the NSException did not pass to the caller";
  } catch (NSException* exception) {
    // Still alive: the turn's pool holding it was left to the enclosing one.
    EXPECT_STREQ(exception->name()->UTF8String(), "NSGenericException");
    EXPECT_STREQ(exception->reason()->UTF8String(), "raised for Raises");
  }
  enclosing->drain();
  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(RunRunLoopOnce(0));
  EXPECT_EQ(delivered, std::vector<std::string>{"later: Later about it"});

  StopObserving(failing);
  StopObserving(raising);
  StopObserving(later);
}

}  // namespace
