// The resolver: every entry a module may ask for, each behind a trampoline that counts its calls
// and forwards them to the implementation or to a test's replacement.
#include "Runtime.h"

#include <algorithm>
#include <array>

namespace dare::host {
namespace runtime {
namespace {

struct EntrySlot {
  HostCount<uint64_t> calls;
  std::atomic<void*> replacement{nullptr};
};

template <auto Implementation, class Signature = std::remove_pointer_t<decltype(Implementation)>>
struct Trampoline;

template <auto Implementation, class Result, class... Arguments>
struct Trampoline<Implementation, Result(Arguments...)> {
  static inline EntrySlot slot;
  static Result call(Arguments... arguments) {
    slot.calls.add(1);
    if (void* replacement = slot.replacement.load(std::memory_order_relaxed)) {
      return reinterpret_cast<Result (*)(Arguments...)>(replacement)(arguments...);
    }
    return Implementation(arguments...);
  }
};

struct Entry {
  const char* name;
  void* address;  // the trampoline: what the resolver answers
  EntrySlot* slot;
  const std::type_info* signature;
  bool hidden = false;
};

template <class Signature, Signature* Implementation>
Entry entry(const char* name) {
  using Forward = Trampoline<Implementation>;
  return Entry{name, reinterpret_cast<void*>(&Forward::call), &Forward::slot, &typeid(Signature)};
}

void registerPluginVersion(RBInteger version) { declarePluginVersion(version); }
double getHostVersion() { return hostVersion(); }

std::array<Entry, 21>& entries() {
  static std::array<Entry, 21> table{
      entry<dare_entry::PluginRegisterClass, registerClassEntry>("PluginRegisterClass"),
      entry<dare_entry::PluginNewInstance, newInstanceNamed>("PluginNewInstance"),
      entry<dare_entry::DARELockObject, lockObject>("DARELockObject"),
      entry<dare_entry::DAREUnlockObject, unlockObject>("DAREUnlockObject"),
      entry<dare_entry::DARESetPropValueString, setStringProperty>("DARESetPropValueString"),
      entry<dare_entry::RuntimeRaiseException, raiseException>("RuntimeRaiseException"),
      entry<dare_entry::RuntimeMsgBox, showMessage>("RuntimeMsgBox"),
      entry<dare_entry::DAREBuildString, buildString>("DAREBuildString"),
      entry<dare_entry::DARELockString, lockString>("DARELockString"),
      entry<dare_entry::DAREUnlockString, unlockString>("DAREUnlockString"),
      entry<dare_entry::DAREGetStringEncoding, stringEncoding>("DAREGetStringEncoding"),
      entry<dare_entry::DARESetStringEncoding, setStringEncoding>("DARESetStringEncoding"),
      entry<dare_entry::DAREConvertString, convertString>("DAREConvertString"),
      entry<dare_entry::DAREGetStringCFString, copyCFString>("DAREGetStringCFString"),
      entry<dare_entry::newMemoryBlock, newMemoryBlock>("newMemoryBlock"),
      entry<dare_entry::memoryBlockGetPtr, memoryBlockPointer>("memoryBlockGetPtr"),
      entry<dare_entry::memoryBlockGetSize, memoryBlockSize>("memoryBlockGetSize"),
      entry<dare_entry::REALFSRefFromFolderItem, fsRefFromFolderItem>("REALFSRefFromFolderItem"),
      entry<dare_entry::REALFSSpecFromFolderItem, fsSpecFromFolderItem>("REALFSSpecFromFolderItem"),
      entry<dare_entry::RegisterPluginVersion, registerPluginVersion>("RegisterPluginVersion"),
      entry<dare_entry::DAREGetRBVersion, getHostVersion>("DAREGetRBVersion"),
  };
  return table;
}

Entry* findEntry(std::string_view name) {
  auto& table = entries();
  auto found = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return name == e.name; });
  return found == table.end() ? nullptr : &*found;
}

Entry& requireEntry(std::string_view name) {
  Entry* found = findEntry(name);
  if (found == nullptr) {
    throw std::invalid_argument("the host has no entry named " + std::string(name));
  }
  return *found;
}

void* resolve(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  Entry* found = findEntry(name);
  return found == nullptr || found->hidden ? nullptr : found->address;
}

}  // namespace

void resetEntries() {
  for (Entry& e : entries()) {
    e.hidden = false;
    e.slot->calls.reset();
    e.slot->replacement.store(nullptr, std::memory_order_relaxed);
  }
}

}  // namespace runtime

REALResolver Resolver() { return runtime::resolve; }

void HideEntry(std::string_view name) { runtime::requireEntry(name).hidden = true; }

void ReplaceEntryAddress(std::string_view name, void* replacement, const std::type_info& signature) {
  runtime::Entry& e = runtime::requireEntry(name);
  if (signature != *e.signature) {
    throw std::invalid_argument("the replacement of " + std::string(name) + " does not have the entry's signature");
  }
  e.slot->replacement.store(replacement, std::memory_order_relaxed);
}

uint64_t EntryCallCount(std::string_view name) {
  return runtime::requireEntry(name).slot->calls.get();
}

}  // namespace dare::host
