// The command line of dare: usage errors, scripts it cannot read, which modules it loads and how
// it reports one that does not load, `dare classes` as text and as JSON, and the built-ins given
// what they cannot work with, in a script and in a REPL session that outlives each failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "CountedScenario.h"
#include "DareProcess.h"
#include "Golden.h"
#include "LoopbackSocket.h"
#include "Scratch.h"
#include "ScriptCase.h"

namespace {

// Substitute takes the key without its at signs and puts this path where a text says "@MODULE@".
// Both expectWritten and the check of standard error use the table, so the golden listings can
// name the module without knowing where the build put it.
const Values kPaths{{"MODULE", DARE_TEST_MODULE}};

// Read before main runs, along with the other golden texts. Objects at namespace scope in one
// source file are set up from top to bottom, so this one has to stay above kCommandLines, which
// copies its value into the two help cases.
const std::string kUsage = Golden("usage.out");

// A command line that dare must refuse before it does any work.
struct UsageCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within its table.
  const char* name;
  // What follows the program's name; an empty list runs dare with no argument at all.
  std::vector<std::string> arguments;
  // Ends with its own newline, because the usage text is joined straight onto it.
  const char* err;  // before the usage text
};

// GoogleTest calls this to show the parameter of a failed test; without it the struct would be
// printed as raw bytes. It is found by argument-dependent lookup, so it has to stay in the
// namespace of UsageCase.
std::ostream& operator<<(std::ostream& stream, const UsageCase& c) { return stream << c.name; }

// The place of an option matters in some rows. In JsonWithRun, --json stands before the script,
// since after it the word would be an argument of the script and no error. In PluginWithoutFile,
// --plugin comes last, so that no word is left to be taken as its file.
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

// The folder stays empty, so the script.dare that JsonWithRun and ReplWithOperands name does not
// exist. Getting the usage error rather than "cannot read" shows that the command line is judged
// before a script is opened.
TEST_P(DareUsageTest, ExitsWith2AndShowsTheUsage) {
  ScratchFolder folder;
  const DareOutcome outcome = RunDare(GetParam().arguments, folder.path());
  EXPECT_EQ(outcome.out, "");
  // The whole of standard error is compared, so a second diagnostic, or a usage text printed
  // twice, fails the case.
  EXPECT_EQ(outcome.err, GetParam().err + kUsage);
  EXPECT_EQ(outcome.status, 2);
}

