// The background operations of NSFileHandle: each is a small record that the event loop holds
// while it waits (EventLoop.h); its buffer is taken once its descriptor is ready. A descriptor's
// file status flags belong to its open file description, which others may share, so they are
// never changed: a read asks the system not to wait (RWF_NOWAIT), and an accept, which cannot,
// runs on a pool thread that the loop interrupts when it must, so that no thread that serves
// other operations blocks on what another reader took.
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSNumber.h>
#include <Foundation/NSRunLoop.h>
#include <Foundation/NSString.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "EventLoop.h"
#include "FileHandleState.h"
#include "FollowedNotification.h"
#include "SystemCalls.h"

NSString* const NSFileHandleReadCompletionNotification = CFSTR("NSFileHandleReadCompletionNotification");
NSString* const NSFileHandleReadToEndOfFileCompletionNotification =
    CFSTR("NSFileHandleReadToEndOfFileCompletionNotification");
NSString* const NSFileHandleConnectionAcceptedNotification = CFSTR("NSFileHandleConnectionAcceptedNotification");
NSString* const NSFileHandleDataAvailableNotification = CFSTR("NSFileHandleDataAvailableNotification");
NSString* const NSFileHandleNotificationDataItem = CFSTR("NSFileHandleNotificationDataItem");
NSString* const NSFileHandleNotificationFileHandleItem = CFSTR("NSFileHandleNotificationFileHandleItem");
NSString* const NSFileHandleNotificationMonitorModes = CFSTR("NSFileHandleNotificationMonitorModes");
NSString* const NSFileHandleError = CFSTR("NSFileHandleError");

using foundation::EventLoop;
using foundation::RetryInterrupted;
using foundation::systemCalls;

namespace {

// What a read that must not wait answers for "nothing there now".
constexpr ssize_t kNothingYet = -2;

// One read of up to `count` bytes that does not wait: the number read, 0 at the end,
// kNothingYet when nothing is there, or -1 with errno set. A kind of descriptor that cannot
// tell (a terminal, say) gets a plain read, which epoll has just reported ready.
ssize_t ReadWithoutWaiting(int fd, void* buffer, std::size_t count) {
  iovec piece{buffer, std::min<std::size_t>(count, std::numeric_limits<ssize_t>::max())};
  const ssize_t done = RetryInterrupted(systemCalls.preadv2, fd, &piece, 1, -1, RWF_NOWAIT);
  if (done >= 0 || (errno != EAGAIN && errno != EOPNOTSUPP)) {
    return done;
  }
  return errno == EAGAIN ? kNothingYet : foundation::ReadOnce(fd, buffer, count);
}

// How a background operation ended: the items of its notification's userInfo, each left out
// when nil or 0 (no userInfo at all when every one is).
struct BackgroundOutcome {
  NSData* data = nullptr;
  NSFileHandle* accepted = nullptr;
  int error = 0;
};

}  // namespace

// The notification that ends an operation. The operation stays in progress until the run loop is
// about to deliver it, so that an observer may start the next one; one dropped undelivered (the
// thread that would deliver it has ended) ends its operation as it is freed.
class NSFileHandle::State::BackgroundNotification final : public foundation::FollowedNotification {
 public:
  // The notification `name` about `handle`, whose operation is in progress, with the userInfo of
  // `outcome`; autoreleased.
  static NSNotification* make(NSFileHandle* handle, NSString* name, const BackgroundOutcome& outcome) {
    NSDictionary* userInfo = nullptr;
    if (outcome.data != nullptr || outcome.accepted != nullptr || outcome.error != 0) {
      userInfo = NSDictionary::dictionaryWithPairs(
          {{NSFileHandleNotificationDataItem, outcome.data},
           {NSFileHandleNotificationFileHandleItem, outcome.accepted},
           {NSFileHandleError, outcome.error != 0 ? NSNumber::numberWithInt(outcome.error) : nullptr}});
    }
    auto* notification = new BackgroundNotification();
    notification->initWithName_object_userInfo(name, handle, userInfo)->autorelease();
    return notification;
  }

  // The handle may start another operation, or read.
  static void endOperation(NSFileHandle* handle) {
    State& state = *handle->state_;
    std::lock_guard lock(state.mutex);
    state.uses.fetch_and(~kPending, std::memory_order_release);
  }

  void willBeDelivered() override { endOperationOnce(); }

