// What `dare classes` prints: registered classes with every declaration as its module wrote
// it (the host's own classes with the members that the host language gives them too), and the
// Info of each loaded module; as text or as JSON.
#pragma once

#include <DareHost.h>

#include <ostream>
#include <vector>

namespace dare::tool {

struct Listing {
  std::vector<const host::Class*> classes;
  std::vector<const host::Module*> modules;
};

void printListing(std::ostream& out, const Listing& listing);
void printListingAsJson(std::ostream& out, const Listing& listing);

}  // namespace dare::tool
