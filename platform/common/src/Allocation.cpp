#include "common/Allocation.h"

#include <cstring>

#include <pthread.h>
#include <sys/mman.h>

namespace dare::common {
namespace spare_detail {
namespace {

// Runs when a thread ends, after its thread-local objects are destroyed (which may still free
// into its slots), with the thread's newest armed slot.
void emptySlots(void* newest) {
  for (auto* link = static_cast<Link*>(newest); link != nullptr; link = std::exchange(link->next, nullptr)) {
    link->state = Link::State::Ended;
    if (void* chunk = std::exchange(link->chunk, nullptr)) {
      link->release(chunk);
    }
  }
}

pthread_key_t threadEndKey() {
  static const pthread_key_t key = [] {
    pthread_key_t created{};
    pthread_key_create(&created, emptySlots);
    return created;
  }();
  return key;
}

}  // namespace

void ArmForThreadEnd(Link& link, void (*release)(void*)) {
  const pthread_key_t key = threadEndKey();
  link.next = static_cast<Link*>(pthread_getspecific(key));
  link.release = release;
  link.state = Link::State::Armed;
  pthread_setspecific(key, &link);
}

}  // namespace spare_detail

namespace {

// The heap chunk of the calling thread's latest freed buffer.
[[gnu::tls_model("initial-exec")]] constinit thread_local SpareSlot<> spareChunk;

// Only huge buffers start on a huge-page boundary: that is how FreeBuffer tells the two apart.
bool onHugePageBoundary(const void* buffer) { return reinterpret_cast<std::uintptr_t>(buffer) % kHugePage == 0; }

void* allocateHuge(std::size_t size) {
  void* buffer = nullptr;
  if (posix_memalign(&buffer, kHugePage, size) != 0) {
    return nullptr;
  }
  // Only advice: a kernel without transparent huge pages refuses it, and small pages serve.
  madvise(buffer, size, MADV_HUGEPAGE);
  return buffer;
}

// Aligned by hand rather than by glibc's aligned allocation, which splits a larger chunk and
// frees the pieces every time, costing more than a small read. The spare serves when it fits,
// so that a loop of reads or writes of one size reuses one chunk instead of asking the heap for
// a large one and giving it back every time.
void* allocateInHeapChunk(std::size_t size) {
  // Room for the chunk's address before the buffer, and for one step past a huge-page boundary.
  const std::size_t chunkSize = size + 2 * kBufferAlignment;
  void* spare = spareChunk.takeFitting(chunkSize);
  auto* chunk = static_cast<char*>(spare != nullptr ? spare : std::malloc(chunkSize));
  if (chunk == nullptr) {
    return nullptr;
  }
  char* buffer = BytesAfterObject(chunk, sizeof(void*));
  if (onHugePageBoundary(buffer)) {
    buffer += kBufferAlignment;
  }
  std::memcpy(buffer - sizeof(void*), &chunk, sizeof(void*));
  return buffer;
}

}  // namespace

void* AllocateBuffer(std::size_t size) { return size >= kHugePage ? allocateHuge(size) : allocateInHeapChunk(size); }

void FreeBuffer(void* buffer) {
  if (onHugePageBoundary(buffer)) {
    std::free(buffer);
    return;
  }
  void* chunk = nullptr;
  std::memcpy(&chunk, static_cast<char*>(buffer) - sizeof(void*), sizeof(void*));
  if (malloc_usable_size(chunk) >= kSpareFrom) {
    spareChunk.keep(chunk);
  } else {
    std::free(chunk);
  }
}

void KeepLargeBuffersInTheHeap() {
  constexpr int kMmapThreshold = static_cast<int>(4 * 1024 * 1024 * sizeof(long));
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold);
}

}  // namespace dare::common
