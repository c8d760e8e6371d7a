/*
 * Holds the slow path of the host wrappers: the first call through one resolves its entry, caches
 * the address and then makes the call. Each wrapper's signature is checked against the SDK's at
 * compile time.
 */
#include "family/HostEntries.h"

#include <type_traits>

namespace {

// A module type in the place of an SDK type: the same type, or a pointer where the SDK says void*.
template <class SdkType, class ModuleType>
constexpr bool kStandsFor =
    std::is_same_v<SdkType, ModuleType> || (std::is_same_v<SdkType, void*> && std::is_pointer_v<ModuleType>);

// For example, FSRef* may stand for void*, but an integer of another type may not stand for an SDK
// integer.
template <class SdkResult, class... SdkParameters, class Result, class... Parameters>
consteval bool IsViewOf(SdkResult (*)(SdkParameters...), Result (*)(Parameters...)) {
  if constexpr (sizeof...(SdkParameters) != sizeof...(Parameters)) {
    return false;
  } else {
    // Reached only with equal counts, since expanding two packs of different lengths together does
    // not compile.
    return kStandsFor<SdkResult, Result> && (kStandsFor<SdkParameters, Parameters> && ...);
  }
}

}  // namespace

template <class Entry, class Cache, class Result, class... Parameters>
Result CachedHostEntry<Entry, Cache, Result(Parameters...)>::resolveAndCall(Parameters... arguments) {
  using Signature = typename Entry::Signature;
  static_assert(IsViewOf(static_cast<Signature*>(nullptr), static_cast<Result (*)(Parameters...)>(nullptr)),
                "the module's view of an entry differs from its signature only where the SDK says void*");
  // A failed lookup leaves null here, so the next call tries again.
  cache = ResolveHostEntry<Entry>();
  return cache == nullptr ? Result() : call(arguments...);
}

#define DARE_WRAPPER_DEFINITION(wrapper, entry, cacheName) \
  template struct CachedHostEntry<host_entry::entry, host_cache::cacheName>;
// Instantiates every listed wrapper here, because the body of resolveAndCall is visible in this
// file alone.
DARE_FAMILY_HOST_WRAPPERS(DARE_WRAPPER_DEFINITION)
#undef DARE_WRAPPER_DEFINITION

namespace host_cache {
struct pCopyStringCFString;
}  // namespace host_cache

CFStringRef DARECopyStringCFString(REALstringStruct* string) {
  // This pairing is not in the list, so its use here is what instantiates it.
  return CachedHostEntry<host_entry::DAREGetStringCFString, host_cache::pCopyStringCFString>::call(
      string, RBBoolean{false});
}
