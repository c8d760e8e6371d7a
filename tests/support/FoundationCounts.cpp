#include "ResourceCounts.h"

#include <DareHostTesting.h>

#include <dirent.h>

int OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

ResourceCounts ResourceCounts::now() {
  return ResourceCounts{FoundationLiveObjectCount(), OpenDescriptorCount(), dare::host::LiveObjectCount(),
                        dare::host::LiveStringCount(), dare::host::LockSum()};
}

std::ostream& operator<<(std::ostream& out, const ResourceCounts& counts) {
  return out << "{objects " << counts.foundationObjects << ", descriptors " << counts.openDescriptors << ", host objects "
             << counts.hostObjects << ", host strings " << counts.hostStrings << ", host locks " << counts.hostLocks
             << "}";
}
