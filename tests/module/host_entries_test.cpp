// The host entry wrappers: each passes its arguments to its entry unchanged and answers what the
// entry answers, resolves the entry once while the host has it, and answers null, 0 or false
// (resolving again at the next call) while the host lacks it; together with start-up they cover
// every entry of the host's list.
#include "ModuleScenario.h"
#include "family/HostEntries.h"
#include "family/Plugin.h"

#include <DareHostTesting.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>

namespace {

std::map<std::string, int> gLookups;

// The host's resolver, counting the lookups of each name.
void* CountingResolver(const char* entryName) {
  ++gLookups[entryName];
  return dare::host::Resolver()(entryName);
}

// Arguments and answers that no wrapper makes up by itself; the fake entries never use them.
template <class T>
T* Marker(uintptr_t address) {
  return reinterpret_cast<T*>(address);
}
REALclassDefinition* const kRecord = Marker<REALclassDefinition>(0x1000);
REALobjectStruct* const kObject = Marker<REALobjectStruct>(0x1100);
REALstringStruct* const kString = Marker<REALstringStruct>(0x1200);
REALmemoryBlockStruct* const kBlock = Marker<REALmemoryBlockStruct>(0x1300);
REALfolderItemStruct* const kItem = Marker<REALfolderItemStruct>(0x1400);
FSRef* const kFSRef = Marker<FSRef>(0x1500);
HFSUniStr255* const kFileName = Marker<HFSUniStr255>(0x1600);
FSSpec* const kFSSpec = Marker<FSSpec>(0x1700);
const char* const kText = "Message";

template <class Result>
Result EntryAnswer() {
  if constexpr (std::is_pointer_v<Result>) {
    return Marker<std::remove_pointer_t<Result>>(0x2000);
  } else {
    return Result{1};
  }
}

// A host entry of signature `Entry` that records the arguments of its last call.
template <class Entry>
struct FakeEntry;
template <class Result, class... Params>
struct FakeEntry<Result(Params...)> {
  using Arguments = std::tuple<Params...>;
  using Answer = Result;
  static inline Arguments arguments{};
  static Result Call(Params... params) {
    arguments = Arguments(params...);
    if constexpr (!std::is_void_v<Result>) {
      return EntryAnswer<Result>();
    }
  }
};

struct WrapperCase {
  std::string wrapper;
  std::string entry;
  std::function<void()> replaceEntry;
  // Calls the wrapper once. True when the entry received exactly the expected arguments and
  // the wrapper answered the entry's answer, or, when the host lacks the entry, the entry was
  // not called and the wrapper answered the zero of its result type.
  std::function<bool(bool hostHasEntry)> call;
};

std::ostream& operator<<(std::ostream& out, const WrapperCase& wrapper) { return out << wrapper.wrapper; }

// The case of the wrapper that `callWrapper` calls once; `expected` are the arguments its entry
// must receive.
template <class Entry, class CallWrapper, class... Expected>
WrapperCase Case(const char* wrapper, const char* entry, CallWrapper callWrapper, Expected... expected) {
  using Fake = FakeEntry<Entry>;
  const typename Fake::Arguments expectedArguments(expected...);
  return WrapperCase{wrapper, entry, [entry] { dare::host::ReplaceEntry<Entry>(entry, &Fake::Call); },
                     [callWrapper, expectedArguments](bool hostHasEntry) {
                       using Result = std::invoke_result_t<CallWrapper>;
                       Fake::arguments = {};
                       bool answered = true;
                       if constexpr (!std::is_void_v<Result>) {
                         const Result answer = reinterpret_cast<Result>(EntryAnswer<typename Fake::Answer>());
                         answered = callWrapper() == (hostHasEntry ? answer : Result{});
                       } else {
                         callWrapper();
                       }
                       return answered && (Fake::arguments == expectedArguments) == hostHasEntry;
                     }};
}

class HostEntryWrapper : public testing::TestWithParam<WrapperCase> {
 protected:
  void SetUp() override { gResolver = CountingResolver; }
};

const WrapperCase kWrapperCases[] = {
    Case<dare_entry::PluginRegisterClass>("DARERegisterClass", "PluginRegisterClass", [] { DARERegisterClass(kRecord); },
                                          kRecord),
    Case<dare_entry::PluginNewInstance>("REALnewInstance", "PluginNewInstance", [] { return REALnewInstance(kText); },
                                        kText),
    Case<dare_entry::DARELockObject>("DARELockObject", "DARELockObject", [] { DARELockObject(kObject); }, kObject),
    Case<dare_entry::DAREUnlockObject>("DAREUnlockObject", "DAREUnlockObject", [] { DAREUnlockObject(kObject); },
                                       kObject),
    Case<dare_entry::DARESetPropValueString>("DARESetPropValue", "DARESetPropValueString",
                                             [] { return DARESetPropValue(kObject, kText, kString); }, kObject, kText,
                                             kString),
    Case<dare_entry::RuntimeRaiseException>("DARERaiseException", "RuntimeRaiseException",
                                            [] { DARERaiseException(kObject); }, kObject),
    Case<dare_entry::RuntimeMsgBox>("DAREMessageBox", "RuntimeMsgBox", [] { DAREMessageBox(kString); }, kString),
    Case<dare_entry::DAREBuildString>("originalDAREBuildString", "DAREBuildString",
                                      [] { return originalDAREBuildString(kText, 7); }, kText, RBInteger{7}),
    Case<dare_entry::DARELockString>("DARELockString", "DARELockString", [] { DARELockString(kString); }, kString),
    Case<dare_entry::DAREUnlockString>("DAREUnlockString", "DAREUnlockString", [] { DAREUnlockString(kString); },
                                       kString),
    Case<dare_entry::DAREGetStringEncoding>("DAREGetStringEncoding", "DAREGetStringEncoding",
                                            [] { return DAREGetStringEncoding(kString); }, kString),
    Case<dare_entry::DARESetStringEncoding>("DARESetStringEncoding", "DARESetStringEncoding",
                                            [] { DARESetStringEncoding(kString, kCFStringEncodingUTF8); }, kString,
                                            kCFStringEncodingUTF8),
    Case<dare_entry::DAREConvertString>("DAREConvertString", "DAREConvertString",
                                        [] { return DAREConvertString(kString, kCFStringEncodingUTF8); }, kString,
                                        kCFStringEncodingUTF8),
    Case<dare_entry::DAREGetStringCFString>("DAREGetStringCFString", "DAREGetStringCFString",
                                            [] { return DAREGetStringCFString(kString, 1); }, kString, RBBoolean{1}),
    Case<dare_entry::DAREGetStringCFString>("DARECopyStringCFString", "DAREGetStringCFString",
                                            [] { return DARECopyStringCFString(kString); }, kString, RBBoolean{0}),
    Case<dare_entry::newMemoryBlock>("DARENewMemoryBlock", "newMemoryBlock", [] { return DARENewMemoryBlock(7); },
                                     RBInteger{7}),
    Case<dare_entry::memoryBlockGetPtr>("DAREMemoryBlockGetPtr", "memoryBlockGetPtr",
                                        [] { return DAREMemoryBlockGetPtr(kBlock); }, kBlock),
    Case<dare_entry::memoryBlockGetSize>("DAREMemoryBlockGetSize", "memoryBlockGetSize",
                                         [] { return DAREMemoryBlockGetSize(kBlock); }, kBlock),
    Case<dare_entry::REALFSRefFromFolderItem>("REALFSRefFromFolderItem", "REALFSRefFromFolderItem",
                                              [] { return REALFSRefFromFolderItem(kItem, kFSRef, kFileName); }, kItem,
                                              kFSRef, kFileName),
    Case<dare_entry::REALFSSpecFromFolderItem>("REALFSSpecFromFolderItem", "REALFSSpecFromFolderItem",
                                               [] { return REALFSSpecFromFolderItem(kFSSpec, kItem); }, kFSSpec,
                                               kItem),
};

}  // namespace

