/*
 * Start-up stores the resolver first, because every host entry is looked up through it, and runs
 * the module's own registration last, with the version already set.
 */
#include "family/Plugin.h"

#include "family/HostEntries.h"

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
  if (record->dataSize % kInstanceDataAlignment != 0) {
    // A size of 20 leaves 4, so 12 is added to give 32.
    record->dataSize += kInstanceDataAlignment - record->dataSize % kInstanceDataAlignment;
  }
  DARERegisterClass(record);
}
