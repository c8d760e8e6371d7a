/*
 * Drives NSFileHandle against real files and descriptors and compares its answers with what fcntl,
 * lseek, stat and a read of the path report. A test typically creates a file, opens a handle on
 * it, sends messages that move the offset or change the contents, then checks both. Failures are
 * compared as text: raisedBy turns the outcome of a callable into a string, which is "nothing
 * raised" when it finishes normally. The offset carries over from one message to the next, so the
 * order of calls within a test matters. The tests on closing also rely on the system handing out
 * the lowest free descriptor number, which shows whether a stale handle still reaches its old
 * number.
 */
#include <Foundation/NSFileHandle.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileHandleScenario.h"
#include "FoundationCounts.h"

namespace {

// The expected message is this prefix, then the selector, then "]: " and the system's error text,
// so a test also pins down which method is named as the one that raised.
const std::string kOperationFailed = "NSFileHandleOperationException: *** -[NSFileHandle ";

// F_GETFD only reads the descriptor's flags, so asking changes neither the descriptor nor its
// offset; it fails with -1 when the number is not open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

using FileHandleOnFiles = FileHandleScenario;

TEST(StandardHandles, AreMadeOnceOnTheirDescriptorsAndNeverFreed) {
  using Factory = NSFileHandle* (*)();
  // The order of the rows matters: each thread pushes its answers in this order, so answers[i]
  // belongs to handles[i]. The null device has no descriptor and reports -1.
  const struct {
    Factory factory;
    int fd;
  } handles[] = {{&NSFileHandle::fileHandleWithStandardInput, 0},
                 {&NSFileHandle::fileHandleWithStandardOutput, 1},
                 {&NSFileHandle::fileHandleWithStandardError, 2},
                 {&NSFileHandle::fileHandleWithNullDevice, -1}};
  // Threads race for the first handles; every one must get the same objects.
  std::vector<std::vector<NSFileHandle*>> seen(8);
  std::vector<std::thread> threads;
  for (auto& answers : seen) {
    threads.emplace_back([&answers, &handles] {
      for (const auto& handle : handles) {
        answers.push_back(handle.factory());
      }
    });
  }
  // Joining comes before any look at the answers, since the threads fill their vectors without a
  // lock.
  for (auto& thread : threads) {
    thread.join();
  }
  // Taken after the race, so the shared handles made there are already counted and only what the
  // loop below creates or frees could make a difference.
  const FoundationCounts before = FoundationCounts::now();
  // The test may be run with a standard stream already closed, so the state is recorded and
  // compared instead of being assumed open.
  const bool openBefore[] = {isOpen(0), isOpen(1), isOpen(2)};
  for (std::size_t i = 0; i < std::size(handles); ++i) {
    SCOPED_TRACE(handles[i].fd);
    NSFileHandle* shared = handles[i].factory();
    for (const auto& answers : seen) {
      EXPECT_EQ(answers[i], shared);
    }
    EXPECT_EQ(shared->fileDescriptor(), handles[i].fd);
    const NSUInteger count = shared->retainCount();
    // Three releases against one retain would leave an ordinary object two lower; an unchanged
    // count shows that neither message counts on a shared handle.
    for (int release = 0; release < 3; ++release) {
      shared->release();
    }
    shared->retain();
    EXPECT_EQ(shared->retainCount(), count);
    EXPECT_EQ(handles[i].factory(), shared);
  }
  // Releasing a shared handle never frees it, so nothing was closed.
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(isOpen(fd), openBefore[fd]) << fd;
  }
  EXPECT_EQ(FoundationCounts::now(), before);
}

TEST_F(FileHandleOnFiles, TheNullDeviceDoesNothing) {
  NSFileHandle* null = NSFileHandle::fileHandleWithNullDevice();
  // Twice: closing changes nothing either.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(null->fileDescriptor(), -1);
    EXPECT_EQ(null->readDataOfLength(10)->length(), 0u);
    EXPECT_EQ(null->readDataToEndOfFile()->length(), 0u);
    EXPECT_EQ(null->availableData()->length(), 0u);
    EXPECT_EQ(raisedBy([&] { null->writeData(dataOf("discarded")); }), "nothing raised");
    EXPECT_EQ(null->offsetInFile(), 0u);
    EXPECT_EQ(null->seekToEndOfFile(), 0u);
    // The seek to 100 must leave no trace: the offset is checked again below and is still 0.
    EXPECT_EQ(raisedBy([&] {
                null->seekToFileOffset(100);
                null->truncateFileAtOffset(5);
                null->synchronizeFile();
                null->closeFile();
              }),
              "nothing raised");
    EXPECT_EQ(null->offsetInFile(), 0u);
  }
}

