// Foundation's counts that a scenario must leave where it found them: its live objects and the
// process's open descriptors.
#pragma once

#include <Foundation/NSObject.h>

#include <ostream>

struct FoundationCounts {
  NSUInteger objects = 0;
  int descriptors = 0;

  static FoundationCounts now();
  bool operator==(const FoundationCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FoundationCounts& counts);

// The number of descriptors open in this process.
int OpenDescriptorCount();
