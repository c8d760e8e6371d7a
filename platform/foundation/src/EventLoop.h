// The one event loop behind every background operation of the library: an I/O thread waiting in
// epoll on the descriptors of all pending operations, each registered one-shot, and a small
// fixed pool for the descriptors epoll cannot watch (regular files and folders, always ready),
// so that a long read of a file never stalls the others. Its threads and its two descriptors
// (the epoll set and a wake-up eventfd) are made once, at the first operation, and live as long
// as the process; nothing is opened per operation. Private to the library.
#pragma once

#include <Foundation/NSObject.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace foundation {

class EventLoop {
 public:
  // One pending piece of work on a descriptor, owned by whoever started it until the loop calls
  // finish.
  class Waiter {
   public:
    explicit Waiter(int fd) : fd_(fd) {}

    // On the I/O thread, once epoll reports the descriptor readable (data, the end, an error or
    // a hang-up): does what can be done without blocking; true when the work is over, false to
    // wait for the next report (another reader took what was there).
    virtual bool descriptorReported() = 0;
    // On a pool thread, for a descriptor that epoll refused with `refusal`: EPERM for one that
    // is always ready (the work may then block, as a file read does, and looks at ended()
    // between its steps), or the errno that the work reports.
    virtual void runUnwatched(int refusal) = 0;
    // The work is over, or ended() cut it short: hands over its outcome and frees the waiter.
    // On a loop thread, inside an autorelease pool, holding none of the loop's locks.
    virtual void finish() = 0;

    // Whether end() was called.
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    int fd() const { return fd_; }

   protected:
    ~Waiter() = default;

   private:
    friend class EventLoop;
    enum class Place : unsigned char { kWatched, kQueued, kAtWork };

    const int fd_;
    Waiter* next_ = nullptr;  // in its watch, the pool's queue or the ended list
    Place place_ = Place::kQueued;
    int refusal_ = 0;  // while queued: what epoll answered
    std::atomic<bool> ended_{false};
  };

  // Never freed: its threads may still be waiting while the process exits.
  static EventLoop& shared();

  // Makes the threads and descriptors if they are not there yet. Throws std::system_error when
  // the system gives none.
  void startThreads();
  // Starts `waiter`, which the loop holds from now until its finish. A `refusal` other than 0 is
  // the errno of work that can never be done on the descriptor: the pool reports it at once.
  // Throws std::system_error as startThreads does, and then has not taken the waiter.
  void start(Waiter* waiter, int refusal = 0);
  // Ends `waiter` early: the loop calls its finish soon, on one of its threads, and never lets
  // it touch the descriptor again once that returned. Callable under any lock the waiter's
  // finish does not take.
  void end(Waiter* waiter);
  // Closes descriptor number `fd` for a handle, answering as close does: every waiter on the
  // number ends first, as end() ends one, and once the loop neither touches nor watches the
  // number it closes; one started on the number meanwhile waits for the close. So nothing
  // pending is served from the file that takes the number next, and that file gets a watch of
  // its own.
  int closeNumber(int fd);

  // Waiters started and not yet past their finish.
  NSUInteger busyCount();
  void waitUntilIdle();

 private:
  // The waiters on one descriptor number, in the order they started (two handles may share a
  // descriptor), and the generation of its registration, so that a report that was on its way
  // when the registration went is dropped rather than taken for a later one on the same number.
  // A watch whose waiters a report ended stays, its one-shot registration spent, so that the
  // next operation on the number re-arms it rather than registering anew (a registration goes
  // with its file: a later file on the number gets one of its own). One that end() empties
  // while it is armed goes with its registration, which could still report.
  struct Watch {
    std::uint32_t generation = 0;
    Waiter* first = nullptr;
    Waiter* last = nullptr;
    bool inService = false;  // the I/O thread has its waiters and re-arms it when done
  };

  EventLoop() = default;

  // The pool's size: two, so that one long read of a file leaves the other for the rest.
  static constexpr int kPoolThreads = 2;

  void runIOThread();
  // Runs the pool thread that keeps its waiter at work in `atWorkInPool_[slot]`.
  void runPoolThread(int slot);
  // On the I/O thread, inside its pool: the report `key` of epoll (a watch's descriptor and
  // generation). Answers how many waiters it finished.
  NSUInteger serve(std::uint64_t key);
  // Under mutex_: registers `fd` for one report: re-arms the registration of a watch not
  // `added` just now if it is still there, otherwise adds one of a new generation.
  bool arm(int fd, Watch& watch, bool added);
  // Under mutex_: forgets the watch of `fd`, now without waiters.
  void unwatch(int fd);
  // Under mutex_: hands `waiter` to the pool.
  void queue(Waiter* waiter, int refusal);
  // Under mutex_: hands `waiter`, in none of the loop's lists, to the I/O thread to be finished.
  void finishSoon(Waiter* waiter);
  // Under mutex_: whether a thread of the loop is using descriptor number `fd`.
  bool usesNumber(int fd) const;
  // Appends `waiter` to the list from `first` to `last`.
  static void append(Waiter*& first, Waiter*& last, Waiter* waiter);
  // On a loop thread, inside its pool: finishes every waiter of the list at `first`; answers
  // how many.
  NSUInteger finishAll(Waiter* first);
  // Once the pool that the `finished` waiters used is drained: they are no longer busy.
  void countDone(NSUInteger finished);

  std::mutex mutex_;
  bool started_ = false;
  int epoll_ = -1;
  int wakeUp_ = -1;  // an eventfd in the epoll set: end() has put a waiter on `ended_`
  std::uint32_t generations_ = 0;
  std::unordered_map<int, Watch> watches_;
  Waiter* queuedFirst_ = nullptr;  // the pool's queue
  Waiter* queuedLast_ = nullptr;
  std::condition_variable queued_;
  Waiter* ended_ = nullptr;  // ended while watched or queued, for the I/O thread to finish
  Waiter* atWorkInPool_[kPoolThreads] = {};
  // How many closeNumber() calls are under way on each number; `numbers_` is signalled when the
  // loop lets go of a number and when a close is over.
  std::unordered_map<int, unsigned> closing_;
  std::condition_variable numbers_;
  NSUInteger busy_ = 0;
  std::condition_variable idle_;
};

}  // namespace foundation