 private:
  ~BackgroundNotification() override { endOperationOnce(); }

  void endOperationOnce() {
    if (inProgress_) {
      inProgress_ = false;
      endOperation(static_cast<NSFileHandle*>(object()));
    }
  }

  bool inProgress_ = true;
};

// One operation, from its start on the caller's thread to its notification, which the starter's
// run loop makes from it. It holds a reference to the handle and one to that run loop until then,
// and the objects of its outcome as it gathers them; a short read's bytes it keeps itself, so
// that a read served on a loop thread allocates nothing there.
class NSFileHandle::State::BackgroundOperation final : public EventLoop::Waiter,
                                                      public foundation::NotificationToMake {
 public:
  enum class Kind : unsigned char { kReadOnce, kReadToEndOfFile, kAcceptConnection, kWaitForData };

  // The notification each kind ends with, the selector that starts it, and what the null device,
  // which has nothing to wait for, gives at once (the end of the file, no socket to accept on),
  // in the order of Kind.
  struct Started {
    NSString* const* notification;
    const char* selector;
    bool nullDeviceGivesData;
    int nullDeviceError;
  };
  static constexpr Started kStarted[] = {
      {&NSFileHandleReadCompletionNotification, "readInBackgroundAndNotify", true, 0},
      {&NSFileHandleReadToEndOfFileCompletionNotification, "readToEndOfFileInBackgroundAndNotify", true, 0},
      {&NSFileHandleConnectionAcceptedNotification, "acceptConnectionInBackgroundAndNotify", false, ENOTSOCK},
      {&NSFileHandleDataAvailableNotification, "waitForDataInBackgroundAndNotify", false, 0},
  };

  // Starts an operation of `kind` on `handle`, to end with its kind's notification. Raises
  // NSFileHandleOperationException naming the kind's selector when the handle is closed, when an
  // operation is in progress on it, or when the system gives the loop no thread or descriptor.
  static void start(NSFileHandle* handle, Kind kind) {
    const Started& started = kStarted[static_cast<std::size_t>(kind)];
    NSString* const name = *started.notification;
    const char* const selector = started.selector;
    State& state = *handle->state_;
    if (handle == NSFileHandle::fileHandleWithNullDevice()) {
      completeOnTheNullDevice(started);
      return;
    }
    // Held until `pending` is set: the loop clears it under the same lock.
    std::lock_guard lock(state.mutex);
    state.requireUsable(state.uses.load(std::memory_order_relaxed), kPending, selector);
    auto* operation = new BackgroundOperation(handle, state.fd, name, kind);
    try {
      EventLoop::shared().start(operation->runLoop_, operation, neverDoneBecause(state.fd, kind));
    } catch (const std::system_error& failure) {
      delete operation;
      foundation::RaiseFileHandleError(selector, failure.code().value());
    }
    state.pending = operation;
    state.uses.fetch_or(kPending, std::memory_order_relaxed);
  }

  // The errno of work of `kind` that can never be done on `fd`, which is then reported at once: a
  // read of a descriptor open only for writing, an accept on what is not a socket; 0 otherwise.
  static int neverDoneBecause(int fd, Kind kind) {
    switch (kind) {
      case Kind::kReadOnce:
      case Kind::kReadToEndOfFile: {
        const int flags = systemCalls.fcntl(fd, F_GETFL);
        return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY ? EBADF : 0;
      }
      case Kind::kAcceptConnection: {
        int listening = 0;
        socklen_t length = sizeof listening;
        return systemCalls.getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 && errno == ENOTSOCK
                   ? ENOTSOCK
                   : 0;
      }
      case Kind::kWaitForData:
        return 0;
    }
    return 0;
  }

  // Posts at once on the calling thread's run loop what the null device gives; in progress, as
  // any operation, until delivered. (Its descriptor, -1, is not one to wait on.)
  static void completeOnTheNullDevice(const Started& started) {
    NSFileHandle* const handle = NSFileHandle::fileHandleWithNullDevice();
    State& state = *handle->state_;
    {
      std::lock_guard lock(state.mutex);
      if ((state.uses.load(std::memory_order_relaxed) & kPending) != 0) {
        foundation::RaiseFileHandleException(started.selector, "background operation already in progress");
      }
      state.uses.fetch_or(kPending, std::memory_order_relaxed);
    }
    NSRunLoop::currentRunLoop()->performNotification(BackgroundNotification::make(
        handle, *started.notification,
        {.data = started.nullDeviceGivesData ? NSData::data() : nullptr, .error = started.nullDeviceError}));
  }

  // Under the handle's lock, from closeFile: the loop lets go of the descriptor, and the
  // notification reports EBADF.
  void end() { EventLoop::shared().end(this); }

  Step descriptorReported() override {
    const auto stepOf = [](bool over) { return over ? Step::kOver : Step::kWaitAgain; };
    try {
      switch (kind_) {
        case Kind::kReadOnce:
          return stepOf(readOnceWithoutWaiting());
        case Kind::kReadToEndOfFile:
          return stepOf(readOnToTheEnd());
        case Kind::kAcceptConnection:
          return Step::kMayBlock;  // another process may take the connection first
        case Kind::kWaitForData:
          return stepOf(over());
      }
    } catch (NSException*) {
      noRoomForTheData();
    }
    return Step::kOver;
  }

  bool runUnwatched(int refusal) override {
    if (refusal != 0 && refusal != EPERM) {
      return over(refusal);
    }
    try {
      switch (kind_) {
        case Kind::kReadOnce:
          done_ = true;  // whatever ended() says from here on, readFile has seen it
          keep(NSMutableData::dataWithCapacity(foundation::kReadChunk));
          data_->setFilledLength(readFile(data_->mutableBytes(), foundation::kReadChunk));
          return true;
        case Kind::kReadToEndOfFile:
          done_ = true;
          keep(foundation::ReadUpTo(fd(), std::numeric_limits<NSUInteger>::max(),
                                    [this](void* buffer, std::size_t count) { return readFile(buffer, count); }));
          return true;
        case Kind::kAcceptConnection:
          return accept();
        case Kind::kWaitForData:
          return over();
      }
    } catch (NSException*) {
      noRoomForTheData();
    }
    return true;
  }

  void finish() override {
    if (!done_ && ended()) {
      error_ = EBADF;
    }
    letGoOfDescriptor();
    queueIn(runLoop_);
  }

  NSNotification* make() override {
    if (data_ == nullptr && (kind_ == Kind::kReadOnce || kind_ == Kind::kReadToEndOfFile)) {
      keep(dataWith(shortRead_, shortReadLength_));
    }
    NSNotification* const notification =
        BackgroundNotification::make(handle_, name_, {.data = data_, .accepted = accepted_, .error = error_});
    delete this;
    return notification;
  }

  void drop() override {
    BackgroundNotification::endOperation(handle_);
    delete this;
  }

 private:
  BackgroundOperation(NSFileHandle* handle, int fd, NSString* name, Kind kind)
      : Waiter(fd),
        handle_(static_cast<NSFileHandle*>(handle->retain())),
        runLoop_(static_cast<NSRunLoop*>(NSRunLoop::currentRunLoop()->retain())),
        name_(name),
        kind_(kind) {}

  ~BackgroundOperation() {
    objc_msgSend(accepted_, &NSObject::release);
    objc_msgSend(data_, &NSObject::release);
    runLoop_->release();
    handle_->release();
  }

  // From here on closeFile may close the descriptor; the operation stays in progress until its
  // notification, posted next, is delivered. Posting after this keeps `pending` clear for the
  // operation that an observer of the notification starts.
  void letGoOfDescriptor() {
    State& state = *handle_->state_;
    {
      std::lock_guard lock(state.mutex);
      state.pending = nullptr;
    }
    state.released.notify_all();
  }

  void keep(NSMutableData* data) { data_ = static_cast<NSMutableData*>(data->retain()); }

  // Answers whether the work is over, which it always is from here on.
  bool over(int error = 0) {
    error_ = error;
    done_ = true;
    return true;
  }

  // No room for a buffer (NSMallocException, the only exception a read raises): ENOMEM and
  // empty data.
  void noRoomForTheData() {
    objc_msgSend(data_, &NSObject::release);
    data_ = nullptr;
    over(ENOMEM);
  }

  static NSMutableData* dataWith(const void* bytes, NSUInteger length) {
    NSMutableData* data = NSMutableData::dataWithCapacity(length);
    data->appendBytes_length(bytes, length);
    return data;
  }

  // Into the loop thread's stack first, so that the data takes only the room of what came; a
  // short read stays in the operation until its run loop makes the data.
  bool readOnceWithoutWaiting() {
    char arrived[foundation::kReadChunk];
    const ssize_t done = ReadWithoutWaiting(fd(), arrived, sizeof arrived);
    if (done == kNothingYet) {
      return false;
    }
    const int error = done < 0 ? errno : 0;
    const auto length = static_cast<NSUInteger>(done < 0 ? 0 : done);
    if (length <= sizeof shortRead_) {
      std::memcpy(shortRead_, arrived, length);
      shortReadLength_ = static_cast<unsigned char>(length);
    } else {
      keep(dataWith(arrived, length));
    }
    return over(error);
  }

  // Everything there now, into a buffer that doubles when full; over at the end or on failure.
  bool readOnToTheEnd() {
    if (data_ == nullptr) {
      keep(NSMutableData::dataWithCapacity(foundation::kReadChunk));
    }
    for (;;) {
      const NSUInteger length = data_->length();
      if (length == data_->capacity()) {
        data_->reserveCapacity(2 * length);
      }
      const ssize_t done =
          ReadWithoutWaiting(fd(), static_cast<char*>(data_->mutableBytes()) + length, data_->capacity() - length);
      if (done == kNothingYet) {
        return false;
      }
      if (done <= 0) {
        return over(done < 0 ? errno : 0);
      }
      data_->setFilledLength(length + static_cast<NSUInteger>(done));
    }
  }

  // One read of a descriptor that is always ready; 0 at the end, on failure (whose errno is
  // kept for the notification) and once closeFile has ended the operation.
  std::size_t readFile(void* buffer, std::size_t count) {
    if (ended()) {
      error_ = EBADF;
      return 0;
    }
    const ssize_t done = foundation::ReadOnce(fd(), buffer, count);
    if (done < 0) {
      error_ = errno;
      return 0;
    }
    return static_cast<std::size_t>(done);
  }

  // Waits for a connection until the loop interrupts the wait; answers whether it is over. A
  // loop thread takes no signal but the loop's own, so EINTR otherwise is only retried.
  bool accept() {
    while (!interrupted()) {
      const int accepted = systemCalls.accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        accepted_ = NSFileHandle::alloc()->initWithFileDescriptor_closeOnDealloc(accepted, YES);
        return over();
      }
      if (errno != EINTR) {
        return over(errno);
      }
    }
    return false;
  }

  NSFileHandle* const handle_;
  NSRunLoop* const runLoop_;
  NSString* const name_;
  const Kind kind_;
  bool done_ = false;  // the work is over, whatever ended() says
  int error_ = 0;
  NSMutableData* data_ = nullptr;
  NSFileHandle* accepted_ = nullptr;
  unsigned char shortReadLength_ = 0;
  char shortRead_[64];  // the data of a read no longer than this while data_ is nil
};