// The function gives each case its own name in place of an index, as in
// CommandLines/DareUsageTest.ExitsWith2AndShowsTheUsage/NoCommand, which lets one case be picked
// with a filter.
INSTANTIATE_TEST_SUITE_P(CommandLines, DareUsageTest, testing::ValuesIn(kUsageErrors),
                         [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

struct UnreadableScriptCase {
  const char* name;
  // Either relative to the scratch folder, where dare runs, or absolute.
  const char* script;
  // The system's own text for the error number, without the path and the newline that the test
  // adds.
  const char* reason;
  bool refusedByPermission;  // shown only where the system refuses this user the file
};

std::ostream& operator<<(std::ostream& stream, const UnreadableScriptCase& c) { return stream << c.name; }

// The rows bring about four different errors: ENOENT, EISDIR, ENOTDIR and EACCES. The folder is a
// case of its own because Linux lets a folder be opened for reading and refuses only the read, so
// a check of the open alone would miss it. PathThroughAFile depends on the test having written
// script.dare as a regular file.
const UnreadableScriptCase kUnreadableScripts[] = {
    {"MissingFile", "missing.dare", "No such file or directory", false},
    {"Folder", ".", "Is a directory", false},
    {"PathThroughAFile", "script.dare/inside.dare", "Not a directory", false},
    // A write-only setting of the kernel, which not even root may read.
    {"WriteOnlyFile", "/proc/sys/vm/compact_memory", "Permission denied", true},
};

class DareUnreadableScriptTest : public testing::TestWithParam<UnreadableScriptCase> {};

TEST_P(DareUnreadableScriptTest, ExitsWith2AndGivesTheSystemsReason) {
  const UnreadableScriptCase& c = GetParam();
  // Whether this file is refused depends on the user and on the system, for instance inside a
  // container, so the test first tries to open it itself.
  if (c.refusedByPermission) {
    const int descriptor = open(c.script, O_RDONLY | O_CLOEXEC);
    // Kept at once, since a later call may change errno. After a successful open the value means
    // nothing, and the condition below then does not look at it.
    const int error = errno;
    if (descriptor >= 0) {
      close(descriptor);
    }
    // Only EACCES leads to the reason the case expects. A system without this file would give
    // ENOENT, and the case is then skipped rather than failed.
    if (descriptor >= 0 || error != EACCES) {
      GTEST_SKIP() << c.script << " is not refused to this user here";
    }
  }
  ScratchFolder folder;
  // A script that would print if it were run, so the empty output below shows that dare did not
  // fall back on it. It is also the regular file that PathThroughAFile tries to go through.
  folder.write("script.dare", "Print \"ran\"\n");
  // The test module does load, which leaves the script as the only thing that can stop dare.
  const DareOutcome outcome = RunDare({"--plugin", DARE_TEST_MODULE, "run", c.script}, folder.path());
  EXPECT_EQ(outcome.out, "");
  // The path is repeated as it was given on the command line: "." stays "." and is not resolved to
  // the scratch folder.
  EXPECT_EQ(outcome.err, std::string("dare: cannot read ") + c.script + ": " + c.reason + "\n");
  EXPECT_EQ(outcome.status, 2);
}

INSTANTIATE_TEST_SUITE_P(Scripts, DareUnreadableScriptTest, testing::ValuesIn(kUnreadableScripts),
                         [](const testing::TestParamInfo<UnreadableScriptCase>& info) { return std::string(info.param.name); });

// --- Command lines with the output they give ---

// Where an expected text stands in what dare wrote.
enum class Where { Whole, Start, End, Within };

// One condition on the output. A case may have several, such as one for the start and one for the
// end, where the text in between is not pinned down.
struct Expected {
  Where where;
  // An empty text is a real condition only with Whole, where it demands no output; with the other
  // places it matches whatever was written.
  std::string text;  // "@MODULE@" stands for the test module's path
};

// A file put into the scenario's folder before dare runs: `bytes`, or a copy of the file `copyOf`.
struct FolderFile {
  // Relative to the scratch folder. Designated initializers have to follow the order of these
  // members.
  std::string name;
  std::string bytes{};
  // When this is empty, `bytes` is written instead, so a case that sets neither gets an empty
  // file.
  std::string copyOf{};
};

// One run of dare: what it is given, then what it must give back. The tables fill it by position,
// so a new member in the middle would shift the values of every row.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  // Variables handed to RunDare for the child, such as DARE_PLUGIN_PATH.
  Environment environment;
  std::vector<FolderFile> files;
  std::vector<Expected> out;  // none: standard output is not looked at
  // Compared whole after "@MODULE@" has been replaced; an empty text demands that standard error
  // stays empty.
  std::string err;
  int status;
};

std::ostream& operator<<(std::ostream& stream, const CommandLineCase& c) { return stream << c.name; }

// The classes and the module of the test module as `dare classes` lists them, as text and as
// JSON, and the host's FolderItem with the members the host language gives it; TestCounter's
// JSON entry as it stands before another.
const std::string kTestCounterListing = Golden("classes/TestCounter.txt");
const std::string kTestFailureListing = Golden("classes/TestFailure.txt");
const std::string kModuleListing = Golden("classes/module.txt");
const std::string kTestCounterJson = Golden("classes/TestCounter.json");
const std::string kTestFailureJson = Golden("classes/TestFailure.json");
const std::string kFolderItemListing = Golden("classes/FolderItem.txt");
const std::string kFolderItemJson = Golden("classes/FolderItem.json");

// The end of a JSON listing whose only module is the test module, loaded from `file` (as JSON
// writes it).
std::string testModuleJson(const std::string& file) {
  // The name is inserted unchanged, so the caller has to escape it first. The raw literal that
  // follows starts with the quote that closes the file's value.
  return "  \"modules\": [\n    {\"file\": \"" + file +
         R"(", "name": "TestCounter", "identifier": "org.dare.tests.TestCounter", "version": "1.0"})" + "\n  ]\n}\n";
}

