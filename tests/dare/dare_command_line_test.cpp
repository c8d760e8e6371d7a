// The command line of dare: usage errors, which modules it loads and how it reports one that
// does not load, and `dare classes` as text and as JSON.
#include <gtest/gtest.h>

#include <filesystem>

#include "DareProcess.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kPaths{{"MODULE", DARE_TEST_MODULE}};

const char* const kUsage =
    "usage: dare [--plugin PATH]... classes [NAME] [--json]\n"
    "       dare [--plugin PATH]... run SCRIPT [ARGS...]\n"
    "       dare [--plugin PATH]... repl\n"
    "Without a command, on a terminal: the REPL.\n"
    "Modules: each --plugin PATH; without one, the files listed in DARE_PLUGIN_PATH\n"
    "(separated by ':'); without that, the modules of the build tree.\n";

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* err;  // before the usage text
};

std::ostream& operator<<(std::ostream& stream, const UsageCase& c) { return stream << c.name; }

const UsageCase kUsageErrors[] = {
    {"NoCommand", {}, "dare: no command given\n"},
    {"UnknownCommand", {"frobnicate"}, "dare: unknown command 'frobnicate'\n"},
    {"RunWithoutScript", {"run"}, "dare: run needs a script\n"},
    {"TwoClassNames", {"classes", "A", "B"}, "dare: classes takes at most one class name\n"},
    {"UnknownOption", {"--bogus", "classes"}, "dare: unknown option '--bogus'\n"},
    {"PluginWithoutFile", {"classes", "--plugin"}, "dare: --plugin needs a module file\n"},
    {"JsonWithRun", {"run", "--json", "script.dare"}, "dare: --json goes with classes\n"},
    {"JsonWithRepl", {"repl", "--json"}, "dare: --json goes with classes\n"},
    {"ReplWithOperands", {"repl", "script.dare"}, "dare: repl takes no operands\n"},
};

class DareUsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(DareUsageTest, ExitsWith2AndShowsTheUsage) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare(GetParam().arguments, folder.path());
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, std::string(GetParam().err) + kUsage);
  EXPECT_EQ(outcome.status, 2);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, DareUsageTest, testing::ValuesIn(kUsageErrors),
                         [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST(DareCommandLine, HelpGoesToStandardOutput) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare({"--help"}, folder.path());
  EXPECT_EQ(outcome.out, kUsage);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(DareCommandLine, ScriptThatCannotBeRead) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare({"--plugin", DARE_TEST_MODULE, "run", "missing.dare"}, folder.path());
  EXPECT_EQ(outcome.err, "dare: cannot read missing.dare\n");
  EXPECT_EQ(outcome.status, 2);
}

TEST(DareCommandLine, WhatFollowsTheScriptBelongsToTheScript) {
  ScratchFolder folder;
  folder.write("script.dare", "Print \"ran\"\n");
  const DareOutcome outcome =
      RunDare({"run", "--plugin", DARE_TEST_MODULE, "script.dare", "--bogus", "--plugin"}, folder.path());
  EXPECT_EQ(outcome.out, "ran\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(DareCommandLine, ModulesFromThePluginPathVariable) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare({"classes", "TestCounter"}, folder.path(),
                                      {{"DARE_PLUGIN_PATH", std::string("/nowhere/missing.so::") + DARE_TEST_MODULE}});
  EXPECT_EQ(outcome.err,
            "dare: /nowhere/missing.so: cannot be loaded: /nowhere/missing.so: cannot open shared object file: No such "
            "file or directory\n");
  EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')), "class TestCounter");
  EXPECT_EQ(outcome.status, 0);
}

TEST(DareCommandLine, PluginOptionsComeBeforeThePluginPathVariable) {
  ScratchFolder folder;
  const DareOutcome outcome =
      RunDare({"--plugin", DARE_TEST_MODULE, "classes", "TestCounter"}, folder.path(), {{"DARE_PLUGIN_PATH", "/nowhere/missing.so"}});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(DareCommandLine, ModulesOfTheBuildTreeByDefault) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare({"classes"}, folder.path());
  const std::string moduleInfo = std::string("module ") + DARE_FILE_HANDLE_MODULE +
                                 "\n  name: NSFileHandleQVX\n  identifier: org.qvx.plugins.NSFileHandleQVX\n  version: 12.4\n";
  EXPECT_NE(outcome.out.find(moduleInfo), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(DareCommandLine, ModuleThatIsNoSharedObject) {
  ScratchFolder folder;
  folder.write("broken.so", std::string(128, 'x'));
  const DareOutcome outcome = RunDare({"--plugin", "./broken.so", "--plugin", DARE_TEST_MODULE, "classes", "TestCounter"}, folder.path());
  EXPECT_EQ(outcome.err, "dare: ./broken.so: cannot be loaded: ./broken.so: invalid ELF header\n");
  EXPECT_EQ(outcome.status, 0);
}

TEST(DareCommandLine, UnknownClassName) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare({"--plugin", DARE_TEST_MODULE, "classes", "NSNothing"}, folder.path());
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dare: no class named 'NSNothing'\n");
  EXPECT_EQ(outcome.status, 2);
}

const char* const kTestCounterListing = R"(class TestCounter
  module: @MODULE@
  superclass: none
  properties:
    Value as Integer
  methods:
    Constructor
    Constructor(start as integer)
    Step as integer  (with setter)
    increment
    add(amount as integer) as integer
    scaled(factor as integer) as integer
    scaled(factor as double) as double
    label as string
    same as TestCounter
    announce
    byteSum(data as MemoryBlock) as integer
    fill(size as integer) as MemoryBlock
    fail(message as string)
  shared methods:
    make(value as integer) as TestCounter
    liveCount as integer
    join(a as string, b as string) as string
    join(a as string, b as string, c as string) as string
    parse(text as string, byref value as integer) as boolean
    find(value as integer, byref found as TestCounter) as boolean
    recycle(byref failure as RuntimeException)
    negate(flag as boolean) as boolean
    successor(value as UInt64) as UInt64
    squareRoot(value as double) as double
    quit(farewell as string)
    failWithCode(code as integer)

)";

