// A notification whose poster follows it to its observers: the run loop that delivers it tells
// it just before they run. Private to the library.
#pragma once

#include <Foundation/NSNotification.h>

namespace foundation {

class FollowedNotification : public NSNotification {
 public:
  // On the run loop's thread, just before the observers get the notification; at most once.
  virtual void willBeDelivered() = 0;

 protected:
  FollowedNotification() = default;
  ~FollowedNotification() override = default;
};

}  // namespace foundation
