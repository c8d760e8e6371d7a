#include <Foundation/NSFileHandle.h>
#include <Foundation/NSString.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Buffers.h"
#include "FileHandleState.h"
#include "SystemCalls.h"

// Offsets travel as unsigned 64-bit values down to lseek and ftruncate; a 32-bit build gets
// 64-bit offsets from _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");

using foundation::RetryInterrupted;
using foundation::systemCalls;

namespace {

// The most one read or write asks for, well inside ssize_t at every word size.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

}  // namespace

void foundation::RaiseFileHandleException(const char* selector, const char* text) {
  NSException::raise_format(NSFileHandleOperationException, CFSTR("*** -[NSFileHandle %s]: %s"), selector, text);
}

void foundation::RaiseFileHandleError(const char* selector, int error) {
  RaiseFileHandleException(selector, std::strerror(error));
}

ssize_t foundation::ReadOnce(int fd, void* buffer, std::size_t count) {
  return RetryInterrupted(systemCalls.read, fd, buffer, std::min(count, kMaxTransfer));
}

std::optional<UInt64> foundation::RemainingInRegularFile(int fd) {
  struct stat status;
  if (systemCalls.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  const off_t offset = systemCalls.lseek(fd, 0, SEEK_CUR);
  if (offset < 0) {
    return std::nullopt;
  }
  return status.st_size > offset ? static_cast<UInt64>(status.st_size - offset) : 0;
}

namespace {

using foundation::RaiseFileHandleError;

// One read of up to `count` bytes; 0 means the end.
std::size_t readSome(int fd, void* buffer, std::size_t count, const char* selector) {
  const ssize_t done = foundation::ReadOnce(fd, buffer, count);
  if (done < 0) {
    RaiseFileHandleError(selector, errno);
  }
  return static_cast<std::size_t>(done);
}

NSData* readUpTo(int fd, NSUInteger limit, const char* selector) {
  return foundation::ReadUpTo(
      fd, limit, [fd, selector](void* buffer, std::size_t count) { return readSome(fd, buffer, count, selector); });
}

off_t seek(int fd, off_t offset, int whence, const char* selector) {
  const off_t result = systemCalls.lseek(fd, offset, whence);
  if (result < 0) {
    RaiseFileHandleError(selector, errno);
  }
  return result;
}

// Blocks SIGPIPE in the calling thread for the life of the guard, so that a write to a pipe or
// socket whose reader is gone fails with EPIPE instead of killing the process; the signal's
// disposition is never touched.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    systemCalls.pthread_sigmask(SIG_BLOCK, &sigpipe_, &previousMask_);
    // Only a thread that was already blocking SIGPIPE can have one pending (any other thread
    // would have taken it), so the others spare a system call on every write.
    if (sigismember(&previousMask_, SIGPIPE) == 1) {
      sigset_t pending;
      systemCalls.sigpending(&pending);
      pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    }
  }
  ~SigpipeBlock() { systemCalls.pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // After EPIPE: takes back the SIGPIPE that the failed write raised, leaving one that was
  // already pending for its owner. With no time to wait, no signal can interrupt the take.
  void consumeOwnSigpipe() {
    if (!pendingBefore_) {
      const timespec immediately{};
      systemCalls.sigtimedwait(&sigpipe_, nullptr, &immediately);
    }
  }

 private:
  sigset_t sigpipe_;
  sigset_t previousMask_;
  bool pendingBefore_ = false;
};

void writeAll(int fd, const char* bytes, std::size_t length, const char* selector, bool mayRaiseSigpipe) {
  std::optional<SigpipeBlock> block;
  if (mayRaiseSigpipe) {
    block.emplace();
  }
  while (length > 0) {
    const ssize_t done = RetryInterrupted(systemCalls.write, fd, bytes, std::min(length, kMaxTransfer));
    if (done < 0) {
      const int error = errno;
      if (error == EPIPE && block) {
        block->consumeOwnSigpipe();
      }
      RaiseFileHandleError(selector, error);
    }
    bytes += done;
    length -= static_cast<std::size_t>(done);
  }
}

// A handle that lives as long as the process: retain and release no longer count, so being
// freed never closes it.
class NSSharedFileHandle : public NSFileHandle {
 public:
  explicit NSSharedFileHandle(int fd) {
    initWithFileDescriptor(fd);
    makeImmortal();
  }
};

// The null device: no descriptor; reads are empty, writes vanish, offsets are 0.
class NSNullDeviceHandle final : public NSSharedFileHandle {
 public:
  NSNullDeviceHandle() : NSSharedFileHandle(-1) {}
  NSData* readDataOfLength(NSUInteger) override { return NSData::data(); }
  NSData* readDataToEndOfFile() override { return NSData::data(); }
  NSData* availableData() override { return NSData::data(); }
  void writeData(NSData*) override {}
  unsigned long long offsetInFile() override { return 0; }
  unsigned long long seekToEndOfFile() override { return 0; }
  void seekToFileOffset(unsigned long long) override {}
  void truncateFileAtOffset(unsigned long long) override {}
  void synchronizeFile() override {}
  void closeFile() override {}
  int fileDescriptor() override { return -1; }
  // Its background operations complete at once, having nothing to wait for
  // (FileHandleBackground.cpp).
};

}  // namespace