const char* const kTestFailureListing = R"(class TestFailure
  module: @MODULE@
  superclass: RuntimeException
  properties:
    Code as Integer
  methods: none
  shared methods: none

)";

const char* const kModuleListing = R"(module @MODULE@
  name: TestCounter
  identifier: org.dare.tests.TestCounter
  version: 1.0

)";

TEST(DareClasses, OneClassAsItsModuleDeclaredIt) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare({"--plugin", DARE_TEST_MODULE, "classes", "testcounter"}, folder.path());
  EXPECT_EQ(outcome.out, Substitute(kTestCounterListing, kPaths));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

// The host's own classes come first, then the module's in the order it registered them, then
// each module's Info.
TEST(DareClasses, EveryClassThenEveryModule) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare({"--plugin", DARE_TEST_MODULE, "classes"}, folder.path());
  const std::string moduleClasses =
      Substitute(std::string(kTestCounterListing) + kTestFailureListing + kModuleListing, kPaths);
  ASSERT_GE(outcome.out.size(), moduleClasses.size());
  EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')), "class MemoryBlock");
  EXPECT_EQ(outcome.out.substr(outcome.out.size() - moduleClasses.size()), moduleClasses);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(DareClasses, OneClassAsJson) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare({"--plugin", DARE_TEST_MODULE, "classes", "TestFailure", "--json"}, folder.path());
  EXPECT_EQ(outcome.out, Substitute(R"({
  "classes": [
    {
      "name": "TestFailure",
      "module": "@MODULE@",
      "superclass": "RuntimeException",
      "properties": [
        {"name": "Code", "type": "Integer"}
      ],
      "methods": [],
      "sharedMethods": []
    }
  ],
  "modules": []
}
)", kPaths));
  EXPECT_EQ(outcome.status, 0);
}

TEST(DareClasses, EveryClassAndModuleAsJson) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare({"--json", "--plugin", DARE_TEST_MODULE, "classes"}, folder.path());
  const std::string end = Substitute(R"json(
    {
      "name": "TestCounter",
      "module": "@MODULE@",
      "superclass": null,
      "properties": [
        {"name": "Value", "type": "Integer"}
      ],
      "methods": [
        {"declaration": "Constructor", "setter": false},
        {"declaration": "Constructor(start as integer)", "setter": false},
        {"declaration": "Step as integer", "setter": true},
        {"declaration": "increment", "setter": false},
        {"declaration": "add(amount as integer) as integer", "setter": false},
        {"declaration": "scaled(factor as integer) as integer", "setter": false},
        {"declaration": "scaled(factor as double) as double", "setter": false},
        {"declaration": "label as string", "setter": false},
        {"declaration": "same as TestCounter", "setter": false},
        {"declaration": "announce", "setter": false},
        {"declaration": "byteSum(data as MemoryBlock) as integer", "setter": false},
        {"declaration": "fill(size as integer) as MemoryBlock", "setter": false},
        {"declaration": "fail(message as string)", "setter": false}
      ],
      "sharedMethods": [
        "make(value as integer) as TestCounter",
        "liveCount as integer",
        "join(a as string, b as string) as string",
        "join(a as string, b as string, c as string) as string",
        "parse(text as string, byref value as integer) as boolean",
        "find(value as integer, byref found as TestCounter) as boolean",
        "recycle(byref failure as RuntimeException)",
        "negate(flag as boolean) as boolean",
        "successor(value as UInt64) as UInt64",
        "squareRoot(value as double) as double",
        "quit(farewell as string)",
        "failWithCode(code as integer)"
      ]
    },
    {
      "name": "TestFailure",
      "module": "@MODULE@",
      "superclass": "RuntimeException",
      "properties": [
        {"name": "Code", "type": "Integer"}
      ],
      "methods": [],
      "sharedMethods": []
    }
  ],
  "modules": [
    {"file": "@MODULE@", "name": "TestCounter", "identifier": "org.dare.tests.TestCounter", "version": "1.0"}
  ]
}
)json", kPaths);
  ASSERT_GE(outcome.out.size(), end.size());
  EXPECT_EQ(outcome.out.substr(0, 16), "{\n  \"classes\": [");
  EXPECT_EQ(outcome.out.substr(outcome.out.size() - end.size()), end);
  EXPECT_EQ(outcome.status, 0);
}

TEST(DareClasses, JsonEscapesWhatItQuotes) {
  ScratchFolder folder;
  const std::string name = "a \"quoted\" \\ name\t.so";
  std::filesystem::copy_file(DARE_TEST_MODULE, folder.path() + "/" + name);
  const DareOutcome outcome = RunDare({"--plugin", "./" + name, "classes", "--json"}, folder.path());
  const std::string modules = R"(  "modules": [
    {"file": "./a \"quoted\" \\ name\u0009.so", "name": "TestCounter", "identifier": "org.dare.tests.TestCounter", "version": "1.0"}
  ]
}
)";
  ASSERT_GE(outcome.out.size(), modules.size());
  EXPECT_EQ(outcome.out.substr(outcome.out.size() - modules.size()), modules);
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
