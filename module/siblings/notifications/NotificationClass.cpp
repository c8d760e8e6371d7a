// Notification: Name, Object (the file handle that started the operation), Data, FileHandle (an
// accepted connection) and Error, as host code reads them. Its shared methods take queued
// notifications: Take, the first of a name, and DiscardAll, the rest. Object and FileHandle come
// from the family's wrapper factory, so a handle that host code holds comes back as the very
// wrapper it holds, and an accepted connection is an NSFileHandleQVX like every other.
#include "NotificationClass.h"
#include "family/CocoaInit.h"
#include "family/ExceptionBridge.h"
#include "family/HostEntries.h"
#include "family/InstanceRegistry.h"
#include "family/MemoryBlockConversion.h"
#include "family/StringConversion.h"

#include <DareClassRecords.h>

#include <algorithm>
#include <cstddef>
#include <deque>

namespace {

// The instance data, which the standard accessors read and write; the host gives back the
// locks its string and objects hold when the object goes.
struct NotificationData {
  REALstringStruct* Name;
  REALobjectStruct* Object;
  REALmemoryBlockStruct* Data;
  REALobjectStruct* FileHandle;
  RBInteger Error;
};

NotificationData& DataOf(REALobjectStruct* instance) {
  return *reinterpret_cast<NotificationData*>(reinterpret_cast<char*>(instance) + sizeof(REALobjectStruct));
}

// Delivered and not yet taken, in the order delivered, each with one reference of the queue's.
// Touched on the host's thread alone: the centre calls the observers on the thread that posts,
// and background operations post on the run loop of the thread that started them.
std::deque<NSNotification*> queued;

// The userInfo item under `key` when it is an `Item`, else nil.
template <class Item>
Item* ItemOf(NSNotification* notification, NSString* key) {
  return dynamic_cast<Item*>(
      objc_msgSend(objc_msgSend(notification, &NSNotification::userInfo), &NSDictionary::objectForKey, key));
}

// A new Notification holding the parts of `notification`, with one lock for the caller; null
// when the host gives no instance. Data is null for empty data, as the module's reads give.
REALobjectStruct* NewNotification(NSNotification* notification) {
  REALobjectStruct* made = REALnewInstance("Notification");
  if (made == nullptr) {
    return nullptr;
  }
  NotificationData& data = DataOf(made);
  data.Name = NSStringRB(objc_msgSend(notification, &NSNotification::name));
  data.Object = NewNSFileHandleQVX(dynamic_cast<NSFileHandle*>(objc_msgSend(notification, &NSNotification::object)));
  data.Data = NSDataRB(ItemOf<NSData>(notification, NSFileHandleNotificationDataItem));
  data.FileHandle = NewNSFileHandleQVX(ItemOf<NSFileHandle>(notification, NSFileHandleNotificationFileHandleItem));
  data.Error = objc_msgSend(ItemOf<NSNumber>(notification, NSFileHandleError), &NSNumber::integerValue);
  return made;
}

// Take(name as string) as Notification: the first queued notification of that name (compared
// exactly, as Cocoa compares names), which leaves the queue; null when none is queued.
REALobjectStruct* Take(REALstringStruct* name) {
  REALobjectStruct* result = nullptr;
  CocoaInit();
  ExceptionGuard([&] {
    NSString* wanted = NewNSString(name);
    const auto found = std::ranges::find_if(queued, [wanted](NSNotification* notification) {
      return objc_msgSend(objc_msgSend(notification, &NSNotification::name), &NSString::isEqualToString, wanted);
    });
    if (found == queued.end()) {
      return;
    }
    // The queue's reference lives until the call's pool drains, even if making the object raises.
    NSNotification* taken = *found;
    queued.erase(found);
    objc_msgSend(taken, &NSObject::autorelease);
    result = NewNotification(taken);
  });
  return result;
}

// DiscardAll: gives back every notification still queued. Nothing is queued before Cocoa is up,
// so it starts nothing.
void DiscardAll() {
  ExceptionGuard([] {
    while (!queued.empty()) {
      NSNotification* discarded = queued.front();
      queued.pop_front();
      objc_msgSend(discarded, &NSObject::release);
    }
  });
}

using dare_records::MethodEntry;
using dare_records::StandardProperty;

const REALproperty kNotificationProperties[] = {
    StandardProperty("Name", "String", offsetof(NotificationData, Name)),
    StandardProperty("Object", "NSFileHandleQVX", offsetof(NotificationData, Object)),
    StandardProperty("Data", "MemoryBlock", offsetof(NotificationData, Data)),
    StandardProperty("FileHandle", "NSFileHandleQVX", offsetof(NotificationData, FileHandle)),
    StandardProperty("Error", "Integer", offsetof(NotificationData, Error)),
};

const REALmethodDefinition kNotificationSharedMethods[] = {
    MethodEntry(Take, "Take(name as string) as Notification"),
    MethodEntry(DiscardAll, "DiscardAll"),
};

}  // namespace

REALclassDefinition NotificationClass = dare_records::ClassRecord({.name = "Notification",
                                                                   .dataSize = sizeof(NotificationData),
                                                                   .properties = kNotificationProperties,
                                                                   .sharedMethods = kNotificationSharedMethods});

void ObserveBackgroundNotifications() {
  static bool observing = false;
  if (observing) {
    return;
  }
  observing = true;
  for (NSString* name : {NSFileHandleReadCompletionNotification, NSFileHandleReadToEndOfFileCompletionNotification,
                         NSFileHandleConnectionAcceptedNotification, NSFileHandleDataAvailableNotification}) {
    NSNotificationCenter::defaultCenter()->addObserverForName_object_usingBlock(
        name, nullptr, [](NSNotification* notification) {
          objc_msgSend(notification, &NSObject::retain);
          queued.push_back(notification);
        });
  }
}
