/*
 * Tests how the notification centre delivers to block observers and how a run loop carries
 * notifications from other threads to its own. A Recorder registers labelled observers with the
 * default centre. A test then either posts directly, or hands notifications to a loop and lets a
 * turn of that loop post them, and compares the labels, threads and objects that were recorded.
 * Reference counts are read along the way, because a notification and a loop's queue hold
 * references of their own. The centre is shared by the process, so each observer must be removed
 * before its test ends, by the Recorder's destructor or by hand.
 */
#include <Foundation/FoundationTesting.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSRunLoop.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FoundationScenario.h"

namespace {

// The same pointers serve for registering, posting and comparing, so an EXPECT_EQ on one of these
// checks identity and not text.
NSString* const kAlpha = CFSTR("Alpha");
NSString* const kBeta = CFSTR("Beta");
NSString* const kGamma = CFSTR("Gamma");
NSString* const kKey = CFSTR("Key");
NSString* const kValue = CFSTR("Value");

// What lives as long as the process is made before the baseline; every scenario ends there.
class Notifications : public PooledFoundationScenario {
 protected:
  // Both calls are made for their side effect alone and must come before the base SetUp. The other
  // way round, the first test to run would seem to have left the centre and the loop behind.
  void SetUp() override {
    NSNotificationCenter::defaultCenter();
    NSRunLoop::currentRunLoop();
    PooledFoundationScenario::SetUp();
  }
};

// One delivery as an observer saw it.
struct Delivery {
  std::string observer;
  std::thread::id thread;
  // These three pointers are not retained. After the post they serve for comparison, and may be
  // followed only while the test holds a reference of its own.
  NSNotification* notification;
  NSObject* object;
  NSDictionary* userInfo;
};

// Registers labelled observers and records, thread-safely, every delivery they get.
class Recorder {
 public:
  // The blocks capture this, so one that stayed registered would write to a Recorder that no
  // longer exists.
  ~Recorder() {
    for (NSObject* token : tokens_) {
      NSNotificationCenter::defaultCenter()->removeObserver(token);
    }
  }
  // A null name or object leaves that side unfiltered. The returned token is not retained for the
  // caller, so it lasts only as long as the centre keeps it.
  NSObject* observe(std::string label, NSString* name, NSObject* object) {
    NSObject* token = NSNotificationCenter::defaultCenter()->addObserverForName_object_usingBlock(
        name, object, [this, label](NSNotification* notification) {
          // The block runs on the thread that posts, which may not be the test's, hence the lock.
          // Taking the thread id in here is what lets a test tell which thread delivered.
          std::lock_guard lock(mutex_);
          deliveries_.push_back(Delivery{label, std::this_thread::get_id(), notification, notification->object(),
                                         notification->userInfo()});
        });
    tokens_.push_back(token);
    return token;
  }
  // Returns a copy made under the lock, so a caller can walk it while other threads are still
  // delivering.
  std::vector<Delivery> deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  // Takes no lock of its own: deliveries() locks the mutex, which is not recursive, and the loop
  // walks its copy.
  std::vector<std::string> observers() {
    std::vector<std::string> labels;
    for (const Delivery& delivery : deliveries()) {
      labels.push_back(delivery.observer);
    }
    return labels;
  }
  // Forgets the deliveries but keeps the registrations, so one set of observers can serve several
  // posts.
  void clear() {
    std::lock_guard lock(mutex_);
    deliveries_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
  // Not guarded by mutex_: the tests here call observe only on the thread that owns the Recorder,
  // even when they do so from inside a block.
  std::vector<NSObject*> tokens_;
};

// An exception reduced to text, so that an expected failure can be written as a literal and
// compared with one EXPECT_EQ.
struct Raised {
  std::string name;
  std::string reason;
  bool operator==(const Raised&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print both sides of a failed
// comparison.
std::ostream& operator<<(std::ostream& out, const Raised& raised) {
  return out << raised.name << ": " << raised.reason;
}

// Runs the action and copies the strings out inside the handler, so the result does not depend on
// how long the exception lives. An action that returns normally gives "nothing raised", which
// makes a missing exception fail the comparison. Other exception types pass through.
Raised RaisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (NSException* exception) {
    return Raised{exception->name()->UTF8String(), exception->reason()->UTF8String()};
  }
  return Raised{"nothing raised", ""};
}

// The caller owns the one reference and has to release it.
NSObject* NewObject() { return NSObject::alloc()->init(); }

// Null means different things on the two sides. In a registration it matches everything, but in a
// post it is just an object that no filter names, so {kAlpha, nullptr} reaches "alpha" and "any"
// but neither "first" nor "alpha first".
TEST_F(Notifications, ObserversGetWhatMatchesTheirNameAndObjectInRegistrationOrder) {
  NSObject* first = NewObject();
  NSObject* second = NewObject();
  Recorder recorder;
  recorder.observe("alpha", kAlpha, nullptr);
  recorder.observe("first", nullptr, first);
  recorder.observe("alpha first", kAlpha, first);
  recorder.observe("any", nullptr, nullptr);
  recorder.observe("beta second", kBeta, second);

  struct Case {
    NSString* name;
    NSObject* object;
    std::vector<std::string> observers;
  };
  // The expected lists are in registration order. For {kBeta, second}, the first three observers
  // each fail on name or object, which leaves "any", registered fourth, ahead of "beta second",
  // registered fifth.
  const Case cases[] = {
      {kAlpha, first, {"alpha", "first", "alpha first", "any"}},
      {kAlpha, second, {"alpha", "any"}},
      {kAlpha, nullptr, {"alpha", "any"}},
      {kBeta, first, {"first", "any"}},
      {kBeta, second, {"any", "beta second"}},
      {kGamma, nullptr, {"any"}},
      // Names match by equal text, not by identity.
      {NSString::stringWithUTF8String("Alpha"), nullptr, {"alpha", "any"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name->UTF8String()) + (c.object == first ? " first" : c.object ? " second" : " nil"));
    // Deliveries pile up across posts, so without this each case would also see those before it.
    recorder.clear();
    NSNotificationCenter::defaultCenter()->postNotificationName_object_userInfo(c.name, c.object, nullptr);
    EXPECT_EQ(recorder.observers(), c.observers);
  }
  first->release();
  second->release();
}

TEST_F(Notifications, NotificationKeepsItsPartsAndReachesObserversIntact) {
  NSObject* object = NewObject();
  NSDictionary* userInfo = NSDictionary::dictionaryWithPairs({{kKey, kValue}});
  // The dictionary comes back with references the test did not take, so its count is read here and
  // only the difference is checked later.
  const NSUInteger userInfoCount = userInfo->retainCount();
  NSNotification* notification = NSNotification::alloc()->initWithName_object_userInfo(kAlpha, object, userInfo);
  // One reference is the test's and one the notification's.
  EXPECT_EQ(object->retainCount(), 2u);
  EXPECT_EQ(userInfo->retainCount(), userInfoCount + 1);
  EXPECT_EQ(notification->name(), kAlpha);

  Recorder recorder;
  recorder.observe("alpha", kAlpha, object);
  NSNotificationCenter::defaultCenter()->postNotification(notification);
  // No waiting is needed: postNotification calls the observers on the posting thread before it
  // returns.
  const std::vector<Delivery> deliveries = recorder.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  // Observers get the very object that was posted, not a copy.
  EXPECT_EQ(deliveries[0].notification, notification);
  EXPECT_EQ(deliveries[0].thread, std::this_thread::get_id());
  EXPECT_EQ(deliveries[0].object, object);
  EXPECT_EQ(deliveries[0].userInfo, userInfo);

  // This has to be the last reference. If the centre had kept the notification after the post, the
  // two counts below would not fall back.
  notification->release();
  EXPECT_EQ(object->retainCount(), 1u);
  EXPECT_EQ(userInfo->retainCount(), userInfoCount);
  object->release();
}

TEST_F(Notifications, RemovedObserversAreNotCalled) {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  Recorder recorder;
  NSObject* removed = recorder.observe("removed", kAlpha, nullptr);
  recorder.observe("kept", kAlpha, nullptr);
  EXPECT_EQ(removed->retainCount(), 1u);  // the centre's reference only
  // The centre held the only reference, so the token must not be followed from here on.
  center->removeObserver(removed);
  // Neither nil, nor a token that is no longer registered, nor another object is an observer.
  center->removeObserver(nullptr);
  NSObject* stranger = NewObject();
  center->removeObserver(stranger);
  stranger->release();

  center->postNotificationName_object_userInfo(kAlpha, nullptr, nullptr);
  EXPECT_EQ(recorder.observers(), std::vector<std::string>{"kept"});
}

// A post settles at its start which observers it may reach, yet passes over one that is removed
// before its turn. The order here is self, "earlier", "later", so the first call can remove
// "later" in time, while "added" has to wait for the next post.
TEST_F(Notifications, RemovingDuringDeliveryIsSafe) {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  Recorder recorder;
  NSObject* later = nullptr;
  NSObject* added = nullptr;
  std::vector<std::string> calls;
  // Declared before the block so that the block can capture it by reference. It is assigned when
  // the registration returns, well before the first post calls the block.
  NSObject* self = nullptr;
  // Removes itself and a later observer, and adds one, at its first call.
  self = center->addObserverForName_object_usingBlock(kAlpha, nullptr, [&](NSNotification*) {
    // The centre drops its registration while the block is still running. The lines after this one
    // use the block's captures, so the block itself must stay alive until it returns.
    center->removeObserver(self);
    center->removeObserver(later);
    added = recorder.observe("added", kAlpha, nullptr);
    calls.push_back("self, still running");
  });
  recorder.observe("earlier", kAlpha, nullptr);
  later = recorder.observe("later", kAlpha, nullptr);

  center->postNotificationName_object_userInfo(kAlpha, nullptr, nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"self, still running"});
  EXPECT_EQ(recorder.observers(), std::vector<std::string>{"earlier"});  // "added" came after the post began

