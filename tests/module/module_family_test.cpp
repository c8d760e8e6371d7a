// The module and its sibling loaded from their files into one host process: whichever starts
// first publishes the one shared map under 'QVXi' and installs the uncaught-exception handler;
// the other takes that map and installs nothing.
#include "LoadedFamily.h"
#include "NamedCase.h"

#include <Foundation/NSFileHandle.h>

#include <string>

namespace {

// Starts the sibling: the constructor of its NSErrorQVX starts Cocoa.
void StartSibling() { dare::host::New("NSErrorQVX"); }

// Starts the module with a wrapper of standard error, which the shared map then records.
void StartModuleWithAWrapper() {
  Value wrapper = CallShared("NSFileHandleQVX", "fileHandleWithStandardError");
  EXPECT_EQ(RecordedWrapper(NSFileHandle::fileHandleWithStandardError()), wrapper.asObject());
}

struct StartOrder : NamedCase {
  void (*startFirst)();
  void (*startSecond)();
  const char* expectedHandlerModule;
};

class ModuleFamily : public testing::TestWithParam<StartOrder> {};

}  // namespace

TEST_P(ModuleFamily, TheFirstToStartPublishesTheMapAndInstallsTheHandler) {
  const StartOrder& order = GetParam();
  LoadFamily();
  ASSERT_EQ(SharedMap(), nullptr);
  ASSERT_EQ(NSGetUncaughtExceptionHandler(), nullptr);

  CFMutableDictionaryRef published = nullptr;
  RunTwiceInAFreshProcess([&](bool first) {
    order.startFirst();
    if (first) {
      published = SharedMap();
      ASSERT_NE(published, nullptr);
      EXPECT_EQ(HandlerModule(), order.expectedHandlerModule);
    }
    order.startSecond();
    EXPECT_EQ(SharedMap(), published);
    EXPECT_EQ(HandlerModule(), order.expectedHandlerModule);
    StartModuleWithAWrapper();
    EXPECT_EQ(CFDictionaryGetCount(published), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ModuleFamily,
    testing::Values(StartOrder{"SiblingFirst", StartSibling, StartModuleWithAWrapper, DARE_SIBLING_MODULE_FILE},
                    StartOrder{"ModuleFirst", StartModuleWithAWrapper, StartSibling, DARE_MODULE_FILE}),
    CaseName());
