#include "EventLoop.h"

#include <Foundation/NSAutoreleasePool.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include "SystemCalls.h"

namespace foundation {

namespace {

// The name the loop's threads bear, so that a debugger, ps and the tests tell them from the
// program's own threads (and from a sanitizer's).
constexpr char kThreadName[] = "NSFileHandle";

// The epoll key of the wake-up eventfd; a watch's key has its descriptor, never negative, in
// the low half.
constexpr std::uint64_t kWakeUpKey = ~std::uint64_t{0};

std::uint64_t keyOf(int fd, std::uint32_t generation) {
  return std::uint64_t{generation} << 32 | static_cast<std::uint32_t>(fd);
}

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

}  // namespace

EventLoop& EventLoop::shared() {
  static EventLoop* const loop = new EventLoop;
  return *loop;
}

void EventLoop::startThreads() {
  std::lock_guard lock(mutex_);
  if (started_) {
    return;
  }
  epoll_ = systemCalls.epoll_create1(EPOLL_CLOEXEC);
  wakeUp_ = epoll_ < 0 ? -1 : systemCalls.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wakeUp{.events = EPOLLIN, .data = {.u64 = kWakeUpKey}};
  if (wakeUp_ < 0 || systemCalls.epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeUp_, &wakeUp) != 0) {
    const int error = errno;
    for (int fd : {wakeUp_, epoll_}) {
      if (fd >= 0) {
        systemCalls.close(fd);
      }
    }
    epoll_ = wakeUp_ = -1;
    throw std::system_error(error, std::generic_category());
  }
  // Named before this returns, and detached: the process may exit while they wait. A thread the
  // system refuses leaves the loop short of it for good, which only the first start can tell.
  started_ = true;
  const SignalsBlocked blocked;
  const auto launch = [](auto&& run) {
    std::thread thread(std::forward<decltype(run)>(run));
    pthread_setname_np(thread.native_handle(), kThreadName);
    thread.detach();
  };
  launch([this] { runIOThread(); });
  for (int slot = 0; slot < kPoolThreads; ++slot) {
    launch([this, slot] { runPoolThread(slot); });
  }
}

void EventLoop::start(Waiter* waiter, int refusal) {
  startThreads();
  std::unique_lock lock(mutex_);
  const int fd = waiter->fd_;
  // Started on a number that is being closed, it waits for the close: it then finds there the
  // file that took the number next, or none, which epoll refuses.
  numbers_.wait(lock, [this, fd] { return !closing_.contains(fd); });
  ++busy_;
  if (refusal != 0) {
    queue(waiter, refusal);
    return;
  }
  auto [found, added] = watches_.try_emplace(fd);
  Watch& watch = found->second;
  const bool idle = !added && watch.first == nullptr && !watch.inService;
  append(watch.first, watch.last, waiter);
  waiter->place_ = Waiter::Place::kWatched;
  if (!added && !idle) {
    return;  // armed already, or in service and re-armed after
  }
  if (!arm(fd, watch, added)) {
    const int refusal = errno;
    watches_.erase(found);
    queue(waiter, refusal);
  }
}