// A file name with every character that JSON must escape.
const std::string kQuotedName = "a \"quoted\" \\ name\t.so";

const CommandLineCase kCommandLines[] = {
    {"HelpGoesToStandardOutput", {"--help"}, {}, {}, {{Where::Whole, kUsage}}, "", 0},
    {"ShortHelpGoesToStandardOutput", {"run", "-h", "script.dare"}, {}, {}, {{Where::Whole, kUsage}}, "", 0},
    {"WhatFollowsTheScriptBelongsToTheScript",
     {"run", "--plugin", DARE_TEST_MODULE, "script.dare", "--bogus", "--plugin"},
     {},
     {{.name = "script.dare", .bytes = "Print \"ran\"\n"}},
     {{Where::Whole, "ran\n"}},
     "",
     0},
    {"ModulesFromThePluginPathVariable",
     {"classes", "TestCounter"},
     {{"DARE_PLUGIN_PATH", std::string("::") + DARE_TEST_MODULE + ":"}},
     {},
     {{Where::Start, "class TestCounter\n"}},
     "",
     0},
    {"PluginPathVariableThatNamesNoModule",
     {"classes"},
     {{"DARE_PLUGIN_PATH", ":"}},
     {},
     {{Where::Whole, ""}},
     "dare: DARE_PLUGIN_PATH names no module\n" + kUsage,
     2},
    // A module that does not load stops dare before anything runs.
    {"ModuleOfThePluginPathVariableThatDoesNotLoad",
     {"classes", "TestCounter"},
     {{"DARE_PLUGIN_PATH", std::string("/nowhere/missing.so:") + DARE_TEST_MODULE}},
     {},
     {{Where::Whole, ""}},
     "dare: /nowhere/missing.so: cannot be read: No such file or directory\n",
     2},
    {"VersionWithAModuleThatDoesNotLoad",
     {"--plugin", DARE_TEST_MODULE, "--plugin", "/nowhere/missing.so", "--version"},
     {},
     {},
     {{Where::Whole, ""}},
     "dare: /nowhere/missing.so: cannot be read: No such file or directory\n",
     2},
    // A name without a slash is a file of the working folder, not one on the library path.
    {"PluginNameWithoutASlashIsInTheWorkingFolder",
     {"--plugin", "counter.so", "classes"},
     {},
     {{.name = "counter.so", .copyOf = DARE_TEST_MODULE}},
     {{Where::Within, "\nmodule ./counter.so\n  name: TestCounter\n"}},
     "",
     0},
    {"PluginNameWithoutASlashIsNoLibraryToLookFor",
     {"--plugin", "libc.so.6", "classes"},
     {},
     {},
     {{Where::Whole, ""}},
     "dare: ./libc.so.6: cannot be read: No such file or directory\n",
     2},
    {"PluginPathVariableNameWithoutASlashIsInTheWorkingFolder",
     {"classes", "TestCounter"},
     {{"DARE_PLUGIN_PATH", "counter.so"}},
     {{.name = "counter.so", .copyOf = DARE_TEST_MODULE}},
     {{Where::Start, "class TestCounter\n"}},
     "",
     0},
    {"PluginOptionsComeBeforeThePluginPathVariable",
     {"--plugin", DARE_TEST_MODULE, "classes", "TestCounter"},
     {{"DARE_PLUGIN_PATH", "/nowhere/missing.so"}},
     {},
     {},
     "",
     0},
    {"ModulesOfTheBuildTreeByDefault",
     {"classes"},
     {},
     {},
     {{Where::Within, std::string("module ") + DARE_FILE_HANDLE_MODULE +
                          "\n  name: NSFileHandleQVX\n  identifier: org.qvx.plugins.NSFileHandleQVX\n  version: 12.4\n"}},
     "",
     0},
    // The host's messages are dare's: the second copy's classes are refused.
    {"SamePluginTwice",
     {"--plugin", DARE_TEST_MODULE, "--plugin", DARE_TEST_MODULE, "classes", "TestCounter"},
     {},
     {},
     {{Where::Start, "class TestCounter\n"}},
     "dare: class TestCounter from @MODULE@ is already registered by @MODULE@\n"
     "dare: class TestFailure from @MODULE@ is already registered by @MODULE@\n",
     0},
    {"ModuleThatIsNoSharedObject",
     {"--plugin", "./broken.so", "--plugin", DARE_TEST_MODULE, "classes", "TestCounter"},
     {},
     {{.name = "broken.so", .bytes = std::string(128, 'x')}},
     {{Where::Whole, ""}},
     "dare: ./broken.so: is not an ELF file\n",
     2},
    {"UnknownClassName", {"--plugin", DARE_TEST_MODULE, "classes", "NSNothing"}, {}, {}, {{Where::Whole, ""}},
     "dare: no class named 'NSNothing'\n", 2},
};

