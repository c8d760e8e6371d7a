// Notifications for C++ hosts: observers by name, and the host thread's run loop, on which the
// background operations of file handles deliver theirs.
#include "Runtime.h"

#include <Foundation/NSNotification.h>
#include <Foundation/NSRunLoop.h>
#include <Foundation/NSString.h>

#include <chrono>

namespace dare::host {

ObserverToken ObserveNotification(std::string_view name, std::function<void(NSNotification*)> callback) {
  runtime::AutoreleasePool pool;  // for the name, which the observer retains
  return NSNotificationCenter::defaultCenter()->addObserverForName_object_usingBlock(
      NSString::stringWithUTF8String(std::string(name).c_str()), nullptr, std::move(callback));
}

void StopObserving(ObserverToken observer) { NSNotificationCenter::defaultCenter()->removeObserver(observer); }

bool RunRunLoopOnce(double maxWaitSeconds) {
  // Not drained on the way out of an exception: an NSException thrown by a callback lives in it.
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  const bool delivered = NSRunLoop::currentRunLoop()->runOnce(maxWaitSeconds);
  pool->drain();
  return delivered;
}

void RunRunLoop(double seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = NSRunLoop::deadlineAfter(seconds);
  do {
    RunRunLoopOnce(std::chrono::duration<double>(deadline - Clock::now()).count());
  } while (Clock::now() < deadline);
}

}  // namespace dare::host
