// A script with everything dare must give for it, and the check that runs it in a folder.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "DareProcess.h"
#include "Scratch.h"

struct ScriptCase {
  const char* name;
  const char* script;
  const char* out;
  const char* err;
  int status;
};

inline std::ostream& operator<<(std::ostream& stream, const ScriptCase& c) { return stream << c.name; }

inline std::string ScriptCaseName(const testing::TestParamInfo<ScriptCase>& info) { return info.param.name; }

// Writes the script into `folder` as script.dare, runs `dare arguments...` there and compares
// everything it gave. In the script and in what it must give, each "@NAME@" of `values` stands
// for its value and "@FOLDER@" for the folder's path.
inline void ExpectScriptOutcome(const ScriptCase& c, const std::vector<std::string>& arguments, const ScratchFolder& folder,
                                std::vector<std::pair<std::string, std::string>> values = {}) {
  values.emplace_back("FOLDER", folder.path());
  folder.write("script.dare", Substitute(c.script, values));
  const DareOutcome outcome = RunDare(arguments, folder.path());
  EXPECT_EQ(outcome.out, Substitute(c.out, values));
  EXPECT_EQ(outcome.err, Substitute(c.err, values));
  EXPECT_EQ(outcome.status, c.status);
}