const CommandLineCase kClassListings[] = {
    // One class comes with the module that registered it.
    {"OneClassAsItsModuleDeclaredIt",
     {"--plugin", DARE_TEST_MODULE, "classes", "testcounter"},
     {},
     {},
     {{Where::Whole, kTestCounterListing + kModuleListing}},
     "",
     0},
    // A class of the host's own comes without a module.
    {"HostClassWithTheMembersOfTheLanguage",
     {"--plugin", DARE_TEST_MODULE, "classes", "FolderItem"},
     {},
     {},
     {{Where::Whole, kFolderItemListing}},
     "",
     0},
    {"HostClassWithTheMembersOfTheLanguageAsJson",
     {"--plugin", DARE_TEST_MODULE, "classes", "FolderItem", "--json"},
     {},
     {},
     {{Where::Whole, "{\n  \"classes\": [\n" + kFolderItemJson + "  ],\n  \"modules\": []\n}\n"}},
     "",
     0},
    {"MemoryBlockWithItsByte",
     {"--plugin", DARE_TEST_MODULE, "classes", "MemoryBlock"},
     {},
     {},
     {{Where::Within, "    StringValue(offset as integer, length as integer) as string  (with setter)\n"
                      "    Byte(index as integer) as integer  (with setter)\n  shared methods: none\n"}},
     "",
     0},
    // The host's own classes come first, then the module's in the order it registered them, then
    // each module's Info.
    {"EveryClassThenEveryModule",
     {"--plugin", DARE_TEST_MODULE, "classes"},
     {},
     {},
     {{Where::Start, "class MemoryBlock\n"}, {Where::End, kTestCounterListing + kTestFailureListing + kModuleListing}},
     "",
     0},
    {"OneClassAsJson",
     {"--plugin", DARE_TEST_MODULE, "classes", "TestFailure", "--json"},
     {},
     {},
     {{Where::Whole, "{\n  \"classes\": [\n" + kTestFailureJson + "  ],\n" + testModuleJson("@MODULE@")}},
     "",
     0},
    {"EveryClassAndModuleAsJson",
     {"--json", "--plugin", DARE_TEST_MODULE, "classes"},
     {},
     {},
     {{Where::Start, "{\n  \"classes\": ["},
      {Where::End, "\n" + kTestCounterJson + kTestFailureJson + "  ],\n" + testModuleJson("@MODULE@")}},
     "",
     0},
    {"JsonEscapesWhatItQuotes",
     {"--plugin", "./" + kQuotedName, "classes", "--json"},
     {},
     {{.name = kQuotedName, .copyOf = DARE_TEST_MODULE}},
     {{Where::End, testModuleJson(R"(./a \"quoted\" \\ name\u0009.so)")}},
     "",
     0},
};

// Checks one condition. The EXPECT macros do not end the test, so the remaining conditions of a
// case are still checked after a failure.
void expectWritten(const std::string& written, const Expected& expected) {
  const std::string text = Substitute(expected.text, kPaths);
  // Guards the End case against output shorter than the text. With 2 characters written and 4
  // expected, size() - 4 would wrap round and substr would throw std::out_of_range; with the
  // length cut to 2, the comparison fails in the ordinary way and shows both texts.
  const size_t length = std::min(text.size(), written.size());
  switch (expected.where) {
    case Where::Whole:
      EXPECT_EQ(written, text);
      break;
    case Where::Start:
      EXPECT_EQ(written.substr(0, length), text);
      break;
    case Where::End:
      EXPECT_EQ(written.substr(written.size() - length), text);
      break;
    case Where::Within:
      // The output is added by hand, because a failed comparison with npos would show only two
      // numbers.
      EXPECT_NE(written.find(text), std::string::npos) << written;
      break;
  }
}

class DareCommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(DareCommandLineTest, GivesItsOutputAndStatus) {
  const CommandLineCase& c = GetParam();
  ScratchFolder folder;
  // The files have to be in place before dare starts, since it loads its modules before it does
  // anything else.
  for (const FolderFile& file : c.files) {
    if (file.copyOf.empty()) {
      folder.write(file.name, file.bytes);
    } else {
      // A real copy, so that dare finds the module under another name in its working folder.
      // copy_file throws if it fails, which GoogleTest reports as a failure of this test.
      std::filesystem::copy_file(file.copyOf, folder.pathOf(file.name));
    }
  }
  const DareOutcome outcome = RunDare(c.arguments, folder.path(), c.environment);
  // With no condition the loop does nothing, and the case rests on standard error and the status
  // alone.
  for (const Expected& expected : c.out) {
    expectWritten(outcome.out, expected);
  }
  EXPECT_EQ(outcome.err, Substitute(c.err, kPaths));
  EXPECT_EQ(outcome.status, c.status);
}

// Held in a variable because two instantiations share it.
const auto kCommandLineCaseName = [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(CommandLines, DareCommandLineTest, testing::ValuesIn(kCommandLines), kCommandLineCaseName);
// A second table for the same test body. The prefix Classes keeps its tests apart, so a case name
// has to be unique only within its own table.
INSTANTIATE_TEST_SUITE_P(Classes, DareCommandLineTest, testing::ValuesIn(kClassListings), kCommandLineCaseName);

// A dare installed without its modules: it looks for them in its plug-in folder, and stops before
// anything runs at the first that is not there.
TEST(DareDefaultModules, ThatDoNotLoadStopDare) {
  ScratchFolder prefix;
  // The layout of an installation: the program in bin, its modules in lib/dare/plugins beside it.
  // The plug-in folder exists but is empty, so what dare misses is the file and not the folder.
  std::filesystem::create_directories(prefix.pathOf("bin"));
  std::filesystem::create_directories(prefix.pathOf("lib/dare/plugins"));
  // The program has to be copied, since dare looks for its default modules from where its own
  // executable lies; the one in the build tree would find the modules built there.
  std::filesystem::copy_file(DARE_EXECUTABLE, prefix.pathOf("bin/dare"));
  // Even --version, which needs no module, is not answered when a default module is missing.
  const DareOutcome outcome = RunDareCopy(prefix.pathOf("bin/dare"), {"--version"}, prefix.path());
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "dare: " + prefix.pathOf("lib/dare/plugins/NSFileHandleQVX.so") + ": cannot be read: No such file or directory\n");
  EXPECT_EQ(outcome.status, 2);
}

// --- Standard descriptors closed at the start ---

// dare started with one of descriptors 0 to 2 closed, as a shell's `<&-`, `>&-` or `2>&-` leaves
// it, with the default modules: the null device stands in for it, so that nothing dare opens
// takes its number. Standard input then gives the end; what goes to standard output or error is
// taken and kept nowhere.
struct ClosedDescriptorCase {
  const char* name;
  int closed;
  std::vector<std::string> arguments;
  const char* script;  // script.dare
  const char* out;
  const char* err;
  int status;
};

std::ostream& operator<<(std::ostream& stream, const ClosedDescriptorCase& c) { return stream << c.name; }

const ClosedDescriptorCase kClosedDescriptors[] = {
    // Empty data, which reaches the script as Nil.
    {"StandardInputGivesTheEnd", 0, {"run", "script.dare"}, "Print NSFileHandleQVX.fileHandleWithStandardInput.availableData Is Nil\n",
     "True\n", "", 0},
    {"StandardInputEndsTheRepl", 0, {"repl"}, "", "", "", 0},
    {"StandardOutputTakesWhatIsWritten", 1, {"run", "script.dare"},
     "NSFileHandleQVX.fileHandleWithStandardOutput.writeData(\"nowhere\")\nPrint \"nowhere\"\nRaise New NilObjectException\n", "",
     "script.dare:3:7: NilObjectException\n", 1},
    {"StandardErrorTakesWhatIsWritten", 2, {"run", "script.dare"},
     "NSFileHandleQVX.fileHandleWithStandardError.writeData(\"nowhere\")\nPrint \"written\"\n", "written\n", "", 0},
};

