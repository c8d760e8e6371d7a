#include "Interrupts.h"

#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSRunLoop.h>
#include <Foundation/NSString.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "script/Interrupt.h"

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

using ReadFunction = ssize_t (*)(int, void*, size_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);

// The system's read and write, which dare's own stand in front of. Looked up before the handler
// is installed, which calls the system's write.
ReadFunction systemRead() {
  static const auto function = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  return function;
}

WriteFunction systemWrite() {
  static const auto function = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  return function;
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
        systemWrite()(wakeWrite, &kWake, 1);
        break;
      case Mode::AtPrompt:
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

void leave() { mode.store(modeBetweenStatements, std::memory_order_relaxed); }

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
    while (systemWrite()(wakeWrite, &kStop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  void run() {
    while (true) {
      char request = 0;
      const ssize_t got = systemRead()(wakeRead, &request, 1);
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

// The error with which a read or write of the calling thread ends after Ctrl-C, or 0 when it goes
// on: on the host's thread, ECANCELED in a statement to stop, EINTR at the prompt, so that the
// line editor ends the line even when Ctrl-C came between two of its reads. What dare writes
// between statements, the report of a stopped statement above all, is never cut short.
int interruptedCallError() {
  if (!onHostThread) {
    return 0;
  }
  switch (mode.load(std::memory_order_relaxed)) {
    case Mode::Running:
      return script::InterruptRequested() ? ECANCELED : 0;
    case Mode::AtPrompt:
      return promptInterrupted.load(std::memory_order_relaxed) ? EINTR : 0;
    case Mode::BetweenPrompts:
    case Mode::EndProcess:
    case Mode::Ending:
      break;
  }
  return 0;
}

// The system call, unless Ctrl-C came for it: then that error in place of the call, or of the
// EINTR with which the signal ended it.
template <class Call>
ssize_t unlessInterrupted(Call&& call) {
  if (const int error = interruptedCallError()) {
    errno = error;
    return -1;
  }
  const ssize_t done = call();
  if (done < 0 && errno == EINTR) {
    if (const int error = interruptedCallError()) {
      errno = error;
    }
  }
  return done;
}

}  // namespace

InterruptHandler::InterruptHandler(bool atPrompt) {
  systemRead();
  systemWrite();
  hostThread = pthread_self();
  onHostThread = true;
  modeBetweenStatements = atPrompt ? Mode::BetweenPrompts : Mode::EndProcess;
  leave();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "dare: no pipe for Ctrl-C: %s\n", std::strerror(errno));
    std::exit(2);
  }
  wakeRead = ends[0];
  wakeWrite = ends[1];
  waker = std::make_unique<RunLoopWaker>(NSRunLoop::currentRunLoop());
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call fails with EINTR
  sigaction(SIGINT, &action, nullptr);
}

// Once Ctrl-C stopped a statement, dare ends by it: until EndAsInterrupted has flushed what was
// written and puts the default action back, further Ctrl-C are ignored.
InterruptHandler::~InterruptHandler() {
  signal(SIGINT, mode.load(std::memory_order_relaxed) == Mode::Ending ? SIG_IGN : SIG_DFL);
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

// The process's read and write, in front of the system's, so that a read or write on the host's
// thread ends after Ctrl-C, even one that Foundation retries on EINTR (see Interrupts.h).
extern "C" [[gnu::visibility("default")]] ssize_t read(int descriptor, void* buffer, size_t count) {
  return dare::tool::unlessInterrupted([&] { return dare::tool::systemRead()(descriptor, buffer, count); });
}

extern "C" [[gnu::visibility("default")]] ssize_t write(int descriptor, const void* buffer, size_t count) {
  return dare::tool::unlessInterrupted([&] { return dare::tool::systemWrite()(descriptor, buffer, count); });
}
