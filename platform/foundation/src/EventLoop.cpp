#include "EventLoop.h"

#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSRunLoop.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include "SystemCalls.h"

namespace foundation {

namespace {

// The name the loop's threads bear, so that a debugger, ps and the tests tell them from the
// program's own threads (and from a sanitizer's).
constexpr char kThreadName[] = "NSFileHandle";

// The epoll key of the eventfd in a set; a watch's key has its descriptor, never negative, in the
// low half, and the key of a run loop's set in the shared one counts up from 1.
constexpr std::uint64_t kWakeUpKey = ~std::uint64_t{0};

// The most reports that one wait takes.
constexpr int kReportsPerWait = 64;

// How long a thread that comes to wait in its run loop's set waits first for the I/O thread to
// be done serving the set, rather than sleeping until the I/O thread wakes it.
constexpr std::chrono::microseconds kLongestWaitForTheIOThread{50};

// How soon an interruption of the pool's blocking call is sent again while the call goes on.
constexpr int kInterruptAgainMilliseconds = 1;

// How often the I/O thread looks at the sets it leaves to their threads (RunLoopSet).
constexpr int kTickMilliseconds = 5;

std::uint64_t keyOf(int fd, std::uint32_t generation) {
  return std::uint64_t{generation} << 32 | static_cast<std::uint32_t>(fd);
}

epoll_event oneReport(std::uint64_t key) { return {.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = key}}; }

// The signal that interrupts a blocking call of the pool. glibc keeps the real-time signals below
// SIGRTMIN for its threads (cancellation, set*id); a program or library that takes a real-time
// signal mostly takes SIGRTMIN itself or one of the next few (POSIX timers, older thread
// libraries) or the last one (valgrind takes SIGRTMAX), so the loop takes one between. Its handler
// does nothing and is installed without SA_RESTART, so that the call fails with EINTR; only the
// pool's threads leave it unblocked.
int InterruptSignal() { return SIGRTMIN + 6; }

void Interrupted(int) {}

// Blocks every signal in the calling thread for the life of the guard: the loop's threads,
// which inherit the mask, leave signals to the program's own.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    systemCalls.pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { systemCalls.pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Makes an epoll set with an eventfd in it under kWakeUpKey into `epoll` and `wakeUp`. Throws
// std::system_error when the system refuses one, and then has left nothing open.
void MakeWakeableSet(int& epoll, int& wakeUp) {
  epoll = systemCalls.epoll_create1(EPOLL_CLOEXEC);
  wakeUp = epoll < 0 ? -1 : systemCalls.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{.events = EPOLLIN, .data = {.u64 = kWakeUpKey}};
  if (wakeUp >= 0 && systemCalls.epoll_ctl(epoll, EPOLL_CTL_ADD, wakeUp, &wake) == 0) {
    return;
  }
  const int error = errno;
  for (int fd : {wakeUp, epoll}) {
    if (fd >= 0) {
      systemCalls.close(fd);
    }
  }
  throw std::system_error(error, std::generic_category());
}

// Not retried: a non-blocking eventfd never waits, so no signal interrupts it (and giving up
// would lose the wake-up).
void Wake(int eventfd) {
  const std::uint64_t one = 1;
  systemCalls.write(eventfd, &one, sizeof one);
}

void TakeWakeUps(int eventfd) {
  std::uint64_t wakeUps = 0;
  systemCalls.read(eventfd, &wakeUps, sizeof wakeUps);  // non-blocking, as in Wake: never interrupted
}

// What epoll_wait takes for the time until `deadline`: rounded up, so that a wait never ends
// before it.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(
      std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
}

void CloseSet(RunLoopSet* set, int epoll, int wakeUp) {
  systemCalls.close(wakeUp);
  systemCalls.close(epoll);  // which takes its registration in the shared set with it
  delete set;
}

}  // namespace

