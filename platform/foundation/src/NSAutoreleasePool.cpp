#include <Foundation/NSAutoreleasePool.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

// The calling thread's pools, innermost last.
class NSAutoreleasePoolStack {
 public:
  static std::vector<NSAutoreleasePool*>& current() {
    thread_local std::vector<NSAutoreleasePool*> pools;
    return pools;
  }
};

namespace {
std::atomic<bool> reportedLeak{false};
}

NSAutoreleasePool::NSAutoreleasePool() = default;

NSAutoreleasePool* NSAutoreleasePool::alloc() { return new NSAutoreleasePool(); }

NSAutoreleasePool* NSAutoreleasePool::init() {
  NSAutoreleasePoolStack::current().push_back(this);
  return this;
}

void NSAutoreleasePool::drain() { release(); }

NSAutoreleasePool::~NSAutoreleasePool() {
  auto& pools = NSAutoreleasePoolStack::current();
  auto self = std::find(pools.begin(), pools.end(), this);
  if (self != pools.end()) {
    // Pools above this one go first, as when an inner pool was never drained.
    while (pools.back() != this) {
      pools.back()->release();
    }
    pools.pop_back();
  }
  // Off the stack by now, so what a freed object autoreleases goes to the enclosing pool.
  for (size_t i = 0; i < firstCount_; ++i) {
    firstObjects_[i]->release();
  }
  for (NSObject* object : laterObjects_) {
    object->release();
  }
}

BOOL NSAutoreleasePool::autoreleasePoolExists() { return NSAutoreleasePoolStack::current().empty() ? NO : YES; }

void NSAutoreleasePool::addObject(NSObject* object) {
  auto& pools = NSAutoreleasePoolStack::current();
  if (pools.empty()) {
    if (!reportedLeak.exchange(true)) {
      std::fprintf(stderr, "*** autorelease with no pool in place: object %p just leaked\n",
                   static_cast<void*>(object));
    }
    return;
  }
  NSAutoreleasePool* pool = pools.back();
  if (pool->firstCount_ < kInlineObjects) {
    pool->firstObjects_[pool->firstCount_++] = object;
  } else {
    pool->laterObjects_.push_back(object);
  }
}
