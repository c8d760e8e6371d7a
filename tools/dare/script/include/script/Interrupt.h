// Stopping the statement that runs, asked from a signal handler or from another thread. The
// interpreter looks at the request wherever it spends a step, and a host call that ends in a host
// exception while the request stands ends the statement the same way, since the exception is
// then what the interrupt made of a blocking call. WaitForNotification looks at it each time the
// run loop wakes: whoever asks while the host's thread may wait there also wakes its run loop
// (NSRunLoop::performNotification).
#pragma once

#include <atomic>

namespace dare::script {

// Thrown in place of what the statement would have done next. It is no std::exception and no
// host exception, so that neither a built-in's failure handling nor a script's Try or Finally
// takes it: it leaves the statement at once, and the session keeps the variables as they are.
struct Interrupted {};

namespace interrupt_detail {
inline constinit std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");
}  // namespace interrupt_detail

// Async-signal-safe.
inline void RequestInterrupt() noexcept { interrupt_detail::requested.store(true, std::memory_order_relaxed); }
inline bool InterruptRequested() noexcept { return interrupt_detail::requested.load(std::memory_order_relaxed); }
inline void ClearInterrupt() noexcept { interrupt_detail::requested.store(false, std::memory_order_relaxed); }

// Where the script library answers a request: it takes the request and throws Interrupted. A
// request still standing when the statement ends came too late to stop it.
inline void ThrowIfInterruptRequested() {
  if (InterruptRequested()) {
    ClearInterrupt();
    throw Interrupted();
  }
}

}  // namespace dare::script