bool NSFileHandle::State::beginClosing() {
  std::unique_lock lock(mutex);
  if ((uses.load(std::memory_order_relaxed) & kClosed) != 0) {
    return false;
  }
  // Closed first, so that nothing starts on the descriptor while the loop lets go of it. The
  // bit is clear, so one addition sets it and adds the use.
  uses.fetch_add(kClosed + kOneUse, std::memory_order_acq_rel);
  if (pending != nullptr) {
    pending->end();
    released.wait(lock, [this] { return pending == nullptr; });
  }
  return true;
}

void NSFileHandle::readInBackgroundAndNotify() {
  State::BackgroundOperation::start(this, State::BackgroundOperation::Kind::kReadOnce);
}

void NSFileHandle::readToEndOfFileInBackgroundAndNotify() {
  State::BackgroundOperation::start(this, State::BackgroundOperation::Kind::kReadToEndOfFile);
}

void NSFileHandle::acceptConnectionInBackgroundAndNotify() {
  State::BackgroundOperation::start(this, State::BackgroundOperation::Kind::kAcceptConnection);
}

void NSFileHandle::waitForDataInBackgroundAndNotify() {
  State::BackgroundOperation::start(this, State::BackgroundOperation::Kind::kWaitForData);
}

int foundation::CloseNumber(int fd) { return EventLoop::shared().closeNumber(fd); }

NSUInteger FoundationBusyBackgroundOperationCount() { return EventLoop::shared().busyCount(); }

void FoundationWaitUntilNoBackgroundOperationIsBusy() { EventLoop::shared().waitUntilIdle(); }

void FoundationStartBackgroundEventLoop() { EventLoop::shared().startThreads(NSRunLoop::currentRunLoop()); }
