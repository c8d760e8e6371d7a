#include <Foundation/FoundationTesting.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSNumber.h>
#include <Foundation/NSPipe.h>
#include <Foundation/NSRunLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FileHandleScenario.h"
#include "FoundationCounts.h"
#include "LoopbackSocket.h"
#include "ThreadStates.h"

namespace {

using Start = void (NSFileHandle::*)();

// The four background operations by selector.
const struct {
  const char* selector;
  Start start;
} kBackgroundStarts[] = {
    {"readInBackgroundAndNotify", &NSFileHandle::readInBackgroundAndNotify},
    {"readToEndOfFileInBackgroundAndNotify", &NSFileHandle::readToEndOfFileInBackgroundAndNotify},
    {"acceptConnectionInBackgroundAndNotify", &NSFileHandle::acceptConnectionInBackgroundAndNotify},
    {"waitForDataInBackgroundAndNotify", &NSFileHandle::waitForDataInBackgroundAndNotify},
};

const std::string kInProgress = "]: background operation already in progress";

// A run loop turn's longest wait; the test's own timeout bounds a run that never ends.
constexpr double kAsLongAsItTakes = 1e9;
// How long a scenario waits for an operation that would never end if it went wrong.
constexpr double kLongerThanItTakes = 10;

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The open file a descriptor number refers to, by device and inode.
using OpenFile = std::pair<dev_t, ino_t>;

std::optional<OpenFile> openFileAt(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return std::nullopt;
  }
  return OpenFile{status.st_dev, status.st_ino};
}

// The event loop's threads: those bearing the name the library gives them. The program's other
// threads (a test's own, a sanitizer's) are none of the library's doing.
std::vector<pid_t> workerThreads() { return ThreadsNamed("NSFileHandle"); }

// Waits until a reader has taken every byte written to the pipe end `fd`.
void waitUntilDrained(int fd) {
  int unread = 0;
  while (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
    sched_yield();
  }
}

// A notification as its observer saw it.
struct Completion {
  std::string name;
  NSObject* object = nullptr;
  std::thread::id thread;
  bool hasUserInfo = false;
  NSUInteger userInfoItems = 0;
  std::optional<std::string> data;   // NSFileHandleNotificationDataItem
  NSUInteger dataCapacity = 0;       // of the data item, when it is mutable
  std::optional<int> error;          // NSFileHandleError
  NSFileHandle* accepted = nullptr;  // NSFileHandleNotificationFileHandleItem, kept by the recorder
};

// Records every notification about one handle, on whichever thread posts it; `then` runs
// after each one, inside the delivery.
class Completions {
 public:
  explicit Completions(NSFileHandle* handle, std::function<void(const Completion&)> then = {})
      : token_(NSNotificationCenter::defaultCenter()->addObserverForName_object_usingBlock(
            nullptr, handle, [this, then = std::move(then)](NSNotification* notification) {
              const Completion completion = record(notification);
              if (then) {
                then(completion);
              }
            })) {}

  ~Completions() {
    NSNotificationCenter::defaultCenter()->removeObserver(token_);
    for (const Completion& completion : seen_) {
      objc_msgSend(completion.accepted, &NSObject::release);
    }
  }

  std::vector<Completion> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Runs the calling thread's loop until `count` notifications have been seen in all, or for
  // `seconds` at most (for an operation that might never end).
  std::vector<Completion> runUntil(std::size_t count, double seconds = kAsLongAsItTakes) {
    const auto deadline = NSRunLoop::deadlineAfter(seconds);
    for (auto now = std::chrono::steady_clock::now(); seen().size() < count && now < deadline;
         now = std::chrono::steady_clock::now()) {
      NSRunLoop::currentRunLoop()->runOnce(std::chrono::duration<double>(deadline - now).count());
    }
    return seen();
  }

 private:
  Completion record(NSNotification* notification) {
    Completion completion;
    completion.name = notification->name()->UTF8String();
    completion.object = notification->object();
    completion.thread = std::this_thread::get_id();
    if (NSDictionary* userInfo = notification->userInfo()) {
      completion.hasUserInfo = true;
      completion.userInfoItems = userInfo->count();
      if (auto* data = dynamic_cast<NSData*>(userInfo->objectForKey(NSFileHandleNotificationDataItem))) {
        completion.data = bytesOf(data);
        if (auto* buffer = dynamic_cast<NSMutableData*>(data)) {
          completion.dataCapacity = buffer->capacity();
        }
      }
      if (auto* error = dynamic_cast<NSNumber*>(userInfo->objectForKey(NSFileHandleError))) {
        completion.error = error->intValue();
      }
      if (auto* accepted =
              dynamic_cast<NSFileHandle*>(userInfo->objectForKey(NSFileHandleNotificationFileHandleItem))) {
        completion.accepted = static_cast<NSFileHandle*>(accepted->retain());
      }
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(completion);
    return completion;
  }

  std::mutex mutex_;
  std::vector<Completion> seen_;
  NSObject* const token_;
};

// Every background start and synchronous read of `handle` raises: an operation is in progress.
void expectInProgress(NSFileHandle* handle) {
  for (const auto& start : kBackgroundStarts) {
    EXPECT_EQ(raisedBy([&] { (handle->*start.start)(); }),
              "NSFileHandleOperationException: *** -[NSFileHandle " + std::string(start.selector) + kInProgress);
  }
  const struct {
    const char* selector;
    std::function<void()> read;
  } reads[] = {{"readDataOfLength:", [&] { handle->readDataOfLength(0); }},
               {"readDataToEndOfFile", [&] { handle->readDataToEndOfFile(); }},
               {"availableData", [&] { handle->availableData(); }}};
  for (const auto& read : reads) {
    EXPECT_EQ(raisedBy(read.read),
              "NSFileHandleOperationException: *** -[NSFileHandle " + std::string(read.selector) + kInProgress);
  }
}

// Every scenario also ends with no operation busy and the event loop's threads, which the
// warm-up makes, the same as before: no thread left over, none gone.
class BackgroundOperations : public FileHandleScenario {
 protected:
  void SetUp() override {
    NSNotificationCenter::defaultCenter();
    NSRunLoop::currentRunLoop();
    FoundationStartBackgroundEventLoop();
    loopThreads_ = workerThreads();
    FileHandleScenario::SetUp();
  }

