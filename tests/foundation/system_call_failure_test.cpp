// What Foundation's synchronous messages answer when a system call fails, is interrupted or does
// less than it was asked: each fault made through the table of system calls, on real files and
// pipes, and each scenario ending with no object or descriptor left.
#include <Foundation/FoundationInterruptCheck.h>
#include <Foundation/FoundationTesting.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSError.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSNumber.h>
#include <Foundation/NSPipe.h>
#include <Foundation/NSRunLoop.h>
#include <Foundation/NSURL.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "FileHandleScenario.h"
#include "LoopbackSocket.h"

namespace {

const std::string kOperationFailed = "NSFileHandleOperationException: *** -[NSFileHandle ";

template <class Entry>
struct SignatureOf;
template <class Function>
struct SignatureOf<FoundationSystemCall<Function> FoundationSystemCalls::*> {
  using type = Function;
};

// For its life, each call of the entry `kEntry` is first interrupted `interruptions` times
// (EINTR), then fails with `error`, or with 0 runs the function the entry held (the system's, or
// a replacement made before). Counts the calls, interrupted ones included.
template <auto kEntry, class Function = typename SignatureOf<decltype(kEntry)>::type>
class Fault;

template <auto kEntry, class Result, class... Arguments>
class Fault<kEntry, Result(Arguments...)> {
 public:
  explicit Fault(int error, int interruptions = 0) : replacement_(kEntry, &call) {
    calledOn_ = replacement_.replaced();
    error_ = error;
    interruptions_ = interruptions;
    interrupted_ = 0;
    calls_ = 0;
  }

  static int calls() { return calls_; }

 private:
  static Result call(Arguments... arguments) {
    ++calls_;
    if (interrupted_ < interruptions_) {
      ++interrupted_;
      errno = EINTR;
      return -1;
    }
    interrupted_ = 0;
    if (error_ != 0) {
      errno = error_;
      return -1;
    }
    return calledOn_(arguments...);
  }

