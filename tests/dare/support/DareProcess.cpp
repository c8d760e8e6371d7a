#include "DareProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& string : strings) {
    result.push_back(string.data());
  }
  result.push_back(nullptr);
  return result;
}

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }
}

}  // namespace

namespace {

// Runs the dare at `program` with standard input from /dev/null, or else from a pipe that gets
// `input`.
DareOutcome runDare(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder,
                    const Environment& environment, const std::string* input) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The test's own variables, less DARE_PLUGIN_PATH and those that `environment` sets.
  std::vector<std::string> replaced{"DARE_PLUGIN_PATH"};
  for (const auto& variable : environment) {
    replaced.push_back(variable.first);
  }
  std::vector<std::string> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry = *variable;
    if (std::ranges::none_of(replaced, [&](const std::string& name) { return entry.substr(0, entry.find('=')) == name; })) {
      envp.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : environment) {
    envp.push_back(name + "=" + value);
  }
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envpPointers = pointers(envp);

  int out[2];
  int err[2];
  check(pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe2");
  int in[2] = {-1, -1};
  if (input != nullptr) {
    // A child that ends before taking all its input must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    check(pipe2(in, O_CLOEXEC) == 0, "pipe2");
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
    execve(argvPointers[0], argvPointers.data(), envpPointers.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);

  DareOutcome outcome;
  // The input is written as the child takes it, so that neither side waits on a full pipe.
  size_t written = 0;
  pollfd streams[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  if (in[1] >= 0 && input->empty()) {
    close(in[1]);
    streams[2].fd = -1;
  }
  std::string* texts[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    if (poll(streams, 3, -1) < 0) {
      check(errno == EINTR, "poll");
      continue;
    }
    if (streams[2].fd >= 0 && streams[2].revents != 0) {
      const ssize_t put = write(streams[2].fd, input->data() + written, input->size() - written);
      written += put > 0 ? static_cast<size_t>(put) : 0;
      if ((put < 0 && errno != EINTR) || written == input->size()) {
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
      } else if (got == 0 || errno != EINTR) {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  rusage usage{};
  check(wait4(child, &status, 0, &usage) == child, "wait4");
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.maxResidentKilobytes = usage.ru_maxrss;
  return outcome;
}

}  // namespace

DareOutcome RunDare(const std::vector<std::string>& arguments, const std::string& folder, const Environment& environment) {
  return runDare(DARE_EXECUTABLE, arguments, folder, environment, nullptr);
}

DareOutcome RunDareCopy(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder) {
  return runDare(program, arguments, folder, {}, nullptr);
}

DareOutcome RunDareWithInput(const std::vector<std::string>& arguments, const std::string& folder, const std::string& input) {
  return runDare(DARE_EXECUTABLE, arguments, folder, {}, &input);
}

std::string Substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string marker = "@" + name + "@";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
  }
  return text;
}
