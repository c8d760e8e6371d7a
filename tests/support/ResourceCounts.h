// The process-wide counts that a test scenario must leave where it found them.
#pragma once

#include <Foundation/NSObject.h>

#include <ostream>

struct ResourceCounts {
  NSUInteger foundationObjects = 0;
  int openDescriptors = 0;

  static ResourceCounts now();
  bool operator==(const ResourceCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ResourceCounts& counts);

// The number of descriptors open in this process.
int OpenDescriptorCount();
