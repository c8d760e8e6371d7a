#include "Buffers.h"

#include <Foundation/FoundationTesting.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

namespace foundation {

[[gnu::tls_model("initial-exec")]] constinit thread_local AllocationWatch allocationWatch;

bool CountAllocation() { return ++allocationWatch.counted == allocationWatch.failing; }

namespace {

NSException* OutOfMemoryException(std::size_t size) {
  NSString* reason = size == 0  // a container's: its size is its own
                         ? CFSTR("*** attempt to allocate memory failed")
                         : NSString::stringWithFormat(CFSTR("*** attempt to allocate %zu bytes failed"), size);
  return NSException::exceptionWithName_reason_userInfo(NSMallocException, reason, nullptr);
}

}  // namespace

void RaiseOutOfMemory(std::size_t size) {
  // Making the exception takes memory too. When that finds no room either, the heap's own
  // exception goes up instead, rather than a raise for each raise without end.
  [[gnu::tls_model("initial-exec")]] static constinit thread_local bool making = false;
  if (making) {
    throw std::bad_alloc();
  }
  making = true;
  NSException* exception = nullptr;
  try {
    exception = OutOfMemoryException(size);
  } catch (...) {
    making = false;
    throw;
  }
  making = false;
  exception->raise();
}

void* AllocateBuffer(std::size_t size) {
  void* buffer = AllocationFails() ? nullptr : dare::common::AllocateBuffer(size);
  if (buffer == nullptr) {
    RaiseOutOfMemory(size);
  }
  return buffer;
}

void* ObjectHeap::allocate(std::size_t size) {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory(size);
  }
}

}  // namespace foundation

void FoundationStartCountingAllocations(NSUInteger failing) {
  foundation::allocationWatch = {.counting = true, .counted = 0, .failing = failing};
}

NSUInteger FoundationStopCountingAllocations() {
  foundation::allocationWatch.counting = false;
  return foundation::allocationWatch.counted;
}

bool FoundationAllocationFails() { return foundation::AllocationFails(); }
