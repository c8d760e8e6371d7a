// The notifications of file handles' background operations, as scripts take them with
// WaitForNotification: each one becomes an object of the class Notification, which the host
// registers itself.
#pragma once

#include <DareHost.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/NonCopyable.h"

class NSObject;

namespace dare::script {

// Registers the class Notification (Name As String, Data As MemoryBlock, FileHandle As
// NSFileHandleQVX, Error As Integer); once, before the modules load, so that its name is taken
// first.
void RegisterNotificationClass();

// From its creation to its end, observes the four notifications of background operations on
// every object and keeps each one delivered, with its parts, until a script takes it or the
// queue is cleared.
class NotificationQueue : NonCopyable {
 public:
  NotificationQueue();
  ~NotificationQueue();

  // The first queued notification named `name` as a new Notification, running the run loop
  // until one is queued or `seconds` have passed (Nil then). The run loop turns at least once;
  // NaN or a negative number of seconds waits no longer.
  host::Value wait(std::string_view name, double seconds);
  // Gives back the parts of every notification still queued.
  void clear();

 private:
  struct Release {
    void operator()(NSObject* object) const;
  };
  using Retained = std::unique_ptr<NSObject, Release>;

  struct Pending {
    std::string name;
    Retained data;        // the NSData of the data item, or null
    Retained fileHandle;  // the NSFileHandle of the file-handle item, or null
    RBInteger error = 0;
  };

  static host::Value makeNotification(Pending& pending);

  std::deque<Pending> queue_;
  std::vector<host::ObserverToken> observers_;
};

}  // namespace dare::script
