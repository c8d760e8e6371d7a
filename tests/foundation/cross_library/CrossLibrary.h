// What the two test libraries share: an exception subclass whose key function lives in the
// raising library, and the entry points that the test looks up with dlsym.
#pragma once

#include <Carbon/Carbon.h>
#include <Foundation/NSException.h>

#define TEST_LIBRARY_EXPORT __attribute__((visibility("default")))

class FOUNDATION_EXPORT LibraryException : public NSException {
 public:
  // A new autoreleased exception named "LibraryException".
  static LibraryException* exceptionWithReason(NSString* reason);

 protected:
  LibraryException();
  ~LibraryException() override;
};

// Which handler of the catching library took an exception, and what it said.
struct CatchReport {
  enum Clause { kNothing, kNSException, kLibraryException } clause = kNothing;
  bool isLibraryException = false;  // by isKindOfClass, after the catch
  char name[64] = "";
  char reason[128] = "";
};

extern "C" {
typedef void RaiseFunction();

// The raising library, built with default visibility.
TEST_LIBRARY_EXPORT void RaiseInvalidArgument();          // NSException::raise_format
TEST_LIBRARY_EXPORT void RaiseLibraryException();         // raise(): thrown as NSException*
TEST_LIBRARY_EXPORT void ThrowLibraryExceptionItself();   // thrown as LibraryException*
TEST_LIBRARY_EXPORT void PublishGestaltValue(OSType selector, intptr_t value);

// The catching library, built with hidden visibility.
// Runs `raise` under `catch (LibraryException*)` then `catch (NSException*)`.
TEST_LIBRARY_EXPORT void CatchEitherClass(RaiseFunction* raise, CatchReport* report);
// Runs `raise` under `catch (NSException*)` alone.
TEST_LIBRARY_EXPORT void CatchAsNSException(RaiseFunction* raise, CatchReport* report);
TEST_LIBRARY_EXPORT OSErr ReadGestaltValue(OSType selector, intptr_t* value);
}