  const FoundationSystemCallReplacement<Result(Arguments...)> replacement_;
  static inline Result (*calledOn_)(Arguments...) = nullptr;
  static inline int error_ = 0;
  static inline int interruptions_ = 0;
  static inline int interrupted_ = 0;
  static inline int calls_ = 0;
};

// Reads and writes that move one byte at most, as a slow device may.
ssize_t readOneByte(int fd, void* buffer, size_t count) { return read(fd, buffer, std::min<size_t>(count, 1)); }
ssize_t writeOneByte(int fd, const void* buffer, size_t count) { return write(fd, buffer, std::min<size_t>(count, 1)); }

// Installs `check` as the process's interrupt check for its life.
class InterruptCheck {
 public:
  explicit InterruptCheck(FoundationInterruptCheck check) { FoundationSetInterruptCheck(check); }
  ~InterruptCheck() { FoundationSetInterruptCheck(nullptr); }
  InterruptCheck(const InterruptCheck&) = delete;
  InterruptCheck& operator=(const InterruptCheck&) = delete;
};

// Interrupt checks that count their asks: one gives up at the first, the other at the sixth.
std::atomic<int> checksAsked{0};
bool givesUp() {
  ++checksAsked;
  return true;
}
bool givesUpAtTheSixthAsk() { return ++checksAsked == 6; }

class SystemCallFailures : public FileHandleScenario {
 protected:
  // A handle reading and writing a new file that holds "contents".
  NSFileHandle* fileHandle() {
    path_ = makeFile("file", "contents");
    return openHandle(path_, O_RDWR);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `send` while each call of the entry `kEntry` is faulty, as Fault makes it.
template <auto kEntry>
void underFault(int error, int interruptions, const std::function<void()>& send) {
  const Fault<kEntry> fault(error, interruptions);
  send();
}

// A message sent to a handle on the file that holds "contents", and the system call it makes.
struct Message {
  const char* selector;
  void (*send)(NSFileHandle* handle);
  void (*underFaultOfItsCall)(int error, int interruptions, const std::function<void()>& send);
};

const Message kReadDataOfLength{"readDataOfLength:", [](NSFileHandle* handle) { handle->readDataOfLength(3); },
                                &underFault<&FoundationSystemCalls::read>};
const Message kReadDataToEndOfFile{"readDataToEndOfFile", [](NSFileHandle* handle) { handle->readDataToEndOfFile(); },
                                   &underFault<&FoundationSystemCalls::read>};
const Message kAvailableData{"availableData", [](NSFileHandle* handle) { handle->availableData(); },
                             &underFault<&FoundationSystemCalls::read>};
const Message kWriteData{"writeData:", [](NSFileHandle* handle) { handle->writeData(dataOf("more")); },
                         &underFault<&FoundationSystemCalls::write>};
const Message kTruncateFileAtOffset{
    "truncateFileAtOffset:", [](NSFileHandle* handle) { handle->truncateFileAtOffset(2); },
    &underFault<&FoundationSystemCalls::ftruncate>};
const Message kSynchronizeFile{"synchronizeFile", [](NSFileHandle* handle) { handle->synchronizeFile(); },
                               &underFault<&FoundationSystemCalls::fsync>};

// Each message whose call can fail, with the errors that call can give.
const struct {
  Message message;
  std::vector<int> errors;
} kFailingMessages[] = {
    {kReadDataOfLength, {EIO, EBADF, ENOMEM, EISDIR}},
    {kReadDataToEndOfFile, {EIO, EBADF, ENOMEM}},
    {kAvailableData, {EIO, EBADF, ENOMEM}},
    // What availableData gives depends on the kind of descriptor, which fstat tells.
    {{"availableData", kAvailableData.send, &underFault<&FoundationSystemCalls::fstat>}, {ENOMEM, EBADF, EOVERFLOW}},
    {kWriteData, {ENOSPC, EIO, EDQUOT, EFBIG, EBADF}},
    {{"offsetInFile", [](NSFileHandle* handle) { handle->offsetInFile(); }, &underFault<&FoundationSystemCalls::lseek>},
     {EBADF, EOVERFLOW}},
    {{"seekToEndOfFile", [](NSFileHandle* handle) { handle->seekToEndOfFile(); },
      &underFault<&FoundationSystemCalls::lseek>},
     {EBADF, EOVERFLOW}},
    {{"seekToFileOffset:", [](NSFileHandle* handle) { handle->seekToFileOffset(2); },
      &underFault<&FoundationSystemCalls::lseek>},
     {EBADF, EINVAL}},
    {kTruncateFileAtOffset, {EIO, EFBIG, EPERM, EBADF}},
    {kSynchronizeFile, {ENOSPC, EIO, EDQUOT, EBADF}},
};

TEST_F(SystemCallFailures, EachFailedCallRaisesWithTheSystemsText) {
  for (const auto& failing : kFailingMessages) {
    const Message& message = failing.message;
    for (int error : failing.errors) {
      SCOPED_TRACE(testing::Message() << message.selector << " " << strerrorname_np(error));
      NSFileHandle* handle = fileHandle();
      EXPECT_EQ(raisedBy([&] { message.underFaultOfItsCall(error, 0, [&] { message.send(handle); }); }),
                kOperationFailed + message.selector + "]: " + std::strerror(error));
      // The handle is as it was: the file is whole and the offset where it was.
      EXPECT_EQ(handle->offsetInFile(), 0u);
      EXPECT_EQ(bytesOf(handle->readDataToEndOfFile()), "contents");
    }
  }
}

TEST_F(SystemCallFailures, AWriteThatFailsMidwayLeavesWhatWentBefore) {
  NSFileHandle* handle = fileHandle();
  handle->seekToEndOfFile();
  // The first write moves a byte; the next finds the disk full.
  static int writes = 0;
  const FoundationSystemCallReplacement fullAfterOneByte(
      &FoundationSystemCalls::write, +[](int fd, const void* bytes, size_t) -> ssize_t {
        if (writes++ == 0) {
          return write(fd, bytes, 1);
        }
        errno = ENOSPC;
        return -1;
      });
  EXPECT_EQ(raisedBy([&] { handle->writeData(dataOf("ab")); }),
            kOperationFailed + "writeData:]: " + std::strerror(ENOSPC));
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(contentsOf(path()), "contentsa");
}

TEST_F(SystemCallFailures, SynchronizingWhatCannotBeSynchronizedIsNoFailure) {
  NSFileHandle* handle = fileHandle();
  for (int error : {EINVAL, EROFS}) {
    SCOPED_TRACE(strerrorname_np(error));
    const Fault<&FoundationSystemCalls::fsync> failing(error);
    EXPECT_EQ(raisedBy([&] { handle->synchronizeFile(); }), "nothing raised");
    EXPECT_EQ(failing.calls(), 1);
  }
}

TEST_F(SystemCallFailures, AFailedCloseRaisesOnceAndTheHandleIsClosed) {
  // Linux frees the descriptor whatever close answers, so the fault closes it too.
  static int closeError = 0;
  const auto closeThenFail = [](int fd) {
    close(fd);
    errno = closeError;
    return -1;
  };
  for (int error : {EIO, EBADF, EINTR}) {
    SCOPED_TRACE(strerrorname_np(error));
    closeError = error;
    NSFileHandle* handle = fileHandle();
    const FoundationSystemCallReplacement failing(&FoundationSystemCalls::close, +closeThenFail);
    // EINTR is no failure: the descriptor is gone all the same, and closing again could close
    // another file's.
    EXPECT_EQ(raisedBy([&] { handle->closeFile(); }),
              error == EINTR ? "nothing raised" : kOperationFailed + "closeFile]: " + std::strerror(error));
    EXPECT_EQ(handle->fileDescriptor(), -1);
    EXPECT_EQ(raisedBy([&] { handle->closeFile(); }), "nothing raised");
  }
}

TEST_F(SystemCallFailures, InterruptedCallsAreRetriedUntilTheyEnd) {
  constexpr int kStorm = 1000;
  NSFileHandle* handle = fileHandle();
  {
    const Fault<&FoundationSystemCalls::read> storm(0, kStorm);
    EXPECT_EQ(bytesOf(handle->readDataOfLength(4)), "cont");
    EXPECT_EQ(bytesOf(handle->availableData()), "ents");
    handle->seekToFileOffset(0);
    EXPECT_EQ(bytesOf(handle->readDataToEndOfFile()), "contents");
    // Five reads: one of the length; for each of the others, one that fills the buffer that
    // fstat sized and one that finds the end.
    EXPECT_EQ(storm.calls(), 5 * (kStorm + 1));
  }
  {
    const Fault<&FoundationSystemCalls::write> storm(0, kStorm);
    handle->writeData(dataOf("+more"));
    EXPECT_EQ(storm.calls(), kStorm + 1);
  }
  {
    const Fault<&FoundationSystemCalls::ftruncate> storm(0, kStorm);
    handle->truncateFileAtOffset(9);
    EXPECT_EQ(storm.calls(), kStorm + 1);
  }
  {
    const Fault<&FoundationSystemCalls::fsync> storm(0, kStorm);
    handle->synchronizeFile();
    EXPECT_EQ(storm.calls(), kStorm + 1);
  }
  EXPECT_EQ(contentsOf(path()), "contents+");
  {
    const Fault<&FoundationSystemCalls::open> storm(0, kStorm);
    NSFileHandle* opened = NSFileHandle::fileHandleForReadingAtPath(NSString::stringWithUTF8String(path().c_str()));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(bytesOf(opened->readDataToEndOfFile()), "contents+");
    EXPECT_EQ(storm.calls(), kStorm + 1);
  }
}

TEST_F(SystemCallFailures, TransfersOfOneByteAtATimeStillMoveEveryByte) {
  const std::string bytes = patternOf(1000);
  NSFileHandle* handle = fileHandle();
  handle->truncateFileAtOffset(0);
  {
    const FoundationSystemCallReplacement oneByte(&FoundationSystemCalls::write, &writeOneByte);
    // Interrupted before each byte too, in the middle of the transfer.
    const Fault<&FoundationSystemCalls::write> storm(0, 2);
    handle->writeData(dataOf(bytes));
    EXPECT_EQ(storm.calls(), 3 * 1000);
  }
  EXPECT_EQ(contentsOf(path()), bytes);
  handle->seekToFileOffset(0);
  const FoundationSystemCallReplacement oneByte(&FoundationSystemCalls::read, &readOneByte);
  const Fault<&FoundationSystemCalls::read> storm(0, 2);
  // A length is read whole, and a regular file's available data is the rest of it.
  EXPECT_EQ(bytesOf(handle->readDataOfLength(600)), bytes.substr(0, 600));
  EXPECT_EQ(bytesOf(handle->availableData()), bytes.substr(600));
  handle->seekToFileOffset(100);
  EXPECT_EQ(bytesOf(handle->readDataToEndOfFile()), bytes.substr(100));
  // On a pipe, available data is what one read gave.
  NSPipe* pipe = NSPipe::pipe();
  pipe->fileHandleForWriting()->writeData(dataOf("abc"));
  EXPECT_EQ(bytesOf(pipe->fileHandleForReading()->availableData()), "a");
  EXPECT_EQ(bytesOf(pipe->fileHandleForReading()->readDataOfLength(2)), "bc");
}

TEST_F(SystemCallFailures, AFailedFstatOnlyCostsReadingToTheEndItsSizeHint) {
  NSFileHandle* handle = fileHandle();
  const Fault<&FoundationSystemCalls::fstat> failing(ENOMEM);
  EXPECT_EQ(bytesOf(handle->readDataToEndOfFile()), "contents");
}

// A caller's descriptor that it made non-blocking stays so: a read that finds nothing, or a
// write that finds no room, raises as any failed call does.
TEST_F(SystemCallFailures, ANonBlockingDescriptorRaisesWhenItWouldWait) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  NSFileHandle* reading = owningHandle(ends[0]);
  NSFileHandle* writing = owningHandle(ends[1]);
  const std::string wouldBlock = std::strerror(EAGAIN);
  EXPECT_EQ(raisedBy([&] { reading->readDataOfLength(1); }), kOperationFailed + "readDataOfLength:]: " + wouldBlock);
  EXPECT_EQ(raisedBy([&] { reading->readDataToEndOfFile(); }),
            kOperationFailed + "readDataToEndOfFile]: " + wouldBlock);
  EXPECT_EQ(raisedBy([&] { reading->availableData(); }), kOperationFailed + "availableData]: " + wouldBlock);
  // What fits goes in; the rest raises.
  const int room = fcntl(ends[1], F_GETPIPE_SZ);
  const std::string bytes = patternOf(static_cast<std::size_t>(room) + 100);
  EXPECT_EQ(raisedBy([&] { writing->writeData(dataOf(bytes)); }), kOperationFailed + "writeData:]: " + wouldBlock);
  EXPECT_EQ(bytesOf(reading->availableData()), bytes.substr(0, static_cast<std::size_t>(room)));
}

// The openers and the codes of their NSError, for a failed open of a file that is there.
struct FailingOpener {
  const char* name;
  NSFileHandle* (*open)(NSString* path, NSError** error);
  NSInteger unknownCode;  // 0: a path opener, which gives no NSError
};

const FailingOpener kFailingOpeners[] = {
    {"fileHandleForReadingAtPath",
     [](NSString* path, NSError**) { return NSFileHandle::fileHandleForReadingAtPath(path); }, 0},
    {"fileHandleForWritingAtPath",
     [](NSString* path, NSError**) { return NSFileHandle::fileHandleForWritingAtPath(path); }, 0},
    {"fileHandleForUpdatingAtPath",
     [](NSString* path, NSError**) { return NSFileHandle::fileHandleForUpdatingAtPath(path); }, 0},
    {"fileHandleForReadingFromURL",
     [](NSString* path, NSError** error) {
       return NSFileHandle::fileHandleForReadingFromURL_error(NSURL::fileURLWithPath(path), error);
     },
     256},
    {"fileHandleForWritingToURL",
     [](NSString* path, NSError** error) {
       return NSFileHandle::fileHandleForWritingToURL_error(NSURL::fileURLWithPath(path), error);
     },
     512},
    {"fileHandleForUpdatingURL",
     [](NSString* path, NSError** error) {
       return NSFileHandle::fileHandleForUpdatingURL_error(NSURL::fileURLWithPath(path), error);
     },
     512},
};

// "DOMAIN CODE" of `error`, "PATH" its file path, "beneath: DOMAIN CODE" its underlying error.
std::string describe(NSError* error) {
  if (error == nullptr) {
    return "no error";
  }
  NSDictionary* info = error->userInfo();
  auto* underlying = static_cast<NSError*>(info->objectForKey(NSUnderlyingErrorKey));
  auto* path = static_cast<NSString*>(info->objectForKey(NSFilePathErrorKey));
  return std::string(error->domain()->UTF8String()) + " " + std::to_string(error->code()) + " at " +
         (path == nullptr ? "(nil)" : path->UTF8String()) + ", beneath: " +
         (underlying == nullptr
              ? "nothing"
              : std::string(underlying->domain()->UTF8String()) + " " + std::to_string(underlying->code()));
}

// The openers answer nil for every failure of open that has no code of its own (out of
// descriptors, in the process or the system, or of memory, or given up after a signal), and the
// URL ones the unknown-error code of their direction over the POSIX error.
TEST_F(SystemCallFailures, OpenersAnswerNilWithThePOSIXErrorBeneath) {
  makeFile("file", "contents");
  NSString* path = NSString::stringWithUTF8String(pathOf("file").c_str());
  for (const FailingOpener& opener : kFailingOpeners) {
    for (int error : {EMFILE, ENFILE, ENOMEM, EINTR}) {
      SCOPED_TRACE(testing::Message() << opener.name << " " << strerrorname_np(error));
      checksAsked = 0;
      const InterruptCheck check(&givesUp);
      const Fault<&FoundationSystemCalls::open> failing(error == EINTR ? 0 : error, error == EINTR ? INT_MAX : 0);
      NSError* failure = nullptr;
      EXPECT_EQ(opener.open(path, &failure), nullptr);
      EXPECT_EQ(failing.calls(), 1);
      EXPECT_EQ(checksAsked, error == EINTR ? 1 : 0);
      EXPECT_EQ(describe(failure), opener.unknownCode == 0
                                       ? "no error"
                                       : "NSCocoaErrorDomain " + std::to_string(opener.unknownCode) + " at " +
                                             pathOf("file") + ", beneath: NSPOSIXErrorDomain " + std::to_string(error));
    }
  }
}

TEST_F(SystemCallFailures, APipeTheSystemRefusesIsNil) {
  for (int error : {EMFILE, ENFILE}) {
    SCOPED_TRACE(strerrorname_np(error));
    const Fault<&FoundationSystemCalls::pipe2> failing(error);
    EXPECT_EQ(NSPipe::alloc()->init(), nullptr);
    EXPECT_EQ(NSPipe::pipe(), nullptr);
    EXPECT_EQ(failing.calls(), 2);
  }
}

TEST_F(SystemCallFailures, AnInterruptCheckThatGivesUpEndsTheCallWithEINTR) {
  const InterruptCheck check(&givesUpAtTheSixthAsk);
  for (const Message& message :
       {kReadDataOfLength, kReadDataToEndOfFile, kAvailableData, kWriteData, kTruncateFileAtOffset, kSynchronizeFile}) {
    SCOPED_TRACE(message.selector);
    checksAsked = 0;
    NSFileHandle* handle = fileHandle();
    // Its call interrupted for ever.
    EXPECT_EQ(raisedBy([&] { message.underFaultOfItsCall(0, INT_MAX, [&] { message.send(handle); }); }),
              kOperationFailed + message.selector + "]: " + std::strerror(EINTR));
    // Asked once for each interruption, up to the one it gave up at.
    EXPECT_EQ(checksAsked, 6);
    EXPECT_EQ(bytesOf(handle->readDataToEndOfFile()), "contents");
  }
}

// A real signal, handled without SA_RESTART, interrupts a read that waits on an empty pipe: with
// no check the read waits on; with one that gives up once the signal came, it raises.
std::atomic<bool> signalCame{false};
void noteTheSignal(int) { signalCame = true; }
bool givesUpOnceTheSignalCame() { return signalCame; }

TEST_F(SystemCallFailures, ASignalEndsAWaitingReadOnlyWhenTheCheckGivesUp) {
  struct sigaction noted {};
  noted.sa_handler = noteTheSignal;
  sigemptyset(&noted.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &noted, &previous), 0);
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    signalCame = false;
    const InterruptCheck check(checked ? &givesUpOnceTheSignalCame : nullptr);
    NSPipe* pipe = NSPipe::pipe();
    std::string bytes;
    std::string outcome;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
      outcome = raisedBy([&] { bytes = bytesOf(pipe->fileHandleForReading()->readDataOfLength(1)); });
      done = true;
      pool->drain();
    });
    // Signalled again and again, since one that comes before the read begins interrupts nothing:
    // until the read ends, or a few times when nothing can end it.
    for (int round = 0; !done && round < (checked ? 1000 : 5); ++round) {
      pthread_kill(reader.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(signalCame);
    if (!checked) {
      EXPECT_FALSE(done);
      pipe->fileHandleForWriting()->writeData(dataOf("x"));
    }
    reader.join();
    EXPECT_EQ(outcome, checked ? kOperationFailed + "readDataOfLength:]: " + std::strerror(EINTR) : "nothing raised");
    EXPECT_EQ(bytes, checked ? "" : "x");
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// With the event loop's descriptors and this thread's run loop made before the counts are taken.
class SystemCallReplacements : public SystemCallFailures {
 protected:
  void SetUp() override {
    FoundationStartBackgroundEventLoop();
    NSRunLoop::currentRunLoop();
    SystemCallFailures::SetUp();
  }
};

TEST_F(SystemCallReplacements, LastForTheirScopeAndAreRefusedWhileAnOperationIsBusy) {
  NSFileHandle* handle = fileHandle();
  {
    const Fault<&FoundationSystemCalls::read> failing(EIO);
    EXPECT_EQ(raisedBy([&] { handle->readDataOfLength(1); }),
              kOperationFailed + "readDataOfLength:]: " + std::strerror(EIO));
  }
  EXPECT_EQ(bytesOf(handle->readDataOfLength(1)), "c");
  NSPipe* pipe = NSPipe::pipe();
  pipe->fileHandleForReading()->readInBackgroundAndNotify();
  EXPECT_THROW({ const Fault<&FoundationSystemCalls::read> refused(EIO); }, std::logic_error);
  pipe->fileHandleForWriting()->writeData(dataOf("x"));
  FoundationWaitUntilNoBackgroundOperationIsBusy();
  EXPECT_TRUE(NSRunLoop::currentRunLoop()->runOnce(0));
  EXPECT_EQ(bytesOf(handle->readDataOfLength(1)), "o");
}

// How a background operation ended, as its notification tells: its name, then the items of its
// userInfo (" data \"BYTES\"", " accepted", " error ERRNAME").
std::string outcomeOf(NSNotification* notification) {
  std::string outcome = notification->name()->UTF8String();
  NSDictionary* info = notification->userInfo();
  if (info == nullptr) {
    return outcome;
  }
  if (auto* data = static_cast<NSData*>(info->objectForKey(NSFileHandleNotificationDataItem))) {
    outcome += " data \"" + bytesOf(data) + "\"";
  }
  if (info->objectForKey(NSFileHandleNotificationFileHandleItem) != nullptr) {
    outcome += " accepted";
  }
  if (auto* error = static_cast<NSNumber*>(info->objectForKey(NSFileHandleError))) {
    outcome += std::string(" error ") + strerrorname_np(error->intValue());
  }
  return outcome;
}

// What a background operation starts on: each ready for it at once.
enum class Ready { kPipeHoldingBytes, kFileHoldingContents, kListenerWithAClient };

// One of the event loop's calls made faulty while an operation runs, and how the operation ends.
struct LoopFault {
  const char* call;
  void (*underFault)(int error, int interruptions, const std::function<void()>& send);
  int error;
  int interruptions;
  void (NSFileHandle::*start)();
  Ready ready;
  std::string outcome;
};

constexpr auto kRead = &NSFileHandle::readInBackgroundAndNotify;
constexpr auto kReadToEnd = &NSFileHandle::readToEndOfFileInBackgroundAndNotify;
constexpr auto kAccept = &NSFileHandle::acceptConnectionInBackgroundAndNotify;
constexpr auto kWait = &NSFileHandle::waitForDataInBackgroundAndNotify;
const std::string kReadCompletion = "NSFileHandleReadCompletionNotification";
const std::string kReadToEndCompletion = "NSFileHandleReadToEndOfFileCompletionNotification";
const std::string kConnectionAccepted = "NSFileHandleConnectionAcceptedNotification";
const std::string kDataAvailable = "NSFileHandleDataAvailableNotification";

const auto kEpollCtl = &underFault<&FoundationSystemCalls::epoll_ctl>;
const auto kPreadv2 = &underFault<&FoundationSystemCalls::preadv2>;
const auto kReadOfAFile = &underFault<&FoundationSystemCalls::read>;
const auto kAccept4 = &underFault<&FoundationSystemCalls::accept4>;
const auto kFcntl = &underFault<&FoundationSystemCalls::fcntl>;
const auto kGetsockopt = &underFault<&FoundationSystemCalls::getsockopt>;

const LoopFault kLoopFaults[] = {
    // Arming the descriptor fails: the operation reports why.
    {"epoll_ctl", kEpollCtl, ENOMEM, 0, kRead, Ready::kPipeHoldingBytes, kReadCompletion + " data \"\" error ENOMEM"},
    {"epoll_ctl", kEpollCtl, ENOSPC, 0, kRead, Ready::kPipeHoldingBytes, kReadCompletion + " data \"\" error ENOSPC"},
    {"epoll_ctl", kEpollCtl, ENOMEM, 0, kReadToEnd, Ready::kPipeHoldingBytes,
     kReadToEndCompletion + " data \"\" error ENOMEM"},
    {"epoll_ctl", kEpollCtl, ENOSPC, 0, kAccept, Ready::kListenerWithAClient, kConnectionAccepted + " error ENOSPC"},
    {"epoll_ctl", kEpollCtl, ENOMEM, 0, kWait, Ready::kPipeHoldingBytes, kDataAvailable + " error ENOMEM"},
    // The read that does not wait fails, gives up on waiting, or is interrupted again and again.
    {"preadv2", kPreadv2, EIO, 0, kRead, Ready::kPipeHoldingBytes, kReadCompletion + " data \"\" error EIO"},
    {"preadv2", kPreadv2, EIO, 0, kReadToEnd, Ready::kPipeHoldingBytes, kReadToEndCompletion + " data \"\" error EIO"},
    {"preadv2", kPreadv2, EOPNOTSUPP, 0, kRead, Ready::kPipeHoldingBytes, kReadCompletion + " data \"bytes\""},
    {"preadv2", kPreadv2, 0, 1000, kRead, Ready::kPipeHoldingBytes, kReadCompletion + " data \"bytes\""},
    // The pool's read of a regular file fails.
    {"read", kReadOfAFile, EIO, 0, kRead, Ready::kFileHoldingContents, kReadCompletion + " data \"\" error EIO"},
    {"read", kReadOfAFile, EIO, 0, kReadToEnd, Ready::kFileHoldingContents,
     kReadToEndCompletion + " data \"\" error EIO"},
    // The accept fails, or is interrupted.
    {"accept4", kAccept4, EMFILE, 0, kAccept, Ready::kListenerWithAClient, kConnectionAccepted + " error EMFILE"},
    {"accept4", kAccept4, ENFILE, 0, kAccept, Ready::kListenerWithAClient, kConnectionAccepted + " error ENFILE"},
    {"accept4", kAccept4, 0, 1000, kAccept, Ready::kListenerWithAClient, kConnectionAccepted + " accepted"},
    // What tells work that can never be done fails: the work is tried all the same.
    {"fcntl", kFcntl, EBADF, 0, kRead, Ready::kPipeHoldingBytes, kReadCompletion + " data \"bytes\""},
    {"getsockopt", kGetsockopt, ENOBUFS, 0, kAccept, Ready::kListenerWithAClient, kConnectionAccepted + " accepted"},
};

TEST_F(SystemCallReplacements, EachOperationEndsInOneNotificationWhenTheLoopsCallsFail) {
  for (const LoopFault& fault : kLoopFaults) {
    SCOPED_TRACE(testing::Message() << fault.call << " " << (fault.error == 0 ? "EINTR" : strerrorname_np(fault.error))
                                    << " until " << fault.outcome);
    const FoundationCounts before = FoundationCounts::now();
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    NSFileHandle* handle = nullptr;
    switch (fault.ready) {
      case Ready::kPipeHoldingBytes: {
        NSPipe* pipe = NSPipe::pipe();
        pipe->fileHandleForWriting()->writeData(dataOf("bytes"));
        handle = pipe->fileHandleForReading();
        break;
      }
      case Ready::kFileHoldingContents:
        handle = fileHandle();
        break;
      case Ready::kListenerWithAClient: {
        sockaddr_in address{};
        handle = owningHandle(ListenOnLoopback(&address));
        owningHandle(ConnectTo(address));
        break;
      }
    }
    std::vector<std::string> seen;
    NSObject* observer = NSNotificationCenter::defaultCenter()->addObserverForName_object_usingBlock(
        nullptr, handle, [&seen](NSNotification* notification) { seen.push_back(outcomeOf(notification)); });
    fault.underFault(fault.error, fault.interruptions, [&] {
      (handle->*fault.start)();
      const auto deadline = NSRunLoop::deadlineAfter(10);
      while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
        NSRunLoop::currentRunLoop()->runOnce(1);
      }
      if (seen.empty()) {
        handle->closeFile();  // ends it, so that the test fails rather than hangs
      }
      FoundationWaitUntilNoBackgroundOperationIsBusy();
    });
    NSRunLoop::currentRunLoop()->runOnce(0);  // would deliver a second notification
    NSNotificationCenter::defaultCenter()->removeObserver(observer);
    EXPECT_EQ(seen, std::vector<std::string>{fault.outcome});
    pool->drain();
    EXPECT_EQ(FoundationCounts::now(), before);
  }
}

}  // namespace
