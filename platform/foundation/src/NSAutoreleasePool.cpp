#include <Foundation/NSAutoreleasePool.h>

#include <common/Allocation.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "Buffers.h"

namespace {
std::atomic<bool> reportedLeak{false};

constexpr std::uintptr_t kPoolBit = 1;

std::uintptr_t entryOf(const NSAutoreleasePool* pool) { return reinterpret_cast<std::uintptr_t>(pool) | kPoolBit; }
bool isObject(std::uintptr_t entry) { return entry != 0 && (entry & kPoolBit) == 0; }

// A host opens and drains a pool around every call, and a trip through the heap costs more
// than the call's own work: each thread keeps the memory of one freed pool for its next.
[[gnu::tls_model("initial-exec")]] constinit thread_local dare::common::SpareSlot<foundation::ObjectHeap> sparePool;

}  // namespace

[[gnu::tls_model("initial-exec")]] constinit thread_local NSAutoreleasePool::Stack NSAutoreleasePool::stack_{nullptr, 0, 0};

// Gives the stack's memory back when its thread ends with no pool in place; one left in place
// keeps its references, and the memory, for what runs later (a never-drained pool of the main
// thread takes what the process's last destructors autorelease).
void NSAutoreleasePool::grow() {
  struct Memory {
    ~Memory() {
      if (stack_.count == 0) {
        std::free(stack_.entries);
        stack_ = {nullptr, 0, 0};
      }
    }
  };
  static thread_local Memory memory;  // its destructor is registered by the first growth
  static_cast<void>(memory);
  const std::size_t capacity = std::max<std::size_t>(64, stack_.capacity * 2);
  const std::size_t size = capacity * sizeof(std::uintptr_t);
  void* entries = foundation::AllocationFails() ? nullptr : std::realloc(stack_.entries, size);
  if (entries == nullptr) {
    foundation::RaiseOutOfMemory(size);
  }
  stack_.entries = static_cast<std::uintptr_t*>(entries);
  stack_.capacity = capacity;
}

void* NSAutoreleasePool::operator new(std::size_t size) {
  return sparePool.allocateObject(size, sizeof(NSAutoreleasePool));
}

void NSAutoreleasePool::operator delete(void* memory, std::size_t size) {
  sparePool.freeObject(memory, size, sizeof(NSAutoreleasePool));
}

NSAutoreleasePool::NSAutoreleasePool() = default;

NSAutoreleasePool* NSAutoreleasePool::alloc() { return new NSAutoreleasePool(); }

NSAutoreleasePool* NSAutoreleasePool::init() {
  mark_ = stack_.count;
  try {
    place(entryOf(this));
  } catch (...) {  // no room on the stack: the pool is not in place, and goes
    release();
    throw;
  }
  inPlace_ = true;
  return this;
}

void NSAutoreleasePool::drain() { release(); }

NSAutoreleasePool::~NSAutoreleasePool() {
  if (inPlace_) {
    popHandedOver(mark_);
  }
}

// A mark that an enclosing pool's drain took off the stack has nothing left to give back.
void NSAutoreleasePool::popHandedOverToMark(Mark mark) {
  if (mark < stack_.count && stack_.entries[mark] == 0) {
    popHandedOver(mark);
  }
}

// Off the stack first, so that what a freed object autoreleases goes to the enclosing pool.
void NSAutoreleasePool::popHandedOver(Mark mark) {
  if (stack_.count == mark + 2 && isObject(stack_.entries[mark + 1])) {  // a call's one autoreleased result, most often
    auto* only = reinterpret_cast<NSObject*>(stack_.entries[mark + 1]);
    stack_.count = mark;
    only->release();
    return;
  }
  popSeveral(mark);
}

void NSAutoreleasePool::popSeveral(Mark mark) {
  const std::uintptr_t* above = stack_.entries + mark + 1;
  const std::size_t count = stack_.count - mark - 1;
  constexpr std::size_t kFew = 16;  // most pools hold a few references
  if (count <= kFew) {
    std::array<std::uintptr_t, kFew> few;
    std::copy(above, above + count, few.begin());
    stack_.count = mark;
    giveBack(few.data(), count);
    return;
  }
  const std::vector<std::uintptr_t> many(above, above + count);
  stack_.count = mark;
  giveBack(many.data(), count);
  // A stack that one pool of many references grew gives its memory back once it is empty.
  constexpr std::size_t kKeptEntries = 4096;
  if (stack_.count == 0 && stack_.capacity > kKeptEntries) {
    std::free(stack_.entries);
    stack_ = {nullptr, 0, 0};
  }
}

void NSAutoreleasePool::giveBack(const std::uintptr_t* entries, std::size_t count) {
  std::size_t end = count;
  while (end > 0) {
    std::size_t begin = end;
    while (begin > 0 && isObject(entries[begin - 1])) {
      --begin;
    }
    for (std::size_t i = begin; i < end; ++i) {
      reinterpret_cast<NSObject*>(entries[i])->release();
    }
    if (begin == 0) {
      break;
    }
    if (const std::uintptr_t pool = entries[begin - 1]; pool != 0) {
      auto* taken = reinterpret_cast<NSAutoreleasePool*>(pool & ~kPoolBit);
      taken->inPlace_ = false;
      taken->release();
    }
    end = begin - 1;
  }
}

BOOL NSAutoreleasePool::autoreleasePoolExists() { return stack_.count != 0 ? YES : NO; }

void NSAutoreleasePool::addObject(NSObject* object) {
  if (stack_.count == 0) {
    if (!reportedLeak.exchange(true)) {
      std::fprintf(stderr, "*** autorelease with no pool in place: object %p just leaked\n",
                   static_cast<void*>(object));
    }
    return;
  }
  // Out of line, so that the common path keeps nothing across the call to grow.
  const auto growAndPlace = [](NSObject* handedOver) __attribute__((noinline)) {
    try {
      grow();
    } catch (...) {  // no room on the stack: the reference handed over goes back now
      handedOver->release();
      throw;
    }
    place(reinterpret_cast<std::uintptr_t>(handedOver));
  };
  if (stack_.count == stack_.capacity) [[unlikely]] {
    growAndPlace(object);
    return;
  }
  place(reinterpret_cast<std::uintptr_t>(object));
}