TEST_F(FileHandleOnFiles, ReadsAFileByteByByte) {
  const std::string contents = patternOf(300);
  NSFileHandle* handle = openHandle(makeFile("bytes", contents), O_RDONLY);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // Checked before each read, so a read that buffered ahead and reported the wrong position
    // would stop the test at the first wrong byte.
    ASSERT_EQ(handle->offsetInFile(), i);
    ASSERT_EQ(bytesOf(handle->readDataOfLength(1)), contents.substr(i, 1)) << i;
  }
  EXPECT_EQ(handle->offsetInFile(), contents.size());
  // A read at the end gives empty data, not an exception, and leaves the offset where it was.
  EXPECT_EQ(handle->readDataOfLength(1)->length(), 0u);
  EXPECT_EQ(handle->offsetInFile(), contents.size());
  EXPECT_EQ(handle->seekToEndOfFile(), contents.size());
}

TEST_F(FileHandleOnFiles, ReadDataOfLengthStopsAtTheLengthOrTheEnd) {
  const std::string small = "0123456789";
  const std::string large = patternOf(300'000);  // beyond the first buffer of an unsized read
  // The contents are held by reference because the loop below recognises the file by the address
  // of its string. Where start lies past the end, as with 20 in a file of 10 bytes, the read gives
  // nothing and the offset stays at 20.
  const struct {
    const std::string& contents;
    unsigned long long start;
    NSUInteger length;
    std::string expected;
  } cases[] = {
      {small, 0, 0, ""},
      {small, 4, 0, ""},
      {small, 0, 4, "0123"},
      {small, 0, 10, small},
      {small, 6, 100, "6789"},
      {small, 10, 5, ""},
      {small, 20, 5, ""},
      {small, 3, kLargestLength, "3456789"},
      {large, 0, kLargestLength, large},
      {large, 1000, 200'000, large.substr(1000, 200'000)},
      {large, 299'990, 64 * 1024 + 1, large.substr(299'990)},
  };
  const std::string smallPath = makeFile("small", small);
  const std::string largePath = makeFile("large", large);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.contents.size() << " bytes from " << c.start << " for " << c.length);
    // A fresh handle for each case, so no offset is left over from the one before.
    NSFileHandle* handle = openHandle(&c.contents == &small ? smallPath : largePath, O_RDONLY);
    handle->seekToFileOffset(c.start);
    EXPECT_EQ(bytesOf(handle->readDataOfLength(c.length)), c.expected);
    // The offset moves by the bytes delivered, not by those asked for: from 299,990 a request for
    // 65,537 bytes gets 10 and ends at 300,000.
    EXPECT_EQ(handle->offsetInFile(), c.start + c.expected.size());
  }
}

