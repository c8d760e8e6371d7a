// What the system tells of this process's threads, for scenarios that wait until a thread has
// got somewhere: the threads there are, their names, and the system call one is blocked in.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/types.h>

// The ids of this process's threads.
inline std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return ids;
}

// The name of thread `id`; empty once the thread is gone.
inline std::string ThreadName(pid_t id) {
  std::ifstream file("/proc/self/task/" + std::to_string(id) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// The ids of this process's threads that bear the name `name`.
inline std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> named;
  for (pid_t id : ThreadIds()) {
    if (ThreadName(id) == name) {
      named.push_back(id);
    }
  }
  return named;
}

// Whether thread `id` is blocked in one of the system calls `numbers` (SYS_...).
inline bool ThreadIsInSystemCall(pid_t id, std::initializer_list<long> numbers) {
  // The call's number first, then its arguments; "running" while the thread runs.
  std::ifstream file("/proc/self/task/" + std::to_string(id) + "/syscall");
  std::string first;
  if (!(file >> first) || first == "running") {
    return false;
  }
  const long number = std::strtol(first.c_str(), nullptr, 10);
  for (long wanted : numbers) {
    if (number == wanted) {
      return true;
    }
  }
  return false;
}
