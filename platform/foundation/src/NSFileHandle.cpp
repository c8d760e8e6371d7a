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

// Offsets travel as unsigned 64-bit values down to lseek and ftruncate; a 32-bit build gets
// 64-bit offsets from _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");

struct NSFileHandle::State {
  int fd = -1;
  bool closeOnDealloc = false;
};

namespace {

// One read of a pipe or socket, and the first buffer of a read whose size nothing tells.
constexpr NSUInteger kChunk = 64 * 1024;
// The most one read or write asks for, well inside ssize_t at every word size.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

[[noreturn]] void raiseFileHandleError(const char* selector, int error) {
  NSException::raise_format(NSFileHandleOperationException, CFSTR("*** -[NSFileHandle %s]: %s"), selector,
                            std::strerror(error));
}

// One read of up to `count` bytes; 0 means the end.
std::size_t readSome(int fd, void* buffer, std::size_t count, const char* selector) {
  for (;;) {
    const ssize_t done = read(fd, buffer, std::min(count, kMaxTransfer));
    if (done >= 0) {
      return static_cast<std::size_t>(done);
    }
    if (errno != EINTR) {
      raiseFileHandleError(selector, errno);
    }
  }
}

off_t seek(int fd, off_t offset, int whence, const char* selector) {
  const off_t result = lseek(fd, offset, whence);
  if (result < 0) {
    raiseFileHandleError(selector, errno);
  }
  return result;
}

// What is left to read of a regular file: its size from fstat less the offset. Nothing for
// pipes, sockets, devices and folders, whose size says nothing about what a read gives.
std::optional<UInt64> remainingInRegularFile(int fd, const char* selector) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    raiseFileHandleError(selector, errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  const off_t offset = seek(fd, 0, SEEK_CUR, selector);
  return status.st_size > offset ? static_cast<UInt64>(status.st_size - offset) : 0;
}

// Reads until `limit` bytes or the end. The first buffer has the size of what a regular file
// has left; when a buffer is full, a small read on the stack tells whether more is coming
// before the buffer grows, so a file whose size was right is read into one buffer and a huge
// limit never allocates more than what arrives (about twice at most).
NSData* readUpTo(int fd, NSUInteger limit, const char* selector) {
  NSUInteger capacity = std::min(limit, kChunk);
  if (limit > kChunk) {
    if (const std::optional<UInt64> remaining = remainingInRegularFile(fd, selector)) {
      capacity = static_cast<NSUInteger>(std::min<UInt64>(limit, *remaining));
    }
  }
  NSMutableData* data = NSMutableData::dataWithCapacity(capacity);
  for (NSUInteger length = 0; length < limit; length = data->length()) {
    if (length == data->capacity()) {
      char probe[4096];
      const std::size_t more = readSome(fd, probe, std::min<NSUInteger>(sizeof probe, limit - length), selector);
      if (more == 0) {
        break;
      }
      data->appendBytes_length(probe, more);
      continue;
    }
    const std::size_t more = readSome(fd, static_cast<char*>(data->mutableBytes()) + length,
                                      std::min(limit, data->capacity()) - length, selector);
    if (more == 0) {
      break;
    }
    data->setFilledLength(length + more);
  }
  return data;
}

// The descriptor to work on. A closed handle raises as the system would, without touching the
// old number, which a later open may have reused.
int openDescriptor(int fd, const char* selector) {
  if (fd < 0) {
    raiseFileHandleError(selector, EBADF);
  }
  return fd;
}

// Blocks SIGPIPE in the calling thread for the life of the guard, so that a write to a pipe or
// socket whose reader is gone fails with EPIPE instead of killing the process; the signal's
// disposition is never touched.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previousMask_);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // After EPIPE: takes back the SIGPIPE that the failed write raised, leaving one that was
  // already pending for its owner.
  void consumeOwnSigpipe() {
    if (!pendingBefore_) {
      const timespec immediately{};
      while (sigtimedwait(&sigpipe_, nullptr, &immediately) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  sigset_t sigpipe_;
  sigset_t previousMask_;
  bool pendingBefore_ = false;
};

void writeAll(int fd, const char* bytes, std::size_t length, const char* selector) {
  SigpipeBlock block;
  while (length > 0) {
    const ssize_t done = write(fd, bytes, std::min(length, kMaxTransfer));
    if (done >= 0) {
      bytes += done;
      length -= static_cast<std::size_t>(done);
    } else if (errno != EINTR) {
      const int error = errno;
      if (error == EPIPE) {
        block.consumeOwnSigpipe();
      }
      raiseFileHandleError(selector, error);
    }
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
};

}  // namespace

NSFileHandle::NSFileHandle() : state_(new State) {}

NSFileHandle::~NSFileHandle() {
  if (state_->closeOnDealloc && state_->fd >= 0) {
    close(state_->fd);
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
  const int fd = openDescriptor(state_->fd, "readDataOfLength:");
  return length == 0 ? NSData::data() : readUpTo(fd, length, "readDataOfLength:");
}

NSData* NSFileHandle::readDataToEndOfFile() {
  return readUpTo(openDescriptor(state_->fd, "readDataToEndOfFile"), std::numeric_limits<NSUInteger>::max(),
                  "readDataToEndOfFile");
}

NSData* NSFileHandle::availableData() {
  const int fd = openDescriptor(state_->fd, "availableData");
  if (remainingInRegularFile(fd, "availableData")) {
    return readUpTo(fd, std::numeric_limits<NSUInteger>::max(), "availableData");
  }
  // A pipe or socket: the read waits for the first byte or the end, then gives what is there.
  NSMutableData* data = NSMutableData::dataWithCapacity(kChunk);
  data->setFilledLength(readSome(fd, data->mutableBytes(), kChunk, "availableData"));
  return data;
}

void NSFileHandle::writeData(NSData* data) {
  const NSUInteger length = objc_msgSend(data, &NSData::length);
  if (length == 0) {
    return;
  }
  writeAll(openDescriptor(state_->fd, "writeData:"), static_cast<const char*>(data->bytes()), length, "writeData:");
}

unsigned long long NSFileHandle::offsetInFile() {
  return static_cast<UInt64>(seek(openDescriptor(state_->fd, "offsetInFile"), 0, SEEK_CUR, "offsetInFile"));
}

unsigned long long NSFileHandle::seekToEndOfFile() {
  return static_cast<UInt64>(seek(openDescriptor(state_->fd, "seekToEndOfFile"), 0, SEEK_END, "seekToEndOfFile"));
}

void NSFileHandle::seekToFileOffset(unsigned long long offset) {
  // An offset beyond the largest off_t turns negative, which lseek refuses (EINVAL).
  seek(openDescriptor(state_->fd, "seekToFileOffset:"), static_cast<off_t>(offset), SEEK_SET, "seekToFileOffset:");
}

void NSFileHandle::truncateFileAtOffset(unsigned long long offset) {
  const int fd = openDescriptor(state_->fd, "truncateFileAtOffset:");
  while (ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    if (errno != EINTR) {
      raiseFileHandleError("truncateFileAtOffset:", errno);
    }
  }
  seek(fd, static_cast<off_t>(offset), SEEK_SET, "truncateFileAtOffset:");
}

void NSFileHandle::synchronizeFile() {
  const int fd = openDescriptor(state_->fd, "synchronizeFile");
  while (fsync(fd) != 0) {
    // Pipes, terminals and special files cannot be synchronized, which is not a failure.
    if (errno == EINVAL || errno == EROFS) {
      return;
    }
    if (errno != EINTR) {
      raiseFileHandleError("synchronizeFile", errno);
    }
  }
}

void NSFileHandle::closeFile() {
  const int fd = state_->fd;
  if (fd < 0) {
    return;
  }
  state_->fd = -1;
  // Linux frees the descriptor even when close is interrupted, so EINTR is not retried: the
  // number may already belong to someone else.
  if (close(fd) != 0 && errno != EINTR) {
    raiseFileHandleError("closeFile", errno);
  }
}

int NSFileHandle::fileDescriptor() { return state_->fd; }
