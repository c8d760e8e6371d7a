// NSFileHandleQVX through the host runtime's calls, on the module and its sibling loaded from
// their files: the registered tables, the stream and descriptor factories (numbers that no
// descriptor can have among them), the I/O methods on a real file and a pipe end to end, and
// Cocoa's exceptions reaching host code.
#include "LoadedFamily.h"
#include "NamedCase.h"
#include "Scratch.h"

#include <Foundation/FoundationTesting.h>
#include <Foundation/NSFileHandle.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Drives NSFileHandleQVX as host code does, by calling its factories and methods by name on the
// module as loaded from its file. A factory call gives a Value holding a wrapper; HandleOf leads
// from the wrapper to the Cocoa handle, and RecordedWrapper leads back from the handle to the
// wrapper, so the tests can check both directions. Wrapper lifetime matters throughout: inner
// blocks end a Value so that the effect on the descriptor or the record can be seen afterwards.
// Cocoa exceptions are caught by RaisedBy and compared whole. IsOpen counts a descriptor as closed
// only when fcntl fails with EBADF.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Standard input and standard error moved onto pipes of their own for the life of the object,
// the input holding one byte, so that a read, a write or a close that reaches them shows;
// standard output, where the test reports, is watched by the file it names.
class StandardDescriptorsWatch {
 public:
  // The identity of standard output is taken in the initializer, before any descriptor moves.
  // Standard input gets the read end of its pipe and standard error the write end, so the object
  // keeps the opposite ends to feed the one and listen to the other.
  StandardDescriptorsWatch() : outputIdentity_(IdentityOf(STDOUT_FILENO)) {
    MoveOntoPipe(STDIN_FILENO, input_, 0);
    MoveOntoPipe(STDERR_FILENO, error_, 1);
    EXPECT_EQ(write(input_.ends[1], "k", 1), 1);
  }
  // Each saved descriptor must go back onto its number before it is closed, or the original stream
  // would be lost. dup2 also closes the pipe end that stood on that number, so only the saved copy
  // and the two original ends are left to close.
  ~StandardDescriptorsWatch() {
    for (MovedDescriptor* moved : {&input_, &error_}) {
      dup2(moved->saved, moved->fd);
      for (int fd : {moved->saved, moved->ends[0], moved->ends[1]}) {
        close(fd);
      }
    }
  }
  // A copy would restore and close the same descriptor numbers a second time, by when they may
  // name something else.
  StandardDescriptorsWatch(const StandardDescriptorsWatch&) = delete;
  StandardDescriptorsWatch& operator=(const StandardDescriptorsWatch&) = delete;