void EventLoop::end(Waiter* waiter) {
  std::lock_guard lock(mutex_);
  waiter->ended_.store(true, std::memory_order_release);
  if (waiter->place_ == Waiter::Place::kAtWork) {
    return;  // its thread looks at ended() when its step is over
  }
  Waiter** link = nullptr;
  Waiter** last = nullptr;
  if (waiter->place_ == Waiter::Place::kWatched) {
    Watch& watch = watches_.at(waiter->fd_);
    link = &watch.first;
    last = &watch.last;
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
  if (waiter->place_ == Waiter::Place::kWatched) {
    const Watch& watch = watches_.at(waiter->fd_);
    if (watch.first == nullptr && !watch.inService) {
      unwatch(waiter->fd_);
    }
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
      if (const auto found = watches_.find(fd); found != watches_.end()) {
        Watch& watch = found->second;
        Waiter* waiter = watch.first;
        watch.first = watch.last = nullptr;
        while (waiter != nullptr) {
          Waiter* const next = waiter->next_;
          waiter->ended_.store(true, std::memory_order_release);
          finishSoon(waiter);
          waiter = next;
        }
        if (!watch.inService) {
          unwatch(fd);  // otherwise serve() lets go of it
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
      for (Waiter* waiter : atWorkInPool_) {
        if (waiter != nullptr && waiter->fd_ == fd) {
          waiter->ended_.store(true, std::memory_order_release);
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

bool EventLoop::arm(int fd, Watch& watch, bool added) {
  epoll_event event{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = keyOf(fd, watch.generation)}};
  if (!added && systemCalls.epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0) {
    return true;
  }
  // A new watch, or the file its registration was for has gone: a registration of its own.
  watch.generation = ++generations_;
  event.data.u64 = keyOf(fd, watch.generation);
  return systemCalls.epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventLoop::unwatch(int fd) {
  // The descriptor may be closed already (by another handle on the same number), which took
  // the registration with it.
  systemCalls.epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(fd);
}

void EventLoop::finishSoon(Waiter* waiter) {
  waiter->place_ = Waiter::Place::kAtWork;
  waiter->next_ = ended_;
  ended_ = waiter;
  // Not retried: a non-blocking eventfd never waits, so no signal interrupts it (and giving up
  // here would lose the wake-up).
  const std::uint64_t one = 1;
  systemCalls.write(wakeUp_, &one, sizeof one);
}

bool EventLoop::usesNumber(int fd) const {
  if (const auto found = watches_.find(fd); found != watches_.end() && found->second.inService) {
    return true;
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
}

void EventLoop::runIOThread() {
  epoll_event events[64];
  for (;;) {
    const int count = systemCalls.epoll_wait(epoll_, events, 64, -1);
    // One pool for the reports of one wait.
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    NSUInteger finished = 0;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 != kWakeUpKey) {
        finished += serve(events[i].data.u64);
        continue;
      }
      std::uint64_t ends = 0;
      systemCalls.read(wakeUp_, &ends, sizeof ends);  // non-blocking, as in finishSoon: never interrupted
      Waiter* ended;
      {
        std::lock_guard lock(mutex_);
        ended = ended_;
        ended_ = nullptr;
      }
      finished += finishAll(ended);
    }
    pool->drain();
    countDone(finished);
  }
}

NSUInteger EventLoop::serve(std::uint64_t key) {
  const int fd = static_cast<int>(static_cast<std::uint32_t>(key));
  Waiter* waiting;
  {
    std::lock_guard lock(mutex_);
    const auto found = watches_.find(fd);
    if (found == watches_.end() || keyOf(fd, found->second.generation) != key) {
      return 0;  // a report of a registration that has gone since
    }
    Watch& watch = found->second;
    waiting = watch.first;
    watch.first = watch.last = nullptr;
    watch.inService = true;
    for (Waiter* waiter = waiting; waiter != nullptr; waiter = waiter->next_) {
      waiter->place_ = Waiter::Place::kAtWork;
    }
  }
  // In the order they started, each does what it can: the first reader takes the bytes, and
  // the next finds nothing and waits again.
  Waiter* stillFirst = nullptr;
  Waiter* stillLast = nullptr;
  // Finished in the order they were served, so that two reads of one stream post in order.
  Waiter* doneFirst = nullptr;
  Waiter* doneLast = nullptr;
  while (waiting != nullptr) {
    Waiter* waiter = waiting;
    waiting = waiter->next_;
    waiter->next_ = nullptr;
    if (waiter->descriptorReported()) {
      append(doneFirst, doneLast, waiter);
    } else {
      append(stillFirst, stillLast, waiter);
    }
  }
  {
    std::lock_guard lock(mutex_);
    Watch& watch = watches_.at(fd);
    // Those still waiting go first again, before any that started meanwhile; one ended while
    // at work is done now (end() set the flag under this lock, so none is missed), and so is
    // every one when the number is closing (closeNumber() has ended the others).
    const bool closing = closing_.contains(fd);
    Waiter* first = nullptr;
    Waiter* last = nullptr;
    for (Waiter* waiter = stillFirst; waiter != nullptr;) {
      Waiter* next = waiter->next_;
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
      waiter = next;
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
      unwatch(fd);
      numbers_.notify_all();
    } else if (watch.first != nullptr && !arm(fd, watch, false)) {
      // The descriptor went under its waiters (closed by no handle, which would have ended
      // them first): the pool lets each report why.
      const int refusal = errno;
      Waiter* waiter = watch.first;
      watches_.erase(fd);
      while (waiter != nullptr) {
        Waiter* next = waiter->next_;
        queue(waiter, refusal);
        waiter = next;
      }
    }
  }
  return finishAll(doneFirst);
}

void EventLoop::runPoolThread(int slot) {
  for (;;) {
    Waiter* waiter;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return queuedFirst_ != nullptr; });
      waiter = queuedFirst_;
      queuedFirst_ = waiter->next_;
      if (queuedFirst_ == nullptr) {
        queuedLast_ = nullptr;
      }
      waiter->next_ = nullptr;
      waiter->place_ = Waiter::Place::kAtWork;
      atWorkInPool_[slot] = waiter;
    }
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    if (!waiter->ended()) {
      waiter->runUnwatched(waiter->refusal_);
    }
    {
      std::lock_guard lock(mutex_);
      atWorkInPool_[slot] = nullptr;
    }
    numbers_.notify_all();
    const NSUInteger finished = finishAll(waiter);
    pool->drain();
    countDone(finished);
  }
}

NSUInteger EventLoop::finishAll(Waiter* first) {
  NSUInteger finished = 0;
  while (first != nullptr) {
    Waiter* waiter = first;
    first = waiter->next_;
    waiter->finish();
    ++finished;
  }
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
