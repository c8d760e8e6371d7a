// Start-up of a module of the family: the host's resolver, its version, class registration.
// The names gResolver, rbversion, DAREPluginMain, PluginEntry and MyDARERegisterClass are the
// family's contract, which every module of it and its tests name: keep them as they are.
#pragma once

#include <DarePluginSDK.h>

// The host's resolver, stored by DAREPluginMain; null before start-up.
extern REALResolver gResolver;
// The host's version number; 0.0 when the host does not tell it.
extern double rbversion;

// The only export, called once by the host right after loading the module.
extern "C" __attribute__((visibility("default"))) void DAREPluginMain(REALResolver resolver);

// Each module's start routine: registers its classes. Defined once per module, not in the
// shared family code.
void PluginEntry();

// Rounds the record's instance data size up to a multiple of 16, writes it back into the
// record and hands the record to the host.
void MyDARERegisterClass(REALclassDefinition* record);

// Each entry of the SDK's list as a type that carries its name and its signature, so that code
// naming an entry names both at once.
namespace host_entry {
#define DARE_HOST_ENTRY_TYPE(entryName, result, parameters) \
  struct entryName {                                        \
    static constexpr const char* name = #entryName;         \
    using Signature = dare_entry::entryName;                \
  };
DARE_HOST_ENTRIES(DARE_HOST_ENTRY_TYPE)
#undef DARE_HOST_ENTRY_TYPE
}  // namespace host_entry

// The host's entry as a function, or null when the host has none (or before start-up).
template <class Entry>
typename Entry::Signature* ResolveHostEntry() {
  return gResolver != nullptr ? reinterpret_cast<typename Entry::Signature*>(gResolver(Entry::name)) : nullptr;
}
