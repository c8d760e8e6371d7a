// Runs the dare executable as a child process, the way a user runs it, and collects everything
// it wrote and how it ended.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct DareOutcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  long maxResidentKilobytes = 0;
};

// Environment variables set for the child in place of the test's own; DARE_PLUGIN_PATH is
// left out unless given here.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `dare arguments...` in `folder`, with standard input from /dev/null.
DareOutcome RunDare(const std::vector<std::string>& arguments, const std::string& folder, const Environment& environment = {});
// The same for a copy of dare at `program`.
DareOutcome RunDareCopy(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder);
// The same with `input` piped into its standard input, which is closed once all is written.
DareOutcome RunDareWithInput(const std::vector<std::string>& arguments, const std::string& folder, const std::string& input);

// Replaces every "@NAME@" of `text` by its value.
std::string Substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& values);
