// What a blocking system call of Foundation does when a signal interrupts it (EINTR): it asks the
// program's interrupt check whether to give up, and without one, or when the check answers false,
// it runs again, as it always has. A program that wants a signal (Ctrl-C, say) to end a read or a
// write that would otherwise wait forever installs a check that answers true once that signal
// came, and handles the signal without SA_RESTART, so that the call fails with EINTR at all.
#pragma once

#include <Foundation/NSObject.h>

// Called on the thread whose call the signal interrupted, after the call returned (not inside
// the signal handler), and only then: a call that no signal interrupts never asks.
using FoundationInterruptCheck = bool (*)();

// Installs `check` for the whole process (null: always run again). A call that its check tells
// to give up fails as the system ended it, with EINTR: a read, write, truncate or synchronize
// raises NSFileHandleOperationException "*** -[NSFileHandle SELECTOR]: Interrupted system call",
// an opener answers nil (its NSError has the unknown-error code over NSPOSIXErrorDomain EINTR).
FOUNDATION_EXPORT void FoundationSetInterruptCheck(FoundationInterruptCheck check);