void RunLoopSet::wakeIfWaiting() const {
  if (ownerWaits_.load()) {
    Wake(wakeUp_);
  }
}

EventLoop& EventLoop::shared() {
  static EventLoop* const loop = new EventLoop;
  return *loop;
}

void EventLoop::startThreads(NSRunLoop* runLoop) {
  std::lock_guard lock(mutex_);
  startLocked();
  if (runLoop != nullptr) {
    setOf(runLoop);
  }
}

void EventLoop::startLocked() {
  if (started_) {
    return;
  }
  MakeWakeableSet(epoll_, wakeUp_);
  struct sigaction interrupted {};
  interrupted.sa_handler = &Interrupted;
  sigemptyset(&interrupted.sa_mask);
  systemCalls.sigaction(InterruptSignal(), &interrupted, nullptr);
  // Named before this returns, and detached: the process may exit while they wait. A thread the
  // system refuses leaves the loop short of it for good, which only the first start can tell.
  started_ = true;
  const SignalsBlocked blocked;
  const auto launch = [](auto&& run) {
    std::thread thread(std::forward<decltype(run)>(run));
    const pthread_t handle = thread.native_handle();
    pthread_setname_np(handle, kThreadName);
    thread.detach();
    return handle;
  };
  launch([this] { runIOThread(); });
  for (int slot = 0; slot < kPoolThreads; ++slot) {
    poolThreads_[slot] = launch([this, slot] { runPoolThread(slot); });
  }
}

RunLoopSet& EventLoop::setOf(NSRunLoop* runLoop) {
  if (RunLoopSet* set = runLoop->set_.load(std::memory_order_relaxed)) {
    return *set;
  }
  int epoll = -1;
  int wakeUp = -1;
  MakeWakeableSet(epoll, wakeUp);
  const std::uint64_t key = ++setKeys_;
  epoll_event inShared = oneReport(key);
  if (systemCalls.epoll_ctl(epoll_, EPOLL_CTL_ADD, epoll, &inShared) != 0) {
    const int error = errno;
    CloseSet(nullptr, epoll, wakeUp);
    throw std::system_error(error, std::generic_category());
  }
  auto* set = new RunLoopSet(key, epoll, wakeUp);
  sets_.emplace(key, set);
  runLoop->set_.store(set, std::memory_order_release);
  return *set;
}

void EventLoop::freeSet(RunLoopSet* set) {
  {
    std::lock_guard lock(mutex_);
    sets_.erase(set->key_);
    if (set->servedByIOThread_.load(std::memory_order_relaxed)) {
      set->freed_ = true;
      return;
    }
  }
  CloseSet(set, set->epoll_, set->wakeUp_);
}

void EventLoop::start(NSRunLoop* runLoop, Waiter* waiter, int refusal) {
  std::unique_lock lock(mutex_);
  startLocked();
  RunLoopSet& set = setOf(runLoop);
  const int fd = waiter->fd_;
  // Started on a number that is being closed, it waits for the close: it then finds there the
  // file that took the number next, or none, which epoll refuses.
  numbers_.wait(lock, [this, fd] { return !closing_.contains(fd); });
  ++busy_;
  waiter->set_ = &set;
  // A set whose last arming failed is armed first, so that the I/O thread serves the waiter
  // while this thread does not wait.
  if (refusal == 0 && set.spent_ && !set.lookedAtEachTick_ && !set.servedByIOThread_.load(std::memory_order_relaxed) &&
      !rearmSet(set)) {
    refusal = errno;
  }
  if (refusal != 0) {
    queue(waiter, refusal);
    return;
  }
  watch(waiter, false);
}

