// How Foundation and the host runtime allocate on their hot paths: spares kept per thread for the
// next allocation of their kind, byte buffers aligned for fast copies (huge pages for big ones),
// bytes kept inside the allocation of their object, and the heap's tuning for large buffers.
//
// Threading: every spare belongs to one thread. A chunk freed on a thread becomes that thread's
// spare, whoever allocated it, and the thread's next allocation of its kind takes it back; when
// the thread ends its spares go back to the heap, and so does what it frees from then on. So
// the spares need no atomics and no locked instruction, and nothing assumes which thread makes
// or frees what. Declare each slot `constinit thread_local` in the initial-exec model: it is then
// a plain object at a fixed offset from the thread pointer, one load on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include <malloc.h>

// Internal to each library that links it: Foundation, a shared library, exports none of it.
#pragma GCC visibility push(hidden)

namespace dare::common {

// Copies are slow between addresses a few bytes apart modulo the page size, which is where
// malloc puts large blocks; 64-byte alignment is fast at every offset.
constexpr std::size_t kBufferAlignment = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// The smallest chunk worth keeping as a spare: smaller ones come quickly from the heap's own
// per-thread cache, and would only push out a large spare.
constexpr std::size_t kSpareFrom = 4096;

constexpr std::size_t RoundUp(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// True when a chunk of `usable` bytes holds `size` bytes without wasting more than half of
// itself: when a spare may serve a new allocation of `size`.
constexpr bool FitsWithoutWastingHalf(std::size_t usable, std::size_t size) {
  return usable >= size && usable / 2 <= size;
}

// ---- Spares

// The heap a spare's chunks come from and go back to: malloc's, or for allocateObject one that
// also allocates (the heap of a library's objects, which fails as that library fails).
struct MallocHeap {
  static void release(void* chunk) { std::free(chunk); }
  static std::size_t usableSize(void* chunk) { return malloc_usable_size(chunk); }
};

namespace spare_detail {

// What the end of its thread needs of a slot.
struct Link {
  enum class State : unsigned char { Unused, Armed, Ended };
  void* chunk = nullptr;
  Link* next = nullptr;              // the thread's next armed slot
  void (*release)(void*) = nullptr;  // the heap's, for the end of the thread
  State state = State::Unused;
};

// Puts `link` on the calling thread's list of slots that are emptied when it ends.
void ArmForThreadEnd(Link& link, void (*release)(void*));

}  // namespace spare_detail

// One freed chunk of `Heap`, kept by one thread for its next allocation of that kind.
template <class Heap = MallocHeap>
class SpareSlot {
 public:
  constexpr SpareSlot() = default;
  SpareSlot(const SpareSlot&) = delete;
  SpareSlot& operator=(const SpareSlot&) = delete;

  // The spare (null when there is none), for a slot whose chunks all have one size.
  void* take() { return std::exchange(link_.chunk, nullptr); }

  // The spare when it holds `size` bytes without wasting half of itself; otherwise null, and the
  // spare stays for a later allocation that fits it.
  void* takeFitting(std::size_t size) {
    void* chunk = link_.chunk;
    if (chunk == nullptr || !FitsWithoutWastingHalf(Heap::usableSize(chunk), size)) {
      return nullptr;
    }
    link_.chunk = nullptr;
    return chunk;
  }

  // Makes `chunk` the spare (the newest freed is the likeliest size of the next) and gives the
  // former one back to the heap; once the thread has ended, gives back `chunk` itself.
  void keep(void* chunk) {
    if (link_.state != State::Armed) [[unlikely]] {
      if (link_.state == State::Ended) {
        Heap::release(chunk);
        return;
      }
      spare_detail::ArmForThreadEnd(link_, &Heap::release);
    }
    if (void* former = std::exchange(link_.chunk, chunk)) {
      Heap::release(former);
    }
  }

  // For a class's own operator new and delete, whose spare is one object of `objectSize` bytes
  // and `extra` more after it: only an object of exactly that size takes or leaves the spare (a
  // subclass's bigger ones go to the heap), and every new chunk gets the `extra` bytes.
  void* allocateObject(std::size_t size, std::size_t objectSize, std::size_t extra = 0) {
    if (size == objectSize) {
      if (void* spare = take()) {
        return spare;
      }
    }
    return Heap::allocate(size + extra);
  }
  void freeObject(void* object, std::size_t size, std::size_t objectSize) {
    if (size == objectSize) {
      keep(object);
    } else {
      Heap::release(object);
    }
  }

 private:
  using State = spare_detail::Link::State;
  spare_detail::Link link_;
};

// ---- Buffers

// A new buffer of `size` bytes (more than 0), 64-byte aligned, contents undefined; null when the
// system has no room. From one huge page on it starts on a huge-page boundary and asks for
// transparent huge pages, so filling it takes one fault per 2 MiB instead of one per 4 KiB.
// Smaller ones are aligned inside a heap chunk (the calling thread's spare when it fits), whose
// address goes just before the buffer.
void* AllocateBuffer(std::size_t size);
void FreeBuffer(void* buffer);

// ---- Bytes kept inside their object
// An object that holds a few bytes keeps them in its own allocation, after itself: one
// allocation instead of two, which is much of what a small read costs besides the system call.

// What an allocation adds after its object for `count` bytes aligned to `alignment`.
constexpr std::size_t RoomAfterObject(std::size_t count, std::size_t alignment = kBufferAlignment) {
  return alignment - 1 + count;
}

// Where those bytes begin, after the `objectSize` bytes of the object at `object`.
inline char* BytesAfterObject(void* object, std::size_t objectSize, std::size_t alignment = kBufferAlignment) {
  return reinterpret_cast<char*>(RoundUp(reinterpret_cast<std::uintptr_t>(object) + objectSize, alignment));
}

// ---- The heap

// Without this, malloc hands blocks above 128 KiB to mmap and gives them back on free, and trims
// the heap's top, so every large read faults its pages in afresh. The highest mmap threshold
// malloc accepts keeps buffers up to 32 MiB (16 MiB at 32 bits) in the heap, and a trim
// threshold twice that keeps the freed ones for the next read. Process-wide: the host program
// calls it first thing in main.
void KeepLargeBuffersInTheHeap();

}  // namespace dare::common

#pragma GCC visibility pop
