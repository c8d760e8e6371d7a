// The one event loop behind every background operation of the library. Each run loop that starts
// operations gets an epoll set of its own (a RunLoopSet), in which they wait, each registered
// one-shot, beside an eventfd through which other threads wake the run loop's thread. While that
// thread waits in its run loop, it waits on its own set and serves what is ready itself, so that
// readiness, the read and the delivery take no hand-off between threads. While it does not, the
// shared I/O thread serves the set: every set is itself registered one-shot in the I/O thread's
// epoll set, except while its thread keeps coming back to its run loop, when the I/O thread only
// looks at it every few milliseconds, so that what becomes ready wakes no other thread. A small
// fixed pool does the work that may block: the descriptors epoll cannot watch (regular files and
// folders, always ready), so that a long read of a file never stalls the others, and the accept
// of a reported connection, which another process may take first; the loop interrupts such an
// accept with a signal of its own when its operation ends or when other work needs the pool. The
// shared threads and descriptors are made once, at the first operation, and live as long as the
// process; a run loop's two descriptors live from its first operation until the run loop is
// freed. Nothing is opened per operation. Private to the library.
#pragma once

#include <Foundation/NSObject.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <pthread.h>
#include <sys/epoll.h>

class NSRunLoop;

namespace foundation {

class RunLoopSet;
struct DescriptorWatch;

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // One pending piece of work on a descriptor, owned by whoever started it until the loop calls
  // finish.
  class Waiter {
   public:
    explicit Waiter(int fd) : fd_(fd) {}

    // What a report of the descriptor came to.
    enum class Step : unsigned char {
      kOver,      // the work is over
      kWaitAgain,  // another reader took what was there: wait for the next report
      kMayBlock,  // the work may block even now: a pool thread does it with runUnwatched(0)
    };

    // On the thread that serves its set, once epoll reports the descriptor readable (data, the
    // end, an error or a hang-up): does what can be done without blocking.
    virtual Step descriptorReported() = 0;
    // On a pool thread, work that may block: with `refusal` 0 after kMayBlock; EPERM for a
    // descriptor that epoll refused as always ready (the work then looks at ended() between its
    // steps, as a file read does); otherwise the errno that the work reports. Answers false when
    // the loop interrupted a blocking call of the work (interrupted(), and the call failed with
    // EINTR) before it was over: it then waits for the next report again.
    virtual bool runUnwatched(int refusal) = 0;
    // The work is over, or ended() cut it short: hands over its outcome, and the loop never
    // touches the waiter again. On a loop thread, or the starter's while it waits in its run
    // loop, inside an autorelease pool, holding none of the loop's locks.
    virtual void finish() = 0;

    // Whether end() was called.
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    // Whether a blocking call of runUnwatched(0) is to give up: the waiter ended, or the pool is
    // needed for other work.
    bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }
    int fd() const { return fd_; }

   protected:
    ~Waiter() = default;

   private:
    friend class EventLoop;
    enum class Place : unsigned char { kWatched, kQueued, kAtWork };