void EventLoop::end(Waiter* waiter) {
  std::lock_guard lock(mutex_);
  waiter->ended_.store(true, std::memory_order_release);
  if (waiter->place_ == Waiter::Place::kAtWork) {
    // Its thread looks at ended() when its step is over; a blocking call of the pool gives up.
    for (int slot = 0; slot < kPoolThreads; ++slot) {
      if (atWorkInPool_[slot] == waiter) {
        interrupt(slot);
      }
    }
    return;
  }
  Waiter** link = nullptr;
  Waiter** last = nullptr;
  DescriptorWatch* watch = nullptr;
  if (waiter->place_ == Waiter::Place::kWatched) {
    watch = &waiter->set_->watches_.at(waiter->fd_);
    link = &watch->first;
    last = &watch->last;
  } else {
    link = &queuedFirst_;
    last = &queuedLast_;
  }
  Waiter* previous = nullptr;
  while (*link != waiter) {
    previous = *link;
    link = &previous->next_;
  }
  *link = waiter->next_;
  if (*last == waiter) {
    *last = previous;
  }
  if (watch != nullptr && watch->first == nullptr && !watch->inService) {
    unwatch(*waiter->set_, waiter->fd_);
  }
  finishSoon(waiter);
}

int EventLoop::closeNumber(int fd) {
  bool counted = false;
  {
    std::unique_lock lock(mutex_);
    if (started_) {
      counted = true;
      ++closing_[fd];
      for (const auto& [key, set] : sets_) {
        const auto found = set->watches_.find(fd);
        if (found == set->watches_.end()) {
          continue;
        }
        DescriptorWatch& watch = found->second;
        Waiter* waiter = watch.first;
        watch.first = watch.last = nullptr;
        while (waiter != nullptr) {
          Waiter* const next = waiter->next_;
          waiter->ended_.store(true, std::memory_order_release);
          finishSoon(waiter);
          waiter = next;
        }
        if (!watch.inService) {
          unwatch(*set, fd);  // otherwise its server lets go of it
        }
      }
      Waiter* previous = nullptr;
      for (Waiter** link = &queuedFirst_; *link != nullptr;) {
        Waiter* const waiter = *link;
        if (waiter->fd_ != fd) {
          previous = waiter;
          link = &waiter->next_;
          continue;
        }
        *link = waiter->next_;
        if (queuedLast_ == waiter) {
          queuedLast_ = previous;
        }
        waiter->ended_.store(true, std::memory_order_release);
        finishSoon(waiter);
      }
      for (int slot = 0; slot < kPoolThreads; ++slot) {
        if (Waiter* waiter = atWorkInPool_[slot]; waiter != nullptr && waiter->fd_ == fd) {
          waiter->ended_.store(true, std::memory_order_release);
          interrupt(slot);
        }
      }
      numbers_.wait(lock, [this, fd] { return !usesNumber(fd); });
    }
  }
  const int result = systemCalls.close(fd);
  const int error = errno;
  if (counted) {
    {
      std::lock_guard lock(mutex_);
      if (--closing_.at(fd) == 0) {
        closing_.erase(fd);
      }
    }
    numbers_.notify_all();
  }
  errno = error;
  return result;
}

NSUInteger EventLoop::busyCount() {
  std::lock_guard lock(mutex_);
  return busy_;
}

void EventLoop::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return busy_ == 0; });
}

bool EventLoop::waitAndServe(RunLoopSet& set, Clock::time_point deadline) {
  epoll_event events[kReportsPerWait];
  // A signal for this thread ends the wait as a wait with no report does.
  const int count = systemCalls.epoll_wait(set.epoll_, events, kReportsPerWait, MillisecondsUntil(deadline));
  endWait(set);
  if (count <= 0) {
    return Clock::now() < deadline;
  }
  countDone(serve(set, events, count));
  return true;
}

void EventLoop::waitForTheIOThread(const RunLoopSet& set) {
  if (!set.servedByIOThread_.load(std::memory_order_acquire)) {
    return;
  }
  const Clock::time_point giveUp = Clock::now() + kLongestWaitForTheIOThread;
  while (set.servedByIOThread_.load(std::memory_order_acquire) && Clock::now() < giveUp) {
    std::this_thread::yield();
  }
}

