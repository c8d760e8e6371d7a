// The class of the notifications module: Notification, the host's view of one notification of
// a background operation, which this module queues from the moment it starts observing.
#pragma once

#include <DarePluginSDK.h>

extern REALclassDefinition NotificationClass;

// Registers the module's observers of the four notifications of background operations with
// the default centre, on every object; once per process, later calls do nothing. From then on
// each such notification is queued, with its parts, when the host's thread delivers it (as its
// run loop runs) until host code takes it or discards it.
void ObserveBackgroundNotifications();