    const int fd_;
    RunLoopSet* set_ = nullptr;  // of the run loop that started it
    Waiter* next_ = nullptr;     // in its watch, the pool's queue or the ended list
    Place place_ = Place::kQueued;
    int refusal_ = 0;  // while queued: what epoll answered, or 0 for work that may block
    std::atomic<bool> ended_{false};
    std::atomic<bool> interrupted_{false};
  };

  // Never freed: its threads may still be waiting while the process exits.
  static EventLoop& shared();

  // Makes the threads and descriptors if they are not there yet, and the set of `runLoop`
  // (the calling thread's) unless it is nil. Throws std::system_error when the system gives none.
  void startThreads(NSRunLoop* runLoop = nullptr);
  // Starts `waiter` in the set of `runLoop`, the calling thread's; the loop holds the waiter
  // from now until its finish. A `refusal` other than 0 is the errno of work that can never be
  // done on the descriptor: the pool reports it at once. Throws std::system_error as
  // startThreads does, and then has not taken the waiter.
  void start(NSRunLoop* runLoop, Waiter* waiter, int refusal = 0);
  // Ends `waiter` early: the loop calls its finish soon, on one of its threads, and never lets
  // it touch the descriptor again once that returned. Callable under any lock the waiter's
  // finish does not take.
  void end(Waiter* waiter);
  // Closes descriptor number `fd` for a handle, answering as close does: every waiter on the
  // number, in every set, ends first, as end() ends one, and once the loop neither touches nor
  // watches the number it closes; one started on the number meanwhile waits for the close. So
  // nothing pending is served from the file that takes the number next, and that file gets a
  // watch of its own.
  int closeNumber(int fd);

  // On the thread of the run loop whose set `set` is, as it waits for something to deliver:
  // waits in the set until a report or `deadline` and serves what is ready, unless `handedOver()`
  // (asked once the set's wake-up is on, so that nothing handed over meanwhile is missed) says
  // there is something already. Answers false when the deadline passed with nothing reported.
  template <class HandedOver>
  bool waitIn(RunLoopSet& set, Clock::time_point deadline, HandedOver&& handedOver);
  // When the run loop of `set` is freed: its descriptors close, now or once the I/O thread has
  // done serving it.
  void freeSet(RunLoopSet* set);

  // Waiters started and not yet past their finish.
  NSUInteger busyCount();
  void waitUntilIdle();

 private:
  EventLoop() = default;

  // The pool's size: two, so that one long read of a file leaves the other for the rest.
  static constexpr int kPoolThreads = 2;

  // Under mutex_: startThreads without the run loop's set.
  void startLocked();
  // Under mutex_: the set of `runLoop`, made (and registered in the shared set) if it has none
  // yet; throws std::system_error as startThreads does.
  RunLoopSet& setOf(NSRunLoop* runLoop);
  void runIOThread();
  // Runs the pool thread that keeps its waiter at work in `atWorkInPool_[slot]`.
  void runPoolThread(int slot);
  // On the I/O thread: the set of `key`, whose registration in the shared set
  // reported, is served here unless its run loop's thread waits in it. Answers how many waiters
  // it finished.
  NSUInteger serveForItsThread(std::uint64_t key);
  // The rest of waitIn: the wait, then what it reported served on this thread.
  bool waitAndServe(RunLoopSet& set, Clock::time_point deadline);
  // When the I/O thread took the set's report before its thread came to wait: the I/O thread
  // posts what it finishes in a moment, which is sooner than sleeping until it wakes the thread.
  // Waits for it, briefly.
  void waitForTheIOThread(const RunLoopSet& set);
  // The end of a wait of the set's thread: the set's registration in the shared set is armed
  // again if it reported meanwhile and the I/O thread is not serving the set.
  void endWait(RunLoopSet& set);
  // Under mutex_: arms the registration of `set` in the shared set again; answers whether it
  // could (when not, it stays spent).
  bool rearmSet(RunLoopSet& set);
  // Under mutex_: rearmSet, or when the system refuses, the I/O thread tries again each tick.
  void rearmOrLookAt(RunLoopSet& set);
  // Serves the `count` reports of `set` in `events`, inside autorelease pools of its own; answers
  // how many waiters it finished.
  NSUInteger serve(RunLoopSet& set, const epoll_event* events, int count);
  // Under mutex_: the watch of `fd` in `set` is out of service again, with `still` and the
  // waiters after it still waiting, ahead of those that started meanwhile: re-armed, or let go
  // of when the number is closing. Appends those that are done to the list from `doneFirst` to
  // `doneLast`.
  void endService(RunLoopSet& set, int fd, Waiter* still, Waiter*& doneFirst, Waiter*& doneLast);
  // Under mutex_: `waiter` waits in its set's watch of its descriptor, `ahead` of those there
  // or after them; the watch is armed if nothing else arms it. When epoll refuses, the pool
  // lets it report why.
  void watch(Waiter* waiter, bool ahead);
  // Under mutex_: registers `fd` in `set` for one report: re-arms the registration of a watch
  // not `added` just now if it is still there, otherwise adds one of a new generation.
  bool arm(RunLoopSet& set, int fd, DescriptorWatch& watch, bool added);
  // Under mutex_: forgets the watch of `fd` in `set`, now without waiters.
  void unwatch(RunLoopSet& set, int fd);
  // Under mutex_: hands `waiter` to the pool, interrupting a blocking call there when no pool
  // thread is free for it, or when the waiter's own work may block.
  void queue(Waiter* waiter, int refusal);
  // Under mutex_: takes the first queued waiter that a pool thread may do now. Work that may
  // block is done one at a time, in the order reported, each after the notification of the one
  // before (so that two handles accepting on one listener post in the order the clients came).
  Waiter* takeQueued();
  // Under mutex_: makes the blocking call of the work in pool thread `slot` give up; answers
  // false when there is none to interrupt (no work, work that looks at ended() itself, or an
  // interruption on its way).
  bool interrupt(int slot);
  // Under mutex_, on the I/O thread, once a tick has passed since the last look: arms again the
  // sets looked at each tick whose threads have begun no turn of their run loops since. Answers whether any set
  // is still looked at.
  bool lookAtSets();
  // Under mutex_: sends the interruptions still outstanding again (one sent just before its call
  // began interrupted nothing); answers whether any is.
  bool interruptAgain();
  // Under mutex_: hands `waiter`, in none of the loop's lists, to the I/O thread to be finished.
  void finishSoon(Waiter* waiter);
  // Under mutex_: whether a thread of the loop is using descriptor number `fd`.
  bool usesNumber(int fd) const;
  // Appends `waiter` to the list from `first` to `last`.
  static void append(Waiter*& first, Waiter*& last, Waiter* waiter);
  // Finishes every waiter of the list at `first` inside an autorelease pool of its own, drained
  // when this returns; answers how many.
  NSUInteger finishInPool(Waiter* first);
  // Once the pool that the `finished` waiters used is drained: they are no longer busy.
  void countDone(NSUInteger finished);

  std::mutex mutex_;
  bool started_ = false;
  int epoll_ = -1;
  int wakeUp_ = -1;  // an eventfd in the epoll set: end() has put a waiter on `ended_`
  std::uint32_t generations_ = 0;
  std::uint64_t setKeys_ = 0;
  Clock::time_point nextLook_;  // at the sets looked at each tick
  std::unordered_map<std::uint64_t, RunLoopSet*> sets_;
  Waiter* queuedFirst_ = nullptr;  // the pool's queue
  Waiter* queuedLast_ = nullptr;
  std::condition_variable queued_;
  int idlePoolThreads_ = 0;
  bool blockingInPool_ = false;  // a pool thread has work that may block, until it has finished
  Waiter* ended_ = nullptr;  // ended while watched or queued, for the I/O thread to finish
  Waiter* atWorkInPool_[kPoolThreads] = {};
  pthread_t poolThreads_[kPoolThreads] = {};
  bool interrupting_[kPoolThreads] = {};  // sent, and the blocking call has not given up yet
  // How many closeNumber() calls are under way on each number; `numbers_` is signalled when the
  // loop lets go of a number and when a close is over.
  std::unordered_map<int, unsigned> closing_;
  std::condition_variable numbers_;
  NSUInteger busy_ = 0;
  std::condition_variable idle_;
};

