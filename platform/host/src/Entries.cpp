// The resolver: every entry of the SDK's list, each behind a trampoline that counts its calls
// and forwards them to the implementation or to a test's replacement.
#include "Runtime.h"

#include <algorithm>
#include <array>

namespace dare::host {
namespace runtime {
namespace {

// The mutable state of one entry. A null replacement means calls go to the implementation. Both
// fields can be touched while module code calls the entry from any thread, hence the atomic
// pointer.
struct EntrySlot {
  HostCount<uint64_t> calls;
  std::atomic<void*> replacement{nullptr};
};

void registerPluginVersion(RBInteger version) { declarePluginVersion(version); }
double getHostVersion() { return hostVersion(); }

// An entry's implementation. It has no default, so that kImplementations must give every one.
template <class Signature>
struct Implementation {
  // Left implicit so that the table below can give a bare function name. The function's type has
  // to match the entry's signature exactly, because pointers to different function types do not
  // convert.
  constexpr Implementation(Signature* function) : function(function) {}
  Signature* function;
};

// The implementation of each entry of the SDK's list, under the entry's name.
struct Implementations {
#define DARE_IMPLEMENTATION_FIELD(name, result, parameters) Implementation<dare_entry::name> name;
  DARE_HOST_ENTRIES(DARE_IMPLEMENTATION_FIELD)
#undef DARE_IMPLEMENTATION_FIELD
};

// Designated initializers must follow the order of the fields, so this table keeps the order of
// DARE_HOST_ENTRIES. Leaving one out does not compile.
constexpr Implementations kImplementations{
    .PluginRegisterClass = registerClassEntry,
    .PluginNewInstance = newInstanceNamed,
    .DARELockObject = lockObject,
    .DAREUnlockObject = unlockObject,
    .DARESetPropValueString = setStringProperty,
    .RuntimeRaiseException = raiseException,
    .RuntimeMsgBox = showMessage,
    .DAREBuildString = buildString,
    .DARELockString = lockString,
    .DAREUnlockString = unlockString,
    .DAREGetStringEncoding = stringEncoding,
    .DARESetStringEncoding = setStringEncoding,
    .DAREConvertString = convertString,
    .DAREGetStringCFString = copyCFString,
    .newMemoryBlock = newMemoryBlock,
    .memoryBlockGetPtr = memoryBlockPointer,
    .memoryBlockGetSize = memoryBlockSize,
    .REALFSRefFromFolderItem = fsRefFromFolderItem,
    .REALFSSpecFromFolderItem = fsSpecFromFolderItem,
    .RegisterPluginVersion = registerPluginVersion,
    .DAREGetRBVersion = getHostVersion,
};

// One per entry, named by its field of Implementations, so that each entry counts its own calls.
template <class Signature, Implementation<Signature> Implementations::*Field>
struct Trampoline;

// Splits the signature into result and arguments so that call() has exactly the entry's type.
// Field keeps entries of equal signature apart: without it they would share one slot and one
// count.
template <class Result, class... Arguments, Implementation<Result(Arguments...)> Implementations::*Field>
struct Trampoline<Result(Arguments...), Field> {
  static inline EntrySlot slot;
  static Result call(Arguments... arguments) {
    // Counted before forwarding, so replaced calls count too, as does a call that has not returned
    // yet.
    slot.calls.add(1);
    // Loaded once, so the pointer tested is the pointer called even if another thread changes the
    // slot in between.
    if (void* replacement = slot.replacement.load(std::memory_order_relaxed)) {
      return reinterpret_cast<Result (*)(Arguments...)>(replacement)(arguments...);
    }
    return (kImplementations.*Field).function(arguments...);
  }
};

// One row of the table. Hiding changes only what the resolver answers, while the slot changes what
// happens behind the address. The flag is a plain bool, so set it while no other thread resolves.
struct Entry {
  const char* name;
  void* address;  // the trampoline: what the resolver answers
  EntrySlot* slot;
  const std::type_info* signature;
  bool hidden = false;
};

template <class Signature, Implementation<Signature> Implementations::*Field>
Entry entry(const char* name) {
  using Forward = Trampoline<Signature, Field>;
  return Entry{name, reinterpret_cast<void*>(&Forward::call), &Forward::slot, &typeid(Signature)};
}

auto& entries() {
  // Built on first use, with its length deduced from the entry list. It is returned by reference,
  // so changes to a row last until resetEntries().
  static std::array table{
#define DARE_ENTRY_ROW(name, result, parameters) entry<dare_entry::name, &Implementations::name>(#name),
      DARE_HOST_ENTRIES(DARE_ENTRY_ROW)
#undef DARE_ENTRY_ROW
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

// Gives null for a null, unknown or hidden name instead of throwing as requireEntry() does. An
// address handed out before its entry was hidden keeps working.
void* resolve(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  Entry* found = findEntry(name);
  return found == nullptr || found->hidden ? nullptr : found->address;
}

}  // namespace

// Trampoline addresses stay the same, so a module that resolved an entry earlier reaches the
// implementation again after this.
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

// Takes effect for addresses already resolved too, since the trampoline looks at the slot on each
// call. A null replacement brings the implementation back.
void ReplaceEntryAddress(std::string_view name, void* replacement, const std::type_info& signature) {
  runtime::Entry& e = runtime::requireEntry(name);
  // The trampoline casts the pointer back to the entry's own type, which is valid only if the
  // function really has that type.
  if (signature != *e.signature) {
    throw std::invalid_argument("the replacement of " + std::string(name) + " does not have the entry's signature");
  }
  e.slot->replacement.store(replacement, std::memory_order_relaxed);
}

// Counts calls through the trampoline since the last reset. The host's own direct calls, such as
// raiseException() calling lockObject(), are not included.
uint64_t EntryCallCount(std::string_view name) {
  return runtime::requireEntry(name).slot->calls.get();
}

}  // namespace dare::host
