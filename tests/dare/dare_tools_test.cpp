// The small tools of examples/ beside the commands they stand for: each tool reads its standard
// input through a pipe that dare takes as it comes, read by read, and gives byte for byte what
// the command gives on the same input, with the same status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "DareProcess.h"
#include "Scratch.h"

namespace {

struct Tool {
  const char* example;
  std::vector<std::string> arguments;
  const char* command;  // the same, as sh runs it
};

const Tool kTools[] = {
    {"fgrep", {"é,"}, "grep -F 'é,'"},
    {"wc", {}, "wc -l"},
    {"cut", {",", "2"}, "cut -d, -f2"},
    {"uniq", {}, "uniq -c"},
};

struct Input {
  const char* name;
  std::string text;
};

// Over 64 KiB of lines, each of them three times in a row, so that reads end inside lines (and
// inside characters) wherever the pipe cuts them.
std::string ManyLines() {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) {
    const int n = i / 3;
    text += "line " + std::to_string(n) + "," + std::string(static_cast<size_t>(n % 50), 'x') + (n % 4 == 0 ? "é," : "e,") +
            "日本," + std::to_string(n % 7) + "\n";
  }
  return text;
}

const Input kInputs[] = {
    {"Empty", ""},
    {"NoFinalLineEnd", "a,b\na,b\nc,é,d"},
    {"CrLf", "a,b\r\na,b\r\na,b\nplain\r\n\r\n\r\né,x\r\n"},
    {"Utf8", "naïve,café,über\nnaïve,café,über\n日本語,テキスト\n😀,é,\nno delimiter é\n,\n"},
    {"LinesWithoutTheDelimiter", "one\ntwo\n\n\nthree,\n,four\none\n"},
    {"OverOneRead", ManyLines()},
    // The first read of the pipe ends inside "é" at 64 KiB, and a line is longer than a read.
    {"ACharacterAcrossTheFirstRead",
     std::string(65535, 'x') + "é,tail\nafter,é,\n" + std::string(70000, 'y') + ",é,\nlast,é,"},
};

struct CommandOutcome {
  std::string out;
  int status;
};

// What `command` gives in `folder`, with its standard input from the file `input` there.
CommandOutcome RunCommand(const std::string& command, const std::string& folder, const std::string& input) {
  FILE* pipe = popen(("cd '" + folder + "' && LC_ALL=C " + command + " < " + input).c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  CommandOutcome outcome;
  char buffer[65536];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    outcome.out.append(buffer, got);
  }
  const int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class DareToolTest : public testing::TestWithParam<std::tuple<Tool, Input>> {};

TEST_P(DareToolTest, GivesWhatTheCommandGives) {
  const auto& [tool, input] = GetParam();
  ScratchFolder folder;
  folder.write("input.txt", input.text);
  const CommandOutcome expected = RunCommand(tool.command, folder.path(), "input.txt");
  std::vector<std::string> arguments{"run", std::string(DARE_EXAMPLES_DIR) + "/" + tool.example + ".dare"};
  arguments.insert(arguments.end(), tool.arguments.begin(), tool.arguments.end());
  const DareOutcome outcome = RunDareWithInput(arguments, folder.path(), input.text);
  EXPECT_EQ(outcome.out, expected.out);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, expected.status);
}

INSTANTIATE_TEST_SUITE_P(Tools, DareToolTest, testing::Combine(testing::ValuesIn(kTools), testing::ValuesIn(kInputs)),
                         [](const testing::TestParamInfo<std::tuple<Tool, Input>>& info) {
                           return std::string(std::get<0>(info.param).example) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
