// What dare's executable defines, as nm lists it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The output of `command`, run by the shell; empty when it prints nothing or does not run.
std::string outputOf(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, got);
    }
    pclose(pipe);
  }
  return output;
}

// The names of the symbols that dare defines.
std::vector<std::string> definedSymbols() {
  std::istringstream lines(outputOf(std::string("nm --defined-only '") + DARE_EXECUTABLE + "'"));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  return names;
}

// Ctrl-C reaches a blocking call through Foundation's interrupt check: dare puts no read or write
// of its own in front of the system's, for Foundation or for any other library it links.
TEST(DareSymbols, DefinesNoReadOrWriteOfItsOwn) {
  if (outputOf("command -v nm").empty()) {
    GTEST_SKIP() << "nm (binutils) is not installed here, so dare's symbols cannot be listed";
  }
  const std::vector<std::string> names = definedSymbols();
  ASSERT_NE(std::find(names.begin(), names.end(), "main"), names.end()) << "nm lists no symbols of " << DARE_EXECUTABLE;
  EXPECT_EQ(std::find(names.begin(), names.end(), "read"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "write"), names.end());
}

}  // namespace
