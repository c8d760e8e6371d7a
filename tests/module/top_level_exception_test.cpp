// An NSException that escapes every guard: the host hands it to the uncaught-exception handler,
// as an application's run loop would; once this module has started Cocoa that is
// MyNSUncaughtExceptionHandler, which reports and quits, else Foundation reports and aborts.
// Each case quits its process, so gtest runs it in a child started anew from this program.
#include "ModuleScenario.h"
#include "NamedCase.h"
#include "family/CocoaInit.h"

#include <DareClassRecords.h>
#include <DareHost.h>
#include <gtest/gtest.h>

#include <csignal>
#include <iterator>
#include <string>

namespace {

// Where the test class raises: each routine raises only when the route names it.
enum class Route { SharedMethod, Method, Constructor, Destructor };
Route gRaisingRoute = Route::SharedMethod;

void RaiseOn(Route route) {
  if (route == gRaisingRoute) {
    NSException::exceptionWithName_reason_userInfo(NSGenericException, CFSTR("no guard here"), nullptr)->raise();
  }
}

void UnguardedConstructor(REALobjectStruct*) { RaiseOn(Route::Constructor); }
void UnguardedDestructor(REALobjectStruct*) { RaiseOn(Route::Destructor); }
void UnguardedMethod(REALobjectStruct*) { RaiseOn(Route::Method); }
void UnguardedSharedMethod() { RaiseOn(Route::SharedMethod); }

const REALmethodDefinition kMethods[] = {dare_records::MethodEntry(UnguardedMethod, "raise")};
const REALmethodDefinition kSharedMethods[] = {dare_records::MethodEntry(UnguardedSharedMethod, "raise")};

// A small class of a test module: its routines send Cocoa messages without any guard.
REALclassDefinition gUnguardedClass = dare_records::ClassRecord({.name = "Unguarded",
                                                                 .constructor = UnguardedConstructor,
                                                                 .destructor = UnguardedDestructor,
                                                                 .methods = kMethods,
                                                                 .sharedMethods = kSharedMethods});

// Host code reaching the routine of the route.
void CallThrough(Route route) {
  gRaisingRoute = route;
  switch (route) {
    case Route::SharedMethod:
      dare::host::CallShared("Unguarded", "raise");
      break;
    case Route::Method:
      dare::host::CallMethod(dare::host::New("Unguarded"), "raise");
      break;
    case Route::Constructor:
      dare::host::New("Unguarded");
      break;
    case Route::Destructor:
      dare::host::New("Unguarded") = dare::host::Value();
      break;
  }
}

struct RouteCase : NamedCase {
  Route route;
};

class UncaughtAtTheTopLevelDeathTest : public testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(dare::host::RegisterClass(&gUnguardedClass), std::nullopt);
  }
};

// The report as MyNSUncaughtExceptionHandler writes it, then shown in the host's message box,
// which writes it to standard error too.
const std::string kReport =
    "A Cocoa NSGenericException was not handled: no guard here\\. Please report to the application developer\\. "
    "The application will quit now\\. \\(use NSExceptionQVX class to catch this exception\\)\n";

}  // namespace

TEST_P(UncaughtAtTheTopLevelDeathTest, GoesToTheFirstModulesHandlerWhichReportsAndQuits) {
  EXPECT_EXIT(
      {
        StartModule();
        InPool([] { CocoaInit(); });
        CallThrough(GetParam().route);
      },
      testing::ExitedWithCode(3), "^" + kReport + kReport + "$");
}

INSTANTIATE_TEST_SUITE_P(Routes, UncaughtAtTheTopLevelDeathTest,
                         testing::Values(RouteCase{"SharedMethod", Route::SharedMethod},
                                         RouteCase{"Method", Route::Method},
                                         RouteCase{"Constructor", Route::Constructor},
                                         RouteCase{"Destructor", Route::Destructor}),
                         CaseName());

TEST(UncaughtWithoutHandlerDeathTest, FoundationReportsItAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(dare::host::RegisterClass(&gUnguardedClass), std::nullopt);
  EXPECT_EXIT(CallThrough(Route::SharedMethod), testing::KilledBySignal(SIGABRT),
              "^\\*\\*\\* Terminating app due to uncaught exception 'NSGenericException', reason: 'no guard here'\n$");
}
