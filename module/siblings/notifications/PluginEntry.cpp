/*
 * Registers Notification, then starts the observers that fill the queue Take empties.
 */
#include "NotificationClass.h"
#include "family/Plugin.h"

void PluginEntry() {
  MyDARERegisterClass(&NotificationClass);
  ObserveBackgroundNotifications();
}
