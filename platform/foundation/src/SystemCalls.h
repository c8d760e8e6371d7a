// The library's way to the system: every system call goes through `systemCalls` (the table of
// FoundationTesting.h), and a call that a signal can interrupt through RetryInterrupted. Private
// to the library.
#pragma once

#include <Foundation/FoundationTesting.h>

#include <cerrno>

namespace foundation {

// The system's functions, unless a test replaced one.
extern constinit FoundationSystemCalls systemCalls;

// After a call that a signal interrupted: whether the program's interrupt check
// (FoundationInterruptCheck.h) says to give up. errno is EINTR again when it answers.
bool InterruptCheckGivesUp();

// Runs `call` (an entry of `systemCalls`, answering -1 with errno set when it fails) on
// `arguments` again each time a signal interrupts it, until it ends otherwise or the interrupt
// check gives up; answers what its last run answered.
template <class Call, class... Arguments>
auto RetryInterrupted(const Call& call, Arguments... arguments) {
  for (;;) {
    const auto result = call(arguments...);
    if (result != -1 || errno != EINTR || InterruptCheckGivesUp()) {
      return result;
    }
  }
}

}  // namespace foundation
