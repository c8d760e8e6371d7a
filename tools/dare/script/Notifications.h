// The notifications of file handles' background operations, as scripts take them with
// WaitForNotification. A module of the family observes them and queues each one; its class
// Notification hands them out through the shared methods Take and DiscardAll, which the host
// calls by name.
#pragma once

#include <DareHost.h>

#include <string_view>

namespace dare::script {

// The first queued Notification named `name`, running the run loop until one is queued or
// `seconds` have passed (Nil then). The run loop turns at least once; NaN or a negative number
// of seconds waits no longer. Ctrl-C ends the wait (Interrupted); without the class
// Notification, the host's CallError.
host::Value waitForNotification(std::string_view name, double seconds);

// Gives back the parts of every notification still queued; nothing when no module registered
// the class Notification.
void discardNotifications();

}  // namespace dare::script
