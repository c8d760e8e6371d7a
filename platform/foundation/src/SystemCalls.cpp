/*
 * Defines the table of system functions that the library calls through, and holds the program's
 * interrupt check. When a call made by RetryInterrupted fails with EINTR, the check decides
 * between another run and giving up.
 */
#include "SystemCalls.h"

#include <Foundation/FoundationInterruptCheck.h>

#include <atomic>
#include <cstdlib>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::atomic<FoundationInterruptCheck> interruptCheck{nullptr};

}  // namespace

// `open` and `fcntl` are variadic, so lambdas give them fixed signatures; this `open` passes no
// mode, so its flags must not include O_CREAT.
constinit FoundationSystemCalls foundation::systemCalls{
    .open = +[](const char* path, int flags) { return ::open(path, flags); },
    .read = &::read,
    .write = &::write,
    .preadv2 = &::preadv2,
    .lseek = &::lseek,
    .ftruncate = &::ftruncate,
    .fsync = &::fsync,
    .close = &::close,
    .pipe2 = &::pipe2,
    .accept4 = &::accept4,
    .getsockopt = &::getsockopt,
    .epoll_create1 = &::epoll_create1,
    .epoll_ctl = &::epoll_ctl,
    .epoll_wait = &::epoll_wait,
    .eventfd = &::eventfd,
    .fstat = &::fstat,
    .fcntl = +[](int fd, int command) { return ::fcntl(fd, command); },
    .stat = &::stat,
    .realpath = &::realpath,
    .getcwd = &::getcwd,
    .pthread_sigmask = &::pthread_sigmask,
    .sigpending = &::sigpending,
    .sigtimedwait = &::sigtimedwait,
    .sigaction = &::sigaction,
    .pthread_kill = &::pthread_kill,
};

FoundationSystemCalls& FoundationSystemCallTable() { return foundation::systemCalls; }

void FoundationSetInterruptCheck(FoundationInterruptCheck check) {
  interruptCheck.store(check, std::memory_order_release);
}

bool foundation::InterruptCheckGivesUp() {
  // Loaded once, so a concurrent change to null cannot come between the test and the call.
  const FoundationInterruptCheck check = interruptCheck.load(std::memory_order_acquire);
  if (check == nullptr) {
    return false;
  }
  const bool givesUp = check();
  // The check may have changed errno, and a caller that gives up reads it.
  errno = EINTR;
  return givesUp;
}
