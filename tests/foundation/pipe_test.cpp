/*
 * Tests pipes and the file handles on their two ends: how long reads wait, when the end of the
 * data is seen, when descriptors close, and what a failed operation raises. Where a read must wait
 * or a write may block, the other side runs on a thread of its own. Tests that use up descriptors
 * or touch the signal state run in a death test's child, which judges itself and prints one
 * outcome for the parent to match. Expected exceptions are written as text, in the form raisedBy
 * gives them.
 */
#include <Foundation/FoundationTesting.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSPipe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FileHandleScenario.h"
#include "FoundationCounts.h"
#include "ThreadStates.h"

namespace {

// Each test appends the rest of the message, from the method's name on, such as "availableData]:
// Bad file descriptor".
const std::string kOperationFailed = "NSFileHandleOperationException: *** -[NSFileHandle ";

using PipeEnds = FileHandleScenario;

// Writes `pieces` one after another to `fd`, each only once the reader has taken everything
// before it, so that the reader sees them in separate reads; then closes `fd` if asked.
std::thread writeInPieces(int fd, std::vector<std::string> pieces, bool closeAfter) {
  // The thread owns its pieces but has only the number of the descriptor, so the caller must keep
  // that open until the thread is joined.
  return std::thread([fd, pieces = std::move(pieces), closeAfter] {
    for (const std::string& piece : pieces) {
      int unread = 0;
      // FIONREAD tells how many bytes are still unread in the pipe. A failing call ends the wait
      // instead of spinning for good.
      while (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
        sched_yield();
      }
      ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    if (closeAfter) {
      close(fd);
    }
  });
}

TEST_F(PipeEnds, AreMadeOnceClosingOnExecAndCarryBytes) {
  const int descriptorsBefore = OpenDescriptorCount();
  NSPipe* pipe = NSPipe::pipe();
  ASSERT_NE(pipe, nullptr);
  NSFileHandle* reading = pipe->fileHandleForReading();
  NSFileHandle* writing = pipe->fileHandleForWriting();
  EXPECT_EQ(pipe->fileHandleForReading(), reading);
  EXPECT_EQ(pipe->fileHandleForWriting(), writing);
  // Both ends were asked for twice, yet only two descriptors were opened.
  EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore + 2);
  for (NSFileHandle* end : {reading, writing}) {
    EXPECT_EQ(fcntl(end->fileDescriptor(), F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(fcntl(reading->fileDescriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(fcntl(writing->fileDescriptor(), F_GETFL) & O_ACCMODE, O_WRONLY);

  // Empty data adds nothing, so the reader gets exactly the text of the next write.
  writing->writeData(NSData::data());
  writing->writeData(dataOf("test-pipe"));
  // Needed before reading to the end: while this process holds the writing end open, the reader
  // would wait for ever.
  writing->closeFile();
  EXPECT_EQ(bytesOf(reading->readDataToEndOfFile()), "test-pipe");
  // At the end of the data a read answers with empty data and raises nothing.
  EXPECT_EQ(reading->availableData()->length(), 0u);
}

TEST_F(PipeEnds, OutliveTheirPipe) {
  NSPipe* pipe = NSPipe::alloc()->init();
  ASSERT_NE(pipe, nullptr);
  NSFileHandle* reading = static_cast<NSFileHandle*>(pipe->fileHandleForReading()->retain());
  NSFileHandle* writing = static_cast<NSFileHandle*>(pipe->fileHandleForWriting()->retain());
  pipe->release();
  // The pipe's own references went with it, and the handles did not close.
  EXPECT_EQ(reading->retainCount(), 1u);
  EXPECT_EQ(writing->retainCount(), 1u);
  writing->writeData(dataOf("after the pipe"));
  // Exactly the 14 bytes written are asked for, so the read returns although the writer is still
  // open.
  EXPECT_EQ(bytesOf(reading->readDataOfLength(14)), "after the pipe");
  // Kept as a number, because the handle cannot be asked once it is released. The failing fcntl
  // below then shows that the descriptor was closed.
  const int readingFd = reading->fileDescriptor();
  writing->release();
  reading->release();
  EXPECT_EQ(fcntl(readingFd, F_GETFD), -1);
}

TEST_F(PipeEnds, TheReaderGetsTheEndOnceEveryWriterClosed) {
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* reading = pipe->fileHandleForReading();
  // A duplicate is a second writer on the same pipe, so closing the first handle does not yet
  // bring the end.
  NSFileHandle* otherWriter = owningHandle(dup(pipe->fileHandleForWriting()->fileDescriptor()));
  pipe->fileHandleForWriting()->writeData(dataOf("first "));
  pipe->fileHandleForWriting()->closeFile();
  otherWriter->writeData(dataOf("second"));
  EXPECT_EQ(bytesOf(reading->readDataOfLength(6)), "first ");
  otherWriter->closeFile();
  // Asks for 100 bytes and gets 6, since the last writer has closed. While one was open this call
  // would wait for more.
  EXPECT_EQ(bytesOf(reading->readDataOfLength(100)), "second");
  EXPECT_EQ(reading->readDataOfLength(1)->length(), 0u);
  EXPECT_EQ(reading->readDataToEndOfFile()->length(), 0u);
  EXPECT_EQ(reading->availableData()->length(), 0u);
}

TEST_F(PipeEnds, ReadDataOfLengthWaitsForTheWriter) {
  NSPipe* pipe = NSPipe::pipe();
  std::thread writer = writeInPieces(pipe->fileHandleForWriting()->fileDescriptor(), {"abc", "defg", "hij", "k"}, false);
  // The pieces add up to 3, 7 and 10 bytes, so the read has to go on through three of them. The
  // "k" is written only once those ten are taken, and is left for the next read.
  EXPECT_EQ(bytesOf(pipe->fileHandleForReading()->readDataOfLength(10)), "abcdefghij");
  writer.join();
  EXPECT_EQ(bytesOf(pipe->fileHandleForReading()->availableData()), "k");
}

TEST_F(PipeEnds, CloseFileLeavesAReadInProgressToFinishOnThePipe) {
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* reading = pipe->fileHandleForReading();
  const int readingFd = reading->fileDescriptor();
  // Atomic because the test's thread polls it while the reader sets it.
  std::atomic<pid_t> readerThread{0};
  std::string read;
  std::thread reader([&] {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    readerThread = gettid();
    read = bytesOf(reading->readDataOfLength(5));
    pool->drain();
  });
  // closeFile must meet a read that is already waiting in the system. Called earlier, it would
  // make the read fail on a closed handle instead.
  while (readerThread == 0 || !ThreadIsInSystemCall(readerThread, {SYS_read})) {
    sched_yield();
  }

  // closeFile returns while the read waits, which keeps the descriptor open.
  reading->closeFile();
  // The handle counts as closed at once, for callers on any thread, even though the descriptor
  // itself is still open.
  EXPECT_EQ(reading->fileDescriptor(), -1);
  EXPECT_EQ(raisedBy([&] { reading->availableData(); }), kOperationFailed + "availableData]: Bad file descriptor");
  EXPECT_NE(fcntl(readingFd, F_GETFD), -1);
  // Five bytes are what the waiting read asked for, so this write lets it finish.
  pipe->fileHandleForWriting()->writeData(dataOf("after"));
  reader.join();
  EXPECT_EQ(read, "after");
  // The read closed the descriptor as it ended: the pipe has no reader left.
  EXPECT_EQ(fcntl(readingFd, F_GETFD), -1);
  EXPECT_EQ(raisedBy([&] { pipe->fileHandleForWriting()->writeData(dataOf("x")); }),
            kOperationFailed + "writeData:]: Broken pipe");
}

TEST_F(PipeEnds, AHugeLengthReadsWhatArrivesUntilTheEnd) {
  NSPipe* pipe = NSPipe::pipe();
  // Closing the handle leaves this duplicate as the only writing end, so the end of the data comes
  // when the writer thread closes it.
  const int writingFd = dup(pipe->fileHandleForWriting()->fileDescriptor());
  pipe->fileHandleForWriting()->closeFile();
  std::thread writer = writeInPieces(writingFd, {"ab", "c"}, true);
  // The length is only an upper limit: the read returns "abc" once the end comes.
  EXPECT_EQ(bytesOf(pipe->fileHandleForReading()->readDataOfLength(kLargestLength)), "abc");
  writer.join();
}

TEST_F(PipeEnds, LargeTransfersArriveWhole) {
  // Beyond a pipe's buffer and the reader's first buffer, so writes block and reads grow.
  const std::string bytes = patternOf((1 << 20) + 7);
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* writing = pipe->fileHandleForWriting();
  // On one thread this would lock up: the write blocks when the pipe is full, and nobody would be
  // reading.
  std::thread writer([&] {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    writing->writeData(dataOf(bytes));
    writing->closeFile();
    pool->drain();
  });
  EXPECT_EQ(bytesOf(pipe->fileHandleForReading()->readDataToEndOfFile()), bytes);
  writer.join();
}

TEST_F(PipeEnds, AvailableDataGivesOneReadOnPipesAndSockets) {
  const struct {
    const char* kind;
    std::function<void(int*)> make;
  } kinds[] = {{"pipe",
                [](int* ends) {
                  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
                  // Room for all that is written before the reader starts.
                  ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 256 * 1024), 256 * 1024);
                }},
               {"socket", [](int* ends) { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.kind);
    int ends[2];
    kind.make(ends);
    NSFileHandle* reading = owningHandle(ends[0]);
    NSFileHandle* writing = owningHandle(ends[1]);
    writing->writeData(dataOf("one"));
    EXPECT_EQ(bytesOf(reading->availableData()), "one");
    const std::string big = patternOf(100'000);
    // Reading starts only after this write has returned, on the same thread, so all 70,000 bytes
    // must fit in the buffer.
    writing->writeData(dataOf(big.substr(0, 70'000)));
    // One call takes at most 65,536 bytes, though more are waiting. The next one gets the
    // remaining 4,464.
    EXPECT_EQ(bytesOf(reading->availableData()), big.substr(0, 64 * 1024));
    EXPECT_EQ(bytesOf(reading->availableData()), big.substr(64 * 1024, 70'000 - 64 * 1024));
    writing->closeFile();
    EXPECT_EQ(reading->availableData()->length(), 0u);
  }
}

// Seeking and truncating fail with different system errors, and each message carries its own. A
// pipe cannot be synchronized either, but that refusal is not passed on.
TEST_F(PipeEnds, PositioningAPipeRaisesAndSynchronizingIsNoFailure) {
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* end = pipe->fileHandleForWriting();
  const struct {
    std::function<void()> operation;
    std::string raised;
  } cases[] = {
      {[&] { end->offsetInFile(); }, kOperationFailed + "offsetInFile]: Illegal seek"},
      {[&] { end->seekToEndOfFile(); }, kOperationFailed + "seekToEndOfFile]: Illegal seek"},
      {[&] { end->seekToFileOffset(0); }, kOperationFailed + "seekToFileOffset:]: Illegal seek"},
      {[&] { end->truncateFileAtOffset(0); }, kOperationFailed + "truncateFileAtOffset:]: Invalid argument"},
      {[&] { end->synchronizeFile(); }, "nothing raised"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raisedBy(c.operation), c.raised);
  }
}

// In a child process with every descriptor in use: answers whether NSPipe refused, having
// freed the pipe object.
std::string makeAPipeWithNoDescriptorsLeft() {
  // First once with descriptors to spare, so that what the process makes on first use (the
  // sanitizers' type checks among it) is made.
  NSAutoreleasePool* warmUp = NSAutoreleasePool::alloc()->init();
  NSPipe::pipe();
  warmUp->drain();
  // The hard limit goes down too, and an ordinary process cannot raise it again, so this must not
  // run in the test's own process.
  const rlimit few{32, 32};
  setrlimit(RLIMIT_NOFILE, &few);
  // Takes every number that is left, until dup fails.
  while (dup(STDERR_FILENO) >= 0) {
  }
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  // Read after the pool is made, so that the pool does not count as a leftover.
  const NSUInteger objects = FoundationLiveObjectCount();
  // Both ways of making a pipe have to answer nil. The first has already allocated its object by
  // the time init fails, and the count below shows whether that object was freed.
  std::string outcome = NSPipe::alloc()->init() == nullptr && NSPipe::pipe() == nullptr ? "refused" : "made a pipe";
  if (FoundationLiveObjectCount() != objects) {
    outcome += ", left objects alive";
  }
  pool->drain();
  return outcome;
}

// How the writing handle holds the end whose reader is gone.
enum class Holding {
  kOwned,     // the handle closes it
  kBorrowed,  // the caller keeps it
  // The caller keeps it, and it held a file at the handle's first write: the end came over it
  // with dup2 afterwards.
  kBorrowedAndReplaced,
};

// In a child process whose SIGPIPE would kill it: writes to an end whose reader is gone and
// answers what went differently from a raised "Broken pipe" with the signal state untouched.
std::string writeToAGoneReader(bool socket, bool sigpipeAlreadyPending, Holding holding) {
  // With the default action, a SIGPIPE that got through would kill the child, and the parent would
  // see no normal exit.
  std::signal(SIGPIPE, SIG_DFL);
  if (sigpipeAlreadyPending) {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    // Blocked before it is raised, so that the signal stays pending instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
    raise(SIGPIPE);
  }
  // What the handles make on first use has to exist before the counts are taken, or it would look
  // like a leftover.
  warmUpFileHandles();
  const FoundationCounts before = FoundationCounts::now();
  sigset_t maskBefore;
  // A null new set only reads the mask. It is read after the blocking above, so a blocked SIGPIPE
  // is part of what must be kept.
  pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
  int ends[2];
  if ((socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC)) != 0) {
    return "no ends";
  }
  // Closes the only reader, so a write to the other end fails with a broken pipe.
  close(ends[0]);
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  int written = ends[1];
  std::string failures;
  if (holding == Holding::kBorrowedAndReplaced) {
    written = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  NSFileHandle* writing =
      holding == Holding::kOwned
          ? owningHandle(written)
          : static_cast<NSFileHandle*>(NSFileHandle::alloc()->initWithFileDescriptor(written)->autorelease());
  if (holding == Holding::kBorrowedAndReplaced) {
    writing->writeData(dataOf("a file takes this"));
    // Puts the broken end under the number the handle already uses. Anything the handle learned
    // about its descriptor at the first write no longer holds.
    dup2(ends[1], written);
    close(ends[1]);
  }
  const std::string raised = raisedBy([&] { writing->writeData(dataOf("nobody reads this")); });
  if (raised != kOperationFailed + "writeData:]: Broken pipe") {
    failures += "raised " + raised + "; ";
  }
  // An owning handle closes its descriptor here, and a borrowing one leaves it to the close below.
  // Both have to happen before the counts are compared.
  pool->drain();
  if (holding != Holding::kOwned) {
    close(written);
  }

  struct sigaction disposition;
  sigaction(SIGPIPE, nullptr, &disposition);
  if (disposition.sa_handler != SIG_DFL) {
    failures += "disposition changed; ";
  }
  sigset_t maskAfter;
  pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&maskBefore, signal) != sigismember(&maskAfter, signal)) {
      failures += "mask changed for signal " + std::to_string(signal) + "; ";
    }
  }
  sigset_t pending;
  sigpending(&pending);
  // Wrong in either direction: a SIGPIPE that was pending before must still be there, and one
  // caused by the write must not remain.
  if ((sigismember(&pending, SIGPIPE) == 1) != sigpipeAlreadyPending) {
    failures += sigpipeAlreadyPending ? "the earlier SIGPIPE was taken; " : "a SIGPIPE is left pending; ";
  }
  if (!(FoundationCounts::now() == before)) {
    failures += "objects or descriptors left; ";
  }
  return failures.empty() ? "untouched" : failures;
}

// Ends a death test's child: prints what it found, for the parent to match, and leaves at once
// (what the child made is counted by the child itself).
[[noreturn]] void exitWith(const std::string& outcome) {
  std::fprintf(stderr, "%s\n", outcome.c_str());
  // Skips exit handlers and static destructors, so nothing they do or print can disturb the
  // outcome.
  std::_Exit(0);
}

TEST(Pipe, InitAnswersNilWhenTheSystemRefusesAPipe) {
  // The anchors make the match cover the whole output, so "refused, left objects alive" fails.
  EXPECT_EXIT(exitWith(makeAPipeWithNoDescriptorsLeft()), testing::ExitedWithCode(0), "^refused\n$");
}

// Covers three ways of holding by two kinds of end by two signal states, 12 cases. Each runs in
// its own child, so the signal state set up for one cannot reach the next.
TEST(BrokenPipe, RaisesWithoutSignalOrChangeToTheSignalState) {
  for (Holding holding : {Holding::kOwned, Holding::kBorrowed, Holding::kBorrowedAndReplaced}) {
    for (bool socket : {false, true}) {
      for (bool sigpipeAlreadyPending : {false, true}) {
        SCOPED_TRACE(testing::Message() << "holding " << static_cast<int>(holding) << ", "
                                        << (socket ? "socket" : "pipe")
                                        << (sigpipeAlreadyPending ? ", a SIGPIPE already pending" : ""));
        EXPECT_EXIT(exitWith(writeToAGoneReader(socket, sigpipeAlreadyPending, holding)),
                    testing::ExitedWithCode(0), "^untouched\n$");
      }
    }
  }
}

}  // namespace
