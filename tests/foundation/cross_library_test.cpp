// Two shared objects loaded with dlopen, as the host loads modules: one raises and publishes,
// the other (built with hidden visibility) catches and reads.
#include <Carbon/Carbon.h>
#include <Foundation/NSAutoreleasePool.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "FoundationScenario.h"
#include "cross_library/CrossLibrary.h"

namespace {

// Each test has both libraries opened by SetUp and closed again by TearDown. RTLD_LOCAL keeps
// their symbols out of the global scope, so a test reaches an entry point through lookUp with the
// handle of the right library.
class CrossLibrary : public FoundationScenario {
 protected:
  void SetUp() override {
    FoundationScenario::SetUp();
    catching_ = dlopen(CATCHING_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(catching_, nullptr) << dlerror();
    raising_ = dlopen(RAISING_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(raising_, nullptr) << dlerror();
  }
  void TearDown() override {
    // Runs even after a failed assertion in SetUp, so either handle may still be null here.
    if (raising_ != nullptr) dlclose(raising_);
    if (catching_ != nullptr) dlclose(catching_);
    FoundationScenario::TearDown();
  }

  // dlsym knows nothing of types: Function must be the signature that CrossLibrary.h declares for
  // the name, as the cast is unchecked.
  template <class Function>
  Function* lookUp(void* library, const char* name) {
    void* address = dlsym(library, name);
    EXPECT_NE(address, nullptr) << name << ": " << dlerror();
    return reinterpret_cast<Function*>(address);
  }

  void* catching_ = nullptr;
  void* raising_ = nullptr;
};

typedef void CatchFunction(RaiseFunction*, CatchReport*);

TEST_F(CrossLibrary, ExceptionsAreCaughtByClassInAHiddenVisibilityLibrary) {
  struct Case {
    const char* raise;
    const char* catcher;
    CatchReport::Clause clause;
    bool isLibraryException;
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"RaiseInvalidArgument", "CatchEitherClass", CatchReport::kNSException, false, "NSInvalidArgumentException",
       "bad value 42"},
      {"RaiseInvalidArgument", "CatchAsNSException", CatchReport::kNSException, false, "NSInvalidArgumentException",
       "bad value 42"},
      // raise() throws an NSException*, so only the base clause matches; the class is still known.
      {"RaiseLibraryException", "CatchEitherClass", CatchReport::kNSException, true, "LibraryException", "raised"},
      {"ThrowLibraryExceptionItself", "CatchEitherClass", CatchReport::kLibraryException, true, "LibraryException",
       "thrown"},
      {"ThrowLibraryExceptionItself", "CatchAsNSException", CatchReport::kNSException, true, "LibraryException",
       "thrown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raise) + " under " + c.catcher);
    // A LibraryException is autoreleased, so each case has its own pool; the report holds copies
    // of the strings, not the exception.
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    // A new report starts at kNothing, which no case expects, so a raise that threw nothing would
    // fail the comparison.
    CatchReport report;
    // In the fourth case ThrowLibraryExceptionItself throws a LibraryException*, the first clause
    // of CatchEitherClass takes it, and the report holds kLibraryException and the reason
    // "thrown".
    lookUp<CatchFunction>(catching_, c.catcher)(lookUp<RaiseFunction>(raising_, c.raise), &report);
    EXPECT_EQ(report.clause, c.clause);
    EXPECT_EQ(report.isLibraryException, c.isLibraryException);
    EXPECT_STREQ(report.name, c.name);
    EXPECT_STREQ(report.reason, c.reason);
    pool->drain();
  }
}

TEST_F(CrossLibrary, GestaltValuesAreSharedByEveryLibrary) {
  typedef void PublishFunction(OSType, intptr_t);
  typedef OSErr ReadFunction(OSType, intptr_t*);
  auto* publish = lookUp<PublishFunction>(raising_, "PublishGestaltValue");
  auto* read = lookUp<ReadFunction>(catching_, "ReadGestaltValue");
  const OSType selector = FourCharCode("QVXt");
  // One byte for each character, the first in the highest: Q is 0x51, V 0x56, X 0x58 and t 0x74.
  EXPECT_EQ(selector, OSType(0x51565874));

  intptr_t value = 17;
  EXPECT_EQ(read(selector, &value), gestaltUndefSelectorErr);
  EXPECT_EQ(value, 17);  // left alone

  // A pointer-wide value: an address survives whole.
  const intptr_t address = reinterpret_cast<intptr_t>(&value);
  publish(selector, address);
  EXPECT_EQ(read(selector, &value), noErr);
  EXPECT_EQ(value, address);
  // The test's own call must see the same value, so the store is private to neither library.
  EXPECT_EQ(Gestalt(selector, &value), noErr);
  EXPECT_EQ(value, address);

  // Replaced, and other selectors stay apart.
  EXPECT_EQ(SetGestaltValue(selector, -1), noErr);
  EXPECT_EQ(read(selector, &value), noErr);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(read(FourCharCode("QVXu"), &value), gestaltUndefSelectorErr);
}

}  // namespace
