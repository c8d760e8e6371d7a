// Memory blocks: host objects whose bytes live apart from them, 64-byte aligned (a new block of
// up to 256 bytes has them inside itself). Other blocks below 256 KiB are buffers of the common
// allocator. Large ones are mapped (huge pages from 2 MiB on), and the mappings of freed blocks
// are kept for reuse, so that a loop of large reads neither re-faults nor trims.
#include "Runtime.h"

#include <common/Allocation.h>

#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace dare::host {
namespace runtime {
namespace {

using common::kBufferAlignment;
using common::kHugePage;
using common::RoundUp;

constexpr size_t kMappedFrom = 256 * 1024;
constexpr size_t kSpareMappings = 4;
constexpr size_t kSpareBytes = 512 * 1024 * 1024;

// The bytes of every empty block: never written, never freed.
alignas(kBufferAlignment) unsigned char emptyBytes[kBufferAlignment];

class BlockAllocator {
 public:
  // Zero-filled bytes for `size` (above 0); `capacity` receives what the allocation holds.
  void* allocate(size_t size, size_t& capacity) {
    if (size < kMappedFrom) {
      capacity = RoundUp(size, kBufferAlignment);
      void* bytes = common::AllocateBuffer(capacity);
      if (bytes != nullptr) {
        std::memset(bytes, 0, size);
      }
      return bytes;
    }
    if (void* reused = takeSpare(size, capacity)) {
      std::memset(reused, 0, size);
      return reused;
    }
    return map(size, capacity);
  }

  void release(void* bytes, size_t capacity) {
    if (capacity < kMappedFrom) {
      common::FreeBuffer(bytes);
      return;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (capacity > kSpareBytes) {
      munmap(bytes, capacity);
      return;
    }
    while (!spares_.empty() && (spares_.size() == kSpareMappings || spareBytes_ + capacity > kSpareBytes)) {
      munmap(spares_.front().bytes, spares_.front().capacity);
      spareBytes_ -= spares_.front().capacity;
      spares_.erase(spares_.begin());
    }
    spares_.push_back({bytes, capacity});
    spareBytes_ += capacity;
  }

 private:
  struct Mapping {
    void* bytes;
    size_t capacity;
  };

  // The smallest spare mapping that holds `size` without wasting more than half of itself.
  void* takeSpare(size_t size, size_t& capacity) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto best = spares_.end();
    for (auto m = spares_.begin(); m != spares_.end(); ++m) {
      if (common::FitsWithoutWastingHalf(m->capacity, size) && (best == spares_.end() || m->capacity < best->capacity)) {
        best = m;
      }
    }
    if (best == spares_.end()) {
      return nullptr;
    }
    void* bytes = best->bytes;
    capacity = best->capacity;
    spareBytes_ -= capacity;
    spares_.erase(best);
    return bytes;
  }

  // A fresh mapping (zero-filled by the system); from 2 MiB on aligned to and backed by huge pages.
  static void* map(size_t size, size_t& capacity) {
    bool huge = size >= kHugePage;
    capacity = RoundUp(size, huge ? kHugePage : static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    size_t reserved = huge ? capacity + kHugePage : capacity;
    void* mapped = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      return nullptr;
    }
    if (!huge) {
      return mapped;
    }
    auto start = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t aligned = RoundUp(start, kHugePage);
    if (aligned > start) {
      munmap(mapped, aligned - start);
    }
    size_t tail = start + reserved - (aligned + capacity);
    if (tail > 0) {
      munmap(reinterpret_cast<void*>(aligned + capacity), tail);
    }
    madvise(reinterpret_cast<void*>(aligned), capacity, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }

  // Shared by every thread: a mapping freed on one serves a large block on any.
  std::mutex mutex_;
  std::vector<Mapping> spares_;
  size_t spareBytes_ = 0;
};

BlockAllocator& allocator() {
  static BlockAllocator* instance = new BlockAllocator;  // lives as long as the process
  return *instance;
}

const Class& memoryBlockClass() {
  static const Class& cls = builtInClass("MemoryBlock");  // the host's own classes outlive every reset
  return cls;
}

// What a block's bytes hold is kept in the object's host data: 0 when they are not a buffer of
// their own (the shared empty bytes, or bytes in the object).
size_t capacityOf(const REALmemoryBlockStruct* block) { return static_cast<size_t>(block->hostDataSlot); }

// Blocks of up to this many bytes keep them inside the object, after its instance data.
constexpr size_t kBytesInObject = 256;

void* bytesInObject(REALmemoryBlockStruct* block) {
  const Class& cls = memoryBlockClass();
  return common::BytesAfterObject(block, static_cast<size_t>(cls.dataOffset + cls.dataSize));
}

void releaseBytes(REALmemoryBlockStruct* block) {
  if (capacityOf(block) != 0) {
    allocator().release(block->bytes, capacityOf(block));
  }
  block->bytes = emptyBytes;
  block->size = 0;
  block->hostDataSlot = 0;
}

}  // namespace

void constructMemoryBlock(REALobjectStruct* object) { static_cast<REALmemoryBlockStruct*>(object)->bytes = emptyBytes; }

void destroyMemoryBlock(REALobjectStruct* object) { releaseBytes(static_cast<REALmemoryBlockStruct*>(object)); }

bool resizeMemoryBlock(REALmemoryBlockStruct* block, RBInteger size) {
  if (size < 0) {
    return false;
  }
  if (size == 0) {
    releaseBytes(block);
    return true;
  }
  size_t capacity = 0;
  void* bytes = allocator().allocate(static_cast<size_t>(size), capacity);
  if (bytes == nullptr) {
    return false;
  }
  releaseBytes(block);
  block->bytes = bytes;
  block->size = size;
  block->hostDataSlot = capacity;
  return true;
}

REALmemoryBlockStruct* newMemoryBlock(RBInteger size) {
  if (size < 0) {
    return nullptr;
  }
  const auto count = static_cast<size_t>(size);
  const bool inObject = count > 0 && count <= kBytesInObject;
  auto* block =
      static_cast<REALmemoryBlockStruct*>(createObject(memoryBlockClass(), inObject ? common::RoomAfterObject(count) : 0));
  if (block == nullptr) {
    return nullptr;
  }
  if (inObject) {
    block->bytes = bytesInObject(block);  // zero-filled with the instance data
    block->size = size;
  } else if (!resizeMemoryBlock(block, size)) {
    unlockObject(block);
    return nullptr;
  }
  return block;
}

void* memoryBlockPointer(REALmemoryBlockStruct* block) { return block == nullptr ? nullptr : block->bytes; }

RBInteger memoryBlockSize(REALmemoryBlockStruct* block) { return block == nullptr ? 0 : block->size; }

}  // namespace runtime

Value NewMemoryBlock(RBInteger size) { return Value::AdoptObject(runtime::newMemoryBlock(size)); }

std::span<uint8_t> MemoryBlockBytes(const Value& block) {
  if (block.kind() != Value::Kind::Object || !ClassOf(block.asObject()).isKindOf(runtime::memoryBlockClass())) {
    return {};
  }
  auto* b = static_cast<REALmemoryBlockStruct*>(block.asObject());
  return {static_cast<uint8_t*>(b->bytes), static_cast<size_t>(b->size)};
}

}  // namespace dare::host
