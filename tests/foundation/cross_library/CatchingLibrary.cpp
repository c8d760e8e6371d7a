// Built with hidden visibility, as a plug-in module is: its catches must still match the
// classes of Foundation and of the raising library.
#include <Foundation/NSString.h>

#include <cstring>

#include "CrossLibrary.h"

namespace {

void Report(CatchReport::Clause clause, NSException* exception, CatchReport* report) {
  report->clause = clause;
  report->isLibraryException = exception->isKindOfClass<LibraryException>();
  std::strncpy(report->name, exception->name()->UTF8String(), sizeof report->name - 1);
  std::strncpy(report->reason, exception->reason()->UTF8String(), sizeof report->reason - 1);
}

}  // namespace

void CatchEitherClass(RaiseFunction* raise, CatchReport* report) {
  try {
    raise();
  } catch (LibraryException* exception) {
    Report(CatchReport::kLibraryException, exception, report);
  } catch (NSException* exception) {
    Report(CatchReport::kNSException, exception, report);
  }
}

void CatchAsNSException(RaiseFunction* raise, CatchReport* report) {
  try {
    raise();
  } catch (NSException* exception) {
    Report(CatchReport::kNSException, exception, report);
  }
}

OSErr ReadGestaltValue(OSType selector, intptr_t* value) { return Gestalt(selector, value); }