void EventLoop::endWait(RunLoopSet& set) {
  std::lock_guard lock(mutex_);
  set.ownerWaits_.store(false, std::memory_order_relaxed);
  if (set.spent_ && !set.lookedAtEachTick_ && !set.servedByIOThread_.load(std::memory_order_relaxed)) {
    rearmOrLookAt(set);
  }
}

void EventLoop::rearmOrLookAt(RunLoopSet& set) {
  if (!rearmSet(set)) {
    set.lookedAtEachTick_ = true;
    Wake(wakeUp_);  // so that the I/O thread ticks
  }
}

bool EventLoop::rearmSet(RunLoopSet& set) {
  epoll_event event = oneReport(set.key_);
  if (systemCalls.epoll_ctl(epoll_, EPOLL_CTL_MOD, set.epoll_, &event) != 0) {
    return false;
  }
  set.spent_ = false;
  return true;
}

void EventLoop::watch(Waiter* waiter, bool ahead) {
  RunLoopSet& set = *waiter->set_;
  const int fd = waiter->fd_;
  auto [found, added] = set.watches_.try_emplace(fd);
  DescriptorWatch& watch = found->second;
  const bool idle = !added && watch.first == nullptr && !watch.inService;
  waiter->place_ = Waiter::Place::kWatched;
  if (ahead) {
    waiter->next_ = watch.first;
    watch.first = waiter;
    if (watch.last == nullptr) {
      watch.last = waiter;
    }
  } else {
    waiter->next_ = nullptr;
    append(watch.first, watch.last, waiter);
  }
  if (!added && !idle) {
    return;  // armed already, or in service and re-armed after
  }
  if (!arm(set, fd, watch, added)) {
    const int refusal = errno;
    set.watches_.erase(found);
    queue(waiter, refusal);
  }
}

