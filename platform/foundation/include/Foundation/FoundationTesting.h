// Foundation's test seams: the counts that a scenario leaves where it found them, the early
// start of the event loop, the table of system calls and the count of allocations. Tests and
// benchmarks use them; a program has no need of them.
#pragma once

#include <Foundation/NSFileHandle.h>
#include <Foundation/NSObject.h>

#include <atomic>
#include <stdexcept>
#include <type_traits>

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

// The number of stand-in objects alive in the process (created and not yet freed), immortal
// ones left out: what a scenario can leak.
FOUNDATION_EXPORT NSUInteger FoundationLiveObjectCount();

// The number of background operations still busy: started, and not yet done handing over their
// notification and letting go of what they held.
FOUNDATION_EXPORT NSUInteger FoundationBusyBackgroundOperationCount();
// Waits until no background operation is busy. For tests, which end a scenario with it before
// comparing live objects and descriptors.
FOUNDATION_EXPORT void FoundationWaitUntilNoBackgroundOperationIsBusy();
// Makes the event loop's threads and descriptors, which live as long as the process, and the
// calling thread's run loop's own set, which lives as long as the thread, if the first background
// operation has not made them yet. For tests' warm-ups, which make what lives as long as the
// process before they count threads and descriptors. Throws std::system_error when the system
// gives none.
FOUNDATION_EXPORT void FoundationStartBackgroundEventLoop();

// The seam at the system: every system call of the library goes through one process-wide table
// of function pointers, the system's own functions unless a test replaces an entry for a scope,
// to make the call fail or do less than it was asked.

// One entry of the table: the address of the function that a call runs. Each call reads it with
// one plain load (relaxed: an entry changes only while the library is idle) and calls it.
template <class Function>
class FoundationSystemCall;

template <class Result, class... Arguments>
class FoundationSystemCall<Result(Arguments...)> {
 public:
  using Function = Result(Arguments...);

  constexpr FoundationSystemCall(Function* function) : function_(function) {}
  FoundationSystemCall(const FoundationSystemCall&) = delete;
  FoundationSystemCall& operator=(const FoundationSystemCall&) = delete;

  Result operator()(Arguments... arguments) const { return function_.load(std::memory_order_relaxed)(arguments...); }
  // Puts `function` in the entry; answers the one it replaced.
  Function* exchange(Function* function) { return function_.exchange(function, std::memory_order_relaxed); }

 private:
  std::atomic<Function*> function_;
};

// Each system function that the library calls, under its own name and with its own signature,
// except open, which the library never asks to create a file, so it takes no mode, and fcntl,
// which it only asks for a descriptor's file status flags, so it takes no argument.
struct FoundationSystemCalls {
  FoundationSystemCall<int(const char* path, int flags)> open;
  FoundationSystemCall<ssize_t(int fd, void* buffer, size_t count)> read;
  FoundationSystemCall<ssize_t(int fd, const void* buffer, size_t count)> write;
  FoundationSystemCall<ssize_t(int fd, const iovec* pieces, int count, off_t offset, int flags)> preadv2;
  FoundationSystemCall<off_t(int fd, off_t offset, int whence)> lseek;
  FoundationSystemCall<int(int fd, off_t length)> ftruncate;
  FoundationSystemCall<int(int fd)> fsync;
  FoundationSystemCall<int(int fd)> close;
  FoundationSystemCall<int(int* ends, int flags)> pipe2;
  FoundationSystemCall<int(int fd, sockaddr* address, socklen_t* length, int flags)> accept4;
  FoundationSystemCall<int(int fd, int level, int name, void* value, socklen_t* length)> getsockopt;
  FoundationSystemCall<int(int flags)> epoll_create1;
  FoundationSystemCall<int(int epoll, int operation, int fd, epoll_event* event)> epoll_ctl;
  FoundationSystemCall<int(int epoll, epoll_event* events, int count, int timeout)> epoll_wait;
  FoundationSystemCall<int(unsigned int value, int flags)> eventfd;
  FoundationSystemCall<int(int fd, struct stat* status)> fstat;
  FoundationSystemCall<int(int fd, int command)> fcntl;
  FoundationSystemCall<int(const char* path, struct stat* status)> stat;
  FoundationSystemCall<char*(const char* path, char* resolved)> realpath;
  FoundationSystemCall<char*(char* buffer, size_t size)> getcwd;
  FoundationSystemCall<int(int how, const sigset_t* set, sigset_t* previous)> pthread_sigmask;
  FoundationSystemCall<int(sigset_t* set)> sigpending;
  FoundationSystemCall<int(const sigset_t* set, siginfo_t* info, const timespec* timeout)> sigtimedwait;
  FoundationSystemCall<int(int signal, const struct sigaction* action, struct sigaction* previous)> sigaction;
  FoundationSystemCall<int(pthread_t thread, int signal)> pthread_kill;
};

// The table that every call of the library goes through.
FOUNDATION_EXPORT FoundationSystemCalls& FoundationSystemCallTable();

// For the life of the scope, every call of one entry goes to `replacement`; then the entry is
// what it was. Made only while no background operation is busy (std::logic_error otherwise), so
// that none is in the middle of a call; a scenario that starts one waits until none is busy
// before its replacement ends. For example:
//   const FoundationSystemCallReplacement full(
//       &FoundationSystemCalls::fsync, [](int) { errno = ENOSPC; return -1; });
template <class Function>
class FoundationSystemCallReplacement {
 public:
  FoundationSystemCallReplacement(FoundationSystemCall<Function> FoundationSystemCalls::*entry,
                                  std::type_identity_t<Function>* replacement)
      : entry_(FoundationSystemCallTable().*entry), replaced_(exchangeWhileIdle(entry_, replacement)) {}
  ~FoundationSystemCallReplacement() { entry_.exchange(replaced_); }
  FoundationSystemCallReplacement(const FoundationSystemCallReplacement&) = delete;
  FoundationSystemCallReplacement& operator=(const FoundationSystemCallReplacement&) = delete;

  // The function that the entry held, for a replacement that calls on to it.
  Function* replaced() const { return replaced_; }

 private:
  static Function* exchangeWhileIdle(FoundationSystemCall<Function>& entry, Function* replacement) {
    if (FoundationBusyBackgroundOperationCount() != 0) {
      throw std::logic_error("a system call is replaced while a background operation is busy");
    }
    return entry.exchange(replacement);
  }

  FoundationSystemCall<Function>& entry_;
  Function* const replaced_;
};

// Foundation's test seam at the heap: between start and stop, the allocations that the calling
// thread makes through the library (its buffers, its pool's stack, and whatever operator new
// counts with FoundationAllocationFails) are counted, and the `failing`-th of them (1 the first;
// 0 none) fails as an allocation fails when the system has no room. Stop answers the count.
FOUNDATION_EXPORT void FoundationStartCountingAllocations(NSUInteger failing);
FOUNDATION_EXPORT NSUInteger FoundationStopCountingAllocations();
// Counts one allocation of the calling thread and answers whether it is the one to fail: what a
// test program's operator new asks, so that the library's objects and containers count too.
FOUNDATION_EXPORT bool FoundationAllocationFails();
