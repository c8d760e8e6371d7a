// The exception guard and what lies behind it: an NSException becomes a raised NSExceptionQVX,
// anything else passes through, an uncaught one is reported and quits, and DebugLog.
#include "ModuleScenario.h"
#include "NamedCase.h"
#include "family/ExceptionBridge.h"
#include "family/StringConversion.h"

#include <DareClassRecords.h>
#include <DareHostTesting.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>

namespace {

using dare::host::EntryCallCount;
using dare::host::Value;

// NSExceptionQVX as the sibling module provides it: a RuntimeException (which has Message)
// with the string properties Name and Reason.
const REALproperty kExceptionProperties[] = {
    dare_records::StandardProperty("Name", "String", 0, dare_records::kNoFlags),
    dare_records::StandardProperty("Reason", "String", sizeof(REALstringStruct*), dare_records::kNoFlags),
};

// The two string slots lie side by side: Name at offset 0, Reason one pointer further, and
// dataSize covers exactly both. A property added here needs its own offset and a larger dataSize.
REALclassDefinition ExceptionClassRecord() {
  return dare_records::ClassRecord({.name = "NSExceptionQVX",
                                    .superName = "RuntimeException",
                                    .dataSize = 2 * sizeof(REALstringStruct*),
                                    .properties = kExceptionProperties});
}

// A subclass of NSException, as Cocoa has several.
class QuotaExceededException : public NSException {
 public:
  // Built by hand because the inherited factory would make a plain NSException. The result is
  // autoreleased, so the caller needs a pool in place and must not release it.
  static QuotaExceededException* exceptionWithName_reason(NSString* name, NSString* reason) {
    auto* exception = new QuotaExceededException();
    exception->initWithName_reason_userInfo(name, reason, nullptr);
    exception->autorelease();
    return exception;
  }
};

// A routine as the classes write theirs: the result is null before the guard and assigned
// inside it from the answer of a message, here one that throws `thrown`.
template <class Thrown>
REALstringStruct* GuardedRoutine(Thrown* thrown) {
  REALstringStruct* result = nullptr;
  ExceptionGuard([&] {
    auto message = [&]() -> NSString* { throw thrown; };
    // The throw happens while the argument is evaluated, so NSStringRB is never entered and result
    // keeps its null.
    result = NSStringRB(message());
  });
  return result;
}

// What leaves GuardedRoutine, caught as a `Caught`, when its message throws what `makeThrown`
// makes; all of it inside a pool. Null, and a failure, when nothing leaves it.
template <class Caught, class MakeThrown>
Caught CaughtLeavingGuardedRoutine(MakeThrown&& makeThrown) {
  // The return type is spelled out because the lambda returns both a Caught and a nullptr. The
  // pool has drained by the time the caller gets the pointer, so an autoreleased exception may be
  // gone: compare the address, don't dereference it.
  return InPool([&]() -> Caught {
    try {
      GuardedRoutine(makeThrown());
    } catch (Caught caught) {
      return caught;
    }
    ADD_FAILURE() << "nothing left the routine";
    return nullptr;
  });
}

// What `write` writes to standard error.
template <class Write>
std::string StandardErrorOf(Write write) {
  // Text already buffered belongs to the real standard error, so it is flushed before the
  // descriptor is switched.
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  const int standardError = dup(STDERR_FILENO);
  // Redirecting the descriptor rather than the stream also catches output that bypasses stdio.
  dup2(fileno(capture), STDERR_FILENO);
  write();
  // Without this flush, text still buffered from write would land in the restored standard error
  // and be missing from the result.
  std::fflush(stderr);
  dup2(standardError, STDERR_FILENO);
  close(standardError);
  // The duplicated descriptor shares its file offset with capture, which therefore stands at the
  // end of what was written.
  std::rewind(capture);
  std::string text;
  // An int keeps EOF apart from the byte 0xff; the expected texts do hold bytes above 0x7f.
  for (int c; (c = std::fgetc(capture)) != EOF;) {
    text += static_cast<char>(c);
  }
  std::fclose(capture);
  return text;
}

// Keeps a property that was never set (Nil, answered as nothing) apart from one set to an empty
// string.
std::optional<std::string> StringProperty(const Value& object, const char* name) {
  Value value = dare::host::GetProperty(object, name);
  if (value.isNil()) {
    return std::nullopt;
  }
  return std::string(value.text());
}

class ExceptionBridge : public ModuleScenario {
 protected:
  // The class is registered before the base SetUp, which takes the baseline counts last, so the
  // registration is not charged to the scenario. The record is passed by address and so lives in
  // the fixture, not in a local.
  void SetUp() override {
    record_ = ExceptionClassRecord();
    ASSERT_EQ(dare::host::RegisterClass(&record_), std::nullopt);
    ModuleScenario::SetUp();
  }