bool EventLoop::arm(RunLoopSet& set, int fd, DescriptorWatch& watch, bool added) {
  epoll_event event = oneReport(keyOf(fd, watch.generation));
  if (!added && systemCalls.epoll_ctl(set.epoll_, EPOLL_CTL_MOD, fd, &event) == 0) {
    return true;
  }
  // A new watch, or the file its registration was for has gone: a registration of its own.
  watch.generation = ++generations_;
  event.data.u64 = keyOf(fd, watch.generation);
  return systemCalls.epoll_ctl(set.epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventLoop::unwatch(RunLoopSet& set, int fd) {
  // The descriptor may be closed already (by another handle on the same number), which took
  // the registration with it.
  systemCalls.epoll_ctl(set.epoll_, EPOLL_CTL_DEL, fd, nullptr);
  set.watches_.erase(fd);
}

void EventLoop::finishSoon(Waiter* waiter) {
  waiter->place_ = Waiter::Place::kAtWork;
  waiter->next_ = ended_;
  ended_ = waiter;
  Wake(wakeUp_);
}

bool EventLoop::usesNumber(int fd) const {
  for (const auto& [key, set] : sets_) {
    if (const auto found = set->watches_.find(fd); found != set->watches_.end() && found->second.inService) {
      return true;
    }
  }
  return std::any_of(std::begin(atWorkInPool_), std::end(atWorkInPool_),
                     [fd](const Waiter* waiter) { return waiter != nullptr && waiter->fd_ == fd; });
}

void EventLoop::queue(Waiter* waiter, int refusal) {
  waiter->place_ = Waiter::Place::kQueued;
  waiter->refusal_ = refusal;
  waiter->next_ = nullptr;
  append(queuedFirst_, queuedLast_, waiter);
  queued_.notify_one();
  // A blocking call that may wait for ever gives way to the next work that may block, which
  // waits for it, and to any work when no pool thread is free.
  if (refusal != 0 && idlePoolThreads_ != 0) {
    return;
  }
  for (int slot = 0; slot < kPoolThreads; ++slot) {
    if (interrupt(slot)) {
      return;
    }
  }
}

EventLoop::Waiter* EventLoop::takeQueued() {
  Waiter* previous = nullptr;
  for (Waiter* waiter = queuedFirst_; waiter != nullptr; previous = waiter, waiter = waiter->next_) {
    if (waiter->refusal_ == 0 && blockingInPool_) {
      continue;
    }
    (previous == nullptr ? queuedFirst_ : previous->next_) = waiter->next_;
    if (queuedLast_ == waiter) {
      queuedLast_ = previous;
    }
    waiter->next_ = nullptr;
    return waiter;
  }
  return nullptr;
}

bool EventLoop::interrupt(int slot) {
  Waiter* const waiter = atWorkInPool_[slot];
  if (waiter == nullptr || waiter->refusal_ != 0 || interrupting_[slot]) {
    return false;  // none, work that looks at ended() itself, or an interruption on its way
  }
  waiter->interrupted_.store(true, std::memory_order_release);
  interrupting_[slot] = true;
  systemCalls.pthread_kill(poolThreads_[slot], InterruptSignal());
  Wake(wakeUp_);  // so that the I/O thread sends it again until the call gives up
  return true;
}

bool EventLoop::interruptAgain() {
  bool outstanding = false;
  for (int slot = 0; slot < kPoolThreads; ++slot) {
    if (interrupting_[slot]) {
      systemCalls.pthread_kill(poolThreads_[slot], InterruptSignal());
      outstanding = true;
    }
  }
  return outstanding;
}

void EventLoop::runIOThread() {
  epoll_event events[kReportsPerWait];
  int timeout = -1;
  for (;;) {
    const int count = systemCalls.epoll_wait(epoll_, events, kReportsPerWait, timeout);
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 != kWakeUpKey) {
        countDone(serveForItsThread(events[i].data.u64));
        continue;
      }
      TakeWakeUps(wakeUp_);
      Waiter* ended;
      {
        std::lock_guard lock(mutex_);
        ended = ended_;
        ended_ = nullptr;
      }
      countDone(finishInPool(ended));
    }
    std::lock_guard lock(mutex_);
    const bool looking = lookAtSets();
    timeout = interruptAgain() ? kInterruptAgainMilliseconds : looking ? kTickMilliseconds : -1;
  }
}

bool EventLoop::lookAtSets() {
  const Clock::time_point now = Clock::now();
  const bool due = now >= nextLook_;
  bool looking = false;
  for (const auto& [key, set] : sets_) {
    if (!set->lookedAtEachTick_) {
      continue;
    }
    const std::uint64_t turns = set->turns_.load(std::memory_order_relaxed);
    if (!due || turns != set->turnsAtLastLook_) {
      set->turnsAtLastLook_ = due ? turns : set->turnsAtLastLook_;
      looking = true;
      continue;
    }
    // One wait from look to look: its thread arms it when the wait is over. No turn since the
    // last look: the I/O thread serves it from now on (or looks again if it cannot be armed).
    set->lookedAtEachTick_ = set->ownerWaits_.load(std::memory_order_relaxed) ? false : !rearmSet(*set);
    looking = looking || set->lookedAtEachTick_;
  }
  if (due) {
    nextLook_ = now + std::chrono::milliseconds(kTickMilliseconds);
  }
  return looking;
}

