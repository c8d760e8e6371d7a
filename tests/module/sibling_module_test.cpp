// Two modules of the family in one process: this module's code, linked into the test, and the
// sibling module NSErrorQVX, loaded from its file by the host. The sibling's private state is
// seen only through the platform: the value under 'QVXi', the shared object that installed the
// uncaught-exception handler, the host's call counts and the live counts.
#include "ModuleScenario.h"
#include "NamedCase.h"
#include "family/CocoaInit.h"
#include "family/ExceptionBridge.h"
#include "family/InstanceRegistry.h"
#include "family/HostEntries.h"

#include <DareHostTesting.h>
#include <Foundation/FoundationTesting.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <optional>
#include <string>

namespace {

using dare::host::CallMethod;
using dare::host::EntryCallCount;
using dare::host::Value;

// The load address of the program or shared object that holds `address`.
const void* ObjectFileHolding(const void* address) {
  Dl_info info{};
  EXPECT_NE(dladdr(address, &info), 0);
  return info.dli_fbase;
}

constexpr const char* kThisModule = "this module, linked into the test";

// The module whose code `address` is: the loaded module that the host reports, or this module.
std::string ModuleWhoseCodeIs(const void* address) {
  if (const dare::host::Module* module = dare::host::ModuleHolding(address)) {
    return module->file;
  }
  return ObjectFileHolding(address) == ObjectFileHolding(reinterpret_cast<const void*>(&CocoaInit)) ? kThisModule
                                                                                                      : "(neither)";
}

CFDictionaryRef PublishedMap() {
  intptr_t value = 0;
  EXPECT_EQ(Gestalt(kInstancesSelector, &value), noErr);
  return reinterpret_cast<CFDictionaryRef>(value);
}

// The sibling starts Cocoa when the host creates one of its NSErrorQVX objects.
void StartSibling() {
  InPool([] { dare::host::New("NSErrorQVX"); });
}
void StartThisModule() {
  InPool([] { CocoaInit(); });
}

enum class FirstToStart { ThisModule, Sibling };
std::ostream& operator<<(std::ostream& out, FirstToStart first) {
  return out << (first == FirstToStart::ThisModule ? "ThisModule" : "Sibling");
}

// Both modules loaded and started as a host starts them; neither has started Cocoa.
class SiblingModules : public testing::Test {
 protected:
  void SetUp() override {
    const dare::host::Module& sibling = dare::host::LoadModule(DARE_SIBLING_MODULE_FILE);
    ASSERT_EQ(sibling.classes, (std::vector<std::string>{"NSErrorQVX", "NSExceptionQVX"}));
    StartModule();
  }
};

class SiblingStartUp : public SiblingModules, public testing::WithParamInterface<FirstToStart> {};

std::optional<std::string> StringProperty(const Value& object, const char* name) {
  Value value = dare::host::GetProperty(object, name);
  if (value.isNil()) {
    return std::nullopt;
  }
  return std::string(value.text());
}

}  // namespace

TEST_P(SiblingStartUp, TheFirstToStartIsTheFirstModuleAndTheOtherUsesItsMap) {
  const bool thisModuleFirst = GetParam() == FirstToStart::ThisModule;
  const std::string firstModule = thisModuleFirst ? kThisModule : DARE_SIBLING_MODULE_FILE;
  ASSERT_EQ(ModuleWhoseCodeIs(reinterpret_cast<const void*>(&CocoaInit)), kThisModule);

  RunTwiceInAFreshProcess([&](bool first) {
    const NSUInteger objectsBefore = FoundationLiveObjectCount();
    if (thisModuleFirst) {
      StartThisModule();
      StartSibling();
    } else {
      StartSibling();
      StartThisModule();
    }

    EXPECT_EQ(ModuleWhoseCodeIs(reinterpret_cast<const void*>(NSGetUncaughtExceptionHandler())), firstModule);
    CFDictionaryRef map = PublishedMap();
    ASSERT_NE(map, nullptr);
    // One map for both: the only object that starting the two leaves behind.
    EXPECT_EQ(FoundationLiveObjectCount() - objectsBefore, first ? 1u : 0u);

    // An error that this module wraps is recorded in the one map; its wrapper, an object of the
    // sibling's class, leaves the map through the sibling's destructor.
    InPool([&] {
      NSError* error = NSError::errorWithDomain_code_userInfo(NSCocoaErrorDomain, 260, nullptr);
      const NSUInteger retains = error->retainCount();
      const uint64_t instancesBefore = EntryCallCount("PluginNewInstance");

      REALobjectStruct* wrapper = NewNSErrorQVX(error);
      ASSERT_NE(wrapper, nullptr);
      EXPECT_EQ(CFDictionaryGetValue(map, error), wrapper);
      EXPECT_EQ(NewNSErrorQVX(error), wrapper);
      EXPECT_EQ(EntryCallCount("PluginNewInstance"), instancesBefore + 1);
      EXPECT_EQ(error->retainCount(), retains + 1);
      DAREUnlockObject(wrapper);
      DAREUnlockObject(wrapper);

      EXPECT_EQ(CFDictionaryGetCount(map), 0);
      EXPECT_EQ(error->retainCount(), retains);
      REALobjectStruct* renewed = NewNSErrorQVX(error);
      EXPECT_EQ(EntryCallCount("PluginNewInstance"), instancesBefore + 2);
      EXPECT_EQ(CFDictionaryGetValue(map, error), renewed);
      DAREUnlockObject(renewed);
      EXPECT_EQ(CFDictionaryGetCount(map), 0);
    });
  });
}

