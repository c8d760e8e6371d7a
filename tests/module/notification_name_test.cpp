// The name methods of NSFileHandleQVX through the host runtime's calls, on the module and its
// sibling loaded from their files: each answers a new host string holding its constant's text,
// and the first of them in a process starts Cocoa.
#include "LoadedFamily.h"

#include <Foundation/NSFileHandle.h>
#include <Foundation/NSString.h>

#include <string>

namespace {

struct NameCase {
  const char* method;
  // The address of the constant and not its value: the table is built during static
  // initialization, and the string is read only when the test runs.
  NSString* const* constant;
};
std::ostream& operator<<(std::ostream& out, const NameCase& name) { return out << name.method; }

// The method's name serves three times: for the call, as the expected text and as the name of the
// test.
class NameMethod : public LoadedFamilyScenario, public testing::WithParamInterface<NameCase> {};

}  // namespace

TEST_P(NameMethod, AnswersANewStringOfItsConstantsTextAtEachCall) {
  const NameCase& name = GetParam();
  Value first = CallShared("NSFileHandleQVX", name.method);
  Value second = CallShared("NSFileHandleQVX", name.method);
  ASSERT_EQ(first.kind(), Value::Kind::String);
  ASSERT_EQ(second.kind(), Value::Kind::String);
  // Both Values are still held here. If the first had been released, the second string could have
  // reused its address and the comparison would prove nothing.
  EXPECT_NE(first.asString(), second.asString());
  // Each constant is its own name.
  EXPECT_EQ(first.text(), name.method);
  EXPECT_EQ(second.text(), name.method);
  // Ties the answer to Foundation's own constant as well, so that the method's name and the
  // constant can't drift apart.
  EXPECT_EQ(first.text(), (*name.constant)->UTF8String());
  EXPECT_EQ(first.asString()->encoding, kCFStringEncodingUTF8);
  // The Value is the only holder: a higher count would mean a reference that is never given back.
  EXPECT_EQ(first.asString()->lockCount, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Constants, NameMethod,
    testing::Values(NameCase{"NSFileHandleOperationException", &NSFileHandleOperationException},
                    NameCase{"NSFileHandleReadCompletionNotification", &NSFileHandleReadCompletionNotification},
                    NameCase{"NSFileHandleReadToEndOfFileCompletionNotification", &NSFileHandleReadToEndOfFileCompletionNotification},
                    NameCase{"NSFileHandleConnectionAcceptedNotification", &NSFileHandleConnectionAcceptedNotification},
                    NameCase{"NSFileHandleDataAvailableNotification", &NSFileHandleDataAvailableNotification},
                    NameCase{"NSFileHandleNotificationDataItem", &NSFileHandleNotificationDataItem},
                    NameCase{"NSFileHandleNotificationFileHandleItem", &NSFileHandleNotificationFileHandleItem},
                    NameCase{"NSFileHandleNotificationMonitorModes", &NSFileHandleNotificationMonitorModes}),
    [](const testing::TestParamInfo<NameCase>& name) { return std::string(name.param.method); });

// A plain TEST that loads the files itself, because it depends on nothing having started Cocoa
// before.
TEST(NameMethodFirst, AsTheFirstCallOfAProcessStartsCocoaAndAnswersTheName) {
  LoadFamily();
  // Were the map already published, the call below wouldn't be the one that starts Cocoa.
  ASSERT_EQ(SharedMap(), nullptr);
  RunTwiceInAFreshProcess([](bool) {
    Value name = CallShared("NSFileHandleQVX", "NSFileHandleDataAvailableNotification");
    EXPECT_EQ(name.text(), "NSFileHandleDataAvailableNotification");
    // The count on the next line needs a map, so the lambda ends here without one.
    ASSERT_NE(SharedMap(), nullptr);
    // Answering a name makes no wrapper, so the map is published but stays empty.
    EXPECT_EQ(CFDictionaryGetCount(SharedMap()), 0);
    EXPECT_EQ(HandlerModule(), DARE_MODULE_FILE);
  });
}