// The waiters on one descriptor number in one run loop's set, in the order they started (two
// handles may share a descriptor), and the generation of its registration, so that a report that
// was on its way when the registration went is dropped rather than taken for a later one on the
// same number. A watch whose waiters a report ended stays, its one-shot registration spent, so
// that the next operation on the number re-arms it rather than registering anew (a registration
// goes with its file: a later file on the number gets one of its own). One that end() empties
// while it is armed goes with its registration, which could still report.
struct DescriptorWatch {
  std::uint32_t generation = 0;
  EventLoop::Waiter* first = nullptr;
  EventLoop::Waiter* last = nullptr;
  bool inService = false;  // a thread has its waiters and re-arms it when done
};

// The epoll set of one run loop's operations, and the eventfd in it that wakes the run loop's
// thread while it waits there. Everything but its descriptors is under the event loop's lock.
class RunLoopSet {
 public:
  // From any thread, once something has been handed to the run loop: wakes its thread if it
  // waits in the set.
  void wakeIfWaiting() const;
  // On the run loop's thread, as a turn of the loop begins: the thread keeps coming back to its
  // run loop, and so serves the set itself.
  void turnBegins() { turns_.store(turns_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

 private:
  friend class EventLoop;

  RunLoopSet(std::uint64_t key, int epoll, int wakeUp) : key_(key), epoll_(epoll), wakeUp_(wakeUp) {}

  const std::uint64_t key_;  // in the I/O thread's epoll set
  const int epoll_;
  const int wakeUp_;
  std::unordered_map<int, DescriptorWatch> watches_;
  // Set by the run loop's thread while it waits in the set (under the lock when cleared), read
  // by the threads that hand it something without the lock.
  std::atomic<bool> ownerWaits_{false};
  // How many turns its run loop has begun; written by its thread alone.
  std::atomic<std::uint64_t> turns_{0};
  // Its registration in the I/O thread's set has reported and is not armed again yet: the I/O
  // thread arms it once it has served the set, or the run loop's thread once its wait is over,
  // unless the set is looked at each tick.
  bool spent_ = false;
  // While its thread keeps coming back to its run loop, the set is that thread's to serve:
  // reported to the I/O thread while the thread waits, or has begun a turn since the I/O thread
  // last looked at the set, it stays out of the shared set, so that what becomes ready wakes that
  // thread alone. The I/O thread looks at it each tick instead, and arms it again once the thread
  // has begun no turn since the last look (or leaves that to the thread when one wait lasts from
  // look to look).
  bool lookedAtEachTick_ = false;
  std::uint64_t turnsAtLastLook_ = 0;
  std::atomic<bool> servedByIOThread_{false};  // written under the lock
  bool freed_ = false;  // the run loop went while the I/O thread served the set, which frees it
};

template <class HandedOver>
bool EventLoop::waitIn(RunLoopSet& set, Clock::time_point deadline, HandedOver&& handedOver) {
  set.ownerWaits_.store(true);
  waitForTheIOThread(set);
  if (handedOver()) {
    endWait(set);
    return true;
  }
  return waitAndServe(set, deadline);
}

}  // namespace foundation