  recorder.clear();
  center->postNotificationName_object_userInfo(kAlpha, nullptr, nullptr);
  // Still one call: the observer that removed itself is not reached by the second post.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(recorder.observers(), (std::vector<std::string>{"earlier", "added"}));
  EXPECT_NE(added, nullptr);
}

// The exception passes out through the post to its caller. Observers ahead of the raising one have
// already run, and those behind it are not called.
TEST_F(Notifications, AnExceptionFromAnObserverEndsThePost) {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  Recorder recorder;
  recorder.observe("before", kAlpha, nullptr);
  NSObject* raising = center->addObserverForName_object_usingBlock(kAlpha, nullptr, [](NSNotification*) {
    NSException::raise_format(NSGenericException, CFSTR("observer failed with %d"), 7);
  });
  recorder.observe("after", kAlpha, nullptr);

  EXPECT_EQ(RaisedBy([&] { center->postNotificationName_object_userInfo(kAlpha, nullptr, nullptr); }),
            (Raised{"NSGenericException", "observer failed with 7"}));
  EXPECT_EQ(recorder.observers(), std::vector<std::string>{"before"});
  EXPECT_EQ(raising->retainCount(), 1u);  // the post let go of it
  // This observer was registered directly with the centre, so the Recorder's destructor knows
  // nothing of it.
  center->removeObserver(raising);
}

// Each reason names the method that finds the nil, which need not be the one called: posting by
// name with a nil name is reported by the notification's initializer.
TEST_F(Notifications, MissingArgumentsRaise) {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  NSRunLoop* loop = NSRunLoop::currentRunLoop();
  struct Case {
    std::function<void()> action;
    std::string reason;
  };
  const Case cases[] = {
      {[] { NSNotification::notificationWithName_object_userInfo(nullptr, nullptr, nullptr); },
       "*** -[NSNotification initWithName:object:userInfo:]: nil name argument"},
      {[&] { center->postNotificationName_object_userInfo(nullptr, nullptr, nullptr); },
       "*** -[NSNotification initWithName:object:userInfo:]: nil name argument"},
      {[&] { center->postNotification(nullptr); },
       "*** -[NSNotificationCenter postNotification:]: nil notification argument"},
      {[&] { center->addObserverForName_object_usingBlock(kAlpha, nullptr, nullptr); },
       "*** -[NSNotificationCenter addObserverForName:object:usingBlock:]: nil block argument"},
      {[&] { loop->performNotification(nullptr); }, "*** -[NSRunLoop performNotification:]: nil notification argument"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RaisedBy(c.action), (Raised{"NSInvalidArgumentException", c.reason}));
  }
}

// Hands `notifications` to `loop` from a thread of its own, which then ends.
void PerformFromAnotherThread(NSRunLoop* loop, std::vector<NSNotification*> notifications) {
  // Capturing by reference is sound because join waits for the thread. It also means that
  // everything is in the queue when this function returns, so callers need no timing.
  std::thread([&] {
    for (NSNotification* notification : notifications) {
      loop->performNotification(notification);
    }
  }).join();
}

// Hands `notifications` to `loop` from another thread and gives up the caller's references to them.
void HandOverFromAnotherThread(NSRunLoop* loop, const std::vector<NSNotification*>& notifications) {
  // The releases below must come after this call, when the loop has taken its own references. From
  // then on the queue alone keeps the notifications alive.
  PerformFromAnotherThread(loop, notifications);
  for (NSNotification* notification : notifications) {
    notification->release();
  }
}

// The caller owns the result, and releases it after handing it to a loop.
NSNotification* NewNotification(NSString* name, NSObject* object, NSDictionary* userInfo) {
  return NSNotification::alloc()->initWithName_object_userInfo(name, object, userInfo);
}

TEST_F(Notifications, RunLoopPostsWhatAnotherThreadHandedItOnlyWhenItsThreadRunsIt) {
  NSRunLoop* loop = NSRunLoop::currentRunLoop();
  // A second call on the same thread gives the same loop.
  EXPECT_EQ(NSRunLoop::currentRunLoop(), loop);
  NSObject* object = NewObject();
  NSDictionary* userInfo = nullptr;
  Recorder recorder;
  recorder.observe("alpha", kAlpha, nullptr);

  std::thread([&] {
    // Pools belong to their thread, so the one the fixture set up does not serve here.
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    // The extra reference lets the dictionary outlive this thread's pool, which gives back the one
    // it holds when it drains.
    userInfo = static_cast<NSDictionary*>(NSDictionary::dictionaryWithPairs({{kKey, kValue}})->retain());
    NSNotification* notification = NewNotification(kAlpha, object, userInfo);
    loop->performNotification(notification);
    notification->release();
    EXPECT_EQ(notification->retainCount(), 1u);  // the loop's reference
    pool->drain();
  }).join();
  // Each count is the test's reference plus the queued notification's. The dictionary's
  // autoreleased reference went with the thread's pool.
  EXPECT_EQ(object->retainCount(), 2u);
  EXPECT_EQ(userInfo->retainCount(), 2u);
  // Handing over does not post: nothing is delivered until the loop's own thread runs a turn.
  EXPECT_TRUE(recorder.deliveries().empty());

  // With zero seconds the loop does not wait. It answers YES because it found something to post.
  EXPECT_EQ(loop->runOnce(0), YES);
  const std::vector<Delivery> deliveries = recorder.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].thread, std::this_thread::get_id());
  EXPECT_EQ(deliveries[0].object, object);
  EXPECT_EQ(deliveries[0].userInfo, userInfo);
  EXPECT_EQ(userInfo->count(), 1u);
  EXPECT_EQ(userInfo->objectForKey(kKey), kValue);
  // The notification is gone, and with it its references.
  EXPECT_EQ(object->retainCount(), 1u);
  EXPECT_EQ(userInfo->retainCount(), 1u);

