// How the library allocates: the byte buffers behind NSData and the hash tables (those of the
// common allocator: every one 64-byte aligned, big ones backed by huge pages) and the memory of
// its objects, each raising NSMallocException when there is no room; and the seam through which
// a test makes one allocation of the calling thread fail (FoundationTesting.h).
#pragma once

#include <common/Allocation.h>

#include <cstddef>
#include <new>

namespace foundation {

// What the calling thread's allocations answer to while a test counts them.
struct AllocationWatch {
  bool counting = false;
  std::size_t counted = 0;
  std::size_t failing = 0;  // the number of the one to fail; 0 for none
};
[[gnu::tls_model("initial-exec")]] extern constinit thread_local AllocationWatch allocationWatch;

// Counts one allocation while a test counts them: true when it is the one to fail. Outside a
// test it costs one predictable branch.
bool CountAllocation();
inline bool AllocationFails() { return allocationWatch.counting && CountAllocation(); }

// Raises NSMallocException for an allocation of `size` bytes (0: a container's, of a size of its
// own) that found no room.
[[noreturn]] void RaiseOutOfMemory(std::size_t size);

// A new buffer of `size` bytes (more than 0), contents undefined. Raises NSMallocException
// when the system has no room for it.
void* AllocateBuffer(std::size_t size);
using dare::common::FreeBuffer;

// The heap of the library's objects: operator new's, raising NSMallocException for its
// std::bad_alloc.
struct ObjectHeap {
  static void* allocate(std::size_t size);
  static void release(void* memory) { ::operator delete(memory); }
};

// Answers what `work` answers; raises NSMallocException where operator new inside it found no
// room (std::bad_alloc): what the library's work with strings and containers runs in.
template <class Work>
decltype(auto) RaisingOutOfMemory(Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory(0);
  }
}

}  // namespace foundation
