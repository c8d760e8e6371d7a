// What every harness shares: a broken invariant is a finding, and the counts that an input
// must leave as it found them come from the test support.
#pragma once

#include "ResourceCounts.h"

// Stops the run at once, so that libFuzzer keeps the input as a crash.
inline void Check(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}