class DareClosedDescriptorTest : public testing::TestWithParam<ClosedDescriptorCase> {};

TEST_P(DareClosedDescriptorTest, NullDeviceStandsInForIt) {
  const ClosedDescriptorCase& c = GetParam();
  ScratchFolder folder;
  folder.write("script.dare", c.script);
  const DareOutcome outcome = RunDareWithClosedDescriptor(c.closed, c.arguments, folder.path());
  EXPECT_EQ(outcome.out, c.out);
  EXPECT_EQ(outcome.err, c.err);
  EXPECT_EQ(outcome.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DareClosedDescriptorTest, testing::ValuesIn(kClosedDescriptors),
                         [](const testing::TestParamInfo<ClosedDescriptorCase>& info) { return std::string(info.param.name); });

// --- Built-ins given what they cannot work with ---

const ScriptCase kBuiltInCases[] = {
    // --- Text and numbers ---
    {"ValOfANumberNoDoubleHolds", "Print Val(\" 2.5x\"), Val(\"\"), Val(\"-1e-3\")\nPrint Val(\"1e400\")\n", "2.5 0 -0.001\n",
     "@SOURCE@:2:7: RuntimeException: 1e400 is out of the range of Double\n", 1},
    {"ChrOfACodeBeyondUnicode", "Print Asc(Chr(1114111))\nPrint Chr(1114112)\n", "1114111\n",
     "@SOURCE@:2:7: RuntimeException: Chr(1114112): no character has that code\n", 1},
    {"ChrOfAHugeNumber", "Print Chr(1e300)\n", "", "@SOURCE@:1:7: RuntimeException: 1e+300 is out of the range of Integer\n", 1},
    {"HexOfAHugeNumber", "Print Hex(255), Hex(18446744073709551615)\nPrint Hex(-1e300)\n", "FF FFFFFFFFFFFFFFFF\n",
     "@SOURCE@:2:7: RuntimeException: -1e+300 is out of the range of Integer\n", 1},
    {"ArgsOutOfRange", "Print ArgCount\nPrint Args(1)\n", "0\n",
     "@SOURCE@:2:7: RuntimeException: Args(1) is out of range: ArgCount is 0\n", 1},
    {"ByteOutsideTheBlock", "Dim m As New MemoryBlock(2)\nm.Byte(1) = 255\nPrint m.Byte(1)\nPrint m.Byte(2)\n", "255\n",
     "@SOURCE@:4:8: RuntimeException: Byte(2) lies outside the MemoryBlock of 2 bytes\n", 1},
    {"ByteAssignedBeyond255", "Dim m As New MemoryBlock(2)\nm.Byte(0) = 256\n", "",
     "@SOURCE@:2:2: RuntimeException: a Byte holds 0 to 255, not 256\n", 1},

    // --- Folder items ---
    {"EmptyPath", "Print GetFolderItem(\"\").NativePath\n", "",
     "@SOURCE@:1:7: RuntimeException: GetFolderItem: an empty path names no file\n", 1},
    {"PathHoldingANulByte", "Print GetFolderItem(\"x\" + Chr(0) + \"y\").Exists\n", "",
     "@SOURCE@:1:7: RuntimeException: GetFolderItem: a path holding a NUL byte names no file\n", 1},
    {"ChildInsideItsFolder", "Print GetFolderItem(\"@FOLDER@\").Child(\"a b\").NativePath, GetFolderItem(\"/\").Child(\"tmp\").NativePath\n",
     "@FOLDER@/a b /tmp\n", "", 0},
    {"ChildNameHoldingANulByte", "Dim folder As FolderItem = GetFolderItem(\"@FOLDER@\")\nPrint folder.Child(\"a\" + Chr(0)).NativePath\n", "",
     "@SOURCE@:2:13: RuntimeException: Child: a name holding a NUL byte names no file\n", 1},
    {"ChildWithoutAName", "Dim folder As FolderItem = GetFolderItem(\"@FOLDER@\")\nPrint folder.Child(\"\").NativePath\n", "",
     "@SOURCE@:2:13: RuntimeException: Child: \"\" is no name of an item in a folder\n", 1},
    {"ChildNamedDot", "Dim folder As FolderItem = GetFolderItem(\"@FOLDER@\")\nPrint folder.Child(\".\").NativePath\n", "",
     "@SOURCE@:2:13: RuntimeException: Child: \".\" is no name of an item in a folder\n", 1},
    {"ChildNamedDotDot", "Dim folder As FolderItem = GetFolderItem(\"@FOLDER@\")\nPrint folder.Child(\"..\").NativePath\n", "",
     "@SOURCE@:2:13: RuntimeException: Child: \"..\" is no name of an item in a folder\n", 1},
    {"ChildOutsideItsFolder", "Dim folder As FolderItem = GetFolderItem(\"@FOLDER@\")\nPrint folder.Child(\"../x\").NativePath\n", "",
     "@SOURCE@:2:13: RuntimeException: Child: \"../x\" is no name of an item in a folder\n", 1},
    {"ChildInsideAnotherFolder", "Dim folder As FolderItem = GetFolderItem(\"@FOLDER@\")\nPrint folder.Child(\"a/b\").NativePath\n", "",
     "@SOURCE@:2:13: RuntimeException: Child: \"a/b\" is no name of an item in a folder\n", 1},
    {"ParentUpToTheRoot", "Print GetFolderItem(\"@FOLDER@\").Child(\"a\").Parent.NativePath, GetFolderItem(\"/\").Parent Is Nil\n",
     "@FOLDER@ True\n", "", 0},
    {"FolderItemMadeWithNew", "Dim f As New FolderItem\nPrint f.Parent Is Nil\n", "",
     "@SOURCE@:2:8: RuntimeException: Parent: the FolderItem has no path\n", 1},
    {"CreateFileOfAFolder", "Dim folder As FolderItem = GetFolderItem(\"@FOLDER@\")\nfolder.CreateFile\n", "",
     "@SOURCE@:2:7: RuntimeException: CreateFile @FOLDER@: Is a directory\n", 1},
    {"DeleteOfAFolderThatHoldsAFile", "Dim folder As FolderItem = GetFolderItem(\"@FOLDER@\")\nfolder.Delete\n", "",
     "@SOURCE@:2:7: RuntimeException: Delete @FOLDER@: Directory not empty\n", 1},
    {"RelativePathOnceTheWorkingFolderIsGone",
     "GetFolderItem(\"script.dare\").Delete\nGetFolderItem(\"@FOLDER@\").Delete\nPrint GetFolderItem(\"/tmp\").NativePath\n"
     "Print GetFolderItem(\"script.dare\").Exists\n",
     "/tmp\n", "@SOURCE@:4:7: RuntimeException: GetFolderItem: cannot find the working folder: No such file or directory\n", 1},

    // --- Sockets and notifications ---
    {"ConnectToWhatIsNoSocket", "Print ConnectToLoopback(0)\n", "",
     "@SOURCE@:1:7: RuntimeException: ConnectToLoopback(0): Socket operation on non-socket\n", 1},
    {"WaitOfNaNOrNegativeSecondsWaitsNoLonger",
     "Dim zero As Double\nPrint WaitForNotification(\"NSFileHandleReadCompletionNotification\", zero / zero) Is Nil\n"
     "Print WaitForNotification(\"NSFileHandleReadCompletionNotification\", -1) Is Nil\n",
     "True\nTrue\n", "", 0},
    // The second wait is as long as 64 bits of nanoseconds hold, and the deadline would not.
    {"WaitOfHugeSecondsEndsWithTheNotification", R"(Dim p As NSPipeQVX = NSPipeQVX.pipe
Dim reader As NSFileHandleQVX = p.fileHandleForReading
p.fileHandleForWriting.writeData("first")
reader.readInBackgroundAndNotify
Dim n As Notification = WaitForNotification("NSFileHandleReadCompletionNotification", 1e300)
Print n.Data.StringValue(0, n.Data.Size)
p.fileHandleForWriting.writeData("second")
reader.readInBackgroundAndNotify
n = WaitForNotification("NSFileHandleReadCompletionNotification", 9223372036)
Print n.Data.StringValue(0, n.Data.Size)
)",
     "first\nsecond\n", "", 0},
};

