/*
 * Makes and raises the exceptions that the catching library must recognise, and stores Gestalt
 * values for it to read back.
 */
#include <Foundation/NSString.h>

#include "CrossLibrary.h"

LibraryException::LibraryException() = default;
// Defined here rather than inline, so the class's vtable and type information are emitted in this
// library alone.
LibraryException::~LibraryException() = default;

LibraryException* LibraryException::exceptionWithReason(NSString* reason) {
  auto* exception = new LibraryException();
  exception->initWithName_reason_userInfo(CFSTR("LibraryException"), reason, nullptr);
  return static_cast<LibraryException*>(exception->autorelease());
}

void RaiseInvalidArgument() {
  NSException::raise_format(NSInvalidArgumentException, CFSTR("bad value %d"), 42);
}

void RaiseLibraryException() { LibraryException::exceptionWithReason(CFSTR("raised"))->raise(); }

void ThrowLibraryExceptionItself() { throw LibraryException::exceptionWithReason(CFSTR("thrown")); }

void PublishGestaltValue(OSType selector, intptr_t value) { SetGestaltValue(selector, value); }
