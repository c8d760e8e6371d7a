#include "Interrupts.h"

#include <Foundation/FoundationInterruptCheck.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSRunLoop.h>
#include <Foundation/NSString.h>
#include <fcntl.h>
#include <pthread.h>
#include <script/Interrupt.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

namespace dare::tool {
namespace {

// What Ctrl-C does at the moment: end dare; end the line at the prompt; count for the next prompt
// (between the statements of an interactive REPL); stop the statement; or nothing, once it stopped
// a statement outside an interactive REPL, while dare says so and ends by it.
enum class Mode { EndProcess, AtPrompt, BetweenPrompts, Running, Ending };
static_assert(std::atomic<Mode>::is_always_lock_free, "the signal handler reads it");

// What the handler reads and writes; set before it is installed.
std::atomic<Mode> mode{Mode::EndProcess};
Mode modeBetweenStatements = Mode::EndProcess;
std::atomic<bool> promptInterrupted{false};
pthread_t hostThread;
thread_local bool onHostThread = false;
int wakeRead = -1;   // the waker's end of its pipe
int wakeWrite = -1;  // the handler's

// Nudges: a signal that a timer sends the host's thread every few milliseconds, from a Ctrl-C
// that stops a statement or ends the line at the prompt until the statement or the prompt ends.
// Ctrl-C ends a blocking call only when it comes during the call; one that came just before the
// call began is seen at the next nudge, which ends the call with EINTR as well. SIGURG, whose
// default action is to ignore it, since the system sends it to no process that did not ask.
constexpr int kNudge = SIGURG;
constexpr long kNudgePeriodNanoseconds = 5'000'000;
timer_t nudgeTimer;
std::atomic<bool> nudging{false};  // only the host's thread, in the handler and out, touches it

void onNudge(int) {}

// Async-signal-safe.
void startNudging() {
  if (nudging.exchange(true, std::memory_order_relaxed)) {
    return;
  }
  constexpr timespec period{0, kNudgePeriodNanoseconds};
  const itimerspec everyPeriod{period, period};
  timer_settime(nudgeTimer, 0, &everyPeriod, nullptr);
}

// On the host's thread, once the mode is one in which Ctrl-C nudges no more. A nudge that the
// timer sent before is delivered as timer_settime returns, outside any blocking call.
void stopNudging() {
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the handler sees the new mode first
  if (!nudging.load(std::memory_order_relaxed)) {
    return;
  }
  const itimerspec never{};
  timer_settime(nudgeTimer, 0, &never, nullptr);
  nudging.store(false, std::memory_order_relaxed);
}

constexpr char kWake = 'w';
constexpr char kStop = 's';

void onInterrupt(int) {
  const int savedErrno = errno;
  if (!onHostThread) {
    pthread_kill(hostThread, SIGINT);  // the host's blocking call is the one to end
  } else {
    switch (mode.load(std::memory_order_relaxed)) {
      case Mode::Running:
        script::RequestInterrupt();
        ::write(wakeWrite, &kWake, 1);
        startNudging();
        break;
      case Mode::AtPrompt:
        promptInterrupted.store(true, std::memory_order_relaxed);
        startNudging();
        break;
      case Mode::BetweenPrompts:
        promptInterrupted.store(true, std::memory_order_relaxed);
        break;
      case Mode::EndProcess:
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
        break;
      case Mode::Ending:
        break;
    }
  }
  errno = savedErrno;
}

void leave() {
  mode.store(modeBetweenStatements, std::memory_order_relaxed);
  stopNudging();
}

// Wakes the host thread's run loop each time the handler asks, with a notification that no one
// observes: a wait in the run loop then finds the interrupt asked for.
class RunLoopWaker : NonCopyable {
 public:
  explicit RunLoopWaker(NSRunLoop* hostLoop) : hostLoop_(hostLoop) {
    // Started with SIGINT blocked, which it keeps, so that the kernel never gives it the signal.
    sigset_t interrupt;
    sigset_t previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ~RunLoopWaker() {
    while (::write(wakeWrite, &kStop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  void run() {
    while (true) {
      char request = 0;
      const ssize_t got = ::read(wakeRead, &request, 1);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0 || request == kStop) {
        return;
      }
      NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
      hostLoop_->performNotification(NSNotification::notificationWithName_object_userInfo(
          NSString::stringWithUTF8String("DareInterruptNotification"), nullptr, nullptr));
      pool->drain();
    }
  }

  NSRunLoop* const hostLoop_;
  std::thread thread_;
};

std::unique_ptr<RunLoopWaker> waker;

// Foundation's interrupt check, after a blocking call of the host's thread that a signal ended:
// a statement that Ctrl-C stops gives the call up.
bool stopsBlockingCall() {
  return onHostThread && mode.load(std::memory_order_relaxed) == Mode::Running && script::InterruptRequested();
}

[[noreturn]] void failWithoutInterrupts(const char* missing) {
  std::fprintf(stderr, "dare: no %s for Ctrl-C: %s\n", missing, std::strerror(errno));
  std::exit(2);
}

}  // namespace

InterruptHandler::InterruptHandler(bool atPrompt) {
  hostThread = pthread_self();
  onHostThread = true;
  modeBetweenStatements = atPrompt ? Mode::BetweenPrompts : Mode::EndProcess;
  leave();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    failWithoutInterrupts("pipe");
  }
  wakeRead = ends[0];
  wakeWrite = ends[1];
  sigevent toHostThread{};
  toHostThread.sigev_notify = SIGEV_THREAD_ID;
  toHostThread.sigev_signo = kNudge;
  toHostThread._sigev_un._tid = gettid();
  if (timer_create(CLOCK_MONOTONIC, &toHostThread, &nudgeTimer) != 0) {
    failWithoutInterrupts("timer");
  }
  waker = std::make_unique<RunLoopWaker>(NSRunLoop::currentRunLoop());
  FoundationSetInterruptCheck(stopsBlockingCall);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call fails with EINTR
  action.sa_handler = onNudge;
  sigaction(kNudge, &action, nullptr);
  action.sa_handler = onInterrupt;
  sigaction(SIGINT, &action, nullptr);
}

// Once Ctrl-C stopped a statement, dare ends by it: until EndAsInterrupted has flushed what was
// written and puts the default action back, further Ctrl-C are ignored.
InterruptHandler::~InterruptHandler() {
  signal(SIGINT, mode.load(std::memory_order_relaxed) == Mode::Ending ? SIG_IGN : SIG_DFL);
  timer_delete(nudgeTimer);
  signal(kNudge, SIG_DFL);
  FoundationSetInterruptCheck(nullptr);
  waker.reset();
  close(wakeRead);
  close(wakeWrite);
  mode.store(Mode::EndProcess, std::memory_order_relaxed);
  onHostThread = false;
}

void InterruptHandler::EndAsInterrupted() {
  std::cout.flush();
  std::fflush(nullptr);
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
  std::_Exit(kInterruptedStatus);  // only where SIGINT is blocked
}

InterruptHandler::RunningScope::RunningScope() {
  script::ClearInterrupt();
  mode.store(Mode::Running, std::memory_order_relaxed);
}
// A statement that Ctrl-C stopped takes every Ctrl-C that came meanwhile. One that came too late
// to stop the statement (while a line was only being parsed, say) counts where the statement
// ends: for the prompt, or for dare.
InterruptHandler::RunningScope::~RunningScope() {
  if (stopped_) {
    mode.store(modeBetweenStatements == Mode::EndProcess ? Mode::Ending : modeBetweenStatements, std::memory_order_relaxed);
    stopNudging();
    script::ClearInterrupt();
    return;
  }
  leave();
  if (script::InterruptRequested()) {
    script::ClearInterrupt();
    if (modeBetweenStatements == Mode::BetweenPrompts) {
      promptInterrupted.store(true, std::memory_order_relaxed);
    } else {
      EndAsInterrupted();
    }
  }
}

InterruptHandler::PromptScope::PromptScope() { mode.store(Mode::AtPrompt, std::memory_order_relaxed); }
InterruptHandler::PromptScope::~PromptScope() {
  promptInterrupted.store(false, std::memory_order_relaxed);
  leave();
}
bool InterruptHandler::PromptScope::interrupted() const { return promptInterrupted.load(std::memory_order_relaxed); }

}  // namespace dare::tool
