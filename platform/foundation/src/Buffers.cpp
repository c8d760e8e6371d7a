#include "Buffers.h"

#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <sys/mman.h>

#include "ThreadRecord.h"

// Copies are slow between addresses a few bytes apart modulo the page size, which is where
// malloc puts large blocks; 64-byte alignment is fast at every offset. A buffer of one huge
// page or more starts on a huge-page boundary and asks for transparent huge pages, so filling
// it takes one fault per 2 MiB instead of one per 4 KiB. Smaller buffers are aligned by hand
// inside a malloc chunk one alignment larger, whose address goes just before the buffer:
// glibc's aligned allocation splits a larger chunk and frees the pieces every time, which costs
// more than a small read. Only huge buffers start on a huge-page boundary, so that is how
// FreeBuffer tells the two apart.
namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSpareFrom = 4096;  // the smallest chunk kept as a thread's spare

// Without this, malloc hands blocks above 128 KiB to mmap and gives them back on free, and
// trims the heap's top, so every large read faults its pages in afresh. The highest mmap
// threshold malloc accepts keeps buffers up to 32 MiB (16 MiB at 32 bits) in the heap, and a
// trim threshold twice that keeps the freed ones for the next read.
__attribute__((constructor)) void keepLargeBuffersMapped() {
  constexpr int kMmapThreshold = static_cast<int>(4 * 1024 * 1024 * sizeof(long));
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold);
}

bool onHugePageBoundary(const void* buffer) { return reinterpret_cast<std::uintptr_t>(buffer) % kHugePage == 0; }

[[noreturn]] void raiseNoRoom(std::size_t size) {
  NSException::raise_format(NSMallocException, CFSTR("*** unable to allocate a buffer of %zu bytes"), size);
}

void* allocateHuge(std::size_t size) {
  void* buffer = nullptr;
  if (posix_memalign(&buffer, kHugePage, size) != 0) {
    raiseNoRoom(size);
  }
  // Only advice: a kernel without transparent huge pages refuses it, and small pages serve.
  madvise(buffer, size, MADV_HUGEPAGE);
  return buffer;
}

// A heap chunk of `size` bytes at least: the calling thread's spare when it holds them without
// wasting more than half of itself, so that a loop of reads or writes of one size reuses one
// buffer instead of asking the heap for a large chunk and giving it back every time.
void* heapChunk(std::size_t size) {
  foundation::ThreadRecord& record = foundation::CurrentThreadRecord();
  if (record.spareBuffer != nullptr) {
    const std::size_t usable = malloc_usable_size(record.spareBuffer);
    if (usable >= size && usable / 2 <= size) {
      return foundation::ThreadRecord::take(record.spareBuffer);
    }
  }
  return std::malloc(size);
}

void* allocateAligned(std::size_t size) {
  // Room for the chunk's address before the buffer, and for one step past a huge-page boundary.
  auto* chunk = static_cast<char*>(heapChunk(size + 2 * kAlignment));
  if (chunk == nullptr) {
    raiseNoRoom(size);
  }
  auto start = reinterpret_cast<std::uintptr_t>(chunk) + sizeof(void*);
  start = (start + kAlignment - 1) / kAlignment * kAlignment;
  auto* buffer = reinterpret_cast<char*>(start);
  if (onHugePageBoundary(buffer)) {
    buffer += kAlignment;
  }
  std::memcpy(buffer - sizeof(void*), &chunk, sizeof(void*));
  return buffer;
}

}  // namespace

namespace foundation {

void* AllocateBuffer(std::size_t size) { return size >= kHugePage ? allocateHuge(size) : allocateAligned(size); }

void FreeBuffer(void* buffer) {
  if (onHugePageBoundary(buffer)) {
    std::free(buffer);
    return;
  }
  void* chunk = nullptr;
  std::memcpy(&chunk, static_cast<char*>(buffer) - sizeof(void*), sizeof(void*));
  // Small chunks come quickly from the heap's own per-thread cache, and would only push out a
  // large spare.
  ThreadRecord& record = CurrentThreadRecord();
  std::free(malloc_usable_size(chunk) >= kSpareFrom ? record.swapIn(record.spareBuffer, chunk) : chunk);
}

}  // namespace foundation
