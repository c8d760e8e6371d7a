// A notification whose poster follows it to its observers: the run loop that delivers it tells
// it just before they run. Private to the library.
#pragma once

#include <Foundation/NSNotification.h>

class NSRunLoop;

namespace foundation {

class FollowedNotification : public NSNotification {
 public:
  // On the run loop's thread, just before the observers get the notification; at most once.
  virtual void willBeDelivered() = 0;

 protected:
  FollowedNotification() = default;
  ~FollowedNotification() override = default;
};

// What another thread hands a run loop in place of a notification, which the run loop's own
// thread makes as its turn comes: so the notification and everything it holds are allocated and
// freed on that one thread, and the allocator's locks are never fought over between the two.
class NotificationToMake {
 public:
  // From any thread: queues this in `runLoop`, as performNotification queues a notification; once
  // the run loop's thread has ended, drops it at once.
  void queueIn(NSRunLoop* runLoop);
  // On the run loop's thread: the notification, autoreleased; frees this.
  virtual NSNotification* make() = 0;
  // The run loop's thread has ended, so nothing will be delivered: frees this.
  virtual void drop() = 0;

 protected:
  NotificationToMake() = default;
  ~NotificationToMake() = default;
};

}  // namespace foundation
