/*
 * Runs the dare executable as a child process and collects its output, error text, exit status and
 * peak memory for the tests. RunDare prepares arguments and environment before the fork, drains
 * both pipes until they end, and then waits for the child. ScratchFolder supplies a temporary
 * folder that lasts as long as the object, and Substitute fills in markers in scripts and expected
 * texts. Failed system calls in the parent throw with the errno text.
 */
#include "DareProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace {

// The pointers lead into the strings themselves, so the vector must stay unchanged while they are
// in use. exec needs the closing null.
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

DareOutcome RunDare(const std::vector<std::string>& arguments, const std::string& folder, const Environment& environment) {
  std::vector<std::string> argv{DARE_EXECUTABLE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The test's own variables, less DARE_PLUGIN_PATH and those that `environment` sets.
  std::vector<std::string> replaced{"DARE_PLUGIN_PATH"};
  for (const auto& variable : environment) {
    replaced.push_back(variable.first);
  }
  std::vector<std::string> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry = *variable;
    // Compares the whole name before the "=": replacing PATH drops "PATH=/bin" but keeps
    // "PATHS=1".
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
  // The original descriptors close at exec, while the copies that dup2 makes on 0, 1 and 2 stay
  // open.
  check(pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe2");
  const int nullInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
  check(nullInput >= 0, "open /dev/null");
  const pid_t child = fork();
  check(child >= 0, "fork");
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (chdir(folder.c_str()) != 0 || dup2(nullInput, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      _exit(127);
    }
    execve(argvPointers[0], argvPointers.data(), envpPointers.data());
    _exit(127);
  }
  close(nullInput);
  // While the parent held a write end, read would never report the end and the loop would hang.
  close(out[1]);
  close(err[1]);

  DareOutcome outcome;
  // Both pipes are watched together, since a child blocked on a full one would never finish the
  // other.
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    if (poll(streams, 2, -1) < 0) {
      check(errno == EINTR, "poll");
      continue;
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
        // poll skips negative descriptors, so the finished stream drops out.
        streams[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  rusage usage{};
  check(wait4(child, &status, 0, &usage) == child, "wait4");
  // A child ended by signal 9 gives 137; one that could not start gives 127.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.maxResidentKilobytes = usage.ru_maxrss;
  return outcome;
}

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dare-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place.
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The error_code overload reports failures without throwing from the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchFolder::write(const std::string& name, const std::string& contents) const {
  const std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

std::string Substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string marker = "@" + name + "@";
    // The search resumes after the inserted value, so a value that contains its own marker does
    // not loop forever.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
  }
  return text;
}
