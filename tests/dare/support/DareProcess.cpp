/*
 * Starts dare with fork and exec in two ways: on pipes, where one call runs it to its end, and on
 * a pseudo-terminal, where a TerminalSession stays in step with it. The pipe runs share one
 * routine, which takes a Launch and moves input and both outputs in a single poll loop before it
 * reaps the child. A session gathers output only while a test waits for text or for the end, and
 * each successful wait for text moves on the place where the next one searches. System calls that
 * fail in the test throw, while a child that cannot get as far as dare exits with 127.
 */
#include "DareProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// The result points into the strings themselves, so `strings` must stay alive and unchanged until
// exec has used it. The closing null is how execve finds the end of argv and of the environment.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& string : strings) {
    result.push_back(string.data());
  }
  result.push_back(nullptr);
  return result;
}

// Must directly follow the call it judges, since another call in between could overwrite errno.
void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }
}

// The test's own variables, less DARE_PLUGIN_PATH and those that `environment` sets, then those.
std::vector<std::string> childEnvironment(const Environment& environment) {
  std::vector<std::string> replaced{"DARE_PLUGIN_PATH"};
  for (const auto& variable : environment) {
    replaced.push_back(variable.first);
  }
  std::vector<std::string> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry = *variable;
    // Compares the whole name before the '=', so DARE_PLUGIN_PATH_X=1 would stay although it
    // begins with a dropped name.
    if (std::ranges::none_of(replaced, [&](const std::string& name) { return entry.substr(0, entry.find('=')) == name; })) {
      envp.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : environment) {
    envp.push_back(name + "=" + value);
  }
  return envp;
}

// The status of the child once it ended: its exit status, or 128 + the signal that ended it.
int statusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus); }

// How a test starts dare beyond its command line.
struct Launch {
  const std::string* input = nullptr;       // piped into standard input; /dev/null without it
  int closedDescriptor = -1;                // 0, 1 or 2: closed in dare from its start
  std::string_view interruptOnceWritten{};  // once standard output holds it, SIGINT after SIGINT
  bool guarded = false;                     // SIGALRM ends a dare that hangs (status 142)
  const std::function<void(std::string_view)>* client = nullptr;  // runs with the first line of standard output
};

constexpr unsigned kGuardSeconds = 20;

