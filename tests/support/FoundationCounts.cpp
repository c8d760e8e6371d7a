/*
 * Takes the two counts that a scenario compares, Foundation's live objects and the process's open
 * descriptors, and prints them for a failed comparison.
 */
#include "FoundationCounts.h"

#include <Foundation/FoundationTesting.h>

#include <dirent.h>

int OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..", which readdir lists too though they are no descriptors.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

FoundationCounts FoundationCounts::now() { return FoundationCounts{FoundationLiveObjectCount(), OpenDescriptorCount()}; }

std::ostream& operator<<(std::ostream& out, const FoundationCounts& counts) {
  return out << "{objects " << counts.objects << ", descriptors " << counts.descriptors << "}";
}
