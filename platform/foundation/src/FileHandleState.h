// What a file handle holds, and the reading routines that its synchronous messages and its
// background operations share. Private to the library.
#pragma once

#include <Foundation/NSData.h>
#include <Foundation/NSFileHandle.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include <sys/types.h>

struct NSFileHandle::State {
  // One background operation, held by the event loop while it waits (FileHandleBackground.cpp).
  class BackgroundOperation;
  // The notification that ends one, keeping it in progress until its delivery.
  class BackgroundNotification;
  // One message's use of the descriptor (NSFileHandle.cpp).
  class DescriptorUse;

  // Set by init, before the handle is shared, and never changed: closeFile marks the handle
  // closed in `uses` instead, so that a message in flight keeps the number it works on.
  int fd = -1;
  bool closeOnDealloc = false;

  // Whether a write to `descriptor` (the handle's) can raise SIGPIPE, so that the write must
  // block it. A descriptor the handle owns is its alone, so its kind is looked up once, at the
  // first write: only a pipe, FIFO or socket can raise it. One the handle borrows (the standard
  // streams, a descriptor its caller keeps) may be replaced with dup2 at any time, so every
  // write to it is guarded.
  bool writeMayRaiseSigpipe(int descriptor);
  enum class SigpipeRisk : unsigned char { kUnknown, kNone, kPossible };
  std::atomic<SigpipeRisk> ownedDescriptorRisk{SigpipeRisk::kUnknown};

  // The descriptor's state in one word, so that a message takes and gives back its use with
  // one atomic instruction each: kClosed once closeFile has begun (no message starts on the
  // descriptor from then on), kPending while a background operation is in progress (from its
  // start until its notification is delivered, so that a handle has at most one on its way),
  // and above them the number of messages using it. The descriptor is closed by whoever sees
  // the closed handle's last use end: closeFile itself, or the message that was still using it, so that
  // a number is never closed under a message nor touched after it may have been reused.
  // A message refused by a closed handle has taken and given back a use too, so the count can
  // reach none more than once: kNumberClosed, set by the first to see it, keeps the others from
  // closing the number again. kClosed and kPending change only under `mutex`.
  static constexpr std::uintptr_t kClosed = 1;
  static constexpr std::uintptr_t kPending = 2;
  static constexpr std::uintptr_t kNumberClosed = 4;
  static constexpr std::uintptr_t kOneUse = 8;
  std::atomic<std::uintptr_t> uses{0};

  bool isClosed() const { return (uses.load(std::memory_order_acquire) & kClosed) != 0; }
  // Raises NSFileHandleOperationException naming `selector` when `word` (of `uses`) is closed
  // or the descriptor negative ("Bad file descriptor"), or when `word` has a bit of `refused`
  // set ("background operation already in progress": kPending, for a read or an operation).
  void requireUsable(std::uintptr_t word, std::uintptr_t refused, const char* selector) const;
  // Gives back one use; answers whether it was the last of a closed handle, whose descriptor
  // the caller then closes. An operation still in progress then has only its notification on
  // the way: closeFile waited until the event loop let go of the descriptor.
  bool endUse() {
    if ((uses.fetch_sub(kOneUse, std::memory_order_acq_rel) & ~kPending) != (kClosed | kOneUse)) {
      return false;
    }
    return (uses.fetch_or(kNumberClosed, std::memory_order_acq_rel) & kNumberClosed) == 0;
  }
  // From closeFile: marks the handle closed, holding a use of its own that the caller ends; an
  // operation that the event loop still holds is woken first, and the loop has let go of the
  // descriptor when this returns (a notification on its way is delivered as it is). False when
  // the handle was already closed.
  bool beginClosing();

  // Guards `pending`, and the kClosed and kPending bits of `uses`.
  std::mutex mutex;
  // Signalled when the event loop has let go of the pending operation's descriptor.
  std::condition_variable released;
  // The operation in progress while the event loop holds it, before its notification is posted.
  BackgroundOperation* pending = nullptr;
};

namespace foundation {

// One read of a pipe or socket, one background read, and the first buffer of a read whose
// size nothing tells.
constexpr NSUInteger kReadChunk = 64 * 1024;

// Raises NSFileHandleOperationException "*** -[NSFileHandle SELECTOR]: TEXT".
[[noreturn]] void RaiseFileHandleException(const char* selector, const char* text);
// The same with the system's text for `error`.
[[noreturn]] void RaiseFileHandleError(const char* selector, int error);

// Closes descriptor number `fd` of a handle, answering as close does; what the background
// operations of any handle had pending on the number ends first (EventLoop::closeNumber).
int CloseNumber(int fd);

// One read of up to `count` bytes, retrying EINTR: the number read, 0 at the end, or -1 with
// errno set.
ssize_t ReadOnce(int fd, void* buffer, std::size_t count);

// What is left to read of a regular file: its size from fstat less the offset. Nothing for
// pipes, sockets, devices and folders, whose size says nothing about what a read gives, and
// nothing when fstat fails (the read that follows reports the error).
std::optional<UInt64> RemainingInRegularFile(int fd);

// Reads into new autoreleased data until `limit` bytes or the end, taking the bytes from
// `readSome(buffer, count)`, which answers how many it put there (0: the end, or the reader
// gave up). The first buffer has the size of what a regular file has left; when a buffer is
// full, a small read on the stack tells whether more is coming before the buffer grows, so a
// file whose size was right is read into one buffer and a huge limit never allocates more than
// what arrives (about twice at most). Inline in its caller, for the reason
// bench/module_io_bench.cpp gives beside its small read.
template <class ReadSome>
[[gnu::always_inline]] inline NSMutableData* ReadUpTo(int fd, NSUInteger limit, ReadSome&& readSome) {
  NSUInteger capacity = std::min(limit, kReadChunk);
  if (limit > kReadChunk) {
    if (const std::optional<UInt64> remaining = RemainingInRegularFile(fd)) {
      capacity = static_cast<NSUInteger>(std::min<UInt64>(limit, *remaining));
    }
  }
  NSMutableData* data = NSMutableData::dataWithCapacity(capacity);
  for (NSUInteger length = 0; length < limit; length = data->length()) {
    if (length == data->capacity()) {
      char probe[4096];
      const std::size_t more = readSome(probe, std::min<NSUInteger>(sizeof probe, limit - length));
      if (more == 0) {
        break;
      }
      data->appendBytes_length(probe, more);
      continue;
    }
    const std::size_t more =
        readSome(static_cast<char*>(data->mutableBytes()) + length, std::min(limit, data->capacity()) - length);
    if (more == 0) {
      break;
    }
    data->setFilledLength(length + more);
  }
  return data;
}

}  // namespace foundation