 private:
  REALclassDefinition record_{};
};

// A null exceptionName or reason stands for nil in Cocoa. An expected value of nothing means that
// the property must stay Nil, which is not the same as empty.
struct RaisedCase : NamedCase {
  bool thrownAsSubclass;
  NSString* exceptionName;
  NSString* reason;
  std::string expectedMessage;
  std::optional<std::string> expectedName;
  std::optional<std::string> expectedReason;
};

class GuardedNSException : public ExceptionBridge, public testing::WithParamInterface<RaisedCase> {};

// expectedConversions also decides the expected lock count: a string that is not null and not
// converted must be locked once.
struct LogCase : NamedCase {
  std::optional<std::string> bytes;  // nothing: a null string
  uint32_t encoding;
  std::string expectedOutput;
  uint64_t expectedConversions;
};

class DebugLogOf : public ModuleScenario, public testing::WithParamInterface<LogCase> {};

// "PluginNewInstance" of a host that throws an exception of its own.
NSException* gSecondException = nullptr;
// Throws whatever gSecondException holds at that moment, so the test has to set it before the
// guard starts to raise.
REALobjectStruct* NewInstanceThatThrows(const char*) { throw gSecondException; }

// Host messages written to standard error, marked as the message box.
void MessageBoxOnStandardError(std::string_view message) {
  // The view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "message box: %.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace

TEST_P(GuardedNSException, BecomesARaisedNSExceptionQVXAndTheRoutineAnswersItsDefault) {
  const RaisedCase& raised = GetParam();
  const std::string output = StandardErrorOf([&] {
    InPool([&] {
      // The two branches instantiate GuardedRoutine with different pointer types. A handler is
      // matched by the static type thrown, so only the first branch shows that a pointer to a
      // subclass is caught as well.
      REALstringStruct* result =
          raised.thrownAsSubclass
              ? GuardedRoutine(QuotaExceededException::exceptionWithName_reason(raised.exceptionName, raised.reason))
              : GuardedRoutine(NSException::exceptionWithName_reason_userInfo(raised.exceptionName, raised.reason,
                                                                             nullptr));
      EXPECT_EQ(result, nullptr);
    });
  });

  EXPECT_EQ(output, "");
  // The routine returned normally, leaving the exception pending in the host. It is read after the
  // pool has drained, so its strings must not depend on autoreleased objects.
  std::optional<dare::host::HostException> delivered = dare::host::TakePendingException();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->className(), "NSExceptionQVX");
  EXPECT_EQ(delivered->message(), raised.expectedMessage);
  EXPECT_EQ(StringProperty(delivered->object(), "Name"), raised.expectedName);
  EXPECT_EQ(StringProperty(delivered->object(), "Reason"), raised.expectedReason);
  EXPECT_EQ(EntryCallCount("RuntimeRaiseException"), 1u);
}

// Message and properties treat missing text differently. A nil name appears as "(null)" in the
// message while Name stays unset; an empty reason leaves the message ending in ": " and Reason
// unset.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, GuardedNSException,
    testing::Values(
        RaisedCase{"NameAndReason", false, CFSTR("NSFileHandleOperationException"),
                   CFSTR("*** -[NSFileHandle readDataToEndOfFile]: Bad file descriptor"),
                   "A Cocoa NSFileHandleOperationException was not handled: *** -[NSFileHandle readDataToEndOfFile]: "
                   "Bad file descriptor",
                   "NSFileHandleOperationException", "*** -[NSFileHandle readDataToEndOfFile]: Bad file descriptor"},
        RaisedCase{"EmptyReasonLeavesReasonUnset", false, CFSTR("NSInvalidArgumentException"), CFSTR(""),
                   "A Cocoa NSInvalidArgumentException was not handled: ", "NSInvalidArgumentException",
                   std::nullopt},
        RaisedCase{"NilNameAndReasonLeaveThemUnset", false, nullptr, nullptr,
                   "A Cocoa (null) was not handled: (null)", std::nullopt, std::nullopt},
        RaisedCase{"SubclassIsCaught", true, CFSTR("QuotaExceeded"), CFSTR("disk quota of \u201chome\u201d reached"),
                   "A Cocoa QuotaExceeded was not handled: disk quota of \xe2\x80\x9chome\xe2\x80\x9d reached",
                   "QuotaExceeded", "disk quota of \xe2\x80\x9chome\xe2\x80\x9d reached"}),
    CaseName());

// Identity is what counts here: the same pointer must come out, and the zero count shows that the
// guard did not even begin to make a host exception.
TEST_F(ExceptionBridge, AnObjectThatIsNoNSExceptionPassesThroughUnchanged) {
  NSString* foreign = CFSTR("not an exception");
  EXPECT_EQ(CaughtLeavingGuardedRoutine<NSString*>([&] { return foreign; }), foreign);
  EXPECT_FALSE(dare::host::TakePendingException().has_value());
  EXPECT_EQ(EntryCallCount("PluginNewInstance"), 0u);
}