TEST_F(FileHandleOnFiles, ReadDataToEndOfFileReadsFromTheOffsetIntoOneBuffer) {
  const std::string contents = patternOf(300'000);
  NSFileHandle* handle = openHandle(makeFile("large", contents), O_RDONLY);
  // The last two starts are at the end and beyond it. At 400,000 the size minus the offset is
  // negative and would wrap to a huge length in unsigned arithmetic.
  for (unsigned long long start : {0ull, 12'345ull, 300'000ull, 400'000ull}) {
    SCOPED_TRACE(start);
    handle->seekToFileOffset(start);
    NSData* data = handle->readDataToEndOfFile();
    // substr throws when the start is greater than the size, hence the separate empty answer.
    EXPECT_EQ(bytesOf(data), start < contents.size() ? contents.substr(start) : "");
    // Sized once from the file: no growth, no slack.
    auto* buffer = dynamic_cast<NSMutableData*>(data);
    ASSERT_NE(buffer, nullptr);
    // From 12,345 both numbers must be 287,655, the bytes that remain.
    EXPECT_EQ(buffer->capacity(), data->length());
  }
}

TEST_F(FileHandleOnFiles, ReadDataToEndOfFileGoesOnPastAWrongSize) {
  // The kernel's own files claim a size of 0 and hold more.
  NSFileHandle* handle = openHandle("/proc/self/cmdline", O_RDONLY);
  struct stat status;
  ASSERT_EQ(fstat(handle->fileDescriptor(), &status), 0);
  // Makes sure the file really reports a size of 0; otherwise the read below would prove nothing
  // about a wrong size.
  ASSERT_EQ(status.st_size, 0);
  const std::string expected = contentsOf("/proc/self/cmdline");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(bytesOf(handle->readDataToEndOfFile()), expected);
}

TEST_F(FileHandleOnFiles, AvailableDataGivesTheRestOfAFileThenNothing) {
  NSFileHandle* handle = openHandle(makeFile("rest", "available bytes"), O_RDONLY);
  // Offset 10 is just past "available ", so five bytes remain and the offset ends at 15.
  handle->seekToFileOffset(10);
  EXPECT_EQ(bytesOf(handle->availableData()), "bytes");
  EXPECT_EQ(handle->availableData()->length(), 0u);
  EXPECT_EQ(handle->offsetInFile(), 15u);
}

TEST_F(FileHandleOnFiles, ReadingAFolderRaises) {
  // A directory can be opened for reading; the error comes only from the read itself, which is
  // what the handle has to report.
  const int fd = open(pathOf("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  NSFileHandle* folder = owningHandle(fd);
  const struct {
    const char* selector;
    std::function<void()> read;
  } reads[] = {{"readDataOfLength:", [&] { folder->readDataOfLength(1); }},
               {"readDataToEndOfFile", [&] { folder->readDataToEndOfFile(); }},
               {"availableData", [&] { folder->availableData(); }}};
  for (const auto& read : reads) {
    EXPECT_EQ(raisedBy(read.read), kOperationFailed + read.selector + "]: Is a directory");
  }
}

TEST_F(FileHandleOnFiles, UpdatesAFileInPlace) {
  const std::string path = makeFile("update", "hello world");
  NSFileHandle* handle = openHandle(path, O_RDWR);
  // The system's ftruncate leaves the offset alone, so the offset of 5 comes from the handle. The
  // next write depends on it to land right after "hello".
  handle->truncateFileAtOffset(5);
  EXPECT_EQ(handle->offsetInFile(), 5u);
  EXPECT_EQ(contentsOf(path), "hello");
  handle->writeData(dataOf(" there"));
  EXPECT_EQ(handle->offsetInFile(), 11u);
  handle->seekToFileOffset(6);
  // Replaces the single byte at 6 and leaves the rest, turning "there" into "There".
  handle->writeData(dataOf("T"));
  handle->seekToFileOffset(0);
  EXPECT_EQ(bytesOf(handle->readDataOfLength(7)), "hello T");
  // Growing by truncation fills with zero bytes and moves to the new end.
  handle->truncateFileAtOffset(14);
  EXPECT_EQ(handle->offsetInFile(), 14u);
  handle->writeData(dataOf("!"));
  handle->synchronizeFile();
  // The length is given because a plain C string would end at the first zero byte: 11 bytes of
  // text, 3 of fill and the "!" make 15.
  EXPECT_EQ(contentsOf(path), std::string("hello There\0\0\0!", 15));
  EXPECT_EQ(handle->seekToEndOfFile(), 15u);
  handle->seekToFileOffset(11);
  EXPECT_EQ(bytesOf(handle->readDataToEndOfFile()), std::string("\0\0\0!", 4));
}

TEST_F(FileHandleOnFiles, OffsetsBeyondFourGigabytes) {
  const std::string path = makeFile("sparse", "start");
  NSFileHandle* handle = openHandle(path, O_RDWR);
  // The low 32 bits of this offset are 5, the size of "start", so an offset cut to 32 bits would
  // put the write right behind the old text instead of far away.
  const unsigned long long far = (1ull << 32) + 5;
  handle->seekToFileOffset(far);
  EXPECT_EQ(handle->offsetInFile(), far);
  // Asks the kernel for its own position, so the seek is known to have reached the descriptor and
  // not just a number kept in the handle.
  EXPECT_EQ(lseek(handle->fileDescriptor(), 0, SEEK_CUR), static_cast<off_t>(far));
  handle->writeData(dataOf("far"));
  EXPECT_EQ(handle->offsetInFile(), far + 3);
  EXPECT_EQ(handle->seekToEndOfFile(), far + 3);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(static_cast<unsigned long long>(status.st_size), far + 3);
  // Starts two bytes before the written text, in the gap that was never written and reads as
  // zeros; 10 bytes are asked for and 5 are left.
  handle->seekToFileOffset(far - 2);
  EXPECT_EQ(bytesOf(handle->readDataOfLength(10)), std::string("\0\0far", 5));
  handle->truncateFileAtOffset(far + 1);
  EXPECT_EQ(handle->offsetInFile(), far + 1);
  EXPECT_EQ(lseek(handle->fileDescriptor(), 0, SEEK_CUR), static_cast<off_t>(far + 1));
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(static_cast<unsigned long long>(status.st_size), far + 1);
  // Moves away from the end first, so that seekToEndOfFile has to find it again.
  handle->seekToFileOffset(0);
  EXPECT_EQ(handle->seekToEndOfFile(), far + 1);
  // Beyond the largest signed offset the system refuses.
  EXPECT_EQ(raisedBy([&] { handle->seekToFileOffset(1ull << 63); }),
            kOperationFailed + "seekToFileOffset:]: Invalid argument");
  EXPECT_EQ(handle->offsetInFile(), far + 1);
}

TEST_F(FileHandleOnFiles, CloseOnDeallocDecidesWhetherFreeingCloses) {
  const int original = open(makeFile("dup", "x").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(original, 0);
  const struct {
    const char* init;
    std::function<NSFileHandle*(int)> make;
    bool closesWhenFreed;
  } cases[] = {
      {"closeOnDealloc YES", [](int fd) { return NSFileHandle::alloc()->initWithFileDescriptor_closeOnDealloc(fd, YES); },
       true},
      {"closeOnDealloc NO", [](int fd) { return NSFileHandle::alloc()->initWithFileDescriptor_closeOnDealloc(fd, NO); },
       false},
      {"initWithFileDescriptor", [](int fd) { return NSFileHandle::alloc()->initWithFileDescriptor(fd); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.init);
    // Each case gets its own number to close or keep, while the original stays open for the next
    // one.
    const int fd = dup(original);
    ASSERT_GE(fd, 0);
    NSFileHandle* handle = c.make(fd);
    EXPECT_EQ(handle->fileDescriptor(), fd);
    handle->seekToFileOffset(0);  // dup() shares the offset with the earlier cases
    EXPECT_EQ(bytesOf(handle->readDataToEndOfFile()), "x");
    handle->release();
    EXPECT_EQ(isOpen(fd), !c.closesWhenFreed);
    // Only the cases that leave the descriptor open need this; closing a number already closed
    // could hit whatever has taken it since.
    if (isOpen(fd)) {
      close(fd);
    }
  }
  close(original);
}

TEST_F(FileHandleOnFiles, AClosedHandleRaisesWithoutTouchingAReusedDescriptor) {
  const std::string path = makeFile("closed", "old file");
  // closeFile closes the descriptor with either setting; closeOnDealloc matters only for a handle
  // freed while still open.
  for (BOOL closeOnDealloc : {YES, NO}) {
    SCOPED_TRACE(static_cast<int>(closeOnDealloc));
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    NSFileHandle* handle = NSFileHandle::alloc()->initWithFileDescriptor_closeOnDealloc(fd, closeOnDealloc);
    handle->closeFile();
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(handle->fileDescriptor(), -1);
    handle->closeFile();

    // The lowest free number comes back for the next open.
    const std::string reusedPath = makeFile("reused", "reused file");
    const int reused = open(reusedPath.c_str(), O_RDWR | O_CLOEXEC);
    // The rest of the round depends on this: only if the new file has the old number can a stale
    // call be seen to touch it.
    ASSERT_EQ(reused, fd);
    const struct {
      const char* selector;
      std::function<void()> operation;
    } operations[] = {
        {"readDataOfLength:", [&] { handle->readDataOfLength(4); }},
        {"readDataOfLength:", [&] { handle->readDataOfLength(0); }},
        {"readDataToEndOfFile", [&] { handle->readDataToEndOfFile(); }},
        {"availableData", [&] { handle->availableData(); }},
        {"writeData:", [&] { handle->writeData(dataOf("overwritten")); }},
        {"offsetInFile", [&] { handle->offsetInFile(); }},
        {"seekToEndOfFile", [&] { handle->seekToEndOfFile(); }},
        {"seekToFileOffset:", [&] { handle->seekToFileOffset(3); }},
        {"truncateFileAtOffset:", [&] { handle->truncateFileAtOffset(0); }},
        {"synchronizeFile", [&] { handle->synchronizeFile(); }},
    };
    // Even a read of length 0 must raise here, although on an open handle it simply gives empty
    // data.
    for (const auto& operation : operations) {
      EXPECT_EQ(raisedBy(operation.operation), kOperationFailed + operation.selector + "]: Bad file descriptor");
    }
    // Nothing to write is no operation, even on a closed handle.
    EXPECT_EQ(raisedBy([&] {
                handle->writeData(nullptr);
                handle->writeData(NSData::data());
              }),
              "nothing raised");
    // With closeOnDealloc YES, freeing must not close the number a second time, because it now
    // belongs to the reused file.
    handle->release();
    EXPECT_TRUE(isOpen(reused));
    // A stray read, write or seek through the old number would have moved this offset, and a stray
    // write or truncation would show in the contents below.
    EXPECT_EQ(lseek(reused, 0, SEEK_CUR), 0);
    EXPECT_EQ(contentsOf(reusedPath), "reused file");
    close(reused);
  }
}

// Racers send one message over and over while the main thread closes the handle and at once
// opens new files, which take the lowest free numbers: the handle's, once it is closed.
TEST_F(FileHandleOnFiles, AMessageRacingCloseFileFinishesOnTheOldFileOrRaises) {
  constexpr int kRacers = 4;
  constexpr int kRounds = 50;
  constexpr int kNewFiles = 3;
  const std::string chunk = "sixteen bytes..\n";
  NSData* const chunkData = dataOf(chunk);
  const struct {
    const char* selector;
    std::function<void(NSFileHandle*)> message;
    // What the old file, empty at first, holds after `successes` messages.
    std::function<std::string(int successes)> oldContents;
  } cases[] = {
      {"writeData:", [&](NSFileHandle* handle) { handle->writeData(chunkData); },
       [&](int successes) {
         // Every successful write must add one whole chunk, so 5 successes mean 80 bytes; a lost,
         // partial or uncounted write makes the contents differ.
         std::string written;
         for (int i = 0; i < successes; ++i) {
           written += chunk;
         }
         return written;
       }},
      {"truncateFileAtOffset:", [](NSFileHandle* handle) { handle->truncateFileAtOffset(5); },
       [](int) { return std::string(5, '\0'); }},
      {"seekToFileOffset:", [](NSFileHandle* handle) { handle->seekToFileOffset(9); }, [](int) { return std::string(); }},
      {"readDataOfLength:", [](NSFileHandle* handle) { handle->readDataOfLength(1); }, [](int) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    for (int round = 0; round < kRounds; ++round) {
      const std::string oldPath = makeFile("old", "");
      const int fd = open(oldPath.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // Borrowed, so that every write blocks SIGPIPE around it: the widest gap between a
      // message's look at the handle and its system call.
      NSFileHandle* handle = NSFileHandle::alloc()->initWithFileDescriptor_closeOnDealloc(fd, NO);
      // Each racer counts down once, after its first success. Closing waits for all four, so the
      // racers are known to be running and at least one truncation has given the old file its five
      // bytes.
      std::latch everyRacerSucceeded(kRacers);
      std::atomic<int> successes{0};
      // One slot for each racer, so the threads write without a lock; the main thread reads them
      // after the joins.
      std::vector<std::string> endings(kRacers);
      std::vector<std::thread> racers;
      for (int racer = 0; racer < kRacers; ++racer) {
        // The index is captured by value because the loop variable changes and ends while the
        // thread runs.
        racers.emplace_back([&, racer] {
          // Autorelease pools belong to a thread, so each racer needs its own for the objects
          // autoreleased while it sends messages.
          NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
          // The only way out is a message that raises, so it is closeFile that ends the racers.
          for (bool first = true;; first = false) {
            std::string ending = raisedBy([&] { c.message(handle); });
            if (ending != "nothing raised") {
              endings[racer] = std::move(ending);
              break;
            }
            ++successes;
            if (first) {
              everyRacerSucceeded.count_down();
            }
          }
          pool->drain();
        });
      }
      // The new files are created before the close, leaving only the open calls after it, so the
      // freed number is taken again as early as possible.
      std::vector<std::string> newPaths;
      for (int i = 0; i < kNewFiles; ++i) {
        newPaths.push_back(makeFile("new" + std::to_string(i), "new file"));
      }
      everyRacerSucceeded.wait();
      handle->closeFile();
      std::vector<int> newFiles;
      for (const std::string& path : newPaths) {
        newFiles.push_back(open(path.c_str(), O_RDWR | O_CLOEXEC));
      }
      // The racers use the handle without owning it, so they must all be done before it is
      // released, and before endings and successes are read.
      for (std::thread& racer : racers) {
        racer.join();
      }

      for (const std::string& ending : endings) {
        EXPECT_EQ(ending, kOperationFailed + c.selector + "]: Bad file descriptor");
      }
      EXPECT_EQ(handle->fileDescriptor(), -1);
      EXPECT_EQ(contentsOf(oldPath), c.oldContents(successes));
      for (int i = 0; i < kNewFiles; ++i) {
        // The offset shows a stray read or seek, the contents a stray write or truncation.
        EXPECT_EQ(lseek(newFiles[i], 0, SEEK_CUR), 0);
        EXPECT_EQ(contentsOf(newPaths[i]), "new file");
        close(newFiles[i]);
      }
      handle->release();
      // Stops at the first failing round; otherwise one fault could be reported in up to 200
      // rounds, 50 for each of the four messages.
      if (HasFailure()) {
        return;
      }
    }
  }
}

}  // namespace
