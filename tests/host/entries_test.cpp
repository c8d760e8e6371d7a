// The resolver and its seams: every entry by name, counted calls, hidden and replaced entries,
// the host version.
#include "HostScenario.h"

#include <set>
#include <stdexcept>
#include <string>

using namespace dare::host;

namespace {

// The entries' names, fixed by the modules that ask for them.
const char* const kEntryNames[] = {
    "PluginRegisterClass",   "PluginNewInstance",       "DARELockObject",        "DAREUnlockObject",
    "DARESetPropValueString", "RuntimeRaiseException",   "RuntimeMsgBox",         "DAREBuildString",
    "DARELockString",        "DAREUnlockString",        "DAREGetStringEncoding", "DARESetStringEncoding",
    "DAREConvertString",     "DAREGetStringCFString",   "newMemoryBlock",        "memoryBlockGetPtr",
    "memoryBlockGetSize",    "REALFSRefFromFolderItem", "REALFSSpecFromFolderItem", "RegisterPluginVersion",
    "DAREGetRBVersion",
};

// TEST_F needs a fixture of this name; it adds nothing to the shared scenario.
class Entries : public HostScenario {};

// A replacement of signature `Signature` that counts its calls and answers zero.
template <class Signature>
struct CountingReplacement;
// Splits the function type into result and parameters, so that Call has exactly the type
// ReplaceEntry must accept for the entry.
template <class Result, class... Parameters>
struct CountingReplacement<Result(Parameters...)> {
  // There is one counter for each signature, not for each entry. Entries with the same signature
  // share it, so it has to be set to zero before each use.
  static inline int calls = 0;
  static Result Call(Parameters...) {
    ++calls;
    // Result() also works when Result is void, so entries that return nothing need no version of
    // their own.
    return Result();
  }
  // Calls the entry at `address` with zero arguments.
  static void CallWithZeros(void* address) { reinterpret_cast<Result (*)(Parameters...)>(address)(Parameters()...); }
};

// The entry's address, called once with zero arguments, reaches a replacement of the entry's
// signature, and the call is counted under the entry's name.
template <class Signature>
void ExpectEntryTakesAReplacementOfItsSignature(const char* name, std::set<void*>& addresses) {
  void* address = Resolver()(name);
  // A failed assertion returns from this helper only; the caller goes on with the next entry.
  ASSERT_NE(address, nullptr) << name;
  // insert reports false in second when the address is already in the set, which means that two
  // entries resolved to one function.
  EXPECT_TRUE(addresses.insert(address).second) << name << " shares its address with another entry";
  using Replacement = CountingReplacement<Signature>;
  // The replacement is installed after the address was taken. The call below therefore shows that
  // an address already handed out leads to the replacement.
  ReplaceEntry(name, &Replacement::Call);
  Replacement::calls = 0;
  Replacement::CallWithZeros(address);
  EXPECT_EQ(Replacement::calls, 1) << name;
  EXPECT_EQ(EntryCallCount(name), 1u) << name;
}

TEST_F(Entries, ResolveEveryEntryByItsExactNameAndNothingElse) {
  REALResolver resolve = Resolver();
  for (const char* name : kEntryNames) {
    EXPECT_NE(resolve(name), nullptr) << name;
    // Asking twice has to give the same address, so a module may resolve a name again at any time.
    EXPECT_EQ(resolve(name), resolve(name)) << name;
  }
  // Near misses: another case, a similar name, and DAREPluginMain, which a module provides to the
  // host and not the other way round.
  for (const char* name : {"DARECopyStringCFString", "darelockobject", "NewMemoryBlock", "", "DAREPluginMain"}) {
    EXPECT_EQ(resolve(name), nullptr) << name;
  }
  EXPECT_EQ(resolve(nullptr), nullptr);
}

TEST_F(Entries, TheListHoldsEveryEntryByItsExactName) {
  std::set<std::string> listed;
// Turns each name of the list into a string; the result and the parameters are not needed here.
// Comparing sets finds a name missing on either side, whatever the order.
#define DARE_LISTED_ENTRY(name, result, parameters) listed.insert(#name);
  DARE_HOST_ENTRIES(DARE_LISTED_ENTRY)
#undef DARE_LISTED_ENTRY
  EXPECT_EQ(listed, std::set<std::string>(std::begin(kEntryNames), std::end(kEntryNames)));
}

TEST_F(Entries, EveryEntryOfTheListResolvesToAnAddressOfItsOwnWithTheEntrysSignature) {
  // One set serves the whole expansion below, so each address is compared with those of all the
  // entries before it.
  std::set<void*> addresses;
#define DARE_CHECK_ENTRY(name, result, parameters) \
  ExpectEntryTakesAReplacementOfItsSignature<dare_entry::name>(#name, addresses);
  DARE_HOST_ENTRIES(DARE_CHECK_ENTRY)
#undef DARE_CHECK_ENTRY
}

TEST_F(Entries, CountEveryCallTheirAddressesReceive) {
  auto lock = Entry<dare_entry::DARELockObject>("DARELockObject");
  auto unlock = Entry<dare_entry::DAREUnlockObject>("DAREUnlockObject");
  // This makes the block through the host's own function, which is why the count for
  // newMemoryBlock stays 0 below.
  Value block = NewMemoryBlock(8);
  lock(block.asObject());
  lock(block.asObject());
  unlock(block.asObject());
  unlock(block.asObject());
  // A call with null is counted like the others: two unlocks of the block and this one give the 3
  // expected below.
  unlock(nullptr);
  Value copy = block;  // the runtime's own locks are not entry calls
  EXPECT_EQ(EntryCallCount("DARELockObject"), 2u);
  EXPECT_EQ(EntryCallCount("DAREUnlockObject"), 3u);
  EXPECT_EQ(EntryCallCount("newMemoryBlock"), 0u);
  // An unknown name throws instead of answering 0, so a misspelt name cannot pass for an entry
  // that was not called.
  EXPECT_THROW(EntryCallCount("DARELockObjects"), std::invalid_argument);
}

TEST_F(Entries, AnswerTheHostVersionAndRecordTheModulesVersion) {
  auto version = Entry<dare_entry::DAREGetRBVersion>("DAREGetRBVersion");
  EXPECT_EQ(version(), 2019.0);
  SetHostVersion(2011.75);
  EXPECT_EQ(version(), 2011.75);
  Entry<dare_entry::RegisterPluginVersion>("RegisterPluginVersion")(9);
  EXPECT_EQ(DeclaredPluginVersion(), 9);
  ResetForTests();
  // This has to be read before version() is called again, as that call would be counted.
  EXPECT_EQ(EntryCallCount("DAREGetRBVersion"), 0u);
  EXPECT_EQ(version(), 2019.0);
  EXPECT_EQ(DeclaredPluginVersion(), 0);
}

TEST_F(Entries, HiddenEntriesResolveToNullWhileAddressesHandedOutKeepWorking) {
  auto version = Entry<dare_entry::DAREGetRBVersion>("DAREGetRBVersion");
  // Hiding acts on lookups only. The pointer taken above still answers, and its call is still
  // counted.
  HideEntry("DAREGetRBVersion");
  EXPECT_EQ(Resolver()("DAREGetRBVersion"), nullptr);
  EXPECT_NE(Resolver()("RegisterPluginVersion"), nullptr);
  EXPECT_EQ(version(), 2019.0);
  EXPECT_EQ(EntryCallCount("DAREGetRBVersion"), 1u);
  EXPECT_THROW(HideEntry("Nowhere"), std::invalid_argument);
  ResetForTests();
  // After the reset the name resolves again, to the same address as before it was hidden.
  EXPECT_EQ(Resolver()("DAREGetRBVersion"), reinterpret_cast<void*>(version));
}

double ReplacedVersion() { return 12.5; }
// Differs from the entry in its parameter only; the result type is the same.
double WrongSignature(int) { return 0; }

TEST_F(Entries, AReplacementTakesEveryCallAndIsCounted) {
  auto version = Entry<dare_entry::DAREGetRBVersion>("DAREGetRBVersion");
  ReplaceEntry("DAREGetRBVersion", ReplacedVersion);
  EXPECT_EQ(version(), 12.5);
  EXPECT_EQ(Entry<dare_entry::DAREGetRBVersion>("DAREGetRBVersion")(), 12.5);
  // Both calls count, the one through the pointer taken before the replacement and the one through
  // a fresh lookup.
  EXPECT_EQ(EntryCallCount("DAREGetRBVersion"), 2u);
  // A try block instead of EXPECT_THROW, because the text has to name the entry.
  try {
    ReplaceEntry("DAREGetRBVersion", WrongSignature);
    FAIL() << "a replacement of another signature was taken";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "the replacement of DAREGetRBVersion does not have the entry's signature");
  }
  // A refused replacement leaves the earlier one in place.
  EXPECT_EQ(version(), 12.5);
  ResetForTests();
  EXPECT_EQ(version(), 2019.0);
}

}  // namespace
