#include "Buffers.h"

#include <Foundation/FoundationTesting.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

namespace foundation {

[[gnu::tls_model("initial-exec")]] constinit thread_local AllocationWatch allocationWatch;

bool CountAllocation() { return ++allocationWatch.counted == allocationWatch.failing; }

void RaiseOutOfMemory(std::size_t size) {
  if (size == 0) {  // a container's: its size is its own
    NSException::raise_format(NSMallocException, CFSTR("*** attempt to allocate memory failed"));
  }
  NSException::raise_format(NSMallocException, CFSTR("*** attempt to allocate %zu bytes failed"), size);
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