  void TearDown() override {
    FoundationWaitUntilNoBackgroundOperationIsBusy();
    EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 0u);
    EXPECT_EQ(workerThreads(), loopThreads_);
    FileHandleScenario::TearDown();
  }

  // A socket listening on 127.0.0.1 at an ephemeral port, its handle closing it when freed.
  static NSFileHandle* listeningSocket(sockaddr_in* address) {
    const int fd = ListenOnLoopback(address);
    EXPECT_GE(fd, 0);
    return owningHandle(fd);
  }

 private:
  std::vector<pid_t> loopThreads_;
};

TEST(FileHandleConstants, AreEachTheirOwnName) {
  const struct {
    NSString* constant;
    const char* text;
  } constants[] = {
      {NSFileHandleOperationException, "NSFileHandleOperationException"},
      {NSFileHandleReadCompletionNotification, "NSFileHandleReadCompletionNotification"},
      {NSFileHandleReadToEndOfFileCompletionNotification, "NSFileHandleReadToEndOfFileCompletionNotification"},
      {NSFileHandleConnectionAcceptedNotification, "NSFileHandleConnectionAcceptedNotification"},
      {NSFileHandleDataAvailableNotification, "NSFileHandleDataAvailableNotification"},
      {NSFileHandleNotificationDataItem, "NSFileHandleNotificationDataItem"},
      {NSFileHandleNotificationFileHandleItem, "NSFileHandleNotificationFileHandleItem"},
      {NSFileHandleNotificationMonitorModes, "NSFileHandleNotificationMonitorModes"},
      {NSFileHandleError, "NSFileHandleError"},
  };
  for (const auto& c : constants) {
    ASSERT_NE(c.constant, nullptr) << c.text;
    EXPECT_STREQ(c.constant->UTF8String(), c.text);
  }
}

TEST_F(BackgroundOperations, ReadInBackgroundGivesTheBytesOfThePipeThenTheEnd) {
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* reading = pipe->fileHandleForReading();
  Completions completions(reading);
  const NSUInteger retainCount = reading->retainCount();

  reading->readInBackgroundAndNotify();
  // The pending read holds the handle.
  EXPECT_EQ(reading->retainCount(), retainCount + 1);
  EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 1u);
  pipe->fileHandleForWriting()->writeData(dataOf("bytes through the pipe"));
  std::vector<Completion> seen = completions.runUntil(1);
  EXPECT_EQ(seen[0].name, "NSFileHandleReadCompletionNotification");
  EXPECT_EQ(seen[0].object, reading);
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(seen[0].userInfoItems, 1u);
  EXPECT_EQ(seen[0].data, "bytes through the pipe");

  reading->readInBackgroundAndNotify();
  pipe->fileHandleForWriting()->closeFile();
  seen = completions.runUntil(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].userInfoItems, 1u);
  EXPECT_EQ(seen[1].data, "");

  FoundationWaitUntilNoBackgroundOperationIsBusy();
  EXPECT_EQ(reading->retainCount(), retainCount);
}

// A short read keeps its bytes in the operation until the run loop makes its data; a longer one
// gets its data at once. Either way the notification carries exactly what came.
TEST_F(BackgroundOperations, AReadOnAPipeGivesExactlyWhatCameOnEitherSideOfTheShortReadsSize) {
  for (const std::size_t size : {1, 63, 64, 65, 4096}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>(i * 7 % 251);
    }
    NSPipe* pipe = NSPipe::pipe();
    Completions completions(pipe->fileHandleForReading());
    pipe->fileHandleForReading()->readInBackgroundAndNotify();
    pipe->fileHandleForWriting()->writeData(dataOf(bytes));
    const std::vector<Completion> seen = completions.runUntil(1);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[0].userInfoItems, 1u);
    EXPECT_EQ(seen[0].data, bytes);
  }
}

