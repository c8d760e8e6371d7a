// The allocation component shared by Foundation and the host runtime: the fits rule, aligned
// buffers and the chunks behind them, spare slots and their thread end, bytes inside objects.
#include <common/Allocation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

using dare::common::AllocateBuffer;
using dare::common::BytesAfterObject;
using dare::common::FreeBuffer;
using dare::common::kHugePage;
using dare::common::RoomAfterObject;
using dare::common::SpareSlot;

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The C heap, counting what slots give back to it (at thread end too, on the ending thread).
struct CountingHeap {
  static inline std::atomic<int> released{0};
  static void release(void* chunk) {
    ++released;
    std::free(chunk);
  }
  static std::size_t usableSize(void* chunk) { return malloc_usable_size(chunk); }
};

[[gnu::tls_model("initial-exec")]] constinit thread_local SpareSlot<CountingHeap> countedSpare;

TEST(Allocation, FitsWithoutWastingHalfAtItsEdges) {
  const struct {
    std::size_t usable;
    std::size_t size;
    bool fits;
  } cases[] = {{100, 100, true}, {100, 101, false}, {100, 50, true},   {100, 49, false},
               {101, 50, true},  {101, 49, false},  {4096, 2048, true}, {4096, 4097, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(dare::common::FitsWithoutWastingHalf(c.usable, c.size), c.fits) << c.usable << " for " << c.size;
  }
}

TEST(Allocation, EveryBufferIsAlignedAndItsChunkFoundBeforeIt) {
  // Held all at once, so that the chunks spread over several huge-page boundaries of the heap.
  std::vector<std::pair<char*, std::size_t>> buffers;
  for (std::size_t size = 1; size <= 5000; ++size) {
    buffers.emplace_back(static_cast<char*>(AllocateBuffer(size)), size);
  }
  for (std::size_t size : {std::size_t{64} << 10, (std::size_t{64} << 10) + 16, std::size_t{1} << 20, kHugePage - 1,
                           kHugePage, 3 * kHugePage + 5}) {
    buffers.emplace_back(static_cast<char*>(AllocateBuffer(size)), size);
  }
  for (const auto& [buffer, size] : buffers) {
    SCOPED_TRACE(size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Address(buffer) % 64, 0u);
    // Huge buffers, and only they, start on a huge-page boundary.
    EXPECT_EQ(Address(buffer) % kHugePage == 0, size >= kHugePage);
    std::memset(buffer, 0x5A, size);
    if (size < kHugePage) {
      // The word before the buffer is the heap chunk that holds it.
      void* chunk = nullptr;
      std::memcpy(&chunk, buffer - sizeof(void*), sizeof(void*));
      EXPECT_LT(Address(chunk), Address(buffer));
      EXPECT_GE(Address(chunk) + malloc_usable_size(chunk), Address(buffer) + size);
    }
  }
  for (const auto& [buffer, size] : buffers) {
    FreeBuffer(buffer);
  }
}

TEST(Allocation, AFreedBufferServesTheNextThatFitsItsChunkWithoutWastingHalf) {
  void* first = AllocateBuffer(64 << 10);
  FreeBuffer(first);
  void* again = AllocateBuffer(64 << 10);
  EXPECT_EQ(again, first);
  FreeBuffer(again);
  // A quarter of it would waste the chunk: the heap serves that, and the spare stays.
  void* smaller = AllocateBuffer(16 << 10);
  EXPECT_NE(smaller, first);
  void* fitting = AllocateBuffer(40 << 10);
  EXPECT_EQ(fitting, first);
  FreeBuffer(fitting);
  FreeBuffer(smaller);
}

TEST(Allocation, ASpareSlotGivesBackTheFormerSpareAndWhatIsLeftAtThreadEnd) {
  CountingHeap::released = 0;
  std::thread([] {
    char* first = static_cast<char*>(std::malloc(5000));
    countedSpare.keep(first);
    EXPECT_EQ(countedSpare.takeFitting(10'001), nullptr);  // too big
    EXPECT_EQ(countedSpare.takeFitting(2'000), nullptr);   // would waste it
    EXPECT_EQ(countedSpare.takeFitting(3'000), first);
    EXPECT_EQ(countedSpare.take(), nullptr);
    countedSpare.keep(first);
    countedSpare.keep(std::malloc(6000));
    EXPECT_EQ(CountingHeap::released, 1);  // the first, pushed out by the newest
    // What the thread frees while it ends, in the destructor of a key of its own, goes back too.
    static pthread_key_t lateKey{};
    pthread_key_create(&lateKey, [](void*) { countedSpare.keep(std::malloc(7000)); });
    pthread_setspecific(lateKey, &lateKey);
  }).join();
  EXPECT_EQ(CountingHeap::released, 3);
}

TEST(Allocation, BytesAfterAnObjectAreAlignedInsideItsAllocation) {
  constexpr std::size_t kCount = 256;
  for (std::size_t objectSize = 1; objectSize <= 200; ++objectSize) {
    SCOPED_TRACE(objectSize);
    auto* object = static_cast<char*>(std::malloc(objectSize + RoomAfterObject(kCount)));
    char* bytes = BytesAfterObject(object, objectSize);
    EXPECT_EQ(Address(bytes) % 64, 0u);
    EXPECT_GE(bytes, object + objectSize);
    EXPECT_LT(bytes, object + objectSize + 64);
    std::memset(bytes, 0xA5, kCount);  // inside the allocation, as AddressSanitizer checks
    EXPECT_EQ(BytesAfterObject(object, objectSize, 1), object + objectSize);
    std::free(object);
  }
}

}  // namespace
