/*
 * Carries a name, a reason and a dictionary as a C++ exception thrown by pointer, and ends the
 * process for one that nobody caught. raise_format formats the reason, makes an autoreleased
 * exception and throws it; NSHandleUncaughtException gives the installed handler a look before it
 * prints and aborts.
 */
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

NSString* const NSGenericException = CFSTR("NSGenericException");
NSString* const NSInvalidArgumentException = CFSTR("NSInvalidArgumentException");
NSString* const NSRangeException = CFSTR("NSRangeException");
NSString* const NSMallocException = CFSTR("NSMallocException");
NSString* const NSFileHandleOperationException = CFSTR("NSFileHandleOperationException");

namespace {

// Atomic, so one thread may install a handler while another is reading it.
std::atomic<NSUncaughtExceptionHandler*> uncaughtExceptionHandler{nullptr};

// Passing null to printf's %s is undefined, so a missing text is replaced.
const char* TextOrNull(NSString* text) {
  const char* utf8 = objc_msgSend(text, &NSString::UTF8String);
  return utf8 != nullptr ? utf8 : "(null)";
}

}  // namespace

NSException::NSException() = default;

NSException::~NSException() { releaseEach(name_, reason_, userInfo_); }

NSException* NSException::alloc() { return new NSException(); }

// Meant to run once per object: it overwrites the fields without releasing what they held.
NSException* NSException::initWithName_reason_userInfo(NSString* name, NSString* reason, NSDictionary* userInfo) {
  name_ = static_cast<NSString*>(objc_msgSend(name, &NSObject::retain));
  reason_ = static_cast<NSString*>(objc_msgSend(reason, &NSObject::retain));
  userInfo_ = static_cast<NSDictionary*>(objc_msgSend(userInfo, &NSObject::retain));
  return this;
}

NSException* NSException::exceptionWithName_reason_userInfo(NSString* name, NSString* reason, NSDictionary* userInfo) {
  return static_cast<NSException*>(alloc()->initWithName_reason_userInfo(name, reason, userInfo)->autorelease());
}

// Never returns normally; callers such as appendBytes_length rely on this and have no return after
// it. The arguments are formatted and va_end is reached before the throw.
void NSException::raise_format(NSString* name, NSString* format, ...) {
  va_list args;
  va_start(args, format);
  NSString* reason = static_cast<NSString*>(NSString::alloc()->initWithFormat_arguments(format, args)->autorelease());
  va_end(args);
  exceptionWithName_reason_userInfo(name, reason, nullptr)->raise();
}

NSString* NSException::name() { return name_; }
NSString* NSException::reason() { return reason_; }
NSDictionary* NSException::userInfo() { return userInfo_; }

// As Foundation does: the reason, when there is one.
NSString* NSException::description() { return reason_ != nullptr ? reason_ : NSObject::description(); }

// Throws an NSException pointer, so catch clauses must name the pointer type. The pool owns an
// exception made by the factory, and a catcher that drains that pool must retain it first.
void NSException::raise() { throw this; }

void NSSetUncaughtExceptionHandler(NSUncaughtExceptionHandler* handler) { uncaughtExceptionHandler.store(handler); }

NSUncaughtExceptionHandler* NSGetUncaughtExceptionHandler() { return uncaughtExceptionHandler.load(); }

void NSHandleUncaughtException(NSException* exception) {
  // Loaded once, so the handler tested is the one called. If it returns, the process still aborts.
  if (NSUncaughtExceptionHandler* handler = uncaughtExceptionHandler.load()) {
    handler(exception);
  }
  std::fprintf(stderr, "*** Terminating app due to uncaught exception '%s', reason: '%s'\n",
               TextOrNull(objc_msgSend(exception, &NSException::name)),
               TextOrNull(objc_msgSend(exception, &NSException::reason)));
  // abort need not flush stdio buffers, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}
