#include "family/Plugin.h"

#include "family/HostEntries.h"

#include <limits>

REALResolver gResolver = nullptr;
double rbversion = 0.0;

void DAREPluginMain(REALResolver resolver) {
  gResolver = resolver;
  // Start-up calls these two entries once, so they are not cached.
  if (auto* registerPluginVersion = ResolveHostEntry<host_entry::RegisterPluginVersion>()) {
    registerPluginVersion(kCurrentREALControlVersion);
  }
  if (auto* getRBVersion = ResolveHostEntry<host_entry::DAREGetRBVersion>()) {
    rbversion = getRBVersion();
  }
  PluginEntry();
}

void MyDARERegisterClass(REALclassDefinition* record) {
  constexpr RBInteger kInstanceDataAlignment = 16;
  // Only a size with a multiple of 16 at or above it within RBInteger is rounded: the host then
  // refuses a negative size, or one too large, by the size declared.
  const RBInteger shortOfAMultiple = (kInstanceDataAlignment - record->dataSize % kInstanceDataAlignment) %
                                     kInstanceDataAlignment;
  if (record->dataSize >= 0 && record->dataSize <= std::numeric_limits<RBInteger>::max() - shortOfAMultiple) {
    record->dataSize += shortOfAMultiple;
  }
  DARERegisterClass(record);
}
