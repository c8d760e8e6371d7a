// The first background operation makes the event loop, whose descriptors and threads then live as
// long as the process. A program of its own, so that nothing has made the loop before it starts.
#include <Foundation/FoundationTesting.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSPipe.h>
#include <Foundation/NSRunLoop.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>

#include "FileHandleScenario.h"

namespace {

int refusal = 0;

// A system call that fails with `refusal`.
template <class... Arguments>
int refused(Arguments...) {
  errno = refusal;
  return -1;
}

// Runs `start` while each call of the entry `kEntry` fails with `refusal`.
template <auto kEntry>
void underRefusal(const std::function<void()>& start) {
  const FoundationSystemCallReplacement refusing(kEntry, &refused);
  start();
}

// While the system refuses the loop a descriptor (or its wake-up a place in the epoll set), a
// start raises with the system's text and leaves nothing open, made or pending; once the system
// gives them, the next start makes the loop and completes.
TEST(EventLoopStart, RaisesWhileTheSystemRefusesTheLoopsDescriptors) {
  warmUpFileHandles();
  NSNotificationCenter::defaultCenter();
  NSRunLoop::currentRunLoop();
  const struct {
    const char* call;
    void (*underRefusal)(const std::function<void()>& start);
    int error;
  } refusals[] = {
      {"epoll_create1", &underRefusal<&FoundationSystemCalls::epoll_create1>, EMFILE},
      {"epoll_create1", &underRefusal<&FoundationSystemCalls::epoll_create1>, ENOMEM},
      {"eventfd", &underRefusal<&FoundationSystemCalls::eventfd>, ENFILE},
      {"eventfd", &underRefusal<&FoundationSystemCalls::eventfd>, ENODEV},
      {"epoll_ctl", &underRefusal<&FoundationSystemCalls::epoll_ctl>, ENOMEM},
      {"epoll_ctl", &underRefusal<&FoundationSystemCalls::epoll_ctl>, ENOSPC},
  };
  const FoundationCounts before = FoundationCounts::now();
  for (const auto& row : refusals) {
    SCOPED_TRACE(testing::Message() << row.call << " " << strerrorname_np(row.error));
    refusal = row.error;
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    NSFileHandle* reading = NSPipe::pipe()->fileHandleForReading();
    row.underRefusal([&] {
      EXPECT_EQ(raisedBy([&] { reading->readInBackgroundAndNotify(); }),
                "NSFileHandleOperationException: *** -[NSFileHandle readInBackgroundAndNotify]: " +
                    std::string(std::strerror(row.error)));
      EXPECT_EQ(FoundationBusyBackgroundOperationCount(), 0u);
      try {
        FoundationStartBackgroundEventLoop();
        ADD_FAILURE() << "the loop started";
      } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), row.error);
      }
    });
    // Nothing is pending: the handle reads.
    EXPECT_EQ(bytesOf(reading->readDataOfLength(0)), "");
    pool->drain();
    EXPECT_EQ(FoundationCounts::now(), before);
  }

  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  NSPipe* pipe = NSPipe::pipe();
  NSFileHandle* reading = pipe->fileHandleForReading();
  std::string read = "nothing";
  NSObject* observer = NSNotificationCenter::defaultCenter()->addObserverForName_object_usingBlock(
      NSFileHandleReadCompletionNotification, reading, [&read](NSNotification* notification) {
        read = bytesOf(static_cast<NSData*>(notification->userInfo()->objectForKey(NSFileHandleNotificationDataItem)));
      });
  reading->readInBackgroundAndNotify();
  pipe->fileHandleForWriting()->writeData(dataOf("bytes"));
  const auto deadline = NSRunLoop::deadlineAfter(10);
  while (read == "nothing" && std::chrono::steady_clock::now() < deadline) {
    NSRunLoop::currentRunLoop()->runOnce(1);
  }
  NSNotificationCenter::defaultCenter()->removeObserver(observer);
  EXPECT_EQ(read, "bytes");
  FoundationWaitUntilNoBackgroundOperationIsBusy();
  pool->drain();
  // The loop's epoll set and wake-up, and those of this thread's run loop, stay open for the life
  // of the process.
  EXPECT_EQ(FoundationCounts::now(), (FoundationCounts{before.objects, before.descriptors + 4}));
}

}  // namespace
