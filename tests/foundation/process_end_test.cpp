// How a process ends: an uncaught exception, and ExitToShell. Each case runs in a forked child
// (these tests are single-threaded, and the child calls only the function under test).
#include <Carbon/Carbon.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "FoundationScenario.h"

namespace {

// How a child ended and what it wrote; the defaults match neither a normal exit nor a signal.
struct ChildEnd {
  bool exited = false;
  int status = -1;  // the exit status, or the signal that ended the child
  std::string out;
  std::string err;
};

// Reads until the end of file, which comes only when every copy of the writing end is closed. A
// read error ends the loop too, with the text so far.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, size_t(count));
  }
  return text;
}

// Forks, runs the body with both output streams led into pipes, and gathers the output before
// waiting for the child. A body that returns counts as exit status 0.
ChildEnd RunInChild(const std::function<void()>& body) {
  int out[2];
  int err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  std::fflush(nullptr);  // or the child would write the parent's buffered output again
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    body();
    // Leaves without the atexit handlers and stdio flushing that would run in an ordinary exit.
    _exit(0);
  }
  // The parent's copies of the writing ends have to go first, or ReadAll would never see the end.
  close(out[1]);
  close(err[1]);
  ChildEnd end;
  end.out = ReadAll(out[0]);  // small enough that the child never blocks on the other pipe
  end.err = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  end.exited = WIFEXITED(status);
  // abort gives exited false and status SIGABRT; _exit(7) gives exited true and status 7.
  end.status = end.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  return end;
}

void ReportingHandler(NSException* exception) {
  std::fprintf(stderr, "handler saw %s\n", exception->name()->UTF8String());
}

void ExitingHandler(NSException* exception) {
  ReportingHandler(exception);
  // _exit does not flush stdio, so the handler does it first.
  std::fflush(stderr);
  _exit(7);
}

class ProcessEnd : public FoundationScenario {};

TEST_F(ProcessEnd, AnUncaughtExceptionGoesToTheHandlerThenAborts) {
  struct Case {
    const char* what;
    NSUncaughtExceptionHandler* handler;
    NSString* name;
    NSString* reason;
    bool exited;
    int status;
    const char* err;
  };
  // The expected text is compared whole, so it also fixes the order: the handler's line comes
  // before the report, and a handler that exits leaves no report.
  const Case cases[] = {
      {"no handler: the report, then abort", nullptr, NSInvalidArgumentException, CFSTR("*** bad value: 42"), false,
       SIGABRT,
       "*** Terminating app due to uncaught exception 'NSInvalidArgumentException', reason: '*** bad value: "
       "42'\n"},
      {"no name and no reason", nullptr, nullptr, nullptr, false, SIGABRT,
       "*** Terminating app due to uncaught exception '(null)', reason: '(null)'\n"},
      {"a handler that returns: the handler, the report, then abort", ReportingHandler, NSRangeException,
       CFSTR("index 3"), false, SIGABRT,
       "handler saw NSRangeException\n"
       "*** Terminating app due to uncaught exception 'NSRangeException', reason: 'index 3'\n"},
      {"a handler that ends the process itself", ExitingHandler, NSGenericException, CFSTR("stop"), true, 7,
       "handler saw NSGenericException\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildEnd end = RunInChild([&] {
      // Set in the child only, so the parent still has no handler when TheHandlerIsProcessWide
      // begins.
      NSSetUncaughtExceptionHandler(c.handler);
      NSHandleUncaughtException(NSException::alloc()->initWithName_reason_userInfo(c.name, c.reason, nullptr));
    });
    EXPECT_EQ(end.exited, c.exited);
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.err, c.err);
    EXPECT_EQ(end.out, "");
  }
}

TEST_F(ProcessEnd, TheHandlerIsProcessWide) {
  EXPECT_EQ(NSGetUncaughtExceptionHandler(), nullptr);
  NSSetUncaughtExceptionHandler(ReportingHandler);
  EXPECT_EQ(NSGetUncaughtExceptionHandler(), &ReportingHandler);
  // Put back, because a handler left in place would stay for every later test in the process.
  NSSetUncaughtExceptionHandler(nullptr);
  EXPECT_EQ(NSGetUncaughtExceptionHandler(), nullptr);
}

TEST_F(ProcessEnd, ExitToShellFlushesAndEndsWithStatusThree) {
  const ChildEnd end = RunInChild([] {
    // Registered to prove that it is not run: its line must be missing from the output below.
    std::atexit([] { std::fputs("atexit handler ran\n", stdout); });
    std::setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);  // buffered too, so the flush matters
    std::fputs("pending output", stdout);
    std::fputs("pending error", stderr);
    ExitToShell();
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 3);
  EXPECT_EQ(end.out, "pending output");
  EXPECT_EQ(end.err, "pending error");
}

}  // namespace
