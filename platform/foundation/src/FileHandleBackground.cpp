// The background operations of NSFileHandle. Each runs on a worker thread of its own, which
// waits only in poll() on the descriptor and a wake-up eventfd, so that closeFile can end it at
// any moment, and which ends once it has handed over its notification.
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSNumber.h>
#include <Foundation/NSRunLoop.h>
#include <Foundation/NSString.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FileHandleState.h"

NSString* const NSFileHandleReadCompletionNotification = CFSTR("NSFileHandleReadCompletionNotification");
NSString* const NSFileHandleReadToEndOfFileCompletionNotification =
    CFSTR("NSFileHandleReadToEndOfFileCompletionNotification");
NSString* const NSFileHandleConnectionAcceptedNotification = CFSTR("NSFileHandleConnectionAcceptedNotification");
NSString* const NSFileHandleDataAvailableNotification = CFSTR("NSFileHandleDataAvailableNotification");
NSString* const NSFileHandleNotificationDataItem = CFSTR("NSFileHandleNotificationDataItem");
NSString* const NSFileHandleNotificationFileHandleItem = CFSTR("NSFileHandleNotificationFileHandleItem");
NSString* const NSFileHandleNotificationMonitorModes = CFSTR("NSFileHandleNotificationMonitorModes");
NSString* const NSFileHandleError = CFSTR("NSFileHandleError");

using foundation::BackgroundOutcome;

namespace {

// Blocks every signal in the calling thread for the life of the guard.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// The name each worker thread bears, so that a debugger, ps and the tests tell the workers from
// the program's own threads (and from a sanitizer's).
constexpr char kWorkerThreadName[] = "NSFileHandle";

// The worker threads, one per operation, each detached, so that a thread that has finished
// frees itself without waiting for anyone to join it. A worker counts as busy until it has let
// go of everything it held.
class WorkerThreads {
 public:
  // Never freed: a worker may still be waiting while the process exits.
  static WorkerThreads& shared() {
    static WorkerThreads* const threads = new WorkerThreads;
    return *threads;
  }

  // Runs `work` on a new thread. Throws std::system_error when the system gives no thread.
  void start(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      ++busy_;
    }
    // The new thread inherits the mask: signals stay with the program's own threads.
    SignalsBlocked blocked;
    try {
      std::thread([this, work = std::move(work)] {
        pthread_setname_np(pthread_self(), kWorkerThreadName);
        work();
        finish();
      }).detach();
    } catch (...) {
      finish();
      throw;
    }
  }

  NSUInteger busyCount() {
    std::lock_guard lock(mutex_);
    return busy_;
  }

  void waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  // A worker's last act.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  NSUInteger busy_ = 0;
};

}  // namespace

// One operation, from its start on the caller's thread to the notification its worker hands
// over. It holds a reference to the handle and one to the starter's run loop until then.
class NSFileHandle::State::BackgroundOperation {
 public:
  // What the worker does, answering what to post.
  using Work = BackgroundOutcome (BackgroundOperation::*)();