// Each scenario leaves this process's counts as it found them: its descriptors above all, since
// dare inherits those that a scenario opens for it.
class DareBuiltInFailureTest : public CountedScenario, public testing::WithParamInterface<ScriptCase> {};

// Each case is run twice, and "@SOURCE@" in its expected error stands for the source's name, which
// is not the same in a script and in a session.
TEST_P(DareBuiltInFailureTest, GivesTheSameInAScriptAndInTheRepl) { ExpectInScriptAndRepl(GetParam(), {}); }

INSTANTIATE_TEST_SUITE_P(Scripts, DareBuiltInFailureTest, testing::ValuesIn(kBuiltInCases), ScriptCaseName);

class DareBuiltInFailures : public CountedScenario {};

// Lowers this process's limit of descriptors, which dare inherits, for as long as it lives.
class DescriptorLimit {
 public:
  // Only the soft limit is lowered. The hard limit keeps its saved value, and so the destructor
  // may raise the soft one again without special rights.
  explicit DescriptorLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Runs at the end of the enclosing scope, also when an ASSERT leaves the test early, so later
  // tests in this process get their descriptors back.
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would put the limit back a second time, possibly while the first object still needs it
  // lowered.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(DareBuiltInFailures, EachSaysSoWhenNoDescriptorIsLeft) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' checks open descriptors of their own, and fail without one";
#endif
  const DescriptorLimit limit(64);
  ExpectInScriptAndRepl({"OutOfDescriptors", R"(Dim listener As Integer = ListenOnLoopback
Try
  While True
    Dim spare As Integer = ListenOnLoopback
  Wend
Catch e As RuntimeException
  Print e.Message
End Try
Try
  Print ConnectToLoopback(listener)
Catch e As RuntimeException
  Print e.Message
End Try
Dim t As FolderItem = GetTemporaryFolderItem
)",
                         "ListenOnLoopback: Too many open files\nConnectToLoopback: Too many open files\n",
                         "@SOURCE@:14:23: RuntimeException: GetTemporaryFolderItem: Too many open files\n", 1},
                        {});
}

