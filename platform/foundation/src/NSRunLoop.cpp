#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSException.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSRunLoop.h>
#include <Foundation/NSString.h>

#include <cmath>

#include "EventLoop.h"
#include "FollowedNotification.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longer waits are cut to this (about 31 years), which keeps the deadline arithmetic in range.
constexpr double kLongestWaitSeconds = 1e9;

}  // namespace

Clock::time_point NSRunLoop::deadlineAfter(double seconds) {
  const Clock::time_point now = Clock::now();
  if (!(seconds > 0)) {  // also NaN
    return now;
  }
  return now + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double>(std::fmin(seconds, kLongestWaitSeconds)));
}

// Holds the calling thread's loop for as long as the thread lives.
class NSRunLoopOwner {
 public:
  NSRunLoopOwner() : loop_(new NSRunLoop()) {}
  ~NSRunLoopOwner() {
    loop_->threadDidEnd();
    loop_->release();
  }
  NSRunLoopOwner(const NSRunLoopOwner&) = delete;
  NSRunLoopOwner& operator=(const NSRunLoopOwner&) = delete;

  NSRunLoop* loop() const { return loop_; }

 private:
  NSRunLoop* const loop_;
};

NSRunLoop::NSRunLoop() : owner_(std::this_thread::get_id()) {}

// threadDidEnd emptied the queue for good, and no operation holds the loop any more.
NSRunLoop::~NSRunLoop() {
  if (foundation::RunLoopSet* set = set_.load(std::memory_order_acquire)) {
    foundation::EventLoop::shared().freeSet(set);
  }
}

NSRunLoop* NSRunLoop::currentRunLoop() {
  thread_local NSRunLoopOwner owner;
  return owner.loop();
}

void NSRunLoop::performNotification(NSNotification* notification) {
  if (notification == nullptr) {
    NSException::raise_format(NSInvalidArgumentException,
                              CFSTR("*** -[NSRunLoop performNotification:]: nil notification argument"));
  }
  notification->retain();
  if (!enqueue({.notification = notification, .toMake = nullptr})) {
    notification->release();
  }
}

void foundation::NotificationToMake::queueIn(NSRunLoop* runLoop) {
  if (!runLoop->enqueue({.notification = nullptr, .toMake = this})) {
    drop();
  }
}

bool NSRunLoop::enqueue(const Queued& entry) {
  {
    std::lock_guard lock(mutex_);
    if (threadEnded_) {
      return false;
    }
    queue_.push_back(entry);
  }
  // Only this loop's thread gives it a set, and never while it waits: a wait begun before
  // looks at the queue first.
  if (foundation::RunLoopSet* set = set_.load(std::memory_order_acquire)) {
    set->wakeIfWaiting();
  } else {
    queued_.notify_one();
  }
  return true;
}

BOOL NSRunLoop::runOnce(double maxWaitSeconds) {
  requireOwnerThread("runOnce:");
  return runTurn(deadlineAfter(maxWaitSeconds));
}

void NSRunLoop::runForSeconds(double seconds) { runUntilDeadline(deadlineAfter(seconds)); }

void NSRunLoop::runUntilDeadline(std::chrono::steady_clock::time_point deadline) {
  requireOwnerThread("runUntilDeadline:");
  do {
    runTurn(deadline);
  } while (Clock::now() < deadline);
}

BOOL NSRunLoop::runTurn(std::chrono::steady_clock::time_point deadline) {
  BOOL posted = NO;
  // Only what is queued now: a steady stream from other threads cannot hold the turn forever.
  for (std::size_t queued = waitForQueued(deadline); queued > 0; --queued) {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    NSNotification* notification = dequeue();
    if (notification == nullptr) {
      pool->drain();
      break;  // a nested run from an observer posted the rest
    }
    // Given to the pool, so that it is released whether or not an observer raises.
    notification->autorelease();
    if (auto* followed = dynamic_cast<foundation::FollowedNotification*>(notification)) {
      followed->willBeDelivered();
    }
    NSNotificationCenter::defaultCenter()->postNotification(notification);
    pool->drain();
    posted = YES;
  }
  return posted;
}

std::size_t NSRunLoop::waitForQueued(std::chrono::steady_clock::time_point deadline) {
  foundation::RunLoopSet* const set = set_.load(std::memory_order_relaxed);  // this thread's own store
  if (set == nullptr) {
    std::unique_lock lock(mutex_);
    queued_.wait_until(lock, deadline, [this] { return !queue_.empty(); });
    return queue_.size();
  }
  set->turnBegins();
  foundation::EventLoop& loop = foundation::EventLoop::shared();
  for (;;) {
    if (const std::size_t queued = queuedCount(); queued > 0) {
      return queued;
    }
    if (!loop.waitIn(*set, deadline, [this] { return queuedCount() > 0; })) {
      return queuedCount();
    }
  }
}

std::size_t NSRunLoop::queuedCount() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

NSNotification* NSRunLoop::dequeue() {
  Queued first{};
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      return nullptr;
    }
    first = queue_.front();
    queue_.pop_front();
  }
  if (first.toMake != nullptr) {
    first.notification = static_cast<NSNotification*>(first.toMake->make()->retain());
  }
  return first.notification;
}

void NSRunLoop::requireOwnerThread(const char* selector) {
  if (std::this_thread::get_id() != owner_) {
    NSException::raise_format(NSGenericException, CFSTR("*** -[NSRunLoop %s]: not the run loop of the calling thread"),
                              selector);
  }
}

void NSRunLoop::threadDidEnd() {
  std::deque<Queued> undelivered;
  {
    std::lock_guard lock(mutex_);
    threadEnded_ = true;
    undelivered.swap(queue_);
  }
  for (const Queued& entry : undelivered) {
    if (entry.toMake != nullptr) {
      entry.toMake->drop();
    } else {
      entry.notification->release();
    }
  }
}