  // Starts `work` on `handle`, to end with the notification `name`. Raises
  // NSFileHandleOperationException naming `selector` when the handle is closed, when an
  // operation is pending on it, or when the system gives no eventfd or thread.
  static void start(NSFileHandle* handle, NSString* name, Work work, const char* selector) {
    State& state = *handle->state_;
    // Held until `pending` is set: the worker clears it under the same lock.
    std::lock_guard lock(state.mutex);
    state.requireUsable(state.uses.load(std::memory_order_relaxed), kPending, selector);
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      foundation::RaiseFileHandleError(selector, errno);
    }
    auto* operation = new BackgroundOperation(handle, state.fd, wake, name, work);
    try {
      WorkerThreads::shared().start([operation] {
        NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
        operation->run();
        delete operation;  // inside the pool, in case freeing the handle autoreleases
        pool->drain();
      });
    } catch (const std::system_error& failure) {
      delete operation;
      foundation::RaiseFileHandleError(selector, failure.code().value());
    }
    state.pending = operation;
    state.uses.fetch_or(kPending, std::memory_order_relaxed);
  }

  // Under the handle's lock, from closeFile: wakes the worker, which then reports EBADF.
  void end() {
    const std::uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // One read of up to 64 KiB; empty data at the end and on failure.
  BackgroundOutcome readOnce() {
    return readOutcome([this] {
      NSMutableData* data = NSMutableData::dataWithCapacity(foundation::kReadChunk);
      data->setFilledLength(readSome(data->mutableBytes(), foundation::kReadChunk));
      return data;
    });
  }

  BackgroundOutcome readToEndOfFile() {
    return readOutcome([this] {
      return foundation::ReadUpTo(fd_, std::numeric_limits<NSUInteger>::max(),
                                  [this](void* buffer, std::size_t count) { return readSome(buffer, count); });
    });
  }

  BackgroundOutcome acceptConnection() {
    if (const int error = waitUntilReadable(); error != 0) {
      return {.error = error};
    }
    int accepted;
    do {
      accepted = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
      return {.error = errno};
    }
    return {.accepted = static_cast<NSFileHandle*>(
                NSFileHandle::alloc()->initWithFileDescriptor_closeOnDealloc(accepted, YES)->autorelease())};
  }

  BackgroundOutcome waitForData() { return {.error = waitUntilReadable()}; }

 private:
  BackgroundOperation(NSFileHandle* handle, int fd, int wake, NSString* name, Work work)
      : handle_(static_cast<NSFileHandle*>(handle->retain())),
        runLoop_(static_cast<NSRunLoop*>(NSRunLoop::currentRunLoop()->retain())),
        fd_(fd),
        wake_(wake),
        name_(name),
        work_(work) {}

  ~BackgroundOperation() {
    close(wake_);
    runLoop_->release();
    handle_->release();
  }

  // On the worker, inside its pool.
  void run() {
    const BackgroundOutcome outcome = (this->*work_)();
    letGoOfDescriptor();
    foundation::PostBackgroundOutcome(runLoop_, handle_, name_, outcome);
  }

  // Clears the handle's pending operation: from here on closeFile may close the descriptor,
  // and another operation or a synchronous read may start.
  void letGoOfDescriptor() {
    State& state = *handle_->state_;
    {
      std::lock_guard lock(state.mutex);
      state.pending = nullptr;
      state.uses.fetch_and(~kPending, std::memory_order_release);
    }
    state.released.notify_all();
  }

  // 0 once the descriptor is readable: data, the end or an error is there, which the read
  // tells apart. Otherwise the errno to report: EBADF when closeFile ended the operation.
  int waitUntilReadable() {
    pollfd watched[] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (poll(watched, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      if (watched[1].revents != 0 || (watched[0].revents & POLLNVAL) != 0) {
        return EBADF;
      }
      if (watched[0].revents != 0) {
        return 0;
      }
    }
  }

  // One read once the descriptor is readable; 0 at the end and when the wait or the read
  // failed, whose errno is kept for the notification.
  std::size_t readSome(void* buffer, std::size_t count) {
    error_ = waitUntilReadable();
    if (error_ != 0) {
      return 0;
    }
    const ssize_t done = foundation::ReadOnce(fd_, buffer, count);
    if (done < 0) {
      error_ = errno;
      return 0;
    }
    return static_cast<std::size_t>(done);
  }

  // The data that `read` answers, with the error that ended it. No room for a buffer
  // (NSMallocException, the only exception a read raises) reports ENOMEM and empty data.
  template <class Read>
  BackgroundOutcome readOutcome(Read&& read) {
    try {
      NSData* data = read();
      return {.data = data, .error = error_};
    } catch (NSException*) {
      return {.data = NSData::data(), .error = ENOMEM};
    }
  }

  NSFileHandle* const handle_;
  NSRunLoop* const runLoop_;
  const int fd_;
  const int wake_;
  NSString* const name_;
  const Work work_;
  int error_ = 0;
};

bool NSFileHandle::State::beginClosing() {
  std::unique_lock lock(mutex);
  if ((uses.load(std::memory_order_relaxed) & kClosed) != 0) {
    return false;
  }
  // Closed first, so that nothing starts on the descriptor while the worker lets go of it. The
  // bit is clear, so one addition sets it and adds the use.
  uses.fetch_add(kClosed + kOneUse, std::memory_order_acq_rel);
  if (pending != nullptr) {
    pending->end();
    released.wait(lock, [this] { return pending == nullptr; });
  }
  return true;
}

void foundation::PostBackgroundOutcome(NSRunLoop* runLoop, NSFileHandle* handle, NSString* name,
                                       const BackgroundOutcome& outcome) {
  NSDictionary* userInfo = nullptr;
  if (outcome.data != nullptr || outcome.accepted != nullptr || outcome.error != 0) {
    userInfo = NSDictionary::dictionaryWithPairs(
        {{NSFileHandleNotificationDataItem, outcome.data},
         {NSFileHandleNotificationFileHandleItem, outcome.accepted},
         {NSFileHandleError, outcome.error != 0 ? NSNumber::numberWithInt(outcome.error) : nullptr}});
  }
  runLoop->performNotification(NSNotification::notificationWithName_object_userInfo(name, handle, userInfo));
}

void NSFileHandle::readInBackgroundAndNotify() {
  State::BackgroundOperation::start(this, NSFileHandleReadCompletionNotification, &State::BackgroundOperation::readOnce,
                                    "readInBackgroundAndNotify");
}

void NSFileHandle::readToEndOfFileInBackgroundAndNotify() {
  State::BackgroundOperation::start(this, NSFileHandleReadToEndOfFileCompletionNotification,
                                    &State::BackgroundOperation::readToEndOfFile,
                                    "readToEndOfFileInBackgroundAndNotify");
}

void NSFileHandle::acceptConnectionInBackgroundAndNotify() {
  State::BackgroundOperation::start(this, NSFileHandleConnectionAcceptedNotification,
                                    &State::BackgroundOperation::acceptConnection,
                                    "acceptConnectionInBackgroundAndNotify");
}

void NSFileHandle::waitForDataInBackgroundAndNotify() {
  State::BackgroundOperation::start(this, NSFileHandleDataAvailableNotification,
                                    &State::BackgroundOperation::waitForData, "waitForDataInBackgroundAndNotify");
}

NSUInteger FoundationBusyBackgroundOperationCount() { return WorkerThreads::shared().busyCount(); }

void FoundationWaitUntilNoBackgroundOperationIsBusy() { WorkerThreads::shared().waitUntilIdle(); }