// Leaves the descriptor open across exec, so that dare inherits it.
void LetDareInherit(int descriptor) { fcntl(descriptor, F_SETFD, 0); }

TEST_F(DareBuiltInFailures, ConnectToLoopbackRefusesASocketOfAnotherFamily) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  LetDareInherit(pair[0]);
  ExpectInScriptAndRepl({"UnixSocket", "Print ConnectToLoopback(@SOCKET@)\n", "",
                         "@SOURCE@:1:7: RuntimeException: ConnectToLoopback(@SOCKET@): Address family not supported by protocol\n", 1},
                        {}, {{"SOCKET", std::to_string(pair[0])}});
  close(pair[0]);
  close(pair[1]);
}

TEST_F(DareBuiltInFailures, ConnectToLoopbackRefusesANumberBeyondEveryDescriptor) {
  if (sizeof(void*) < 8) {
    GTEST_SKIP() << "an Integer holds no number beyond a descriptor's";
  }
  sockaddr_in address{};
  const int listener = ListenOnLoopback(&address);
  ASSERT_GE(listener, 0);
  LetDareInherit(listener);
  // Cut to its low 32 bits, the number would be the listener's.
  const std::string beyond = std::to_string((int64_t{1} << 32) + listener);
  ExpectInScriptAndRepl({"BeyondInt", "Print ConnectToLoopback(@BEYOND@)\n", "",
                         "@SOURCE@:1:7: RuntimeException: ConnectToLoopback(@BEYOND@): Bad file descriptor\n", 1},
                        {}, {{"BEYOND", beyond}});
  close(listener);
}

}  // namespace
