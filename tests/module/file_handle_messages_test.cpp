// The messages that NSFileHandleQVX's I/O methods send, as a handle of our own receives them,
// what an empty wrapper answers, and the results that the routines themselves answer when Cocoa
// raises: the module's code linked in, its classes called through the host runtime,
// NSExceptionQVX from the sibling module's file.
#include "ModuleScenario.h"
#include "NamedCase.h"
#include "family/CocoaInit.h"
#include "family/InstanceRegistry.h"
#include "module/NSFileHandleQVX.h"
#include "module/NSPipeQVX.h"

#include <DareHost.h>
#include <Foundation/NSFileHandle.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using dare::host::CallMethod;
using dare::host::Value;

// A handle that records each message it is sent, with its arguments as Cocoa received them, and
// answers what the test sets.
class RecordingFileHandle : public NSFileHandle {
 public:
  // The new handle carries one autoreleased reference, so a pool must be in place, and something
  // must retain the handle before that pool drains if it is to live on.
  static RecordingFileHandle* make() {
    auto* handle = new RecordingFileHandle();
    handle->autorelease();
    return handle;
  }

  NSData* readDataOfLength(NSUInteger length) override {
    sent.push_back("readDataOfLength: " + std::to_string(length));
    return answeredData;
  }
  NSData* readDataToEndOfFile() override { return record("readDataToEndOfFile"), answeredData; }
  NSData* availableData() override { return record("availableData"), answeredData; }
  // Nil as "nil", else the bytes received.
  void writeData(NSData* data) override {
    sent.push_back("writeData: " + (data == nullptr ? std::string("nil")
                                                    : std::string(static_cast<const char*>(data->bytes()),
                                                                  data->length())));
  }
  void seekToFileOffset(unsigned long long offset) override {
    sent.push_back("seekToFileOffset: " + std::to_string(offset));
  }
  void truncateFileAtOffset(unsigned long long offset) override {
    sent.push_back("truncateFileAtOffset: " + std::to_string(offset));
  }
  unsigned long long offsetInFile() override { return record("offsetInFile"), answeredOffset; }
  unsigned long long seekToEndOfFile() override { return record("seekToEndOfFile"), answeredOffset; }
  void synchronizeFile() override { record("synchronizeFile"); }
  void closeFile() override { record("closeFile"); }
  int fileDescriptor() override { return record("fileDescriptor"), answeredDescriptor; }

  std::vector<std::string> sent;
  NSData* answeredData = nullptr;
  unsigned long long answeredOffset = 0;
  int answeredDescriptor = 0;

 private:
  void record(const char* message) { sent.emplace_back(message); }
};

// The module started in this process, with Cocoa up and the sibling module's classes beside it.
class FileHandleMessages : public ModuleScenario {
 protected:
  void SetUp() override {
    // Loaded ahead of the base set-up, so that NSExceptionQVX is already there when the module
    // under test starts.
    dare::host::LoadModule(DARE_SIBLING_MODULE_FILE);
    ModuleScenario::SetUp();
  }
  void WarmUp() override {
    // Wrapped in a pool so that objects autoreleased during initialization have somewhere to go.
    InPool([] { CocoaInit(); });
  }
};

// A recording handle and the wrapper that the module made for it, which holds its only reference.
struct WrappedRecorder {
  // Borrowed: the pointer dangles once the wrapper lets go of its reference, so keep the whole
  // struct while reading the recorder.
  RecordingFileHandle* handle;
  Value wrapper;
};

// The pool drains as the lambda ends and takes back the reference from make(). The handle survives
// because the wrapper was built inside the pool, before that happened.
WrappedRecorder WrapRecordingHandle() {
  return InPool([] {
    RecordingFileHandle* handle = RecordingFileHandle::make();
    return WrappedRecorder{handle, Value::AdoptObject(NewNSFileHandleQVX(handle))};
  });
}

// The first offset that 32 bits can't hold: cut to 32 bits, k4GiB + 1 would arrive as 1.
constexpr uint64_t k4GiB = uint64_t{1} << 32;

