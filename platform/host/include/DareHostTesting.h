// The host runtime's test seams: its version, hidden and replaced entries, call counts, the
// counts of live objects, strings and locks, and the reset to the state at start. Tests and
// benchmarks use them; a host program has no need of them.
#pragma once

#include <DareHost.h>

#include <ostream>
#include <typeinfo>

namespace dare::host {

// The number "DAREGetRBVersion" answers: 2019.0 unless set.
void SetHostVersion(double version);
// The last version a module declared through "RegisterPluginVersion" (0 before any).
RBInteger DeclaredPluginVersion();
// The resolver answers null for a hidden entry (addresses already handed out keep working).
void HideEntry(std::string_view name);
// Every call of the entry goes to `replacement`, which must have the entry's signature (a type
// of namespace dare_entry); throws std::invalid_argument for an unknown name or another signature.
void ReplaceEntryAddress(std::string_view name, void* replacement, const std::type_info& signature);
template <class Function>
void ReplaceEntry(std::string_view name, Function* replacement) {
  ReplaceEntryAddress(name, reinterpret_cast<void*>(replacement), typeid(Function));
}
// The calls that the address the resolver answers for `name` received (a replacement's included).
uint64_t EntryCallCount(std::string_view name);
// The module recorded since the last reset whose image holds `address` (its code or data), the
// first loaded when several share one image; null when none does.
const Module* ModuleHolding(const void* address);
// Host objects and host strings alive, and the sum of their locks.
size_t LiveObjectCount();
size_t LiveStringCount();
int64_t LockSum();
int64_t LockCount(const REALobjectStruct* object);

// The host runtime's counts that a scenario must leave where it found them.
struct HostCounts {
  size_t objects = 0;
  size_t strings = 0;
  int64_t locks = 0;

  static HostCounts Now() { return HostCounts{LiveObjectCount(), LiveStringCount(), LockSum()}; }
  bool operator==(const HostCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const HostCounts& counts) {
  return out << "{host objects " << counts.objects << ", host strings " << counts.strings << ", host locks "
             << counts.locks << "}";
}

// Back to the state at start: version 2019.0, no hidden or replaced entries, call counts 0, the
// message sink on standard error, only the host's own classes registered, no modules recorded
// (their files stay loaded). A pending exception that nobody took is reported and dropped.
void ResetForTests();

}  // namespace dare::host
