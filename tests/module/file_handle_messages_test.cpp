// The messages that NSFileHandleQVX's I/O methods send, as a handle of our own receives them,
// and the results that the routines themselves answer when Cocoa raises: the module's code
// linked in, its classes called through the host runtime, NSExceptionQVX from the sibling
// module's file.
#include "ModuleScenario.h"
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
#include <vector>

namespace {

using dare::host::CallMethod;
using dare::host::Value;

// A handle that records what it is sent and answers what the test sets.
class RecordingFileHandle : public NSFileHandle {
 public:
  // The new handle carries one autoreleased reference, so a pool must be in place, and something
  // must retain the handle before that pool drains if it is to live on.
  static RecordingFileHandle* make() {
    auto* handle = new RecordingFileHandle();
    handle->autorelease();
    return handle;
  }

  // Logs the request and hands back the test's pointer as it stands, without a retain, so the data
  // must stay alive for as long as it is set here.
  NSData* readDataOfLength(NSUInteger length) override {
    lengths.push_back(length);
    return answeredData;
  }
  NSData* readDataToEndOfFile() override { return answeredData; }
  NSData* availableData() override { return answeredData; }
  // What each writeData: received: nothing for nil, else the bytes.
  void writeData(NSData* data) override {
    // Nil and empty data stay apart, as nullopt and an empty string. The string is built with the
    // data's length, so NUL bytes inside it survive.
    written.push_back(data == nullptr ? std::nullopt
                                      : std::optional<std::string>(
                                            std::string(static_cast<const char*>(data->bytes()), data->length())));
  }
  // Seeks and truncations go to one list, so a single comparison checks both the values and the
  // order in which they were sent.
  void seekToFileOffset(unsigned long long offset) override { offsets.push_back(offset); }
  void truncateFileAtOffset(unsigned long long offset) override { offsets.push_back(offset); }
  unsigned long long offsetInFile() override { return answeredOffset; }
  unsigned long long seekToEndOfFile() override { return answeredOffset; }
  int fileDescriptor() override { return answeredDescriptor; }

  std::vector<NSUInteger> lengths;
  std::vector<std::optional<std::string>> written;
  std::vector<unsigned long long> offsets;
  NSData* answeredData = nullptr;
  unsigned long long answeredOffset = 0;
  int answeredDescriptor = 0;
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

// A routine called directly on a wrapper whose handle is closed, and the selector in the reason
// of what it raises.
struct DirectCase {
  // Serves as the printed form of the case and as the suffix of the generated test name, so it
  // must be unique and alphanumeric.
  const char* name;
  std::function<uint64_t(REALobjectStruct*)> call;  // the result, a pointer as a number
  const char* selector;
};
// Lets GoogleTest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const DirectCase& direct) { return out << direct.name; }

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

TEST_F(FileHandleMessages, WriteDataSendsNilForNilAndEmptyDataForAnEmptyBlock) {
  WrappedRecorder recorded = WrapRecordingHandle();

  // Three sends in the order of the expected list: nil, a block of no bytes, then text.
  CallMethod(recorded.wrapper, "writeData", {Value()});
  CallMethod(recorded.wrapper, "writeData", {dare::host::NewMemoryBlock(0)});
  // The explicit length of 3 keeps the NUL and the b; built from the bare literal, the string
  // would stop after the a.
  CallMethod(recorded.wrapper, "writeData", {Value::Text(std::string("a\0b", 3))});

  EXPECT_EQ(recorded.handle->written,
            (std::vector<std::optional<std::string>>{std::nullopt, std::string(), std::string("a\0b", 3)}));
}

TEST_F(FileHandleMessages, ReadDataOfLengthSendsTheLengthsBitsUnchanged) {
  WrappedRecorder recorded = WrapRecordingHandle();

  // The minimum has just its top bit set, so at 64 bits it must arrive as 1 << 63. The recorder's
  // answer stays null throughout, hence nil from each call.
  for (RBInteger length : {RBInteger{-1}, RBInteger{0}, RBInteger{7}, std::numeric_limits<RBInteger>::min()}) {
    EXPECT_TRUE(CallMethod(recorded.wrapper, "readDataOfLength", {Value::Integer(length)}).isNil());
  }

  // -1 asks for the largest length there is: the all-ones NSUInteger, 2^32-1 at 32 bits and 2^64-1 at 64.
  EXPECT_EQ(recorded.handle->lengths,
            (std::vector<NSUInteger>{std::numeric_limits<NSUInteger>::max(), 0, 7,
                                     NSUInteger{1} << (std::numeric_limits<NSUInteger>::digits - 1)}));
}

TEST_F(FileHandleMessages, EmptyAnswersGiveNilAndBytesGiveABlockOfThem) {
  WrappedRecorder recorded = WrapRecordingHandle();
  for (const char* method : {"readDataToEndOfFile", "availableData"}) {
    recorded.handle->answeredData = nullptr;
    EXPECT_TRUE(CallMethod(recorded.wrapper, method).isNil()) << method;
    // The data objects made here are autoreleased, so the pool has to stay open across the calls
    // that read them.
    InPool([&] {
      recorded.handle->answeredData = NSData::data();
      EXPECT_TRUE(CallMethod(recorded.wrapper, method).isNil()) << method;
      // The bytes begin with NUL, so a conversion that treated them as a C string would give an
      // empty block instead of two bytes.
      recorded.handle->answeredData = NSData::dataWithBytes_length("\0x", 2);
      Value block = CallMethod(recorded.wrapper, method);
      auto bytes = dare::host::MemoryBlockBytes(block);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), std::string("\0x", 2))
          << method;
      // Cleared before the pool drains, so the recorder isn't left pointing at released data.
      recorded.handle->answeredData = nullptr;
    });
  }
}