TEST_P(HostEntryWrapper, ResolvesItsEntryOnceAndPassesItsArgumentsOn) {
  const WrapperCase& wrapper = GetParam();
  wrapper.replaceEntry();

  EXPECT_TRUE(wrapper.call(true));
  // The address already handed out keeps working, and the wrapper asks for no other.
  dare::host::HideEntry(wrapper.entry);
  EXPECT_TRUE(wrapper.call(true));

  EXPECT_EQ(gLookups[wrapper.entry], 1);
  EXPECT_EQ(dare::host::EntryCallCount(wrapper.entry), 2u);
}

TEST_P(HostEntryWrapper, AnswersZeroAndResolvesAgainWhileTheHostLacksItsEntry) {
  const WrapperCase& wrapper = GetParam();
  wrapper.replaceEntry();
  dare::host::HideEntry(wrapper.entry);

  EXPECT_TRUE(wrapper.call(false));
  EXPECT_TRUE(wrapper.call(false));
  EXPECT_EQ(gLookups[wrapper.entry], 2);

  dare::host::ResetForTests();
  wrapper.replaceEntry();
  EXPECT_TRUE(wrapper.call(true));
  EXPECT_EQ(gLookups[wrapper.entry], 3);
  EXPECT_EQ(dare::host::EntryCallCount(wrapper.entry), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, HostEntryWrapper, testing::ValuesIn(kWrapperCases),
    [](const testing::TestParamInfo<WrapperCase>& wrapper) { return wrapper.param.wrapper; });

TEST(HostEntryWrappers, TheTwoCFStringWrappersOfOneEntryCacheApart) {
  gResolver = CountingResolver;
  dare::host::ReplaceEntry<dare_entry::DAREGetStringCFString>("DAREGetStringCFString",
                                                              &FakeEntry<dare_entry::DAREGetStringCFString>::Call);
  for (int round = 0; round < 2; ++round) {
    DAREGetStringCFString(kString, 0);
    DARECopyStringCFString(kString);
  }
  EXPECT_EQ(gLookups["DAREGetStringCFString"], 2);
  EXPECT_EQ(dare::host::EntryCallCount("DAREGetStringCFString"), 4u);
}

class HostEntryList : public ModuleScenario {};

// Every entry of the SDK's list resolves, and is either the entry of a wrapper or one of the two
// that start-up calls itself; every wrapper of the family's list has its case above.
TEST_F(HostEntryList, TheWrappersAndStartUpCoverEveryEntryOfTheList) {
  std::map<std::string, std::string> listedWrappers{{"DARECopyStringCFString", "DAREGetStringCFString"}};
#define DARE_LISTED_WRAPPER(wrapper, entry, cache) listedWrappers.emplace(#wrapper, #entry);
  DARE_FAMILY_HOST_WRAPPERS(DARE_LISTED_WRAPPER)
#undef DARE_LISTED_WRAPPER
  std::map<std::string, std::string> testedWrappers;
  for (const WrapperCase& wrapper : kWrapperCases) {
    testedWrappers.emplace(wrapper.wrapper, wrapper.entry);
  }
  EXPECT_EQ(testedWrappers, listedWrappers);

  std::set<std::string> covered{"RegisterPluginVersion", "DAREGetRBVersion"};
  for (const auto& [wrapper, entry] : listedWrappers) {
    covered.insert(entry);
  }
  std::set<std::string> listedEntries;
#define DARE_LISTED_ENTRY(name, result, parameters)                      \
  EXPECT_NE(ResolveHostEntry<host_entry::name>(), nullptr) << #name; \
  listedEntries.insert(#name);
  DARE_HOST_ENTRIES(DARE_LISTED_ENTRY)
#undef DARE_LISTED_ENTRY
  EXPECT_EQ(covered, listedEntries);
}
