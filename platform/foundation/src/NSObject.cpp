/*
 * Implements the root object: an atomic reference count, autorelease, and equality and hash by
 * address. Each construction and destruction is also tallied in a record of the running thread,
 * and the records hang on a lock-free list that is walked only when the total is wanted.
 */
#include <Foundation/FoundationTesting.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSObject.h>
#include <Foundation/NSString.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <typeinfo>

#include <cxxabi.h>

#include "Buffers.h"
#include "ThreadRecord.h"

namespace foundation {

// Null until NewThreadRecord sets it for the thread; constinit rules out any initialisation at run
// time.
[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadRecord* currentThreadRecord = nullptr;

namespace {

std::atomic<ThreadRecord*> allThreadRecords{nullptr};

}  // namespace

ThreadRecord& NewThreadRecord() {
  auto* record = new ThreadRecord;  // lives as long as the process, on the list
  record->next = allThreadRecords.load(std::memory_order_relaxed);
  // A failed exchange reloads record->next with the current head, so the loop needs no body. The
  // release order pairs with the acquire load in LiveObjectsOfAllThreads, which then sees a
  // complete record.
  while (!allThreadRecords.compare_exchange_weak(record->next, record, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
  }
  currentThreadRecord = record;
  return *record;
}

// One thread's count may be negative: an object made on A and destroyed on B leaves 1 and -1,
// which sum to 0. While other threads run, the total is only approximate.
std::intptr_t LiveObjectsOfAllThreads() {
  std::intptr_t sum = 0;
  for (const ThreadRecord* r = allThreadRecords.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    sum += r->liveObjects.load(std::memory_order_relaxed);
  }
  return sum;
}

}  // namespace foundation

namespace {

// The count an immortal object carries; retain and release leave it alone.
constexpr NSUInteger kImmortal = std::numeric_limits<NSUInteger>::max();

}  // namespace

NSObject::NSObject() : retainCount_(1) { foundation::CurrentThreadRecord().countObjects(1); }

NSObject::~NSObject() { foundation::CurrentThreadRecord().countObjects(-1); }

void* NSObject::operator new(std::size_t size) { return foundation::ObjectHeap::allocate(size); }

void NSObject::operator delete(void* memory) { foundation::ObjectHeap::release(memory); }

NSObject* NSObject::alloc() { return new NSObject(); }

NSObject* NSObject::init() { return this; }

// Relaxed order is enough, since the caller must already hold a reference that keeps the object
// alive.
NSObject* NSObject::retain() {
  if (retainCount_.load(std::memory_order_relaxed) != kImmortal) {
    retainCount_.fetch_add(1, std::memory_order_relaxed);
  }
  return this;
}

void NSObject::release() {
  if (retainCount_.load(std::memory_order_relaxed) == kImmortal) {
    return;
  }
  // fetch_sub answers the old count, so 1 means this was the last reference. The acquire and
  // release order lets the deleting thread see what others wrote before their own releases.
  if (retainCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

NSObject* NSObject::autorelease() {
  NSAutoreleasePool::addObject(this);
  return this;
}

NSUInteger NSObject::retainCount() const { return retainCount_.load(std::memory_order_relaxed); }

// The exchange tells whether the object was immortal already, so a second call does not lower the
// live count twice.
void NSObject::makeImmortal() {
  // An immortal object can never leak, so it leaves the count of live objects.
  if (retainCount_.exchange(kImmortal, std::memory_order_relaxed) != kImmortal) {
    foundation::CurrentThreadRecord().countObjects(-1);
  }
}

// A class that overrides this must override hash too, so that equal objects hash alike.
BOOL NSObject::isEqual(NSObject* other) { return other == this ? YES : NO; }

NSUInteger NSObject::hash() { return reinterpret_cast<NSUInteger>(this); }

NSString* NSObject::description() {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
  char text[256];
  std::snprintf(text, sizeof text, "<%s: %p>", status == 0 ? demangled : typeid(*this).name(),
                static_cast<void*>(this));
  // Null when demangling failed, which free accepts.
  std::free(demangled);
  return NSString::stringWithUTF8String(text);
}

NSUInteger FoundationLiveObjectCount() { return static_cast<NSUInteger>(foundation::LiveObjectsOfAllThreads()); }