TEST_F(ExceptionBridge, AnExceptionThrownWhileRaisingReplacesTheFirst) {
  // The guard makes its NSExceptionQVX through this entry, so the replacement throws from within
  // the guard's own handling of First.
  dare::host::ReplaceEntry<dare_entry::PluginNewInstance>("PluginNewInstance", &NewInstanceThatThrows);
  NSException* caught = CaughtLeavingGuardedRoutine<NSException*>([] {
    gSecondException = NSException::exceptionWithName_reason_userInfo(CFSTR("Second"), CFSTR("while raising"), nullptr);
    return NSException::exceptionWithName_reason_userInfo(CFSTR("First"), CFSTR("in the body"), nullptr);
  });
  // Only addresses are compared, since both exceptions were autoreleased in a pool that is now
  // drained. No raise was reached, hence nothing pending and a count of zero.
  EXPECT_EQ(caught, gSecondException);
  EXPECT_FALSE(dare::host::TakePendingException().has_value());
  EXPECT_EQ(EntryCallCount("RuntimeRaiseException"), 0u);
}

// The lock count is compared before and after because a lock left behind would not show in the
// output. A null string must produce just the line break, with neither a lock nor a conversion.
TEST_P(DebugLogOf, WritesOneLineInUTF8AndLeavesTheCallersLock) {
  const LogCase& log = GetParam();
  Value string = log.bytes ? Value::Text(*log.bytes, log.encoding) : Value();
  const RBInteger locksBefore = log.bytes ? string.asString()->lockCount : 0;

  EXPECT_EQ(StandardErrorOf([&] { InPool([&] { DebugLog(log.bytes ? string.asString() : nullptr); }); }),
            log.expectedOutput);

  if (log.bytes) {
    EXPECT_EQ(string.asString()->lockCount, locksBefore);
  }
  EXPECT_EQ(EntryCallCount("DAREConvertString"), log.expectedConversions);
  EXPECT_EQ(EntryCallCount("DARELockString"), log.bytes && log.expectedConversions == 0 ? 1u : 0u);
}

// The byte 0x8e in MacRoman and 0xe9 in Latin-1 are the same letter, so both must come out as c3
// a9. The literal is split before "e" because a hex escape would otherwise take that letter as
// another digit.
INSTANTIATE_TEST_SUITE_P(
    Strings, DebugLogOf,
    testing::Values(LogCase{"Null", std::nullopt, 0, "\n", 0},
                    LogCase{"ASCII", "plain text", kCFStringEncodingASCII, "plain text\n", 0},
                    LogCase{"UTF8", "gr\xc3\xbc\xc3\x9f" "e", kCFStringEncodingUTF8, "gr\xc3\xbc\xc3\x9f" "e\n", 0},
                    LogCase{"MacRomanIsConverted", "caf\x8e", kCFStringEncodingMacRoman, "caf\xc3\xa9\n", 1},
                    LogCase{"Latin1IsConverted", "caf\xe9", kCFStringEncodingISOLatin1, "caf\xc3\xa9\n", 1}),
    CaseName());

// Each of these quits its process: gtest runs the statement in a child started anew from this
// test program.
TEST(UncaughtExceptionDeathTest, WithoutNSExceptionQVXTheReportGoesToStandardErrorAndTheMessageBox) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This is a plain TEST without the fixture that registers NSExceptionQVX, so the guard finds no
  // class to raise. The anchored pattern demands the report exactly twice, first directly on
  // standard error and then through the message sink, with nothing around it.
  EXPECT_EXIT(
      {
        StartModule();
        dare::host::SetMessageSink(&MessageBoxOnStandardError);
        InPool([] {
          GuardedRoutine(
              NSException::exceptionWithName_reason_userInfo(CFSTR("NSGenericException"), CFSTR("boom"), nullptr));
        });
      },
      testing::ExitedWithCode(3),
      "^A Cocoa NSGenericException was not handled: boom\\. Please report to the application developer\\. The "
      "application will quit now\\. \\(use NSExceptionQVX class to catch this exception\\)\n"
      "message box: A Cocoa NSGenericException was not handled: boom\\. Please report to the application "
      "developer\\. The application will quit now\\. \\(use NSExceptionQVX class to catch this exception\\)\n$");
}

// The handler is called directly, as no guard would pass it null. The pattern "^$" requires
// silence, so neither the report nor the message box may appear, yet the exit code is still 3.
TEST(UncaughtExceptionDeathTest, ANullExceptionOnlyQuits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StartModule();
        dare::host::SetMessageSink(&MessageBoxOnStandardError);
        MyNSUncaughtExceptionHandler(nullptr);
      },
      testing::ExitedWithCode(3), "^$");
}
