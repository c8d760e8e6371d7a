// Exceptions: NSException objects thrown as C++ exceptions of pointer type (`throw exception`),
// matched by class (`catch (NSException* e)` also catches every subclass).
#pragma once

#include <Foundation/NSObject.h>

class NSDictionary;

FOUNDATION_EXPORT extern NSString* const NSGenericException;
FOUNDATION_EXPORT extern NSString* const NSInvalidArgumentException;
FOUNDATION_EXPORT extern NSString* const NSRangeException;
FOUNDATION_EXPORT extern NSString* const NSMallocException;
FOUNDATION_EXPORT extern NSString* const NSFileHandleOperationException;

class FOUNDATION_EXPORT NSException : public NSObject {
 public:
  // A new autoreleased exception. Any argument may be nil.
  static NSException* exceptionWithName_reason_userInfo(NSString* name, NSString* reason, NSDictionary* userInfo);
  static NSException* alloc();
  // Keeps a reference to each argument; answers the receiver.
  NSException* initWithName_reason_userInfo(NSString* name, NSString* reason, NSDictionary* userInfo);
  // Throws a new autoreleased exception whose reason is `format` filled as stringWithFormat: fills it.
  [[noreturn]] static void raise_format(NSString* name, NSString* format, ...);

  // The name, reason and userInfo given at creation (not owned by the caller; may be nil).
  virtual NSString* name();
  virtual NSString* reason();
  virtual NSDictionary* userInfo();
  // The reason; without one, NSObject's description.
  NSString* description() override;

  // Throws the receiver (as an NSException*). The thrower's reference travels with it: an
  // exception is normally autoreleased, so it lives until the catcher's pool drains.
  [[noreturn]] void raise();

 protected:
  NSException();
  ~NSException() override;

 private:
  NSString* name_ = nullptr;
  NSString* reason_ = nullptr;
  NSDictionary* userInfo_ = nullptr;
};

typedef void NSUncaughtExceptionHandler(NSException* exception);

// Installs the process-wide handler for exceptions that nothing caught (null removes it).
FOUNDATION_EXPORT void NSSetUncaughtExceptionHandler(NSUncaughtExceptionHandler* handler);
// The installed handler, or null.
FOUNDATION_EXPORT NSUncaughtExceptionHandler* NSGetUncaughtExceptionHandler();
// What an application's run loop does with an exception that escaped every handler: calls the
// installed handler; when there is none, or when it returns, writes
// "*** Terminating app due to uncaught exception 'NAME', reason: 'REASON'" to standard error
// and aborts the process.
[[noreturn]] FOUNDATION_EXPORT void NSHandleUncaughtException(NSException* exception);