INSTANTIATE_TEST_SUITE_P(Order, SiblingStartUp, testing::Values(FirstToStart::ThisModule, FirstToStart::Sibling),
                         testing::PrintToStringParamName());

struct ErrorCase : NamedCase {
  NSString* domain;
  NSInteger code;
  NSString* description;  // the userInfo's localized description, or nil
  std::optional<std::string> expectedDomain;
  std::string expectedDescription;
};

// Both started; each scenario then ends where it began.
class StartedSiblings : public SiblingModules {
 protected:
  void SetUp() override {
    SiblingModules::SetUp();
    StartThisModule();
    baseline_ = ResourceCounts::now();
  }
  void TearDown() override { EXPECT_EQ(ResourceCounts::now(), baseline_); }

 private:
  ResourceCounts baseline_;
};

class SiblingErrors : public StartedSiblings, public testing::WithParamInterface<ErrorCase> {};

TEST_P(SiblingErrors, HostCodeReadsTheDomainCodeAndLocalizedDescriptionOfTheWrappedError) {
  const ErrorCase& expected = GetParam();
  InPool([&] {
    NSDictionary* userInfo =
        expected.description == nullptr
            ? nullptr
            : NSDictionary::dictionaryWithPairs({{NSLocalizedDescriptionKey, expected.description}});
    NSError* error = NSError::errorWithDomain_code_userInfo(expected.domain, expected.code, userInfo);
    Value wrapper = Value::AdoptObject(NewNSErrorQVX(error));
    ASSERT_FALSE(wrapper.isNil());

    Value domain = CallMethod(wrapper, "domain");
    EXPECT_EQ(domain.isNil() ? std::nullopt : std::optional<std::string>(domain.text()), expected.expectedDomain);
    EXPECT_EQ(CallMethod(wrapper, "code").asInteger(), expected.code);
    EXPECT_EQ(CallMethod(wrapper, "localizedDescription").text(), expected.expectedDescription);
    EXPECT_EQ(dare::host::GetProperty(wrapper, "Handle").asInteger(), reinterpret_cast<RBInteger>(error));
  });
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SiblingErrors,
    testing::Values(
        ErrorCase{"CocoaFileErrorWithItsDescription", NSCocoaErrorDomain, 260,
                  CFSTR("The file \u201cnotes.txt\u201d couldn\u2019t be opened because there is no such file."),
                  "NSCocoaErrorDomain",
                  "The file \xe2\x80\x9cnotes.txt\xe2\x80\x9d couldn\xe2\x80\x99t be opened because there is no such "
                  "file."},
        ErrorCase{"POSIXErrorWithTheDefaultDescription", NSPOSIXErrorDomain, 13, nullptr, "NSPOSIXErrorDomain",
                  "The operation couldn\xe2\x80\x99t be completed. (NSPOSIXErrorDomain error 13.)"},
        ErrorCase{"NilDomainGivesNil", nullptr, -1, CFSTR("no domain"), std::nullopt, "no domain"}),
    CaseName());

TEST_F(StartedSiblings, AGuardedNSExceptionReachesHostCodeAsTheSiblingsNSExceptionQVX) {
  InPool([] {
    ExceptionGuard([] {
      NSException::exceptionWithName_reason_userInfo(NSFileHandleOperationException,
                                                     CFSTR("*** -[NSFileHandle writeData:]: Broken pipe"), nullptr)
          ->raise();
    });
  });

  std::optional<dare::host::HostException> delivered = dare::host::TakePendingException();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->className(), "NSExceptionQVX");
  EXPECT_TRUE(dare::host::IsA(delivered->object().asObject(), "RuntimeException"));
  EXPECT_EQ(delivered->message(),
            "A Cocoa NSFileHandleOperationException was not handled: *** -[NSFileHandle writeData:]: Broken pipe");
  EXPECT_EQ(StringProperty(delivered->object(), "Name"), "NSFileHandleOperationException");
  EXPECT_EQ(StringProperty(delivered->object(), "Reason"), "*** -[NSFileHandle writeData:]: Broken pipe");
}
