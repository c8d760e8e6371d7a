// The process-wide counts that a test scenario must leave where it found them.
#pragma once

#include <Foundation/NSObject.h>

#include <cstddef>
#include <cstdint>
#include <ostream>

struct ResourceCounts {
  NSUInteger foundationObjects = 0;
  int openDescriptors = 0;
  // The host runtime's objects and strings alive, and the sum of their locks.
  size_t hostObjects = 0;
  size_t hostStrings = 0;
  int64_t hostLocks = 0;

  static ResourceCounts now();
  bool operator==(const ResourceCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ResourceCounts& counts);

// The number of descriptors open in this process.
int OpenDescriptorCount();
