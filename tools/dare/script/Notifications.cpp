#include "script/Notifications.h"

#include <Foundation/NSRunLoop.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "script/Interrupt.h"

namespace dare::script {
namespace {

constexpr std::string_view kNotificationClass = "Notification";

}  // namespace

host::Value waitForNotification(std::string_view name, double seconds) {
  using Clock = std::chrono::steady_clock;
  // NaN and negative waits are no wait; huge ones are cut as the run loop cuts its own.
  const Clock::time_point deadline = NSRunLoop::deadlineAfter(seconds);
  const std::vector<host::Value> asked{host::Value::Text(name)};
  for (bool turned = false;; turned = true) {
    if (host::Value taken = host::CallShared(kNotificationClass, "Take", asked); !taken.isNil()) {
      return taken;
    }
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (turned && left <= 0) {
      return host::Value();
    }
    host::RunRunLoopOnce(std::max(left, 0.0));
    // Whoever asks for an interrupt wakes the run loop, so the wait ends here.
    ThrowIfInterruptRequested();
  }
}

void discardNotifications() {
  if (host::FindClass(kNotificationClass) != nullptr) {
    host::CallShared(kNotificationClass, "DiscardAll");
  }
}

}  // namespace dare::script