void NSFileHandle::State::requireUsable(std::uintptr_t word, std::uintptr_t refused, const char* selector) const {
  // A closed handle raises as the system would, without touching the old number, which a later
  // open may have reused; so does a negative descriptor, on which nothing could wait.
  if ((word & kClosed) != 0 || fd < 0) {
    RaiseFileHandleError(selector, EBADF);
  }
  if ((word & refused) != 0) {
    foundation::RaiseFileHandleException(selector, "background operation already in progress");
  }
}

// One message's use of the descriptor, for as long as the message works on it: closeFile on
// another thread meanwhile leaves the number open, and the use that ends last closes it.
class NSFileHandle::State::DescriptorUse {
 public:
  // Raises as requireUsable does; `refused` is kPending for a read. The use is taken before the
  // word is looked at, and given back when the message is refused.
  DescriptorUse(State& state, const char* selector, std::uintptr_t refused = 0) : state_(state) {
    const std::uintptr_t word = state.uses.fetch_add(kOneUse, std::memory_order_acquire);
    if ((word & (kClosed | refused)) != 0 || state.fd < 0) [[unlikely]] {
      end();
      state.requireUsable(word, refused, selector);
    }
  }
  ~DescriptorUse() { end(); }
  DescriptorUse(const DescriptorUse&) = delete;
  DescriptorUse& operator=(const DescriptorUse&) = delete;

  int fd() const { return state_.fd; }

 private:
  // The closeFile that closed the handle has returned, so a failing close has nobody to tell.
  void end() {
    if (state_.endUse() && state_.fd >= 0) {
      foundation::CloseNumber(state_.fd);
    }
  }

  State& state_;
};

NSFileHandle::NSFileHandle() : state_(foundation::RaisingOutOfMemory([] { return new State; })) {}

NSFileHandle::~NSFileHandle() {
  if (state_->closeOnDealloc && state_->fd >= 0 && !state_->isClosed()) {
    foundation::CloseNumber(state_->fd);
  }
  delete state_;
}

NSFileHandle* NSFileHandle::alloc() { return new NSFileHandle(); }

NSFileHandle* NSFileHandle::initWithFileDescriptor(int fd) { return initWithFileDescriptor_closeOnDealloc(fd, NO); }

NSFileHandle* NSFileHandle::initWithFileDescriptor_closeOnDealloc(int fd, BOOL closeOnDealloc) {
  state_->fd = fd;
  state_->closeOnDealloc = closeOnDealloc != NO;
  return this;
}

// Function-local statics make each shared handle once, even when threads ask at the same time.
NSFileHandle* NSFileHandle::fileHandleWithStandardInput() {
  static NSFileHandle* const handle = new NSSharedFileHandle(STDIN_FILENO);
  return handle;
}

NSFileHandle* NSFileHandle::fileHandleWithStandardOutput() {
  static NSFileHandle* const handle = new NSSharedFileHandle(STDOUT_FILENO);
  return handle;
}

NSFileHandle* NSFileHandle::fileHandleWithStandardError() {
  static NSFileHandle* const handle = new NSSharedFileHandle(STDERR_FILENO);
  return handle;
}

NSFileHandle* NSFileHandle::fileHandleWithNullDevice() {
  static NSFileHandle* const handle = new NSNullDeviceHandle();
  return handle;
}

NSData* NSFileHandle::readDataOfLength(NSUInteger length) {
  const State::DescriptorUse use(*state_, "readDataOfLength:", State::kPending);
  return length == 0 ? NSData::data() : readUpTo(use.fd(), length, "readDataOfLength:");
}

NSData* NSFileHandle::readDataToEndOfFile() {
  const State::DescriptorUse use(*state_, "readDataToEndOfFile", State::kPending);
  return readUpTo(use.fd(), std::numeric_limits<NSUInteger>::max(), "readDataToEndOfFile");
}

