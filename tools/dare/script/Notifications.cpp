#include "script/Notifications.h"

#include <DareClassRecords.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSFileHandle.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSNumber.h>
#include <Foundation/NSRunLoop.h>
#include <Foundation/NSString.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "script/BuiltIns.h"
#include "script/Interrupt.h"

namespace dare::script {
namespace {

using host::Value;

// Fields of the instance data in property order, each one pointer wide.
enum Field : RBInteger { kName, kData, kFileHandle, kError, kFieldCount };

REALproperty property(const char* name, const char* type, Field field) {
  return dare_records::StandardProperty(name, type, static_cast<RBInteger>(field * sizeof(void*)), REALconsoleSafe);
}

// The standard setters let the host fill the fields; the host gives their locks back when the
// object goes.
const REALproperty kNotificationProperties[] = {
    property("Name", "String", kName),
    property("Data", "MemoryBlock", kData),
    property("FileHandle", "NSFileHandleQVX", kFileHandle),
    property("Error", "Integer", kError),
};

REALclassDefinition notificationClass = dare_records::ClassRecord(
    {.name = "Notification", .dataSize = kFieldCount * sizeof(void*), .properties = kNotificationProperties});

}  // namespace

void RegisterNotificationClass() { host::RegisterClass(&notificationClass); }

void NotificationQueue::Release::operator()(NSObject* object) const { object->release(); }

NotificationQueue::NotificationQueue() {
  for (NSString* name : {NSFileHandleReadCompletionNotification, NSFileHandleReadToEndOfFileCompletionNotification,
                         NSFileHandleConnectionAcceptedNotification, NSFileHandleDataAvailableNotification}) {
    observers_.push_back(host::ObserveNotification(name->UTF8String(), [this](NSNotification* notification) {
      NSDictionary* info = notification->userInfo();
      const auto item = [info](NSString* key) {
        NSObject* object = objc_msgSend(info, &NSDictionary::objectForKey, key);
        return Retained(object == nullptr ? nullptr : object->retain());
      };
      auto* error = static_cast<NSNumber*>(objc_msgSend(info, &NSDictionary::objectForKey, NSFileHandleError));
      queue_.push_back(Pending{notification->name()->UTF8String(), item(NSFileHandleNotificationDataItem),
                               item(NSFileHandleNotificationFileHandleItem), objc_msgSend(error, &NSNumber::integerValue)});
    }));
  }
}

NotificationQueue::~NotificationQueue() {
  for (host::ObserverToken observer : observers_) {
    host::StopObserving(observer);
  }
  clear();
}

void NotificationQueue::clear() { queue_.clear(); }

Value NotificationQueue::wait(std::string_view name, double seconds) {
  using Clock = std::chrono::steady_clock;
  // NaN and negative waits are no wait; huge ones are cut as the run loop cuts its own.
  const Clock::time_point deadline = NSRunLoop::deadlineAfter(seconds);
  for (bool turned = false;; turned = true) {
    const auto found = std::ranges::find_if(queue_, [&](const Pending& pending) { return host::SameName(pending.name, name); });
    if (found != queue_.end()) {
      Pending taken = std::move(*found);
      queue_.erase(found);
      return makeNotification(taken);
    }
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (turned && left <= 0) {
      return Value();
    }
    host::RunRunLoopOnce(std::max(left, 0.0));
    // Whoever asks for an interrupt wakes the run loop, so the wait ends here.
    ThrowIfInterruptRequested();
  }
}

// The data item as a MemoryBlock (Nil when absent or empty, as the module's reads give Nil for
// no data); the file-handle item in a wrapper that takes over the queue's reference.
Value NotificationQueue::makeNotification(Pending& pending) {
  Value notification = host::New("Notification");
  host::SetProperty(notification, "Name", Value::Text(pending.name));
  host::SetProperty(notification, "Error", Value::Integer(pending.error));
  auto* data = static_cast<NSData*>(pending.data.get());
  if (const NSUInteger length = objc_msgSend(data, &NSData::length); length > 0) {
    Value block = host::NewMemoryBlock(static_cast<RBInteger>(length));
    if (block.isNil()) {
      throw BuiltInError("no memory for the " + std::to_string(length) + " bytes of a notification");
    }
    std::memcpy(host::MemoryBlockBytes(block).data(), data->bytes(), length);
    host::SetProperty(notification, "Data", block);
  }
  if (pending.fileHandle != nullptr) {
    Value wrapper = host::WrapCocoaObject("NSFileHandleQVX", pending.fileHandle.get());
    pending.fileHandle.release();  // the wrapper's now
    host::SetProperty(notification, "FileHandle", wrapper);
  }
  return notification;
}

}  // namespace dare::script
