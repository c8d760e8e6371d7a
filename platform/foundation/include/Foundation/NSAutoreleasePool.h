// Autorelease pools: one stack of pools per thread.
#pragma once

#include <Foundation/NSObject.h>

#include <array>
#include <cstddef>
#include <vector>

class FOUNDATION_EXPORT NSAutoreleasePool : public NSObject {
 public:
  // A new pool, not yet in place; the caller owns it.
  static NSAutoreleasePool* alloc();
  // Puts the pool on top of the calling thread's stack; answers the receiver.
  NSAutoreleasePool* init();
  // Gives back every reference the pool holds (those of pools above it first) and frees the
  // pool; the same as `release`. Must be sent on the thread that created the pool.
  void drain();
  // YES when the calling thread has a pool in place.
  static BOOL autoreleasePoolExists();
  // Hands one reference of `object` to the calling thread's innermost pool (see
  // NSObject::autorelease).
  static void addObject(NSObject* object);

 protected:
  NSAutoreleasePool();
  ~NSAutoreleasePool() override;

 private:
  // The objects in the order they came: most pools hold a few, which fit in the pool itself.
  static constexpr size_t kInlineObjects = 8;
  std::array<NSObject*, kInlineObjects> firstObjects_;
  size_t firstCount_ = 0;
  std::vector<NSObject*> laterObjects_;
  NSAutoreleasePool* enclosing_ = nullptr;  // the pool below this one on the thread's stack
  static bool isInPlace(const NSAutoreleasePool* pool);
  // A freed pool's memory serves the next pool.
  static void* operator new(std::size_t size);
  static void operator delete(void* memory, std::size_t size);
};