// Runs the dare at `program` as `launch` says.
DareOutcome runDare(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder,
                    const Environment& environment, const Launch& launch) {
  // Everything that allocates is built before the fork, because the child may not allocate between
  // fork and exec.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = childEnvironment(environment);
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envpPointers = pointers(envp);

  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe ends out of dare; the copies that dup2 makes below do
  // not carry the flag. Were dare to inherit the writing end of its own input, it would never see
  // that input end.
  check(pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe2");
  int in[2] = {-1, -1};
  if (launch.input != nullptr) {
    // A child that ends before taking all its input must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    check(pipe2(in, O_CLOEXEC) == 0, "pipe2");
    // The test's end alone: a write takes what fits, and the loop below writes the rest later.
    check(fcntl(in[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  } else {
    in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    check(in[0] >= 0, "open /dev/null");
  }
  const pid_t child = fork();
  check(child >= 0, "fork");
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (chdir(folder.c_str()) != 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      _exit(127);
    }
    // Comes after the dup2 calls, which would otherwise open the descriptor again.
    if (launch.closedDescriptor >= 0) {
      close(launch.closedDescriptor);
    }
    if (launch.guarded) {
      alarm(kGuardSeconds);  // lasts across exec
    }
    // The path is used as it stands, with no search through PATH, and after the chdir, so a
    // relative one counts from `folder`. execve returns only when it fails.
    execve(argvPointers[0], argvPointers.data(), envpPointers.data());
    _exit(127);
  }
  // The test must give up its copies of the writing ends: while one is open, read never reports
  // the end of the output and the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  DareOutcome outcome;
  // The input is written as the child takes it, so that neither side waits on a full pipe.
  size_t written = 0;
  // poll skips an entry whose descriptor is negative, so -1 marks a stream that is finished or,
  // for the input, was never there.
  pollfd streams[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  if (in[1] >= 0 && launch.input->empty()) {
    close(in[1]);
    streams[2].fd = -1;
  }
  std::string* texts[2] = {&outcome.out, &outcome.err};
  bool interrupting = false;
  bool clientRan = false;
  // Counts the two output streams alone. The loop ends when both have reached their end, not when
  // the child exits, so output still in the pipes at its exit is collected.
  int open = 2;
  while (open > 0) {
    if (interrupting) {
      // The child is reaped only after the loop, so its process id cannot pass to another process,
      // and a signal to a child that has already ended does no harm.
      kill(child, SIGINT);
    }
    // With a timeout of 0 the loop comes straight round to the next SIGINT; otherwise it sleeps
    // until a stream has something to do.
    if (poll(streams, 3, interrupting ? 0 : -1) < 0) {
      check(errno == EINTR, "poll");
      continue;
    }
    // Any event counts, not just POLLOUT: once the child has closed its input, poll reports an
    // error and the write then fails with EPIPE, which ends the feeding.
    if (streams[2].fd >= 0 && streams[2].revents != 0) {
      const ssize_t put = write(streams[2].fd, launch.input->data() + written, launch.input->size() - written);
      // A write may take only a part. If the first takes 65536 of 200000 bytes, the next starts at
      // byte 65536.
      written += put > 0 ? static_cast<size_t>(put) : 0;
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == launch.input->size()) {
        close(streams[2].fd);
        streams[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) {
        continue;
      }
      char buffer[65536];
      const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<size_t>(got));
        // Searches all the output so far rather than the last read, so a text split between two
        // reads is still found. Once set, the flag stays set.
        interrupting = interrupting || (i == 0 && !launch.interruptOnceWritten.empty() &&
                                        outcome.out.find(launch.interruptOnceWritten) != std::string::npos);
        // The client runs on this thread, so nothing is read from dare until it returns.
        if (i == 0 && launch.client != nullptr && !clientRan && outcome.out.find('\n') != std::string::npos) {
          clientRan = true;
          (*launch.client)(std::string_view(outcome.out).substr(0, outcome.out.find('\n')));
        }
      } else if (got == 0 || errno != EINTR) {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  rusage usage{};
  // wait4 serves in place of waitpid because it also gives the child's resource usage; Linux
  // counts ru_maxrss in kilobytes.
  check(wait4(child, &status, 0, &usage) == child, "wait4");
  outcome.status = statusOf(status);
  outcome.maxResidentKilobytes = usage.ru_maxrss;
  return outcome;
}

}  // namespace

DareOutcome RunDare(const std::vector<std::string>& arguments, const std::string& folder, const Environment& environment) {
  return runDare(DARE_EXECUTABLE, arguments, folder, environment, {});
}

DareOutcome RunDareCopy(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder) {
  return runDare(program, arguments, folder, {}, {});
}

DareOutcome RunDareWithInput(const std::vector<std::string>& arguments, const std::string& folder, const std::string& input) {
  return runDare(DARE_EXECUTABLE, arguments, folder, {}, {.input = &input});
}

DareOutcome RunDareWithClosedDescriptor(int closed, const std::vector<std::string>& arguments, const std::string& folder) {
  return runDare(DARE_EXECUTABLE, arguments, folder, {}, {.closedDescriptor = closed, .guarded = true});
}

// An empty `started` never sets off the signals.
DareOutcome RunDareInterrupted(const std::vector<std::string>& arguments, const std::string& folder, const std::string& input,
                               std::string_view started) {
  return runDare(DARE_EXECUTABLE, arguments, folder, {}, {.input = &input, .interruptOnceWritten = started, .guarded = true});
}

// If dare ends without writing a line end, `client` does not run. The alarm in dare keeps counting
// while it does.
DareOutcome RunDareWithClient(const std::vector<std::string>& arguments, const std::string& folder,
                              const std::function<void(std::string_view firstLine)>& client) {
  return runDare(DARE_EXECUTABLE, arguments, folder, {}, {.guarded = true, .client = &client});
}

namespace {

constexpr int kGuardMilliseconds = 20000;

}  // namespace

TerminalSession::TerminalSession(const std::vector<std::string>& arguments, const std::string& folder,
                                 const Environment& environment) {
  std::vector<std::string> argv{DARE_EXECUTABLE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Environment variables = environment;
  variables.emplace_back("TERM", "dumb");
  std::vector<std::string> envp = childEnvironment(variables);
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envpPointers = pointers(envp);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  // forkpty makes the terminal the child's controlling one and its descriptors 0, 1 and 2, so a
  // typed Ctrl-C can reach dare as a signal.
  child_ = forkpty(&terminal_, nullptr, nullptr, &size);
  check(child_ >= 0, "forkpty");
  if (child_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (chdir(folder.c_str()) != 0) {
      _exit(127);
    }
    execve(argvPointers[0], argvPointers.data(), envpPointers.data());
    _exit(127);
  }
  // Keeps children that the test starts later from inheriting this side of the terminal.
  fcntl(terminal_, F_SETFD, FD_CLOEXEC);
}

TerminalSession::~TerminalSession() {
  // waitForEnd leaves -1 here, and kill with -1 would signal every process the test may signal.
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  close(terminal_);
}

void TerminalSession::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t put = write(terminal_, keys.data(), keys.size());
    if (put < 0) {
      check(errno == EINTR, "write to the terminal");
      continue;
    }
    keys.remove_prefix(static_cast<size_t>(put));
  }
}

// True means only that waiting may go on: an interrupted call returns it with nothing added. On
// false, closed_ tells an ended terminal from one that stayed quiet.
bool TerminalSession::collect() {
  pollfd shown{terminal_, POLLIN, 0};
  const int ready = poll(&shown, 1, kGuardMilliseconds);
  if (ready < 0) {
    check(errno == EINTR, "poll");
    return true;
  }
  if (ready == 0) {
    return false;
  }
  char buffer[4096];
  const ssize_t got = read(terminal_, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) {
    return true;
  }
  if (got <= 0) {
    closed_ = true;  // EIO: dare has closed its side
    return false;
  }
  shown_.append(buffer, static_cast<size_t>(got));
  return true;
}

testing::AssertionResult TerminalSession::waitFor(std::string_view text) {
  while (shown_.find(text, found_) == std::string::npos) {
    if (!collect()) {
      return testing::AssertionFailure() << "the terminal showed no " << testing::PrintToString(std::string(text))
                                         << " after " << testing::PrintToString(shown_.substr(0, found_))
                                         << ", only " << testing::PrintToString(shown_.substr(found_));
    }
  }
  // The next search starts behind this match. With "> 1\r\n> " shown, a first wait for "> " sets
  // found_ to 2, and a second finds the prompt at 5 and sets it to 7.
  found_ = shown_.find(text, found_) + text.size();
  return testing::AssertionSuccess();
}

testing::AssertionResult TerminalSession::waitUntilBlocked() {
  // The state is the field after the command's name, which ends with the last ')'.
  const std::string statFile = "/proc/" + std::to_string(child_) + "/task/" + std::to_string(child_) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMilliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew each round to get the current state. A file that cannot be read gives an empty
    // text, which counts as not blocked.
    std::ifstream stat(statFile);
    const std::string fields((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name = fields.rfind(')');
    // In "1234 (dare) S 1" the three characters from the last ')' are ") S"; S is an interruptible
    // sleep, while a running thread shows R.
    if (name != std::string::npos && fields.compare(name, 3, ") S") == 0) {
      return testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return testing::AssertionFailure() << "dare never blocked";
}

testing::AssertionResult TerminalSession::waitUntilEditing() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMilliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    termios settings{};
    // On the master side, the settings are those of dare's side.
    if (tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ICANON) == 0) {
      return testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return testing::AssertionFailure() << "the terminal stayed a line at a time";
}

int TerminalSession::waitForEnd() {
  // Reading on also keeps dare from blocking on a full terminal before it can end.
  while (collect()) {
  }
  if (!closed_) {
    kill(child_, SIGKILL);  // hung: the test fails on its status
  }
  int status = 0;
  check(waitpid(child_, &status, 0) == child_, "waitpid");
  // The process is reaped, so the destructor must neither signal nor wait for that id again.
  child_ = -1;
  return statusOf(status);
}

std::string Substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string marker = "@" + name + "@";
    // Goes on behind the inserted value, so a value that holds its own marker does not loop: with
    // A as "x@A@", "@A@" becomes "x@A@" and the search resumes at 4. Pairs apply in order, so a
    // later pair does replace its marker inside an earlier value.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
  }
  return text;
}
