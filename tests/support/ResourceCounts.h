// Every count that a scenario of a program running the host runtime must leave where it found
// it: each layer's own record, Foundation's and the host runtime's.
#pragma once

#include <DareHostTesting.h>

#include <ostream>

#include "FoundationCounts.h"

struct ResourceCounts {
  FoundationCounts foundation;
  dare::host::HostCounts host;

  static ResourceCounts now() { return ResourceCounts{FoundationCounts::now(), dare::host::HostCounts::Now()}; }
  bool operator==(const ResourceCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ResourceCounts& counts) {
  return out << counts.foundation << " " << counts.host;
}
