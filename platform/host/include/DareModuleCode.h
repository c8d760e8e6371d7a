// How the host runtime runs module code: inside an autorelease pool and a call of module code
// of its own, with the host exception the code raises kept for the caller. Part of the runtime's
// headers so that a call resolved once (ResolvedCall in DareHost.h) runs its routine inline in
// the caller's code.
#pragma once

#include <DarePluginSDK.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSException.h>

#include <cstddef>
#include <utility>

namespace dare::host::runtime {

// The calls of module code in progress on the thread, and the host exception raised and not
// yet handed over: during a call, the one raised during it (each call keeps the one of its
// caller aside until it returns); outside any call, the one raised at the top level.
struct ModuleCalls {
  REALobjectStruct* pending = nullptr;
  size_t depth = 0;
};
// The runtime links into programs alone, so the thread's block is the program's own: every
// call reaches the state at a fixed offset in it, without a register to hold the offset.
[[gnu::tls_model("local-exec")]] extern constinit thread_local ModuleCalls moduleCalls;

// Ends a call of module code that a C++ exception leaves: the call goes, a host exception
// pending then is reported, the caller's comes back, and the call's pool stays in place for the
// enclosing pool to drain, unless it is the thread's bottom pool (at mark 0), which drains.
void leaveThrown(REALobjectStruct* callersPending, NSAutoreleasePool::Mark mark);
// Hands an NSException that left the outermost call of module code to NSHandleUncaughtException,
// as the top of an application's run loop would; what the handler throws leaves the call as
// leaveThrown says.
void handleUncaught(NSException* exception, REALobjectStruct* callersPending, NSAutoreleasePool::Mark mark);

// Runs module code inside an autorelease pool and a call of module code of its own; answers the
// host exception the code left pending (with its lock, for the caller), or null. A C++
// exception passes through (see leaveThrown), except an NSException that leaves the outermost
// call (see handleUncaught). The pool is pushed and popped here, and a thrown exception ends the
// call in a handler, so that a call that returns pays for nothing else. Inline, with the body,
// for the reason bench/module_io_bench.cpp gives beside its small read.
template <class Body>
[[gnu::always_inline]] inline REALobjectStruct* runModuleCode(Body&& body) {
  const NSAutoreleasePool::Mark mark = NSAutoreleasePool::push();
  ModuleCalls& calls = moduleCalls;
  REALobjectStruct* const callersPending = std::exchange(calls.pending, nullptr);
  ++calls.depth;
  try {
    body();
  } catch (NSException* exception) {
    if (calls.depth > 1) {
      leaveThrown(callersPending, mark);
      throw;  // on to the module code that called the host
    }
    handleUncaught(exception, callersPending, mark);
  } catch (...) {
    leaveThrown(callersPending, mark);
    throw;
  }
  --calls.depth;
  REALobjectStruct* const raised = std::exchange(calls.pending, callersPending);
  NSAutoreleasePool::pop(mark);
  return raised;
}
// Throws the HostException of `raised`, taking over its lock.
[[noreturn]] void throwRaised(REALobjectStruct* raised);

}  // namespace dare::host::runtime
