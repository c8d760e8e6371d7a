#include <Foundation/NSAutoreleasePool.h>

#include <common/Allocation.h>

#include <atomic>
#include <cstdio>

namespace {
std::atomic<bool> reportedLeak{false};

// The calling thread's innermost pool; each pool links to the one it was placed on. A plain
// pointer in the initial-exec model: every call of the host opens and drains a pool, and a
// general-dynamic thread-local costs a call into the dynamic linker on each use.
[[gnu::tls_model("initial-exec")]] thread_local NSAutoreleasePool* innermost = nullptr;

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
  enclosing_ = innermost;
  innermost = this;
  return this;
}

void NSAutoreleasePool::drain() { release(); }

// True when `pool` is on the calling thread's stack (it was placed there and is still in place).
bool NSAutoreleasePool::isInPlace(const NSAutoreleasePool* pool) {
  for (const NSAutoreleasePool* p = innermost; p != nullptr; p = p->enclosing_) {
    if (p == pool) {
      return true;
    }
  }
  return false;
}

NSAutoreleasePool::~NSAutoreleasePool() {
  if (isInPlace(this)) {
    // Pools above this one go first, as when an inner pool was never drained.
    while (innermost != this) {
      innermost->release();
    }
    innermost = enclosing_;
  }
  // Off the stack by now, so what a freed object autoreleases goes to the enclosing pool.
  for (size_t i = 0; i < firstCount_; ++i) {
    firstObjects_[i]->release();
  }
  for (NSObject* object : laterObjects_) {
    object->release();
  }
}

BOOL NSAutoreleasePool::autoreleasePoolExists() { return innermost != nullptr ? YES : NO; }

void NSAutoreleasePool::addObject(NSObject* object) {
  NSAutoreleasePool* pool = innermost;
  if (pool == nullptr) {
    if (!reportedLeak.exchange(true)) {
      std::fprintf(stderr, "*** autorelease with no pool in place: object %p just leaked\n",
                   static_cast<void*>(object));
    }
    return;
  }
  if (pool->firstCount_ < kInlineObjects) {
    pool->firstObjects_[pool->firstCount_++] = object;
  } else {
    pool->laterObjects_.push_back(object);
  }
}
