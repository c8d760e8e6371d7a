// Fixtures and checks for the scenarios of programs that run the host runtime: they leave the
// counts of every layer, Foundation's and the host runtime's, where they found them.
#pragma once

#include "FoundationScenario.h"
#include "ResourceCounts.h"

using CountedScenario = CountedScenarioOf<ResourceCounts>;

// For a scenario that needs a process where nothing has started yet: runs `body` twice, the
// first time as the process's first calls, and checks that the second run leaves every count
// where the first left it.
template <class Body>
void RunTwiceInAFreshProcess(Body&& body) {
  body(true);
  const ResourceCounts afterFirst = ResourceCounts::now();
  body(false);
  EXPECT_EQ(ResourceCounts::now(), afterFirst);
}