  // The queue is empty again, so the same call now answers NO.
  EXPECT_EQ(loop->runOnce(0), NO);
  object->release();
  userInfo->release();
}

// A turn takes what is queued as it begins. Alpha's relay queues a gamma in the middle of the
// first turn, but that turn goes on to beta and stops, the second posts the gamma, and the third
// finds nothing.
TEST_F(Notifications, RunLoopPostsInArrivalOrderAndOnlyWhatWasQueuedWhenTheTurnBegan) {
  NSRunLoop* loop = NSRunLoop::currentRunLoop();
  Recorder recorder;
  recorder.observe("alpha", kAlpha, nullptr);
  recorder.observe("beta", kBeta, nullptr);
  // Every alpha hands a gamma to the loop: it waits for the next turn.
  NSObject* relay = NSNotificationCenter::defaultCenter()->addObserverForName_object_usingBlock(
      kAlpha, nullptr, [&](NSNotification*) {
        NSNotification* gamma = NewNotification(kGamma, nullptr, nullptr);
        // The loop is handed work by its own thread while it is posting, so it must not hold,
        // during a delivery, a lock that this call needs.
        loop->performNotification(gamma);
        gamma->release();
      });
  recorder.observe("gamma", kGamma, nullptr);

  std::vector<NSNotification*> handed = {NewNotification(kAlpha, nullptr, nullptr),
                                         NewNotification(kBeta, nullptr, nullptr)};
  HandOverFromAnotherThread(loop, handed);

  EXPECT_EQ(loop->runOnce(0), YES);
  EXPECT_EQ(recorder.observers(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(loop->runOnce(0), YES);
  EXPECT_EQ(recorder.observers(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(loop->runOnce(0), NO);
  NSNotificationCenter::defaultCenter()->removeObserver(relay);
}

TEST_F(Notifications, RunLoopWithNothingQueuedReturnsAtTheEndOfItsTime) {
  NSRunLoop* loop = NSRunLoop::currentRunLoop();
  Recorder recorder;
  recorder.observe("any", nullptr, nullptr);
  // With nothing queued, none of these three calls may hang or deliver anything. The last one gets
  // a deadline that has passed by the time it is looked at.
  loop->runForSeconds(0.05);
  EXPECT_EQ(loop->runOnce(0.05), NO);
  loop->runUntilDeadline(std::chrono::steady_clock::now());
  EXPECT_TRUE(recorder.deliveries().empty());
}

TEST_F(Notifications, WaitingRunLoopWakesForAHandedNotification) {
  NSRunLoop* loop = NSRunLoop::currentRunLoop();
  Recorder recorder;
  recorder.observe("alpha", kAlpha, nullptr);
  std::thread worker([loop] {
    // The result does not hang on this delay. A notification that came before the wait would be
    // found in the queue, and only the wake-up would go untried.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the loop start waiting
    NSNotification* notification = NewNotification(kAlpha, nullptr, nullptr);
    loop->performNotification(notification);
    notification->release();
  });
  // Far longer than the test's timeout: only the wake-up ends the wait.
  EXPECT_EQ(loop->runOnce(3600), YES);
  // Joined before the captured state goes away, and because destroying a joinable std::thread ends
  // the process.
  worker.join();
  EXPECT_EQ(recorder.observers(), std::vector<std::string>{"alpha"});
}

// Two threads run a loop each while the test's thread feeds both in turn. Each object must arrive
// on the thread whose loop was given it, in the order it was handed over.
TEST_F(Notifications, EachThreadsLoopPostsOnlyItsOwnNotifications) {
  constexpr int kEach = 3;
  Recorder recorder;
  recorder.observe("any", nullptr, nullptr);
  NSObject* objects[2][kEach];
  std::thread::id threadIds[2];
  // Carries each loop from the thread that makes it to the test's thread, which cannot ask for
  // another thread's loop itself.
  std::promise<NSRunLoop*> loopsMade[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    for (NSObject*& object : objects[t]) {
      object = NewObject();
    }
    // t is captured by value because the for loop goes on changing it. Everything else is captured
    // by reference and outlives the joins.
    threads.emplace_back([&, t] {
      threadIds[t] = std::this_thread::get_id();
      NSRunLoop* loop = NSRunLoop::currentRunLoop();
      // Retained so that the pointer stays good after the thread has ended. The test's thread
      // gives this reference back.
      loopsMade[t].set_value(static_cast<NSRunLoop*>(loop->retain()));
      // Each item wakes the wait; a turn may post several.
      int posted = 0;
      while (posted < kEach) {
        loop->runOnce(3600);
        // Counted afresh each time, since deliveries() returns the whole history. If one turn
        // posts two and the next posts one, the counts are 2 and then 3, and the thread stops.
        posted = 0;
        for (const Delivery& delivery : recorder.deliveries()) {
          posted += delivery.thread == std::this_thread::get_id() ? 1 : 0;
        }
      }
    });
  }
  // get() blocks until the thread has made its loop, so nothing is handed over too early.
  NSRunLoop* loops[2] = {loopsMade[0].get_future().get(), loopsMade[1].get_future().get()};
  for (int i = 0; i < kEach; ++i) {
    for (int t = 0; t < 2; ++t) {
      NSNotification* notification = NewNotification(kAlpha, objects[t][i], nullptr);
      loops[t]->performNotification(notification);
      notification->release();
    }
  }
  // threadIds is read only after these joins, so it needs no lock.
  for (std::thread& thread : threads) {
    thread.join();
  }

  std::vector<NSObject*> received[2];
  for (const Delivery& delivery : recorder.deliveries()) {
    // Any thread that is not the first falls to 1, so the assertion below is what catches a
    // delivery from some third thread.
    const int t = delivery.thread == threadIds[0] ? 0 : 1;
    ASSERT_EQ(delivery.thread, threadIds[t]);
    received[t].push_back(delivery.object);
  }
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(received[t], std::vector<NSObject*>(objects[t], objects[t] + kEach));
    loops[t]->release();  // the thread has ended: this was the last reference
    for (NSObject* object : objects[t]) {
      // Only the test's reference is left, so both loops let go of the notifications they posted.
      EXPECT_EQ(object->retainCount(), 1u);
      object->release();
    }
  }
}

// The loop outlives its thread here through an extra reference, which shows that the thread's end
// empties the queue, and not the loop's destruction.
TEST_F(Notifications, EndedThreadsLoopDropsWhatItHoldsAndWhatItIsHanded) {
  NSObject* object = NewObject();
  NSRunLoop* kept = nullptr;
  std::thread([&] {
    NSRunLoop* loop = NSRunLoop::currentRunLoop();
    kept = static_cast<NSRunLoop*>(loop->retain());
    NSNotification* notification = NewNotification(kAlpha, object, nullptr);
    loop->performNotification(notification);  // never run: the thread ends with it queued
    notification->release();
  }).join();
  EXPECT_EQ(object->retainCount(), 1u);
  // The thread's own reference to its loop is gone as well.
  EXPECT_EQ(kept->retainCount(), 1u);

  NSNotification* late = NewNotification(kAlpha, object, nullptr);
  // Nobody will run this loop again, so it must not keep what it is given: the count stays at the
  // test's one reference.
  kept->performNotification(late);
  EXPECT_EQ(late->retainCount(), 1u);
  late->release();
  kept->release();
  object->release();
}

// The three calls ask for no waiting at all, and are still refused on a foreign thread.
TEST_F(Notifications, RunLoopRunsOnlyOnItsOwnThread) {
  NSRunLoop* loop = NSRunLoop::currentRunLoop();
  Raised raised[3];
  std::thread([&] {
    // Anything autoreleased while raising needs a pool on this thread.
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    raised[0] = RaisedBy([&] { loop->runOnce(0); });
    raised[1] = RaisedBy([&] { loop->runForSeconds(0); });
    raised[2] = RaisedBy([&] { loop->runUntilDeadline(std::chrono::steady_clock::now()); });
    pool->drain();
  }).join();
  EXPECT_EQ(raised[0],
            (Raised{"NSGenericException", "*** -[NSRunLoop runOnce:]: not the run loop of the calling thread"}));
  // The message for runForSeconds names runUntilDeadline, so both are expected to fail at the same
  // check.
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(raised[i], (Raised{"NSGenericException",
                                 "*** -[NSRunLoop runUntilDeadline:]: not the run loop of the calling thread"}));
  }
}

TEST_F(Notifications, RunLoopDrainsAPoolForEachNotification) {
  NSRunLoop* loop = NSRunLoop::currentRunLoop();
  const NSUInteger liveBefore = FoundationLiveObjectCount();
  NSUInteger liveDuringDelivery = 0;
  NSObject* observer = NSNotificationCenter::defaultCenter()->addObserverForName_object_usingBlock(
      kAlpha, nullptr, [&](NSNotification*) {
        NewObject()->autorelease();
        NewObject()->autorelease();
        // Overwritten at each delivery, so after the turn it holds the count seen at the second
        // one.
        liveDuringDelivery = FoundationLiveObjectCount();
      });
  std::vector<NSNotification*> handed = {NewNotification(kAlpha, nullptr, nullptr),
                                         NewNotification(kAlpha, nullptr, nullptr)};
  HandOverFromAnotherThread(loop, handed);
  EXPECT_EQ(loop->runOnce(0), YES);
  // At the second delivery the first notification and its temporaries are gone: what lives is
  // the observer, the second notification, its pool and its two temporaries.
  EXPECT_EQ(liveDuringDelivery, liveBefore + 5);
  EXPECT_EQ(FoundationLiveObjectCount(), liveBefore + 1);  // only the observer, with this test's pool undrained
  NSNotificationCenter::defaultCenter()->removeObserver(observer);
}

TEST_F(Notifications, AnExceptionFromAnObserverLeavesTheRestQueued) {
  NSRunLoop* loop = NSRunLoop::currentRunLoop();
  Recorder recorder;
  NSObject* raising = NSNotificationCenter::defaultCenter()->addObserverForName_object_usingBlock(
      kAlpha, nullptr, [](NSNotification*) { NSException::raise_format(NSGenericException, CFSTR("no alpha")); });
  recorder.observe("beta", kBeta, nullptr);
  std::vector<NSNotification*> handed = {NewNotification(kAlpha, nullptr, nullptr),
                                         NewNotification(kBeta, nullptr, nullptr)};
  // Unlike HandOverFromAnotherThread, this keeps the test's references, which are released at the
  // end.
  PerformFromAnotherThread(loop, handed);

  // The exception leaves runOnce, and the alpha that caused it is used up. Were it still queued,
  // the next turn would raise again and not reach beta.
  EXPECT_EQ(RaisedBy([&] { loop->runOnce(0); }), (Raised{"NSGenericException", "no alpha"}));
  EXPECT_TRUE(recorder.deliveries().empty());
  EXPECT_EQ(loop->runOnce(0), YES);
  EXPECT_EQ(recorder.observers(), std::vector<std::string>{"beta"});
  NSNotificationCenter::defaultCenter()->removeObserver(raising);
  for (NSNotification* notification : handed) {
    notification->release();
  }
}

}  // namespace
