// The background methods of NSFileHandleQVX, which start an operation that Cocoa completes
// with a notification, and the shared methods that answer the names of those notifications,
// of their userInfo keys and of the file handle exception.
#include "family/CocoaInit.h"
#include "family/ExceptionBridge.h"
#include "family/InstanceRegistry.h"
#include "family/StringConversion.h"
#include "module/NSFileHandleQVX.h"

namespace {

// Every background method: sends `message` to Handle under the guard and keeps nothing. No
// CocoaInit (the instance's constructor ran it); the nil Handle of an empty wrapper starts
// nothing.
void StartInBackground(REALobjectStruct* instance, void (NSFileHandle::*message)()) {
  auto* handle = static_cast<NSFileHandle*>(WrapperHandle(instance));
  ExceptionGuard([&] { objc_msgSend(handle, message); });
}

// Every name method: a new host string of the constant's value as it is at this call, or null
// when it is nil.
REALstringStruct* ConstantText(NSString* const& constant) {
  REALstringStruct* result = nullptr;
  CocoaInit();
  ExceptionGuard([&] {
    if (NSString* value = constant) {
      result = NSStringRB(value);
    }
  });
  return result;
}

}  // namespace

void readInBackgroundAndNotify(REALobjectStruct* instance) {
  StartInBackground(instance, &NSFileHandle::readInBackgroundAndNotify);
}

void readToEndOfFileInBackgroundAndNotify(REALobjectStruct* instance) {
  StartInBackground(instance, &NSFileHandle::readToEndOfFileInBackgroundAndNotify);
}

void acceptConnectionInBackgroundAndNotify(REALobjectStruct* instance) {
  StartInBackground(instance, &NSFileHandle::acceptConnectionInBackgroundAndNotify);
}

void waitForDataInBackgroundAndNotify(REALobjectStruct* instance) {
  StartInBackground(instance, &NSFileHandle::waitForDataInBackgroundAndNotify);
}

REALstringStruct* getNSFileHandleOperationException() { return ConstantText(NSFileHandleOperationException); }

REALstringStruct* getNSFileHandleReadCompletionNotification() {
  return ConstantText(NSFileHandleReadCompletionNotification);
}

REALstringStruct* getNSFileHandleReadToEndOfFileCompletionNotification() {
  return ConstantText(NSFileHandleReadToEndOfFileCompletionNotification);
}

REALstringStruct* getNSFileHandleConnectionAcceptedNotification() {
  return ConstantText(NSFileHandleConnectionAcceptedNotification);
}

REALstringStruct* getNSFileHandleDataAvailableNotification() {
  return ConstantText(NSFileHandleDataAvailableNotification);
}

REALstringStruct* getNSFileHandleNotificationDataItem() { return ConstantText(NSFileHandleNotificationDataItem); }

REALstringStruct* getNSFileHandleNotificationFileHandleItem() {
  return ConstantText(NSFileHandleNotificationFileHandleItem);
}

REALstringStruct* getNSFileHandleNotificationMonitorModes() {
  return ConstantText(NSFileHandleNotificationMonitorModes);
}
