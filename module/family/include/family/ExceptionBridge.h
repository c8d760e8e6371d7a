// Cocoa exceptions never reach host code: the exception guard turns an NSException into a
// raised host exception of class NSExceptionQVX.
#pragma once

#include "family/Cocoa.h"

#include <DarePluginSDK.h>

// Raises a host NSExceptionQVX whose Message, Name and Reason describe `exception`; reports
// it as uncaught (and quits) when the host cannot create one.
void RaiseRBException(NSException* exception);
// Writes the report to standard error, shows it in a message box and quits the application.
// `exception` may be null: then it only quits.
[[noreturn]] void MyNSUncaughtExceptionHandler(NSException* exception);
// Writes the text of `string` (null: nothing) and a line feed to standard error. The caller
// keeps its lock.
void DebugLog(REALstringStruct* string);

// The exception guard around `body`, a routine's Cocoa messages and conversions. The routine
// sets its result to the default before the guard and assigns it in the body only once the
// message and the conversion have returned, so a raise leaves the default in place.
// An NSException (or subclass) becomes a raised host exception and the guard returns
// normally; the handler runs outside the try block, so an exception thrown by
// RaiseRBException leaves the routine in place of the first one. Any other thrown object is
// not caught and passes on unchanged.
template <class Body>
inline void ExceptionGuard(Body&& body) {
  try {
    body();
  } catch (NSException* exception) {
    RaiseRBException(exception);
  }
}
