#include "Buffers.h"

#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>

// Copies are slow between addresses a few bytes apart modulo the page size, which is where
// malloc puts large blocks; 64-byte alignment is fast at every offset. A buffer of one huge
// page or more starts on a huge-page boundary and asks for transparent huge pages, so filling
// it takes one fault per 2 MiB instead of one per 4 KiB.
namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Without this, malloc hands blocks above 128 KiB to mmap and gives them back on free, and
// trims the heap's top, so every large read faults its pages in afresh. The highest mmap
// threshold malloc accepts keeps buffers up to 32 MiB (16 MiB at 32 bits) in the heap, and a
// trim threshold twice that keeps the freed ones for the next read.
__attribute__((constructor)) void keepLargeBuffersMapped() {
  constexpr int kMmapThreshold = static_cast<int>(4 * 1024 * 1024 * sizeof(long));
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold);
}

}  // namespace

namespace foundation {

void* AllocateBuffer(std::size_t size) {
  const bool huge = size >= kHugePage;
  void* buffer = nullptr;
  if (posix_memalign(&buffer, huge ? kHugePage : kAlignment, size) != 0) {
    NSException::raise_format(NSMallocException, CFSTR("*** unable to allocate a buffer of %zu bytes"), size);
  }
  if (huge) {
    // Only advice: a kernel without transparent huge pages refuses it, and small pages serve.
    madvise(buffer, size, MADV_HUGEPAGE);
  }
  return buffer;
}

void FreeBuffer(void* buffer) { std::free(buffer); }

}  // namespace foundation