  // Standard input still gives its byte, standard error has received nothing and still writes
  // into its pipe, and standard output names the file it named at the start.
  void ExpectUntouched() const {
    // Reading takes the one byte out of the pipe, so this check can pass only once for each
    // object. A closed standard input would fail here too, since read would give -1.
    char byte = '\0';
    EXPECT_EQ(read(STDIN_FILENO, &byte, 1), 1);
    EXPECT_EQ(byte, 'k');
    // With the pipe empty and its write end open, a non-blocking read gives -1 with EAGAIN; a
    // blocking one would hang. This can't show that standard error was closed, because ends[1]
    // still holds the pipe open, so the write of "e" that follows tests that.
    EXPECT_EQ(read(error_.ends[0], &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(write(STDERR_FILENO, "e", 1), 1);
    EXPECT_EQ(read(error_.ends[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'e');
    // A closed standard output gives no identity, which also differs from the one recorded at the
    // start.
    EXPECT_EQ(IdentityOf(STDOUT_FILENO), outputIdentity_);
  }

 private:
  // What is needed to undo one move: the number that was taken over, a duplicate of what it named,
  // and both ends of the pipe put in its place.
  struct MovedDescriptor {
    int fd = -1;
    int saved = -1;
    int ends[2] = {-1, -1};
  };
  // The device and file number of what `fd` names; nothing when it is closed.
  static std::optional<std::pair<dev_t, ino_t>> IdentityOf(int fd) {
    struct stat status{};
    if (fstat(fd, &status) != 0) {
      return std::nullopt;
    }
    // A file number is unique only within its device, so the two are compared together.
    return std::pair(status.st_dev, status.st_ino);
  }
  // Puts end `end` of a new non-blocking pipe on `fd`, keeping what `fd` named for the end.
  static void MoveOntoPipe(int fd, MovedDescriptor& moved, int end) {
    moved.fd = fd;
    // O_NONBLOCK belongs to the open pipe end and so holds for the copy that dup2 makes as well.
    EXPECT_EQ(pipe2(moved.ends, O_CLOEXEC | O_NONBLOCK), 0);
    // The duplicate gets the lowest free number from 3 up, so it can't land on one of the standard
    // numbers. It must be made before dup2, which closes whatever `fd` named.
    moved.saved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    EXPECT_GE(moved.saved, 0);
    EXPECT_EQ(dup2(moved.ends[end], fd), fd);
  }

  const std::optional<std::pair<dev_t, ino_t>> outputIdentity_;
  MovedDescriptor input_;
  MovedDescriptor error_;
};

// A wrapper on the file's descriptor that leaves it open.
Value WrapperOn(const TemporaryFile& file) {
  // Handle and TemporaryFile use the same descriptor and therefore one file offset, which is why
  // tests can read the wrapper's moves from file.offset().
  return CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor", {Value::Integer(file.fd())});
}

// Gives the declarations in the order they are registered, so that a comparison of the result
// checks order as well as text. A method with other flags is reported by its text, and the walk
// goes on.
std::vector<std::string> DeclarationsOf(const std::vector<dare::host::Method>& methods) {
  std::vector<std::string> texts;
  for (const dare::host::Method& method : methods) {
    EXPECT_EQ(method.flags, 4) << method.text;
    texts.push_back(method.text);
  }
  return texts;
}

class FileHandleClass : public LoadedFamilyScenario {};

// The Cocoa side is kept as a function, not as a handle, so that it is asked for while the test
// runs and not when the cases are listed.
struct StreamCase {
  const char* factory;
  NSFileHandle* (*cocoaHandle)();
  RBInteger expectedDescriptor;
};
// Lets GoogleTest name the factory when it prints a case, where it would otherwise print the bytes
// of the struct.
std::ostream& operator<<(std::ostream& out, const StreamCase& stream) { return out << stream.factory; }

class StreamFactory : public LoadedFamilyScenario, public testing::WithParamInterface<StreamCase> {};

// The extra arguments follow the descriptor in the call, so an empty list selects the form with
// one parameter and a single boolean the form with closeOnDealloc.
struct DescriptorCase : NamedCase {
  std::vector<Value> extraArguments;
  bool expectedClosedWithTheWrapper;
};

class DescriptorFactory : public LoadedFamilyScenario, public testing::WithParamInterface<DescriptorCase> {};

// A number that no descriptor can have, and what fileDescriptor answers for a handle made of it.
struct ImpossibleDescriptorCase : NamedCase {
  // Held in 64 bits whatever the host's Integer is, since the test itself decides whether the
  // number fits an RBInteger.
  int64_t number;
  RBInteger expectedDescriptor;
};

class ImpossibleDescriptor : public LoadedFamilyScenario,
                             public testing::WithParamInterface<ImpossibleDescriptorCase> {};

}  // namespace

TEST_F(FileHandleClass, IsRegisteredFirstWithItsTablesInOrder) {
  // Fatal on failure, because the next line indexes the list.
  ASSERT_EQ(dare::host::Modules().size(), 2u);
  EXPECT_EQ(dare::host::Modules()[0]->classes, (std::vector<std::string>{"NSFileHandleQVX", "NSPipeQVX"}));
  const dare::host::Class* fileHandle = dare::host::FindClass("NSFileHandleQVX");
  ASSERT_NE(fileHandle, nullptr);
  EXPECT_EQ(fileHandle->module, DARE_MODULE_FILE);
  // A fatal failure inside a helper ends only the helper; this wrapper makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(ExpectFamilyWrapperLayout(*fileHandle));

  EXPECT_EQ(DeclarationsOf(fileHandle->methods), (std::vector<std::string>{
                                                     "readInBackgroundAndNotify",
                                                     "readToEndOfFileInBackgroundAndNotify",
                                                     "acceptConnectionInBackgroundAndNotify",
                                                     "waitForDataInBackgroundAndNotify",
                                                     "fileDescriptor as integer",
                                                     "seekToEndOfFile as UInt64",
                                                     "offsetInFile as UInt64",
                                                     "readDataToEndOfFile as MemoryBlock",
                                                     "availableData as MemoryBlock",
                                                     "writeData(data as MemoryBlock)",
                                                     "closeFile",
                                                     "synchronizeFile",
                                                     "truncateFileAtOffset(offset as UInt64)",
                                                     "seekToFileOffset(offset as UInt64)",
                                                     "readDataOfLength(length as integer) as MemoryBlock",
                                                 }));
  for (const dare::host::Method& method : fileHandle->methods) {
    // Compares two booleans, so it fails both when offsetInFile lacks a setter and when another
    // method has one. For closeFile both sides are false.
    EXPECT_EQ(method.setter != nullptr, method.text == "offsetInFile as UInt64") << method.text;
  }
  EXPECT_EQ(DeclarationsOf(fileHandle->sharedMethods),
            (std::vector<std::string>{
                "NSFileHandleOperationException as string",
                "NSFileHandleReadCompletionNotification as string",
                "NSFileHandleReadToEndOfFileCompletionNotification as string",
                "NSFileHandleConnectionAcceptedNotification as string",
                "NSFileHandleDataAvailableNotification as string",
                "NSFileHandleNotificationDataItem as string",
                "NSFileHandleNotificationFileHandleItem as string",
                "NSFileHandleNotificationMonitorModes as string",
                "fileHandleWithStandardInput as NSFileHandleQVX",
                "fileHandleWithStandardOutput as NSFileHandleQVX",
                "fileHandleWithStandardError as NSFileHandleQVX",
                "fileHandleWithNullDevice as NSFileHandleQVX",
                "fileHandleForReadingAtPath(path as string) as NSFileHandleQVX",
                "fileHandleForReadingAtFile(path as folderitem) as NSFileHandleQVX",
                "fileHandleForWritingAtPath(path as string) as NSFileHandleQVX",
                "fileHandleForWritingAtFile(path as folderitem) as NSFileHandleQVX",
                "fileHandleForUpdatingAtPath(path as string) as NSFileHandleQVX",
                "fileHandleForUpdatingAtFile(path as folderitem) as NSFileHandleQVX",
                "fileHandleWithFileDescriptor(fd as integer) as NSFileHandleQVX",
                "fileHandleWithFileDescriptor(fd as integer, closeOnDealloc as boolean) as NSFileHandleQVX",
                "fileHandleForReadingFromURL(URL as string, byref error as NSErrorQVX) as NSFileHandleQVX",
                "fileHandleForReadingFromFile(URL as folderitem, byref error as NSErrorQVX) as NSFileHandleQVX",
                "fileHandleForWritingToURL(URL as string, byref error as NSErrorQVX) as NSFileHandleQVX",
                "fileHandleForWritingToFile(URL as folderitem, byref error as NSErrorQVX) as NSFileHandleQVX",
                "fileHandleForUpdatingURL(URL as string, byref error as NSErrorQVX) as NSFileHandleQVX",
                "fileHandleForUpdatingFile(URL as folderitem, byref error as NSErrorQVX) as NSFileHandleQVX",
            }));
  for (const dare::host::Method& method : fileHandle->sharedMethods) {
    EXPECT_EQ(method.setter, nullptr) << method.text;
  }
}

TEST_P(StreamFactory, WrapsCocoasSharedHandle) {
  const StreamCase& stream = GetParam();
  Value wrapper = CallShared("NSFileHandleQVX", stream.factory);

  ASSERT_TRUE(dare::host::IsA(wrapper.asObject(), "NSFileHandleQVX"));
  // Cocoa is asked again here and must give the very handle that the wrapper holds, which shows
  // that the factory made no handle of its own.
  EXPECT_EQ(HandleOf(wrapper), stream.cocoaHandle());
  EXPECT_EQ(RecordedWrapper(stream.cocoaHandle()), wrapper.asObject());
  EXPECT_EQ(CallMethod(wrapper, "fileDescriptor").asInteger(), stream.expectedDescriptor);
}

// The null device has no descriptor behind it, hence -1. The factory names serve as test names
// because they hold only letters.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamFactory,
    testing::Values(StreamCase{"fileHandleWithStandardInput", NSFileHandle::fileHandleWithStandardInput, 0},
                    StreamCase{"fileHandleWithStandardOutput", NSFileHandle::fileHandleWithStandardOutput, 1},
                    StreamCase{"fileHandleWithStandardError", NSFileHandle::fileHandleWithStandardError, 2},
                    StreamCase{"fileHandleWithNullDevice", NSFileHandle::fileHandleWithNullDevice, -1}),
    [](const testing::TestParamInfo<StreamCase>& stream) { return std::string(stream.param.factory); });

TEST_F(FileHandleClass, TheSameHandleGivesTheSameWrapperUntilItIsGone) {
  // The tests compare increases over this count, so instances made before this point don't matter.
  const uint64_t instancesBefore = EntryCallCount("PluginNewInstance");
  {
    Value first = CallShared("NSFileHandleQVX", "fileHandleWithStandardOutput");
    Value second = CallShared("NSFileHandleQVX", "fileHandleWithStandardOutput");
    EXPECT_EQ(first.asObject(), second.asObject());
    // Two Values hold the one wrapper, with one lock each; the second call raised the lock count
    // and made no new instance.
    EXPECT_EQ(dare::host::LockCount(first.asObject()), 2);
    EXPECT_EQ(EntryCallCount("PluginNewInstance"), instancesBefore + 1);
  }
  // Both Values ended with the block and the wrapper with them, so its record must be gone too. A
  // record left behind would hand the next caller a dead object.
  EXPECT_EQ(RecordedWrapper(NSFileHandle::fileHandleWithStandardOutput()), nullptr);

  Value again = CallShared("NSFileHandleQVX", "fileHandleWithStandardOutput");
  EXPECT_EQ(EntryCallCount("PluginNewInstance"), instancesBefore + 2);
  EXPECT_EQ(RecordedWrapper(NSFileHandle::fileHandleWithStandardOutput()), again.asObject());
  EXPECT_EQ(dare::host::LockCount(again.asObject()), 1);
}

TEST_P(DescriptorFactory, TheWrapperHoldsTheOnlyReferenceAndClosesTheDescriptorAsAsked) {
  const DescriptorCase& descriptor = GetParam();
  // Opened by the test itself, so that it knows the number and can look at it after the wrapper
  // has gone.
  const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<Value> arguments{Value::Integer(fd)};
  // For the CloseOnDealloc case the call receives {fd, true}; for DescriptorOnly it receives just
  // {fd}.
  arguments.insert(arguments.end(), descriptor.extraArguments.begin(), descriptor.extraArguments.end());
  {
    Value wrapper = CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor", arguments);
    auto* handle = HandleOf<NSFileHandle>(wrapper);
    ASSERT_NE(handle, nullptr);
    // The call's pool has drained: what keeps the handle is the wrapper's one reference.
    EXPECT_EQ(handle->retainCount(), 1u);
    EXPECT_EQ(RecordedWrapper(handle), wrapper.asObject());
    EXPECT_EQ(CallMethod(wrapper, "fileDescriptor").asInteger(), fd);
  }
  // Checked after the block, since it is the end of the wrapper, and with it of the handle's last
  // reference, that closes the descriptor or leaves it open.
  EXPECT_EQ(!IsOpen(fd), descriptor.expectedClosedWithTheWrapper);
  // Where the wrapper left the descriptor open, it is still the test's to close.
  if (IsOpen(fd)) {
    close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DescriptorFactory,
                         testing::Values(DescriptorCase{"DescriptorOnly", {}, false},
                                         DescriptorCase{"CloseOnDealloc", {Value::Boolean(true)}, true},
                                         DescriptorCase{"KeepOpen", {Value::Boolean(false)}, false}),
                         CaseName());

// -5 fits an int, so the handle answers it as given; numbers outside the range of int come back as
// -1 in the ImpossibleDescriptor cases.
TEST_F(FileHandleClass, ANegativeIntGoesToCocoaUnchanged) {
  Value wrapper = CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor", {Value::Integer(-5)});
  EXPECT_EQ(CallMethod(wrapper, "fileDescriptor").asInteger(), -5);
}

TEST_P(ImpossibleDescriptor, GivesAHandleThatRaisesBadFileDescriptorAndClosesNothing) {
  const ImpossibleDescriptorCase& impossible = GetParam();
  // The number is put in front of each list later. The list with true matters most, since such a
  // handle would close a descriptor when it goes.
  const std::vector<std::vector<Value>> factoryArguments{{}, {Value::Boolean(true)}};
  // Where Integer has 64 bits each listed number fits and the test goes on below; where it has 32,
  // only MinusTwo does.
  if (!std::in_range<RBInteger>(impossible.number)) {
    // A 32-bit host holds such a number as a UInt64, as its scripts write it, which no integer
    // parameter takes: the call never reaches the module.
    for (std::vector<Value> arguments : factoryArguments) {
      // The conversion keeps the bits: INT64_MIN becomes 9223372036854775808, and the same
      // conversion gives the number expected in the message. The loop takes each list by value
      // because it inserts into it.
      arguments.insert(arguments.begin(), Value::UInt64(static_cast<uint64_t>(impossible.number)));
      try {
        CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor", arguments);
        ADD_FAILURE() << "the call was not refused";
      } catch (const dare::host::CallError& refused) {
        EXPECT_EQ(std::string(refused.what()),
                  std::to_string(static_cast<uint64_t>(impossible.number)) + " is out of the range of Integer");
      }
    }
    return;
  }
  // Must be set up before the first handle is made, and it outlives the wrappers, which are local
  // to the loop.
  const StandardDescriptorsWatch standard;
  for (std::vector<Value> arguments : factoryArguments) {
    SCOPED_TRACE(arguments.size());
    arguments.insert(arguments.begin(), Value::Integer(static_cast<RBInteger>(impossible.number)));
    Value wrapper = CallShared("NSFileHandleQVX", "fileHandleWithFileDescriptor", arguments);
    EXPECT_EQ(CallMethod(wrapper, "fileDescriptor").asInteger(), impossible.expectedDescriptor);
    // Had the number been cut to a valid descriptor, the "x" would land in a real stream, and the
    // read further down would take the byte waiting on standard input.
    EXPECT_EQ(RaisedBy([&] { CallMethod(wrapper, "writeData", {Value::Text("x")}); }),
              FileHandleOperationException("*** -[NSFileHandle writeData:]: Bad file descriptor"));
    EXPECT_EQ(RaisedBy([&] { CallMethod(wrapper, "offsetInFile"); }),
              FileHandleOperationException("*** -[NSFileHandle offsetInFile]: Bad file descriptor"));
    EXPECT_EQ(RaisedBy([&] { CallMethod(wrapper, "readDataOfLength", {Value::Integer(1)}); }),
              FileHandleOperationException("*** -[NSFileHandle readDataOfLength:]: Bad file descriptor"));
  }
  // Comes after the loop, when the wrappers have ended, so that a descriptor closed along with a
  // wrapper shows as well.
  standard.ExpectUntouched();
}

// Several of these numbers would name a standard stream if cut to their low 32 bits: 2^32 + 2
// would become 2, 2^32 + 1 would become 1, and INT64_MIN would become 0. MinusTwo fits an int, so
// fileDescriptor gives it back unchanged, yet its I/O fails in the same way.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ImpossibleDescriptor,
    testing::Values(
        ImpossibleDescriptorCase{"OnePastTheLargestInt", int64_t{INT_MAX} + 1, -1},
        ImpossibleDescriptorCase{"FourGiBPlusTwo", (int64_t{1} << 32) + 2, -1},
        ImpossibleDescriptorCase{"FourGiBPlusOne", (int64_t{1} << 32) + 1, -1},
        ImpossibleDescriptorCase{"LargestInteger", INT64_MAX, -1},
        ImpossibleDescriptorCase{"SmallestInteger", INT64_MIN, -1},
        ImpossibleDescriptorCase{"MinusTwo", -2, -2}),
    CaseName());

TEST_F(FileHandleClass, AReadWhoseBufferFindsNoRoomRaisesNSMallocExceptionAndReadsNothing) {
  TemporaryFile file(std::string(1000, 'm'));
  Value wrapper = WrapperOn(file);

  FoundationStartCountingAllocations(1);  // the first of Foundation's own: the read's buffer
  // The outcome is only stored here and compared after the counting has stopped, so that the
  // checks themselves run outside it.
  const std::optional<RaisedException> raised =
      RaisedBy([&] { CallMethod(wrapper, "readDataOfLength", {Value::Integer(600)}); });
  FoundationStopCountingAllocations();
  const std::string reason = "*** attempt to allocate 600 bytes failed";
  EXPECT_EQ(raised, (RaisedException{"NSExceptionQVX", "A Cocoa NSMallocException was not handled: " + reason,
                                     "NSMallocException", reason}));
  // The failed call must leave the file offset alone; the same read then succeeds from the start,
  // which shows that the handle is still usable.
  EXPECT_EQ(file.offset(), 0);
  EXPECT_EQ(BytesOf(CallMethod(wrapper, "readDataOfLength", {Value::Integer(600)})), std::string(600, 'm'));
}

// One scenario on a real file, end to end; what each method forwards is proven on a recording
// handle, and what the file then holds by Foundation's own tests.
TEST_F(FileHandleClass, ReadsWritesTruncatesAndSynchronizesARealFile) {
  TemporaryFile file("0123456789");
  Value wrapper = WrapperOn(file);
  CallMethod(wrapper, "seekToFileOffset", {Value::UInt64(2)});

  // The length is given because a string made from the literal alone would end at the zero byte.
  // Four bytes written at offset 2 replace "2345" and leave the offset at 6.
  CallMethod(wrapper, "writeData", {Value::Text(std::string("ab\0c", 4))});
  // An empty block and nil are both accepted and write nothing, so contents and offset stay as the
  // first write left them.
  CallMethod(wrapper, "writeData", {dare::host::NewMemoryBlock(0)});
  CallMethod(wrapper, "writeData", {Value()});
  EXPECT_EQ(file.contents(), std::string("01ab\0c6789", 10));
  EXPECT_EQ(file.offset(), 6);

  // Truncating also moves the offset, from 6 to the new end at 3, as the later offsetInFile call
  // shows.
  CallMethod(wrapper, "truncateFileAtOffset", {Value::UInt64(3)});
  CallMethod(wrapper, "synchronizeFile");
  EXPECT_EQ(file.contents(), "01a");
  EXPECT_EQ(CallMethod(wrapper, "offsetInFile").asUInt64(), 3u);
  // Assigning the property seeks to 1 in "01a". Reading one byte gives "1", the rest is "a", and
  // at the end of the file availableData answers nil, not an empty block.
  dare::host::SetProperty(wrapper, "offsetInFile", Value::UInt64(1));
  EXPECT_EQ(BytesOf(CallMethod(wrapper, "readDataOfLength", {Value::Integer(1)})), "1");
  EXPECT_EQ(BytesOf(CallMethod(wrapper, "readDataToEndOfFile")), "a");
  EXPECT_TRUE(CallMethod(wrapper, "availableData").isNil());
}

// Every operation on a closed handle raises as Foundation's tests show; what the module adds is
// that the wrapper keeps its handle and the exception reaches host code.
TEST_F(FileHandleClass, AClosedWrapperKeepsItsHandleAndRaisesNSExceptionQVX) {
  TemporaryFile file("abc");
  Value wrapper = WrapperOn(file);
  auto* handle = HandleOf<NSFileHandle>(wrapper);
  CallMethod(wrapper, "closeFile");
  // An explicit closeFile closes the descriptor even though this wrapper would have left it open
  // at its own end.
  EXPECT_FALSE(IsOpen(file.fd()));

  EXPECT_EQ(RaisedBy([&] { CallMethod(wrapper, "readDataOfLength", {Value::Integer(2)}); }),
            FileHandleOperationException("*** -[NSFileHandle readDataOfLength:]: Bad file descriptor"));
  EXPECT_EQ(HandleOf(wrapper), handle);
  EXPECT_EQ(RecordedWrapper(handle), wrapper.asObject());
  // The closed handle no longer reports the old number, which the system may give to another file.
  EXPECT_EQ(CallMethod(wrapper, "fileDescriptor").asInteger(), -1);
}

// Writing to a pipe without a reader sends SIGPIPE, whose default action ends the process;
// reaching the comparison at all shows that the host survives and gets an exception instead.
TEST_F(FileHandleClass, WritingToAPipeWhoseReaderIsClosedRaisesAndTheHostLivesOn) {
  Value pipe = CallShared("NSPipeQVX", "pipe");
  Value reader = CallMethod(pipe, "fileHandleForReading");
  Value writer = CallMethod(pipe, "fileHandleForWriting");
  CallMethod(reader, "closeFile");

  EXPECT_EQ(RaisedBy([&] { CallMethod(writer, "writeData", {Value::Text("lost")}); }),
            FileHandleOperationException("*** -[NSFileHandle writeData:]: Broken pipe"));
  // Repeated to show that surviving the first failed write was not a one-time effect.
  EXPECT_EQ(RaisedBy([&] { CallMethod(writer, "writeData", {Value::Text("lost again")}); }),
            FileHandleOperationException("*** -[NSFileHandle writeData:]: Broken pipe"));
  // The failed writes don't close the writer: it still has a descriptor, where a closed handle
  // would answer -1.
  EXPECT_GE(CallMethod(writer, "fileDescriptor").asInteger(), 0);
}