NSUInteger EventLoop::serveForItsThread(std::uint64_t key) {
  RunLoopSet* set;
  {
    std::lock_guard lock(mutex_);
    const auto found = sets_.find(key);
    if (found == sets_.end()) {
      return 0;  // a report of a set that has gone since
    }
    set = found->second;
    set->spent_ = true;
    if (set->ownerWaits_.load(std::memory_order_relaxed) ||
        set->turns_.load(std::memory_order_relaxed) != set->turnsAtLastLook_) {
      // Its thread waits, or has run its loop since the last look: it serves the set, which the
      // I/O thread looks at each tick from now on.
      set->lookedAtEachTick_ = true;
      return 0;
    }
    set->servedByIOThread_.store(true, std::memory_order_relaxed);
  }
  epoll_event events[kReportsPerWait];
  const int count = systemCalls.epoll_wait(set->epoll_, events, kReportsPerWait, 0);
  // Its run loop may go as the last of its waiters finishes: the set is then freed here.
  const NSUInteger finished = serve(*set, events, count);
  {
    std::lock_guard lock(mutex_);
    set->servedByIOThread_.store(false, std::memory_order_release);
    if (!set->freed_) {
      if (!set->ownerWaits_.load(std::memory_order_relaxed)) {
        rearmOrLookAt(*set);
      }
      return finished;
    }
  }
  CloseSet(set, set->epoll_, set->wakeUp_);
  return finished;
}

NSUInteger EventLoop::serve(RunLoopSet& set, const epoll_event* events, int count) {
  // The reported watches, with the waiters taken from each.
  struct Served {
    int fd;
    Waiter* waiting;
  } served[kReportsPerWait];
  int servedCount = 0;
  bool woken = false;
  {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kWakeUpKey) {
        woken = true;
        continue;
      }
      const int fd = static_cast<int>(static_cast<std::uint32_t>(key));
      const auto found = set.watches_.find(fd);
      if (found == set.watches_.end() || keyOf(fd, found->second.generation) != key) {
        continue;  // a report of a registration that has gone since
      }
      DescriptorWatch& watch = found->second;
      served[servedCount++] = {fd, watch.first};
      for (Waiter* waiter = watch.first; waiter != nullptr; waiter = waiter->next_) {
        waiter->place_ = Waiter::Place::kAtWork;
      }
      watch.first = watch.last = nullptr;
      watch.inService = true;
    }
  }
  if (woken) {
    TakeWakeUps(set.wakeUp_);
  }
  if (servedCount == 0) {
    return 0;
  }
  // Drained before the waiters go back to their watches or to the pool, where another thread
  // may finish them: once none is busy, no thread of the loop holds an object.
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  // Finished in the order they were served, so that two reads of one stream post in order.
  Waiter* doneFirst = nullptr;
  Waiter* doneLast = nullptr;
  Waiter* blockingFirst = nullptr;
  Waiter* blockingLast = nullptr;
  for (int i = 0; i < servedCount; ++i) {
    // In the order they started, each does what it can: the first reader takes the bytes, and
    // the next finds nothing and waits again.
    Waiter* stillFirst = nullptr;
    Waiter* stillLast = nullptr;
    for (Waiter* waiting = served[i].waiting; waiting != nullptr;) {
      Waiter* waiter = waiting;
      waiting = waiter->next_;
      waiter->next_ = nullptr;
      switch (waiter->descriptorReported()) {
        case Waiter::Step::kOver:
          append(doneFirst, doneLast, waiter);
          break;
        case Waiter::Step::kWaitAgain:
          append(stillFirst, stillLast, waiter);
          break;
        case Waiter::Step::kMayBlock:
          append(blockingFirst, blockingLast, waiter);
          break;
      }
    }
    served[i].waiting = stillFirst;
  }
  pool->drain();
  {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < servedCount; ++i) {
      endService(set, served[i].fd, served[i].waiting, doneFirst, doneLast);
    }
    while (blockingFirst != nullptr) {
      Waiter* waiter = blockingFirst;
      blockingFirst = waiter->next_;
      waiter->next_ = nullptr;
      if (waiter->ended() || closing_.contains(waiter->fd_)) {
        append(doneFirst, doneLast, waiter);
      } else {
        queue(waiter, 0);
      }
    }
  }
  return finishInPool(doneFirst);
}