TEST_F(BackgroundOperations, RepeatedReadsStepThroughAFileIn64KiBPieces) {
  const std::string contents = patternOf(150'000);
  NSFileHandle* handle = openHandle(makeFile("pieces", contents), O_RDONLY);
  // Each observer call asks for the next piece until the end.
  Completions completions(handle, [handle](const Completion& completion) {
    if (completion.data && !completion.data->empty()) {
      handle->readInBackgroundAndNotify();
    }
  });
  handle->readInBackgroundAndNotify();
  const std::vector<Completion> seen = completions.runUntil(4);
  ASSERT_EQ(seen.size(), 4u);
  const std::size_t sizes[] = {65'536, 65'536, 18'928, 0};
  std::size_t offset = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(seen[i].error.has_value());
    EXPECT_EQ(seen[i].data, contents.substr(offset, sizes[i]));
    offset += sizes[i];
  }
  EXPECT_EQ(handle->offsetInFile(), contents.size());
}

TEST_F(BackgroundOperations, ABackgroundReadOfAFolderReportsIsADirectory) {
  const int fd = open(pathOf("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  NSFileHandle* folder = owningHandle(fd);
  Completions completions(folder);
  folder->readInBackgroundAndNotify();
  const std::vector<Completion> seen = completions.runUntil(1);
  EXPECT_EQ(seen[0].userInfoItems, 2u);
  EXPECT_EQ(seen[0].error, EISDIR);
  EXPECT_EQ(seen[0].data, "");
}

TEST_F(BackgroundOperations, ReadToEndOfFileCollectsEveryPieceUntilTheWriterCloses) {
  const std::vector<std::string> pieces = {"first piece, ", patternOf(40'000), ", and the last"};
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  NSFileHandle* reading = owningHandle(ends[0]);
  Completions completions(reading);
  reading->readToEndOfFileInBackgroundAndNotify();
  // Each piece goes once the reader has taken the one before, so that it takes them one by one.
  std::thread writer([&pieces, fd = ends[1]] {
    for (const std::string& piece : pieces) {
      waitUntilDrained(fd);
      ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    close(fd);
  });
  const std::vector<Completion> seen = completions.runUntil(1);
  writer.join();
  EXPECT_EQ(seen[0].name, "NSFileHandleReadToEndOfFileCompletionNotification");
  EXPECT_EQ(seen[0].userInfoItems, 1u);
  EXPECT_EQ(seen[0].data, pieces[0] + pieces[1] + pieces[2]);
}

TEST_F(BackgroundOperations, ReadToEndOfFileReadsARegularFileFromItsOffsetIntoOneBuffer) {
  const std::string contents = patternOf(300'000);
  NSFileHandle* handle = openHandle(makeFile("large", contents), O_RDONLY);
  handle->seekToFileOffset(1'000);
  Completions completions(handle);
  handle->readToEndOfFileInBackgroundAndNotify();
  const std::vector<Completion> seen = completions.runUntil(1);
  EXPECT_EQ(seen[0].data, contents.substr(1'000));
  // Sized once from the file: no growth, no slack.
  EXPECT_EQ(seen[0].dataCapacity, contents.size() - 1'000);
  EXPECT_EQ(handle->offsetInFile(), contents.size());
}

TEST_F(BackgroundOperations, AcceptGivesAHandleOnTheClientsConnection) {
  sockaddr_in address{};
  NSFileHandle* listener = listeningSocket(&address);
  Completions completions(listener);
  listener->acceptConnectionInBackgroundAndNotify();
  const std::string message = "sent by the client";
  std::thread client([&address, &message] {
    const int fd = ConnectTo(address);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    close(fd);
  });
  const std::vector<Completion> seen = completions.runUntil(1);
  client.join();
  EXPECT_EQ(seen[0].name, "NSFileHandleConnectionAcceptedNotification");
  EXPECT_EQ(seen[0].userInfoItems, 1u);
  NSFileHandle* accepted = seen[0].accepted;
  ASSERT_NE(accepted, nullptr);
  const int fd = accepted->fileDescriptor();
  EXPECT_NE(fd, listener->fileDescriptor());
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(bytesOf(accepted->readDataToEndOfFile()), message);
  // The recorder's release frees the accepted handle, which closes the socket: the scenario's
  // descriptor count checks it.
}

// Work that can never be done on the descriptor posts its error at once, as the same work done
// at once raises it.
TEST_F(BackgroundOperations, AnOperationThatCanNeverCompleteReportsItsErrorAtOnce) {
  const int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(unconnected, 0);
  NSPipe* pipe = NSPipe::pipe();
  const struct {
    const char* what;
    Start start;
    NSFileHandle* handle;
    int error;
    std::optional<std::string> data;
  } cases[] = {
      {"an accept on a regular file", &NSFileHandle::acceptConnectionInBackgroundAndNotify,
       openHandle(makeFile("plain", "text"), O_RDONLY), ENOTSOCK, std::nullopt},
      {"an accept on a socket that does not listen", &NSFileHandle::acceptConnectionInBackgroundAndNotify,
       owningHandle(unconnected), EINVAL, std::nullopt},
      {"an accept on a pipe", &NSFileHandle::acceptConnectionInBackgroundAndNotify, pipe->fileHandleForReading(),
       ENOTSOCK, std::nullopt},
      {"a read on a pipe's write end", &NSFileHandle::readInBackgroundAndNotify, pipe->fileHandleForWriting(), EBADF,
       ""},
      {"a read to the end on a pipe's write end", &NSFileHandle::readToEndOfFileInBackgroundAndNotify,
       pipe->fileHandleForWriting(), EBADF, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Completions completions(c.handle);
    (c.handle->*c.start)();
    const std::vector<Completion> seen = completions.runUntil(1, kLongerThanItTakes);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].userInfoItems, c.data ? 2u : 1u);
    EXPECT_EQ(seen[0].error, c.error);
    EXPECT_EQ(seen[0].data, c.data);
    EXPECT_EQ(seen[0].accepted, nullptr);
  }
}

TEST_F(BackgroundOperations, WaitForDataPostsOnceReadableWithoutReading) {
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* reading = pipe->fileHandleForReading();
  Completions completions(reading);
  reading->waitForDataInBackgroundAndNotify();
  EXPECT_FALSE(NSRunLoop::currentRunLoop()->runOnce(0));
  EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 1u);
  pipe->fileHandleForWriting()->writeData(dataOf("x"));
  std::vector<Completion> seen = completions.runUntil(1);
  EXPECT_EQ(seen[0].name, "NSFileHandleDataAvailableNotification");
  EXPECT_EQ(seen[0].object, reading);
  EXPECT_FALSE(seen[0].hasUserInfo);
  EXPECT_EQ(bytesOf(reading->availableData()), "x");

  // The end counts as readable.
  reading->waitForDataInBackgroundAndNotify();
  pipe->fileHandleForWriting()->closeFile();
  seen = completions.runUntil(2);
  EXPECT_FALSE(seen[1].hasUserInfo);

  // A regular file is readable at once; its offset does not move.
  NSFileHandle* file = openHandle(makeFile("ready", "ready"), O_RDONLY);
  Completions fileCompletions(file);
  file->waitForDataInBackgroundAndNotify();
  seen = fileCompletions.runUntil(1);
  EXPECT_FALSE(seen[0].hasUserInfo);
  EXPECT_EQ(file->offsetInFile(), 0u);
}

TEST_F(BackgroundOperations, WhileOneIsPendingAnotherOrASynchronousReadRaises) {
  NSPipe* first = NSPipe::pipe();
  NSPipe* second = NSPipe::pipe();
  NSFileHandle* reading = first->fileHandleForReading();
  Completions completions(reading);
  Completions secondCompletions(second->fileHandleForReading());
  reading->readInBackgroundAndNotify();
  second->fileHandleForReading()->readInBackgroundAndNotify();
  EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 2u);

  expectInProgress(reading);

  // The refused starts changed nothing: both reads complete, each with its own bytes.
  second->fileHandleForWriting()->writeData(dataOf("to the second"));
  first->fileHandleForWriting()->writeData(dataOf("to the first"));
  EXPECT_EQ(secondCompletions.runUntil(1)[0].data, "to the second");
  EXPECT_EQ(completions.runUntil(1)[0].data, "to the first");
  EXPECT_EQ(completions.seen().size(), 1u);
  EXPECT_EQ(secondCompletions.seen().size(), 1u);
  // Once it has posted, the handle reads again.
  first->fileHandleForWriting()->writeData(dataOf("again"));
  EXPECT_EQ(bytesOf(reading->availableData()), "again");
}

TEST_F(BackgroundOperations, AnOperationStaysInProgressUntilItsNotificationIsDelivered) {
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* reading = pipe->fileHandleForReading();
  Completions completions(reading);
  reading->readInBackgroundAndNotify();
  pipe->fileHandleForWriting()->writeData(dataOf("read, not yet delivered"));
  // The loop has read the bytes and handed the notification over; this thread delivers it.
  FoundationWaitUntilNoBackgroundOperationIsBusy();
  expectInProgress(reading);
  EXPECT_TRUE(completions.seen().empty());

  const std::vector<Completion> seen = completions.runUntil(1);
  EXPECT_EQ(seen[0].data, "read, not yet delivered");
  EXPECT_FALSE(seen[0].error.has_value());
  // The refused starts changed nothing: one notification, and the handle reads again.
  EXPECT_FALSE(NSRunLoop::currentRunLoop()->runOnce(0));
  EXPECT_EQ(completions.seen().size(), 1u);
  pipe->fileHandleForWriting()->writeData(dataOf("again"));
  EXPECT_EQ(bytesOf(reading->availableData()), "again");
}

TEST_F(BackgroundOperations, AnObserverMayStartTheNextReadFromInsideTheNotification) {
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* reading = pipe->fileHandleForReading();
  std::vector<std::string> raisedInside;
  Completions completions(reading, [&](const Completion&) {
    if (raisedInside.empty()) {
      raisedInside.push_back(raisedBy([&] { reading->readInBackgroundAndNotify(); }));
    }
  });
  reading->readInBackgroundAndNotify();
  pipe->fileHandleForWriting()->writeData(dataOf("first"));
  EXPECT_EQ(completions.runUntil(1)[0].data, "first");
  EXPECT_EQ(raisedInside, std::vector<std::string>{"nothing raised"});
  // The observer's read is the one in progress now.
  expectInProgress(reading);
  pipe->fileHandleForWriting()->writeData(dataOf("second"));
  const std::vector<Completion> seen = completions.runUntil(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].data, "second");
  EXPECT_FALSE(seen[1].error.has_value());
}

// Done before closeFile, an operation is delivered as it completed, and closeFile neither waits
// for that delivery, which only this thread makes, nor leaves the descriptor open until then.
TEST_F(BackgroundOperations, AnOperationCompletedBeforeCloseFileIsDeliveredAsItCompleted) {
  const struct {
    const char* selector;
    Start start;
    bool writerCloses;
    std::optional<std::string> data;
  } cases[] = {
      {"readInBackgroundAndNotify", &NSFileHandle::readInBackgroundAndNotify, false, "read before the close"},
      {"readToEndOfFileInBackgroundAndNotify", &NSFileHandle::readToEndOfFileInBackgroundAndNotify, true,
       "read before the close"},
      {"waitForDataInBackgroundAndNotify", &NSFileHandle::waitForDataInBackgroundAndNotify, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    NSPipe* pipe = NSPipe::pipe();
    NSFileHandle* reading = pipe->fileHandleForReading();
    Completions completions(reading);
    (reading->*c.start)();
    pipe->fileHandleForWriting()->writeData(dataOf("read before the close"));
    if (c.writerCloses) {
      pipe->fileHandleForWriting()->closeFile();
    }
    FoundationWaitUntilNoBackgroundOperationIsBusy();

    const int fd = reading->fileDescriptor();
    const std::optional<OpenFile> file = openFileAt(fd);
    ASSERT_TRUE(file);
    reading->closeFile();
    EXPECT_EQ(reading->fileDescriptor(), -1);
    EXPECT_NE(openFileAt(fd), file);
    const std::vector<Completion> seen = completions.runUntil(1);
    EXPECT_EQ(seen[0].userInfoItems, c.data ? 1u : 0u);
    EXPECT_EQ(seen[0].data, c.data);
    EXPECT_FALSE(seen[0].error.has_value());
  }
}

TEST_F(BackgroundOperations, CloseFileEndsAPendingOperationWithBadFileDescriptor) {
  const struct {
    const char* selector;
    Start start;
    bool listens;              // on a listening socket, otherwise on a pipe's read end
    const char* writtenFirst;  // taken by the worker before the close
    std::optional<std::string> data;
  } cases[] = {
      {"readInBackgroundAndNotify", &NSFileHandle::readInBackgroundAndNotify, false, "", ""},
      {"readToEndOfFileInBackgroundAndNotify", &NSFileHandle::readToEndOfFileInBackgroundAndNotify, false,
       "read before the close", "read before the close"},
      {"acceptConnectionInBackgroundAndNotify", &NSFileHandle::acceptConnectionInBackgroundAndNotify, true, "",
       std::nullopt},
      {"waitForDataInBackgroundAndNotify", &NSFileHandle::waitForDataInBackgroundAndNotify, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    sockaddr_in address{};
    NSPipe* pipe = NSPipe::pipe();
    NSFileHandle* handle = c.listens ? listeningSocket(&address) : pipe->fileHandleForReading();
    Completions completions(handle);
    (handle->*c.start)();
    pipe->fileHandleForWriting()->writeData(dataOf(c.writtenFirst));
    waitUntilDrained(pipe->fileHandleForWriting()->fileDescriptor());

    const int fd = handle->fileDescriptor();
    const std::optional<OpenFile> file = openFileAt(fd);
    ASSERT_TRUE(file);
    handle->closeFile();
    EXPECT_EQ(handle->fileDescriptor(), -1);
    // The worker still runs and may take the freed number for a moment (the sanitizers' memory
    // probes open pipes), so the check is that the number no longer holds the handle's file.
    EXPECT_NE(openFileAt(fd), file);
    const std::vector<Completion> seen = completions.runUntil(1);
    EXPECT_EQ(seen[0].userInfoItems, c.data ? 2u : 1u);
    EXPECT_EQ(seen[0].error, EBADF);
    EXPECT_EQ(seen[0].data, c.data);
    EXPECT_EQ(seen[0].accepted, nullptr);
    FoundationWaitUntilNoBackgroundOperationIsBusy();
    EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 0u);
  }
}

// Two handles waiting on one open pipe end or listener, on the same descriptor number (both
// borrowing it) or on a duplicate: one byte or one client ends the read or the accept of one of
// them, the other goes on waiting without blocking the loop, and closeFile on it returns at once
// with EBADF. A wait ends on both.
TEST_F(BackgroundOperations, TwoHandlesOnOneDescriptorShareWhatArrivesAndCloseAtOnce) {
  const struct {
    const char* selector;
    Start start;
    bool listens;
    bool bothEnd;
    std::optional<std::string> dataOfTheOne;
    std::optional<std::string> dataOfTheOther;
  } cases[] = {
      {"readInBackgroundAndNotify", &NSFileHandle::readInBackgroundAndNotify, false, false, "x", ""},
      {"acceptConnectionInBackgroundAndNotify", &NSFileHandle::acceptConnectionInBackgroundAndNotify, true, false,
       std::nullopt, std::nullopt},
      {"waitForDataInBackgroundAndNotify", &NSFileHandle::waitForDataInBackgroundAndNotify, false, true,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool duplicate : {false, true}) {
      SCOPED_TRACE(std::string(c.selector) + (duplicate ? " on a duplicate" : " on one number"));
      sockaddr_in address{};
      int ends[2] = {-1, -1};
      if (c.listens) {
        ends[0] = ListenOnLoopback(&address);
      } else {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      }
      NSFileHandle* handles[] = {
          static_cast<NSFileHandle*>(NSFileHandle::alloc()->initWithFileDescriptor(ends[0])->autorelease()),
          duplicate ? owningHandle(fcntl(ends[0], F_DUPFD_CLOEXEC, 0))
                    : static_cast<NSFileHandle*>(NSFileHandle::alloc()->initWithFileDescriptor(ends[0])->autorelease()),
      };
      Completions one(handles[0]);
      Completions other(handles[1]);
      for (NSFileHandle* handle : handles) {
        (handle->*c.start)();
      }
      const int client = c.listens ? ConnectTo(address) : -1;
      if (!c.listens) {
        ASSERT_EQ(write(ends[1], "x", 1), 1);
      }
      while (one.seen().size() + other.seen().size() < (c.bothEnd ? 2u : 1u)) {
        NSRunLoop::currentRunLoop()->runOnce(kAsLongAsItTakes);
      }
      if (c.bothEnd) {
        EXPECT_FALSE(one.seen()[0].hasUserInfo);
        EXPECT_FALSE(other.seen()[0].hasUserInfo);
        handles[0]->closeFile();  // the number both borrow, or the original beside the duplicate
      } else {
        const bool firstTookIt = !one.seen().empty();
        Completions& taker = firstTookIt ? one : other;
        Completions& left = firstTookIt ? other : one;
        NSFileHandle* waiting = handles[firstTookIt ? 1 : 0];
        const Completion took = taker.seen()[0];
        EXPECT_FALSE(took.error.has_value());
        EXPECT_EQ(took.data, c.dataOfTheOne);
        EXPECT_EQ(took.accepted != nullptr, c.listens);
        EXPECT_TRUE(left.seen().empty());

        waiting->closeFile();
        EXPECT_EQ(waiting->fileDescriptor(), -1);
        const Completion ended = left.runUntil(1)[0];
        EXPECT_EQ(ended.userInfoItems, c.dataOfTheOther ? 2u : 1u);
        EXPECT_EQ(ended.error, EBADF);
        EXPECT_EQ(ended.data, c.dataOfTheOther);
        EXPECT_EQ(ended.accepted, nullptr);
        // The original beside the duplicate, unless it was the one closed; the duplicate closes
        // as its handle is freed.
        if (duplicate) {
          handles[0]->closeFile();
        }
        EXPECT_EQ(taker.seen().size(), 1u);
      }
      for (int fd : {client, ends[1]}) {
        if (fd >= 0) {
          close(fd);
        }
      }
      FoundationWaitUntilNoBackgroundOperationIsBusy();
    }
  }
}

// While set, every accept of the library first loses its connection to another process (which
// takes it between the report and the accept, and closes it), then waits for the next one.
std::atomic<bool> connectionsTakenFirst{false};
std::atomic<int> acceptsLeftWaiting{0};

int acceptAfterAnotherProcess(int fd, sockaddr* address, socklen_t* length, int flags) {
  if (connectionsTakenFirst) {
    const int taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (taken < 0) {
      return taken;
    }
    close(taken);
    ++acceptsLeftWaiting;
  }
  return ::accept4(fd, address, length, flags);
}

// An accept whose connection another process took first waits on a thread of its own: reads of
// pipes and files still complete, the accept of another listener still runs, and closeFile ends
// each waiting accept with EBADF.
TEST_F(BackgroundOperations, AnAcceptWhoseConnectionAnotherProcessTookHoldsUpNothing) {
  const FoundationSystemCallReplacement takenFirst(&FoundationSystemCalls::accept4, &acceptAfterAnotherProcess);
  connectionsTakenFirst = true;
  acceptsLeftWaiting = 0;
  sockaddr_in addresses[2]{};
  NSFileHandle* listeners[] = {listeningSocket(&addresses[0]), listeningSocket(&addresses[1])};
  Completions firstAccepts(listeners[0]);
  Completions secondAccepts(listeners[1]);
  int clients[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    listeners[i]->acceptConnectionInBackgroundAndNotify();
    clients[i] = ConnectTo(addresses[i]);
    // The second accept runs while the first waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLongerThanItTakes);
    while (acceptsLeftWaiting < i + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(acceptsLeftWaiting, 2);

  NSPipe* pipe = NSPipe::pipe();
  Completions pipeRead(pipe->fileHandleForReading());
  pipe->fileHandleForReading()->readInBackgroundAndNotify();
  pipe->fileHandleForWriting()->writeData(dataOf("through the pipe"));
  NSFileHandle* file = openHandle(makeFile("read", "from the file"), O_RDONLY);
  Completions fileRead(file);
  file->readInBackgroundAndNotify();
  const std::vector<Completion> piped = pipeRead.runUntil(1, kLongerThanItTakes);
  const std::vector<Completion> filed = fileRead.runUntil(1, kLongerThanItTakes);
  if (piped.empty() || filed.empty()) {
    // Held up: new clients free the loop, so that the scenario ends.
    connectionsTakenFirst = false;
    for (const sockaddr_in& address : addresses) {
      close(ConnectTo(address));
    }
  }
  ASSERT_EQ(piped.size(), 1u);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(piped[0].data, "through the pipe");
  EXPECT_EQ(filed[0].data, "from the file");

  for (NSFileHandle* listener : listeners) {
    listener->closeFile();
  }
  for (Completions* accepts : {&firstAccepts, &secondAccepts}) {
    const std::vector<Completion> ended = accepts->runUntil(1, kLongerThanItTakes);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].userInfoItems, 1u);
    EXPECT_EQ(ended[0].error, EBADF);
    EXPECT_EQ(ended[0].accepted, nullptr);
  }
  for (int client : clients) {
    close(client);
  }
  FoundationWaitUntilNoBackgroundOperationIsBusy();
  connectionsTakenFirst = false;
}

// Closing a number through any handle ends what every handle had pending on it: a read pending
// through another handle on the number reports EBADF having read nothing, neither from its file
// (kept open through a duplicate, so that the kernel keeps its registration) nor from the file
// that takes the number next, which is left where it was or gets its own read.
TEST_F(BackgroundOperations, ClosingANumberThroughAnyHandleEndsWhatIsPendingOnIt) {
  const struct {
    const char* how;
    bool byCloseFile;  // otherwise by freeing a handle that owns it
    bool nextIsAPipe;  // read in the background; otherwise a regular file nothing reads
  } cases[] = {
      {"closeFile, then a regular file", true, false},
      {"freed, then a regular file", false, false},
      {"closeFile, then a pipe", true, true},
      {"freed, then a pipe", false, true},
  };
  const std::string secret = makeFile("secret", "TOP SECRET");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    int old[2];
    ASSERT_EQ(pipe2(old, O_CLOEXEC), 0);
    const int number = old[0];
    const int kept = fcntl(number, F_DUPFD_CLOEXEC, 0);
    NSFileHandle* borrowing =
        static_cast<NSFileHandle*>(NSFileHandle::alloc()->initWithFileDescriptor(number)->autorelease());
    Completions pending(borrowing);
    borrowing->readInBackgroundAndNotify();
    NSFileHandle* closing = NSFileHandle::alloc()->initWithFileDescriptor_closeOnDealloc(number, YES);
    if (c.byCloseFile) {
      closing->closeFile();
    }
    closing->release();

    int next[2] = {-1, -1};
    if (c.nextIsAPipe) {
      ASSERT_EQ(pipe2(next, O_CLOEXEC), 0);
    } else {
      next[0] = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (next[0] != number) {
      ASSERT_EQ(dup3(next[0], number, O_CLOEXEC), number);
      close(next[0]);
    }
    NSFileHandle* taking = owningHandle(number);
    Completions taken(taking);
    if (c.nextIsAPipe) {
      taking->readInBackgroundAndNotify();
      ASSERT_EQ(write(next[1], "next", 4), 4);
    }
    ASSERT_EQ(write(old[1], "old", 3), 3);

    const std::vector<Completion> ended = pending.runUntil(1, kLongerThanItTakes);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].error, EBADF);
    EXPECT_EQ(ended[0].data, "");
    if (c.nextIsAPipe) {
      const std::vector<Completion> read = taken.runUntil(1, kLongerThanItTakes);
      ASSERT_EQ(read.size(), 1u);
      EXPECT_FALSE(read[0].error.has_value());
      EXPECT_EQ(read[0].data, "next");
    } else {
      EXPECT_EQ(taking->offsetInFile(), 0u);
    }
    char left[8] = {};
    EXPECT_EQ(read(kept, left, sizeof left), 3);
    EXPECT_STREQ(left, "old");
    for (int fd : {kept, old[1], next[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    FoundationWaitUntilNoBackgroundOperationIsBusy();
  }
}

TEST_F(BackgroundOperations, StartingOnAClosedHandleRaises) {
  NSFileHandle* handle = NSPipe::pipe()->fileHandleForReading();
  handle->closeFile();
  for (const auto& start : kBackgroundStarts) {
    EXPECT_EQ(raisedBy([&] { (handle->*start.start)(); }), "NSFileHandleOperationException: *** -[NSFileHandle " +
                                                               std::string(start.selector) + "]: Bad file descriptor");
  }
  EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 0u);
}

TEST_F(BackgroundOperations, FreeingTheLastOutsideReferenceWhilePendingStillPosts) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  NSFileHandle* reading = NSFileHandle::alloc()->initWithFileDescriptor_closeOnDealloc(ends[0], YES);
  Completions completions(reading);
  reading->readInBackgroundAndNotify();
  // The loop makes nothing for the read until its descriptor is ready.
  const NSUInteger liveObjects = FoundationLiveObjectCount();
  reading->release();
  EXPECT_EQ(FoundationLiveObjectCount(), liveObjects);
  EXPECT_TRUE(isOpen(ends[0]));

  ASSERT_EQ(write(ends[1], "still read", 10), 10);
  const std::vector<Completion> seen = completions.runUntil(1);
  EXPECT_EQ(seen[0].object, reading);
  EXPECT_EQ(seen[0].data, "still read");
  // The notification and the worker held the last references; with both gone the handle has
  // been freed and has closed its descriptor.
  FoundationWaitUntilNoBackgroundOperationIsBusy();
  EXPECT_FALSE(isOpen(ends[0]));
  close(ends[1]);
}

TEST_F(BackgroundOperations, TheNotificationIsPostedOnTheStartingThreadWhenItRunsItsLoop) {
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* reading = pipe->fileHandleForReading();
  Completions completions(reading);
  reading->readInBackgroundAndNotify();
  pipe->fileHandleForWriting()->writeData(dataOf("here"));
  // The worker has handed the notification over; nothing is posted before the loop runs.
  FoundationWaitUntilNoBackgroundOperationIsBusy();
  EXPECT_TRUE(completions.seen().empty());
  EXPECT_TRUE(NSRunLoop::currentRunLoop()->runOnce(0));
  ASSERT_EQ(completions.seen().size(), 1u);
  EXPECT_EQ(completions.seen()[0].thread, std::this_thread::get_id());

  // Started on another thread: posted there, never here.
  NSPipe* other = NSPipe::pipe();
  Completions otherCompletions(other->fileHandleForReading());
  std::promise<void> started;
  std::thread::id starter;
  std::thread thread([&] {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    starter = std::this_thread::get_id();
    other->fileHandleForReading()->readInBackgroundAndNotify();
    started.set_value();
    otherCompletions.runUntil(1);
    pool->drain();
  });
  started.get_future().wait();
  other->fileHandleForWriting()->writeData(dataOf("there"));
  thread.join();
  EXPECT_FALSE(NSRunLoop::currentRunLoop()->runOnce(0));
  const std::vector<Completion> seen = otherCompletions.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].thread, starter);
  EXPECT_EQ(seen[0].data, "there");
}

// The thread that each read of a pipe ran on, as the seam sees it.
std::atomic<pid_t> readingThread{0};

ssize_t readRecordingTheThread(int fd, const iovec* pieces, int count, off_t offset, int flags) {
  readingThread = gettid();
  return ::preadv2(fd, pieces, count, offset, flags);
}

// While the starting thread waits in its run loop, it serves its operation itself: the read, and
// then the delivery, happen on it. While it waits elsewhere, a thread of the event loop reads.
TEST_F(BackgroundOperations, AThreadWaitingInItsRunLoopReadsForItselfAndTheLoopReadsOtherwise) {
  const FoundationSystemCallReplacement recording(&FoundationSystemCalls::preadv2, &readRecordingTheThread);
  const pid_t self = gettid();
  for (const bool inItsRunLoop : {true, false}) {
    SCOPED_TRACE(inItsRunLoop ? "waiting in its run loop" : "waiting elsewhere");
    readingThread = 0;
    NSPipe* pipe = NSPipe::pipe();
    NSFileHandle* reading = pipe->fileHandleForReading();
    Completions completions(reading);
    reading->readInBackgroundAndNotify();
    std::thread writer([&] {
      // Once this thread waits where the case has it wait (or has not begun to, long after).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLongerThanItTakes);
      while (inItsRunLoop && !ThreadIsInSystemCall(self, {SYS_epoll_wait, SYS_epoll_pwait}) &&
             std::chrono::steady_clock::now() < deadline) {
        sched_yield();
      }
      NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
      pipe->fileHandleForWriting()->writeData(dataOf("bytes"));
      pool->drain();
    });
    if (!inItsRunLoop) {
      writer.join();
      FoundationWaitUntilNoBackgroundOperationIsBusy();
    }
    const std::vector<Completion> seen = completions.runUntil(1);
    if (inItsRunLoop) {
      writer.join();
      EXPECT_EQ(readingThread, self);
    } else {
      EXPECT_EQ(ThreadName(readingThread), "NSFileHandle");
    }
    EXPECT_EQ(seen[0].data, "bytes");
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  }
}

// A thread's run loop makes its two descriptors (its epoll set and wake-up) at the thread's first
// operation and keeps them until the thread has ended and nothing it started is pending.
TEST_F(BackgroundOperations, ARunLoopHoldsTwoDescriptorsFromItsFirstOperationUntilItsThreadEnds) {
  NSPipe* pipes[] = {NSPipe::pipe(), NSPipe::pipe()};
  const int withPipes = OpenDescriptorCount();
  std::vector<int> seen;
  std::thread([&] {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    NSRunLoop::currentRunLoop();
    seen.push_back(OpenDescriptorCount());
    for (NSPipe* pipe : pipes) {
      pipe->fileHandleForReading()->readInBackgroundAndNotify();
      seen.push_back(OpenDescriptorCount());
    }
    pool->drain();
  }).join();
  EXPECT_EQ(seen, (std::vector<int>{withPipes, withPipes + 2, withPipes + 2}));
  // Ended with both reads pending: they go on, and the descriptors close after the last.
  EXPECT_EQ(OpenDescriptorCount(), withPipes + 2);
  pipes[0]->fileHandleForWriting()->writeData(dataOf("first"));
  while (FoundationBusyBackgroundOperationCount() != 1) {
    sched_yield();
  }
  EXPECT_EQ(OpenDescriptorCount(), withPipes + 2);
  pipes[1]->fileHandleForWriting()->writeData(dataOf("second"));
  FoundationWaitUntilNoBackgroundOperationIsBusy();
  EXPECT_EQ(OpenDescriptorCount(), withPipes);
}

TEST_F(BackgroundOperations, ANotificationForAThreadThatHasEndedIsDropped) {
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* reading = pipe->fileHandleForReading();
  Completions completions(reading);
  std::thread([reading] { reading->readInBackgroundAndNotify(); }).join();
  pipe->fileHandleForWriting()->writeData(dataOf("for nobody"));
  FoundationWaitUntilNoBackgroundOperationIsBusy();
  EXPECT_FALSE(NSRunLoop::currentRunLoop()->runOnce(0));
  EXPECT_TRUE(completions.seen().empty());
  // The worker read the bytes and let go of the handle, which reads again.
  EXPECT_EQ(raisedBy([&] { reading->readDataOfLength(0); }), "nothing raised");
}

TEST_F(BackgroundOperations, TheNullDeviceAnswersAtOnceOnTheRunLoop) {
  NSFileHandle* null = NSFileHandle::fileHandleWithNullDevice();
  Completions completions(null);
  const struct {
    const char* name;
    std::optional<std::string> data;
    std::optional<int> error;
  } expected[] = {
      {"NSFileHandleReadCompletionNotification", "", std::nullopt},
      {"NSFileHandleReadToEndOfFileCompletionNotification", "", std::nullopt},
      {"NSFileHandleConnectionAcceptedNotification", std::nullopt, ENOTSOCK},
      {"NSFileHandleDataAvailableNotification", std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(kBackgroundStarts); ++i) {
    SCOPED_TRACE(expected[i].name);
    (null->*kBackgroundStarts[i].start)();
    // Nothing to wait for, so no worker; still posted only when the loop runs, and in progress
    // until then, as on any handle.
    EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 0u);
    EXPECT_EQ(completions.seen().size(), i);
    for (const auto& start : kBackgroundStarts) {
      EXPECT_EQ(raisedBy([&] { (null->*start.start)(); }),
                "NSFileHandleOperationException: *** -[NSFileHandle " + std::string(start.selector) + kInProgress);
    }
    const std::vector<Completion> seen = completions.runUntil(i + 1);
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i].name, expected[i].name);
    EXPECT_EQ(seen[i].object, null);
    EXPECT_EQ(seen[i].data, expected[i].data);
    EXPECT_EQ(seen[i].error, expected[i].error);
    EXPECT_EQ(seen[i].accepted, nullptr);
    EXPECT_EQ(seen[i].hasUserInfo, expected[i].data || expected[i].error);
  }
}

}  // namespace
