// A script with everything dare must give for it, and the checks that run it in a folder: as a
// script, and line by line in the REPL.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "DareProcess.h"
#include "NamedCase.h"
#include "Scratch.h"

struct ScriptCase {
  std::string name;
  std::string script;
  std::string out;
  std::string err;
  int status;  // of `dare run`; the REPL goes on after a failure, then ends with 1
};

inline std::ostream& operator<<(std::ostream& stream, const ScriptCase& c) { return stream << c.name; }

inline std::string ScriptCaseName(const testing::TestParamInfo<ScriptCase>& info) { return info.param.name; }

// A script that does not parse: dare runs none of it, says where it went wrong (line and
// column) and what it expected there, and exits with status 2.
struct ParseErrorCase : NamedCase {
  const char* script;
  const char* diagnostic;  // after "SCRIPT:"
};

// The ScriptCase of a script that does not parse: nothing on standard output, "@SOURCE@:" and
// the diagnostic on standard error.
inline ScriptCase Refused(const ParseErrorCase& c) { return {c.name, c.script, "", std::string("@SOURCE@:") + c.diagnostic + "\n", 2}; }

// Texts that stand for "@NAME@" in a script and in what it must give.
using Values = std::vector<std::pair<std::string, std::string>>;

// Writes the script into `folder` as script.dare, runs `dare arguments...` there and compares
// everything it gave. In the script and in what it must give, each "@NAME@" of `values` stands
// for its value, "@FOLDER@" for the folder's path and "@SOURCE@" for "script.dare", the name
// that diagnostics give the script.
inline void ExpectScriptOutcome(const ScriptCase& c, const std::vector<std::string>& arguments,
                                const ScratchFolder& folder = ScratchFolder(), Values values = {}) {
  values.emplace_back("FOLDER", folder.path());
  values.emplace_back("SOURCE", "script.dare");
  folder.write("script.dare", Substitute(c.script, values));
  const DareOutcome outcome = RunDare(arguments, folder.path());
  EXPECT_EQ(outcome.out, Substitute(c.out, values));
  EXPECT_EQ(outcome.err, Substitute(c.err, values));
  EXPECT_EQ(outcome.status, c.status);
}

// Feeds the script to `dare options... repl` in `folder`, which also holds it as script.dare,
// followed by one more statement, which shows that the session goes on. The status is that of
// `dare run`, except that a script that does not parse (2) fails in the REPL as any statement
// does (1). The values stand in as for ExpectScriptOutcome, except that "@SOURCE@" stands for
// "repl".
inline void ExpectReplOutcome(const ScriptCase& c, std::vector<std::string> options,
                              const ScratchFolder& folder = ScratchFolder(), Values values = {}) {
  values.emplace_back("FOLDER", folder.path());
  values.emplace_back("SOURCE", "repl");
  const std::string statements = Substitute(c.script, values);
  folder.write("script.dare", statements);
  options.emplace_back("repl");
  const DareOutcome outcome = RunDareWithInput(options, folder.path(), statements + "Print \"the session goes on\"\n");
  EXPECT_EQ(outcome.out, Substitute(c.out, values) + "the session goes on\n");
  EXPECT_EQ(outcome.err, Substitute(c.err, values));
  EXPECT_EQ(outcome.status, c.status == 2 ? 1 : c.status);
}

// Runs the script with `dare options... run script.dare`, then feeds it to `dare options... repl`,
// each in a folder of its own: both give the same, except that the REPL session goes on after a
// failure, then ends with status 1.
inline void ExpectInScriptAndRepl(const ScriptCase& c, const std::vector<std::string>& options, const Values& values = {}) {
  {
    SCOPED_TRACE("dare run");
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"run", "script.dare"});
    ExpectScriptOutcome(c, arguments, ScratchFolder(), values);
  }
  SCOPED_TRACE("dare repl");
  ExpectReplOutcome(c, options, ScratchFolder(), values);
}