NSData* NSFileHandle::availableData() {
  const State::DescriptorUse use(*state_, "availableData", State::kPending);
  const int fd = use.fd();
  // The kind of descriptor decides what the message gives, so a failed fstat raises.
  struct stat status;
  if (systemCalls.fstat(fd, &status) != 0) {
    RaiseFileHandleError("availableData", errno);
  }
  if (S_ISREG(status.st_mode)) {
    return readUpTo(fd, std::numeric_limits<NSUInteger>::max(), "availableData");
  }
  // A pipe or socket: the read waits for the first byte or the end, then gives what is there.
  NSMutableData* data = NSMutableData::dataWithCapacity(foundation::kReadChunk);
  data->setFilledLength(readSome(fd, data->mutableBytes(), foundation::kReadChunk, "availableData"));
  return data;
}

void NSFileHandle::writeData(NSData* data) {
  const NSUInteger length = objc_msgSend(data, &NSData::length);
  if (length == 0) {
    return;
  }
  const State::DescriptorUse use(*state_, "writeData:");
  writeAll(use.fd(), static_cast<const char*>(data->bytes()), length, "writeData:",
           state_->writeMayRaiseSigpipe(use.fd()));
}

bool NSFileHandle::State::writeMayRaiseSigpipe(int descriptor) {
  if (!closeOnDealloc) {
    return true;
  }
  SigpipeRisk risk = ownedDescriptorRisk.load(std::memory_order_relaxed);
  if (risk == SigpipeRisk::kUnknown) {
    struct stat status {};
    const bool stream =
        systemCalls.fstat(descriptor, &status) != 0 || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
    risk = stream ? SigpipeRisk::kPossible : SigpipeRisk::kNone;
    ownedDescriptorRisk.store(risk, std::memory_order_relaxed);
  }
  return risk == SigpipeRisk::kPossible;
}

unsigned long long NSFileHandle::offsetInFile() {
  const State::DescriptorUse use(*state_, "offsetInFile");
  return static_cast<UInt64>(seek(use.fd(), 0, SEEK_CUR, "offsetInFile"));
}

unsigned long long NSFileHandle::seekToEndOfFile() {
  const State::DescriptorUse use(*state_, "seekToEndOfFile");
  return static_cast<UInt64>(seek(use.fd(), 0, SEEK_END, "seekToEndOfFile"));
}

void NSFileHandle::seekToFileOffset(unsigned long long offset) {
  const State::DescriptorUse use(*state_, "seekToFileOffset:");
  // An offset beyond the largest off_t turns negative, which lseek refuses (EINVAL).
  seek(use.fd(), static_cast<off_t>(offset), SEEK_SET, "seekToFileOffset:");
}

void NSFileHandle::truncateFileAtOffset(unsigned long long offset) {
  const State::DescriptorUse use(*state_, "truncateFileAtOffset:");
  const int fd = use.fd();
  if (RetryInterrupted(systemCalls.ftruncate, fd, static_cast<off_t>(offset)) != 0) {
    RaiseFileHandleError("truncateFileAtOffset:", errno);
  }
  seek(fd, static_cast<off_t>(offset), SEEK_SET, "truncateFileAtOffset:");
}

void NSFileHandle::synchronizeFile() {
  const State::DescriptorUse use(*state_, "synchronizeFile");
  const int fd = use.fd();
  // Pipes, terminals and special files cannot be synchronized, which is not a failure.
  if (RetryInterrupted(systemCalls.fsync, fd) != 0 && errno != EINVAL && errno != EROFS) {
    RaiseFileHandleError("synchronizeFile", errno);
  }
}

void NSFileHandle::closeFile() {
  // A pending background operation lets go of the descriptor first, so that the event loop never
  // touches the number once a later open may have reused it.
  if (!state_->beginClosing()) {
    return;
  }
  // A message still using the descriptor on another thread closes it when it ends, so closeFile
  // never waits for a read or write that may block.
  if (!state_->endUse() || state_->fd < 0) {
    return;
  }
  // Linux frees the descriptor even when close is interrupted, so EINTR is not retried: the
  // number may already belong to someone else.
  if (foundation::CloseNumber(state_->fd) != 0 && errno != EINTR) {
    RaiseFileHandleError("closeFile", errno);
  }
}

int NSFileHandle::fileDescriptor() { return state_->isClosed() ? -1 : state_->fd; }