TEST_F(FileHandleMessages, OffsetsAndDescriptorsPassWholeAndUnchanged) {
  WrappedRecorder recorded = WrapRecordingHandle();

  CallMethod(recorded.wrapper, "seekToFileOffset", {Value::UInt64(k4GiB + 1)});
  // Assigning the property has to end in a seek, which is why 4096 appears between the two method
  // calls' offsets.
  dare::host::SetProperty(recorded.wrapper, "offsetInFile", Value::UInt64(4096));
  // All 64 bits are set, a value that a signed 64-bit integer would show as -1.
  CallMethod(recorded.wrapper, "truncateFileAtOffset", {Value::UInt64(~uint64_t{0})});
  EXPECT_EQ(recorded.handle->offsets, (std::vector<unsigned long long>{k4GiB + 1, 4096, ~0ull}));

  // This is 2^40 + 3, which would shrink to 3 if the result passed through 32 bits on its way
  // back.
  recorded.handle->answeredOffset = (k4GiB << 8) + 3;
  EXPECT_EQ(dare::host::GetProperty(recorded.wrapper, "offsetInFile").asUInt64(), (k4GiB << 8) + 3);
  EXPECT_EQ(CallMethod(recorded.wrapper, "seekToEndOfFile").asUInt64(), (k4GiB << 8) + 3);
  // A negative int shows whether the sign is kept: widened as unsigned, -7 would become
  // 4294967289.
  recorded.handle->answeredDescriptor = -7;
  EXPECT_EQ(CallMethod(recorded.wrapper, "fileDescriptor").asInteger(), -7);
}

TEST_P(RoutineOnAClosedHandle, AnswersZeroOrNullAndRaisesNSExceptionQVX) {
  const DirectCase& direct = GetParam();
  // A real descriptor is needed, since the wrapper is built on an open file and then closed to
  // make the later calls fail.
  const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Value wrapper = dare::host::CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor",
                                         {Value::Integer(fd), Value::Boolean(true)});
  dare::host::CallMethod(wrapper, "closeFile");

  // The routine must return normally, with zero or null, and leave its exception pending for the
  // host. Calling it directly shows both results of the same call.
  EXPECT_EQ(InPool([&] { return direct.call(wrapper.asObject()); }), 0u);

  std::optional<dare::host::HostException> raised = dare::host::TakePendingException();
  // An assertion rather than an expectation, because the lines below dereference the optional.
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->className(), "NSExceptionQVX");
  // The reason names NSFileHandle and the full selector, for example "*** -[NSFileHandle
  // readDataOfLength:]: Bad file descriptor".
  EXPECT_EQ(dare::host::GetProperty(raised->object(), "Reason").text(),
            std::string("*** -[NSFileHandle ") + direct.selector + "]: Bad file descriptor");
}

// Name and selector are separate fields because the selector of readDataOfLength: ends in a colon,
// which a GoogleTest name can't contain.
INSTANTIATE_TEST_SUITE_P(
    Routines, RoutineOnAClosedHandle,
    testing::Values(
        DirectCase{"offsetInFile", [](REALobjectStruct* w) { return offsetInFile(w); }, "offsetInFile"},
        DirectCase{"seekToEndOfFile", [](REALobjectStruct* w) { return seekToEndOfFile(w); }, "seekToEndOfFile"},
        DirectCase{"readDataToEndOfFile", [](REALobjectStruct* w) { return Number(readDataToEndOfFile(w)); },
                   "readDataToEndOfFile"},
        DirectCase{"availableData", [](REALobjectStruct* w) { return Number(availableData(w)); }, "availableData"},
        DirectCase{"readDataOfLength", [](REALobjectStruct* w) { return Number(readDataOfLength(w, 3)); },
                   "readDataOfLength:"}),
    [](const testing::TestParamInfo<DirectCase>& direct) { return std::string(direct.param.name); });