void EventLoop::endService(RunLoopSet& set, int fd, Waiter* still, Waiter*& doneFirst, Waiter*& doneLast) {
  DescriptorWatch& watch = set.watches_.at(fd);
  // Those still waiting go first again, before any that started meanwhile; one ended while at
  // work is done now (end() set the flag under this lock, so none is missed), and so is every
  // one when the number is closing (closeNumber() has ended the others).
  const bool closing = closing_.contains(fd);
  Waiter* first = nullptr;
  Waiter* last = nullptr;
  while (still != nullptr) {
    Waiter* waiter = still;
    still = waiter->next_;
    waiter->next_ = nullptr;
    if (closing) {
      waiter->ended_.store(true, std::memory_order_release);
    }
    if (waiter->ended()) {
      append(doneFirst, doneLast, waiter);
    } else {
      waiter->place_ = Waiter::Place::kWatched;
      append(first, last, waiter);
    }
  }
  if (last != nullptr) {
    last->next_ = watch.first;
    if (watch.first == nullptr) {
      watch.last = last;
    }
    watch.first = first;
  }
  watch.inService = false;
  if (closing) {
    unwatch(set, fd);
    numbers_.notify_all();
  } else if (watch.first != nullptr && !arm(set, fd, watch, false)) {
    // The descriptor went under its waiters (closed by no handle, which would have ended them
    // first): the pool lets each report why.
    const int refusal = errno;
    Waiter* waiter = watch.first;
    set.watches_.erase(fd);
    while (waiter != nullptr) {
      Waiter* next = waiter->next_;
      queue(waiter, refusal);
      waiter = next;
    }
  }
}

void EventLoop::runPoolThread(int slot) {
  sigset_t interrupting;
  sigemptyset(&interrupting);
  sigaddset(&interrupting, InterruptSignal());
  systemCalls.pthread_sigmask(SIG_UNBLOCK, &interrupting, nullptr);
  for (;;) {
    Waiter* waiter = nullptr;
    {
      std::unique_lock lock(mutex_);
      ++idlePoolThreads_;
      queued_.wait(lock, [this, &waiter] { return (waiter = takeQueued()) != nullptr; });
      --idlePoolThreads_;
      waiter->place_ = Waiter::Place::kAtWork;
      atWorkInPool_[slot] = waiter;
      blockingInPool_ = blockingInPool_ || waiter->refusal_ == 0;
    }
    const bool mayBlock = waiter->refusal_ == 0;
    // Drained before the waiter may go back to its watch, as in serve().
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    const bool over = waiter->ended() || waiter->runUnwatched(waiter->refusal_);
    pool->drain();
    Waiter* done = waiter;
    {
      std::lock_guard lock(mutex_);
      atWorkInPool_[slot] = nullptr;
      interrupting_[slot] = false;
      // Interrupted for other work, it waits for the next report again, first on its number.
      if (!over && !waiter->ended() && !closing_.contains(waiter->fd_)) {
        waiter->interrupted_.store(false, std::memory_order_relaxed);
        watch(waiter, true);
        done = nullptr;
      }
    }
    numbers_.notify_all();
    countDone(finishInPool(done));
    if (mayBlock) {
      // Only now, so that the next such work posts after this one's notification.
      std::lock_guard lock(mutex_);
      blockingInPool_ = false;
    }
  }
}

NSUInteger EventLoop::finishInPool(Waiter* first) {
  if (first == nullptr) {
    return 0;
  }
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  NSUInteger finished = 0;
  while (first != nullptr) {
    Waiter* waiter = first;
    first = waiter->next_;
    waiter->finish();
    ++finished;
  }
  pool->drain();
  return finished;
}

void EventLoop::countDone(NSUInteger finished) {
  if (finished == 0) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    busy_ -= finished;
    if (busy_ != 0) {
      return;
    }
  }
  idle_.notify_all();
}

void EventLoop::append(Waiter*& first, Waiter*& last, Waiter* waiter) {
  if (last == nullptr) {
    first = waiter;
  } else {
    last->next_ = waiter;
  }
  last = waiter;
}

}  // namespace foundation
