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

namespace {
std::atomic<bool> reportedLeak{false};

// The calling thread's stack of references handed to its pools, oldest first. Each pool begins
// with an entry of its own: 0 for a pushed mark, the pool's address with the low bit set for a
// pool object; every other entry is an object. A plain struct in the initial-exec model: every
// call of the host pushes and pops a mark, and a general-dynamic thread-local costs a call into
// the dynamic linker on each use.
struct Stack {
  std::uintptr_t* entries;
  std::size_t count;
  std::size_t capacity;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local Stack stack{nullptr, 0, 0};

constexpr std::uintptr_t kPoolBit = 1;

std::uintptr_t entryOf(const NSAutoreleasePool* pool) { return reinterpret_cast<std::uintptr_t>(pool) | kPoolBit; }
bool isObject(std::uintptr_t entry) { return entry != 0 && (entry & kPoolBit) == 0; }

// Gives the stack's memory back when its thread ends with no pool in place; one left in place
// keeps its references, and the memory, for what runs later (a never-drained pool of the main
// thread takes what the process's last destructors autorelease).
struct StackMemory {
  ~StackMemory() {
    if (stack.count == 0) {
      std::free(stack.entries);
      stack = {nullptr, 0, 0};
    }
  }
};

[[gnu::noinline]] void grow() {
  static thread_local StackMemory memory;  // its destructor is registered by the first growth
  static_cast<void>(memory);
  const std::size_t capacity = std::max<std::size_t>(64, stack.capacity * 2);
  auto* entries = static_cast<std::uintptr_t*>(std::realloc(stack.entries, capacity * sizeof(std::uintptr_t)));
  if (entries == nullptr) {
    throw std::bad_alloc();
  }
  stack.entries = entries;
  stack.capacity = capacity;
}

void place(std::uintptr_t entry) {
  if (stack.count == stack.capacity) [[unlikely]] {
    grow();
  }
  stack.entries[stack.count++] = entry;
}

// A host opens and drains a pool around every call, and a trip through the heap costs more
// than the call's own work: each thread keeps the memory of one freed pool for its next.
[[gnu::tls_model("initial-exec")]] constinit thread_local dare::common::SpareSlot<dare::common::OperatorNewHeap> sparePool;

}  // namespace

void* NSAutoreleasePool::operator new(std::size_t size) {
  return sparePool.allocateObject(size, sizeof(NSAutoreleasePool));
}

void NSAutoreleasePool::operator delete(void* memory, std::size_t size) {
  sparePool.freeObject(memory, size, sizeof(NSAutoreleasePool));
}

NSAutoreleasePool::NSAutoreleasePool() = default;

NSAutoreleasePool* NSAutoreleasePool::alloc() { return new NSAutoreleasePool(); }

NSAutoreleasePool* NSAutoreleasePool::init() {
  mark_ = stack.count;
  place(entryOf(this));
  inPlace_ = true;
  return this;
}

void NSAutoreleasePool::drain() { release(); }

NSAutoreleasePool::~NSAutoreleasePool() {
  if (inPlace_) {
    popHandedOver(mark_);
  }
}

NSAutoreleasePool::Mark NSAutoreleasePool::push() {
  const Mark mark = stack.count;
  place(0);
  return mark;
}

void NSAutoreleasePool::pop(Mark mark) {
  if (stack.count == mark + 1) [[likely]] {  // nothing was handed over
    stack.count = mark;
    return;
  }
  if (mark < stack.count && stack.entries[mark] == 0) {
    popHandedOver(mark);
  }
}

// Off the stack first, so that what a freed object autoreleases goes to the enclosing pool.
void NSAutoreleasePool::popHandedOver(Mark mark) {
  const std::uintptr_t* above = stack.entries + mark + 1;
  const std::size_t count = stack.count - mark - 1;
  constexpr std::size_t kFew = 16;  // most pools hold a few references
  if (count <= kFew) {
    std::array<std::uintptr_t, kFew> few;
    std::copy(above, above + count, few.begin());
    stack.count = mark;
    giveBack(few.data(), count);
    return;
  }
  const std::vector<std::uintptr_t> many(above, above + count);
  stack.count = mark;
  giveBack(many.data(), count);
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

BOOL NSAutoreleasePool::autoreleasePoolExists() { return stack.count != 0 ? YES : NO; }

void NSAutoreleasePool::addObject(NSObject* object) {
  if (stack.count == 0) {
    if (!reportedLeak.exchange(true)) {
      std::fprintf(stderr, "*** autorelease with no pool in place: object %p just leaked\n",
                   static_cast<void*>(object));
    }
    return;
  }
  place(reinterpret_cast<std::uintptr_t>(object));
}
