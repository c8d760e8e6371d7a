// Raised host exceptions outside any call of the runtime: kept with a lock, handed over once,
// and reported rather than lost when nobody takes them.
#include "HostScenario.h"

#include <string>

using namespace dare::host;

namespace {

// The tests raise through the entries, as a module would, and then look at the two places where an
// exception can end up: with the caller of TakePendingException, or as a line in the message sink.
class Exceptions : public HostScenario {
 protected:
  // Raises a new RuntimeException with that Message as a module does, giving back its own lock.
  REALobjectStruct* Raise(const char* className, const std::string& message) {
    REALobjectStruct* exception = Entry<dare_entry::PluginNewInstance>("PluginNewInstance")(className);
    REALstringStruct* text = Entry<dare_entry::DAREBuildString>("DAREBuildString")(message.data(),
                                                                                    static_cast<RBInteger>(message.size()));
    Entry<dare_entry::DARESetPropValueString>("DARESetPropValueString")(exception, "Message", text);
    Entry<dare_entry::DAREUnlockString>("DAREUnlockString")(text);
    Entry<dare_entry::RuntimeRaiseException>("RuntimeRaiseException")(exception);
    // This gives back the lock that came with the new object. What remains is the lock of the
    // pending exception, so the returned pointer is borrowed and holds good only while the
    // exception is pending or taken.
    Entry<dare_entry::DAREUnlockObject>("DAREUnlockObject")(exception);
    return exception;
  }
};

TEST_F(Exceptions, APendingExceptionIsKeptAndHandedOverOnce) {
  REALobjectStruct* raised = Raise("NilObjectException", "nothing there");
  EXPECT_EQ(LockCount(raised), 1);
  std::optional<HostException> taken = TakePendingException();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->object().asObject(), raised);
  EXPECT_EQ(taken->className(), "NilObjectException");
  EXPECT_EQ(taken->message(), "nothing there");
  EXPECT_STREQ(taken->what(), "NilObjectException: nothing there");
  // Still 1: taking the exception hands its lock over to the HostException and adds none.
  EXPECT_EQ(LockCount(raised), 1);
  EXPECT_FALSE(TakePendingException().has_value());
  // An exception that was taken is not reported as well.
  EXPECT_TRUE(messages().empty());
}

TEST_F(Exceptions, AnExceptionNobodyTookIsReportedWhenTheNextIsRaised) {
  Raise("RuntimeException", "first");
  REALobjectStruct* second = Raise("RuntimeException", "second");
  // Raising the second pushes out the first, which is reported at that moment. Only one exception
  // is pending at a time, and the take below gives the second.
  EXPECT_EQ(messages(), std::vector<std::string>{"host exception RuntimeException was never handled: first"});
  std::optional<HostException> taken = TakePendingException();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->object().asObject(), second);
}

TEST_F(Exceptions, AnExceptionNobodyTookIsReportedAtTheReset) {
  // With an empty message the report ends after "handled", without the colon and the text that
  // follow it otherwise.
  Raise("RuntimeException", "");
  std::vector<std::string> reported;
  // The sink is in place before the reset, since the report is made during ResetForTests.
  SetMessageSink([&](std::string_view message) { reported.emplace_back(message); });
  ResetForTests();
  EXPECT_EQ(reported, std::vector<std::string>{"host exception RuntimeException was never handled"});
}

TEST_F(Exceptions, RaisingNullDoesNothing) {
  Entry<dare_entry::RuntimeRaiseException>("RuntimeRaiseException")(nullptr);
  EXPECT_FALSE(TakePendingException().has_value());
}

}  // namespace