// As the host describes a value, with the number or the bytes it holds.
std::string Shown(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Nil:
      return dare::host::DescribeValue(value);
    case Value::Kind::Integer:
      return "Integer " + std::to_string(value.asInteger());
    case Value::Kind::UInt64:
      return "UInt64 " + std::to_string(value.asUInt64());
    default: {
      auto bytes = dare::host::MemoryBlockBytes(value);
      return "block " + std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
}

// What the recording handle answers: data holding a zero byte, an offset above 4 GiB, -7.
const std::string kAnsweredBytes("\0x", 2);
constexpr unsigned long long kAnsweredOffset = (k4GiB << 8) + 3;
const std::string kAnsweredBlock = "block " + kAnsweredBytes;
const std::string kAnsweredUInt64 = "UInt64 " + std::to_string(kAnsweredOffset);

// One host call of an NSFileHandleQVX method: the one message that reaches the handle, with its
// arguments as Cocoa has them; what host code gets back of the handle's answer; and what an empty
// wrapper, whose Handle is nil, answers.
struct ForwardingCase {
  const char* method;  // "offsetInFile =" assigns the property
  std::vector<Value> arguments;
  std::string expectedMessage;
  std::string expectedResult;
  std::string expectedFromAnEmptyWrapper;
};

Value Call(const Value& wrapper, const ForwardingCase& forwarding) {
  if (std::string_view(forwarding.method) == "offsetInFile =") {
    dare::host::SetProperty(wrapper, "offsetInFile", forwarding.arguments[0]);
    return Value();
  }
  return CallMethod(wrapper, forwarding.method, forwarding.arguments);
}

// Made when a test runs, since a memory block is a host object.
std::vector<ForwardingCase> ForwardingCases() {
  // -1 asks for the largest length there is: the all-ones NSUInteger, 2^32-1 at 32 bits and 2^64-1
  // at 64; the smallest Integer keeps its bits too.
  const std::string largest = std::to_string(std::numeric_limits<NSUInteger>::max());
  const std::string topBit = std::to_string(NSUInteger{1} << (std::numeric_limits<NSUInteger>::digits - 1));
  const RBInteger smallest = std::numeric_limits<RBInteger>::min();
  return {
      {"fileDescriptor", {}, "fileDescriptor", "Integer -7", "Integer 0"},
      {"offsetInFile", {}, "offsetInFile", kAnsweredUInt64, "UInt64 0"},
      {"offsetInFile =", {Value::UInt64(4096)}, "seekToFileOffset: 4096", "Nil", "Nil"},
      {"seekToEndOfFile", {}, "seekToEndOfFile", kAnsweredUInt64, "UInt64 0"},
      {"seekToFileOffset", {Value::UInt64(k4GiB + 1)}, "seekToFileOffset: " + std::to_string(k4GiB + 1), "Nil", "Nil"},
      {"truncateFileAtOffset", {Value::UInt64(~uint64_t{0})}, "truncateFileAtOffset: " + std::to_string(~0ull), "Nil",
       "Nil"},
      {"synchronizeFile", {}, "synchronizeFile", "Nil", "Nil"},
      {"closeFile", {}, "closeFile", "Nil", "Nil"},
      {"readDataToEndOfFile", {}, "readDataToEndOfFile", kAnsweredBlock, "Nil"},
      {"availableData", {}, "availableData", kAnsweredBlock, "Nil"},
      {"readDataOfLength", {Value::Integer(7)}, "readDataOfLength: 7", kAnsweredBlock, "Nil"},
      {"readDataOfLength", {Value::Integer(0)}, "readDataOfLength: 0", kAnsweredBlock, "Nil"},
      {"readDataOfLength", {Value::Integer(-1)}, "readDataOfLength: " + largest, kAnsweredBlock, "Nil"},
      {"readDataOfLength", {Value::Integer(smallest)}, "readDataOfLength: " + topBit, kAnsweredBlock, "Nil"},
      {"writeData", {Value()}, "writeData: nil", "Nil", "Nil"},
      {"writeData", {dare::host::NewMemoryBlock(0)}, "writeData: ", "Nil", "Nil"},
      {"writeData", {Value::Text(std::string("a\0b", 3))}, "writeData: " + std::string("a\0b", 3), "Nil", "Nil"},
  };
}

// A routine called directly on a wrapper whose handle is closed, and the selector in the reason
// of what it raises.
struct DirectCase : NamedCase {
  std::function<uint64_t(REALobjectStruct*)> call;  // the result, a pointer as a number; 0 when none
  const char* selector;
};

class RoutineOnAClosedHandle : public FileHandleMessages, public testing::WithParamInterface<DirectCase> {};

// Goes through uintptr_t so that a pointer of either width widens to 64 bits and null becomes 0,
// which lets pointer and integer results share one check.
uint64_t Number(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace

TEST_F(FileHandleMessages, BothRecordsAreRegisteredWithTheHostsOffsetAndRoundedSize) {
  for (const REALclassDefinition* record : {&NSFileHandleClass, &NSPipeClass}) {
    // Both records must hold the same two numbers; the name in the message tells which record
    // failed.
    EXPECT_EQ(record->forSystemUse, 24) << record->name;
    EXPECT_EQ(record->dataSize, 16) << record->name;
  }
}

TEST_F(FileHandleMessages, EachMethodSendsOneMessageWithItsArgumentsConvertedAndConvertsTheAnswer) {
  for (const ForwardingCase& forwarding : ForwardingCases()) {
    SCOPED_TRACE(forwarding.expectedMessage);
    WrappedRecorder recorded = WrapRecordingHandle();
    recorded.handle->answeredOffset = kAnsweredOffset;
    recorded.handle->answeredDescriptor = -7;
    const std::string shown = InPool([&] {
      recorded.handle->answeredData = NSData::dataWithBytes_length(kAnsweredBytes.data(), kAnsweredBytes.size());
      const std::string answer = Shown(Call(recorded.wrapper, forwarding));
      recorded.handle->answeredData = nullptr;
      return answer;
    });
    EXPECT_EQ(recorded.handle->sent, std::vector<std::string>{forwarding.expectedMessage});
    EXPECT_EQ(shown, forwarding.expectedResult);
  }
}

TEST_F(FileHandleMessages, AnEmptyWrapperAnswersZeroOrNilAndRaisesNothing) {
  Value empty = dare::host::New("NSFileHandleQVX");
  ASSERT_EQ(WrapperHandle(empty.asObject()), nullptr);
  for (const ForwardingCase& forwarding : ForwardingCases()) {
    SCOPED_TRACE(forwarding.expectedMessage);
    std::string shown;
    EXPECT_NO_THROW(shown = Shown(Call(empty, forwarding)));
    EXPECT_EQ(shown, forwarding.expectedFromAnEmptyWrapper);
    EXPECT_EQ(WrapperHandle(empty.asObject()), nullptr);
  }
  EXPECT_EQ(dare::host::EntryCallCount("RuntimeRaiseException"), 0u);
}

TEST_F(FileHandleMessages, NilOrEmptyDataAnswersGiveNil) {
  WrappedRecorder recorded = WrapRecordingHandle();
  const std::vector<std::pair<const char*, std::vector<Value>>> reads{
      {"readDataToEndOfFile", {}}, {"availableData", {}}, {"readDataOfLength", {Value::Integer(4)}}};
  // No structured binding: clang before 16 cannot capture one in the lambda below.
  for (const auto& read : reads) {
    recorded.handle->answeredData = nullptr;
    EXPECT_TRUE(CallMethod(recorded.wrapper, read.first, read.second).isNil()) << read.first;
    InPool([&] {
      recorded.handle->answeredData = NSData::data();
      EXPECT_TRUE(CallMethod(recorded.wrapper, read.first, read.second).isNil()) << read.first;
      recorded.handle->answeredData = nullptr;
    });
  }
}

TEST_P(RoutineOnAClosedHandle, AnswersZeroOrNullAndRaisesNSExceptionQVX) {
  const DirectCase& direct = GetParam();
  const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Value wrapper = dare::host::CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor",
                                         {Value::Integer(fd), Value::Boolean(true)});
  dare::host::CallMethod(wrapper, "closeFile");

  EXPECT_EQ(InPool([&] { return direct.call(wrapper.asObject()); }), 0u);

  std::optional<dare::host::HostException> raised = dare::host::TakePendingException();
  ASSERT_TRUE(raised.has_value());
  const std::string reason = std::string("*** -[NSFileHandle ") + direct.selector + "]: Bad file descriptor";
  EXPECT_EQ(raised->className(), "NSExceptionQVX");
  EXPECT_EQ(raised->message(), "A Cocoa NSFileHandleOperationException was not handled: " + reason);
  EXPECT_EQ(dare::host::GetProperty(raised->object(), "Name").text(), "NSFileHandleOperationException");
  EXPECT_EQ(dare::host::GetProperty(raised->object(), "Reason").text(), reason);
  // The wrapper keeps its closed handle.
  EXPECT_EQ(dare::host::CallMethod(wrapper, "fileDescriptor").asInteger(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Routines, RoutineOnAClosedHandle,
    testing::Values(
        DirectCase{"offsetInFile", [](REALobjectStruct* w) { return offsetInFile(w); }, "offsetInFile"},
        DirectCase{"seekToEndOfFile", [](REALobjectStruct* w) { return seekToEndOfFile(w); }, "seekToEndOfFile"},
        DirectCase{"readDataToEndOfFile", [](REALobjectStruct* w) { return Number(readDataToEndOfFile(w)); },
                   "readDataToEndOfFile"},
        DirectCase{"availableData", [](REALobjectStruct* w) { return Number(availableData(w)); }, "availableData"},
        DirectCase{"readDataOfLength", [](REALobjectStruct* w) { return Number(readDataOfLength(w, 3)); },
                   "readDataOfLength:"},
        DirectCase{"writeData",
                   [](REALobjectStruct* w) {
                     writeData(w, static_cast<REALmemoryBlockStruct*>(dare::host::NewMemoryBlock(1).asObject()));
                     return uint64_t{0};
                   },
                   "writeData:"},
        DirectCase{"seekToFileOffset", [](REALobjectStruct* w) { return seekToFileOffset(w, 1), uint64_t{0}; },
                   "seekToFileOffset:"},
        DirectCase{"truncateFileAtOffset",
                   [](REALobjectStruct* w) { return truncateFileAtOffset(w, 1), uint64_t{0}; },
                   "truncateFileAtOffset:"},
        DirectCase{"synchronizeFile", [](REALobjectStruct* w) { return synchronizeFile(w), uint64_t{0}; },
                   "synchronizeFile"}),
    CaseName());
