// Run loops: one per thread, delivering the notifications other threads hand to it.
#pragma once

#include <Foundation/NSObject.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

class NSNotification;

namespace foundation {
class EventLoop;
class NotificationToMake;
class RunLoopSet;
}  // namespace foundation

// A thread's run loop. Other threads hand it notifications with performNotification; the
// owning thread posts them to the default notification centre, in the order they arrived,
// when it runs the loop. Only the owning thread may run it; from any other thread the run
// messages raise NSGenericException.
//
// Each notification is posted inside an autorelease pool of its own, drained right after, so
// a thread that runs its loop forever keeps flat memory. An exception raised by an observer
// ends the run and passes to the caller: that notification counts as posted, the rest stays
// queued, and its pool, which holds the exception, is left for the caller's enclosing pool
// to drain.
//
// A background operation keeps the run loop of the thread that started it: the starter sends
// `currentRunLoop()->retain()` and hands the loop to the operation, which hands the loop its
// notification to make when it is done and releases the loop once that is made. The operations that a thread
// started wait in an epoll set of its run loop's own, made at the first of them; while the thread
// waits in its loop, it waits on that set and serves what is ready itself, so that the
// notification takes no hand-off between threads.
class FOUNDATION_EXPORT NSRunLoop : public NSObject {
 public:
  // The calling thread's run loop, made on first use; not owned by the caller. The thread
  // keeps its reference until it ends (the main thread's: until the process exits). Once the
  // thread has ended, notifications handed to a loop that someone else still holds are
  // dropped.
  static NSRunLoop* currentRunLoop();

  // From any thread: queues `notification` for posting on the loop's thread, keeping a
  // reference to it until it has been posted, and wakes the loop if it is waiting. A nil
  // notification raises NSInvalidArgumentException.
  void performNotification(NSNotification* notification);

  // One turn: waits up to `maxWaitSeconds` (0: not at all) for something to be queued, then
  // posts what is queued at that moment; what arrives meanwhile waits for the next turn.
  // Answers YES when it posted anything.
  BOOL runOnce(double maxWaitSeconds);
  // Runs turns until `seconds` from now have passed.
  void runForSeconds(double seconds);
  // Runs turns until the steady clock reaches `deadline` (at least one turn).
  void runUntilDeadline(std::chrono::steady_clock::time_point deadline);
  // The steady clock's time `seconds` from now: now for NaN and for no more than 0, and at most
  // about 31 years ahead, so that the arithmetic on it stays in range.
  static std::chrono::steady_clock::time_point deadlineAfter(double seconds);

 protected:
  NSRunLoop();
  ~NSRunLoop() override;

 private:
  friend class NSRunLoopOwner;
  friend class foundation::EventLoop;
  friend class foundation::NotificationToMake;
  // Waits until `deadline` for something to be queued, serving the operations of the loop's
  // set meanwhile when it has one; answers how much is queued.
  std::size_t waitForQueued(std::chrono::steady_clock::time_point deadline);
  std::size_t queuedCount();
  // One of the two: a notification with the loop's reference, or one to make.
  struct Queued {
    NSNotification* notification;
    foundation::NotificationToMake* toMake;
  };
  // Queues `entry` and wakes the loop; answers false, queueing nothing, once the thread has ended.
  bool enqueue(const Queued& entry);
  // Takes the first queued notification with the loop's reference, made now if it was queued to
  // be made; nil when none is left.
  NSNotification* dequeue();
  BOOL runTurn(std::chrono::steady_clock::time_point deadline);
  void requireOwnerThread(const char* selector);
  void threadDidEnd();

  const std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Queued> queue_;
  bool threadEnded_ = false;
  // The set of the operations started on the loop's thread, from the first; stored by that
  // thread alone, read by any that hands the loop something.
  std::atomic<foundation::RunLoopSet*> set_{nullptr};
};
