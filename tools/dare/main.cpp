// dare: the command-line host. Loads plug-in modules into the host runtime, lists the classes
// they register, runs host scripts, and runs the REPL.
#include <DareHost.h>
#include <common/Allocation.h>
#include <fcntl.h>
#include <script/Interpreter.h>
#include <script/Interrupt.h>
#include <script/Parser.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ClassListing.h"
#include "Diagnostics.h"
#include "Interrupts.h"
#include "Repl.h"

namespace {

namespace host = dare::host;

// Exit statuses; the module's uncaught-exception handler quits with 3 by itself, and Ctrl-C
// ends dare as it ends any program (InterruptHandler::kInterruptedStatus).
constexpr int kExitUncaughtException = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: dare [--plugin PATH]... classes [NAME] [--json]\n"
    "       dare [--plugin PATH]... run SCRIPT [ARGS...]\n"
    "       dare [--plugin PATH]... repl\n"
    "       dare [--plugin PATH]... --version\n"
    "       dare -h | --help\n"
    "Without a command, on a terminal: the REPL.\n"
    "Modules: each --plugin PATH; without one, the files listed in DARE_PLUGIN_PATH\n"
    "(separated by ':'); without that, the module and its sibling in the plug-in folder\n"
    DARE_PLUGIN_FOLDER " from dare's own folder, or, where there is none, the build tree's.\n"
    "A PATH without '/' names a file in the working folder. A module that does not load\n"
    "stops dare with status 2.\n";

struct CommandLine {
  std::vector<std::string> plugins;
  std::string command;
  std::vector<std::string> operands;  // classes: [NAME]; run: SCRIPT [ARGS...]; repl: none
  bool json = false;
  bool version = false;  // --version, whatever the command
};

int usageError(const std::string& problem) {
  std::cerr << "dare: " << problem << "\n" << kUsage;
  return kExitUsage;
}

// Options come anywhere before the script of `run`; what follows the script is the script's.
// Answers nothing and sets `problem` for a usage error.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& problem) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool scriptGiven = line.command == "run" && !line.operands.empty();
    if (scriptGiven || argument.empty() || argument[0] != '-') {
      if (line.command.empty()) {
        line.command = argument;
      } else {
        line.operands.push_back(argument);
      }
    } else if (argument == "--plugin" && i + 1 < argc) {
      line.plugins.emplace_back(argv[++i]);
    } else if (argument == "--json") {
      line.json = true;
    } else if (argument == "--version") {
      line.version = true;
    } else if (argument == "--help" || argument == "-h") {
      line.command = "help";
      return line;
    } else {
      problem = argument == "--plugin" ? "--plugin needs a module file" : "unknown option '" + argument + "'";
      return std::nullopt;
    }
  }
  if (line.version) {
    return line;
  }
  if (line.command.empty() && isatty(0) == 1) {
    line.command = "repl";
  }
  if (line.command.empty()) {
    problem = "no command given";
  } else if (line.command != "classes" && line.command != "run" && line.command != "repl") {
    problem = "unknown command '" + line.command + "'";
  } else if (line.command == "classes" && line.operands.size() > 1) {
    problem = "classes takes at most one class name";
  } else if (line.command == "run" && line.operands.empty()) {
    problem = "run needs a script";
  } else if (line.command == "repl" && !line.operands.empty()) {
    problem = "repl takes no operands";
  } else if (line.command != "classes" && line.json) {
    problem = "--json goes with classes";
  } else {
    return line;
  }
  return std::nullopt;
}

std::vector<std::string> splitPath(std::string_view list) {
  std::vector<std::string> files;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    if (colon != 0) {
      files.emplace_back(list.substr(0, colon));
    }
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return files;
}

// The module and its sibling. An installed dare takes them from the plug-in folder of its
// installation, DARE_PLUGIN_FOLDER from the folder of its own executable; a dare that has no such
// folder, the one in the build tree, takes the files of the build tree that built it.
std::vector<std::string> defaultModules() {
  std::vector<std::string> files = splitPath(DARE_DEFAULT_MODULES);
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return files;
  }
  const std::filesystem::path folder = (program.parent_path() / DARE_PLUGIN_FOLDER).lexically_normal();
  if (std::filesystem::is_directory(folder, error)) {
    for (std::string& file : files) {
      file = folder / std::filesystem::path(file).filename();
    }
  }
  return files;
}

// The --plugin files, or else those of DARE_PLUGIN_PATH, or else the default modules. A name
// without a slash is a file in the working folder, never one to look for on the library path.
// DARE_PLUGIN_PATH's empty entries are skipped, as a list built by `$DARE_PLUGIN_PATH:more` has
// them; one that names no file at all (":") is a usage error, answered by nothing with the
// problem set, rather than a dare that loads nothing.
std::optional<std::vector<std::string>> modulesToLoad(const CommandLine& line, std::string& problem) {
  std::vector<std::string> files;
  if (!line.plugins.empty()) {
    files = line.plugins;
  } else if (const char* path = std::getenv("DARE_PLUGIN_PATH"); path != nullptr && *path != '\0') {
    files = splitPath(path);
    if (files.empty()) {
      problem = "DARE_PLUGIN_PATH names no module";
      return std::nullopt;
    }
  } else {
    return defaultModules();
  }
  for (std::string& file : files) {
    if (file.find('/') == std::string::npos) {
      file.insert(0, "./");
    }
  }
  return files;
}

// Loads the modules in order; false, once the failure is reported, at the first that does not load.
bool loadModules(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    try {
      host::LoadModule(file);
    } catch (const host::ModuleError& error) {
      std::cerr << "dare: " << error.what() << "\n";  // the file name, then the reason
      return false;
    }
  }
  return true;
}

// Every class and every module, or one class and the module that registered it (none for the
// host's own).
int listClasses(const CommandLine& line) {
  dare::tool::Listing listing;
  if (line.operands.empty()) {
    listing.classes = host::Classes();
    listing.modules = host::Modules();
  } else if (const host::Class* c = host::FindClass(line.operands[0])) {
    listing.classes.push_back(c);
    std::ranges::copy_if(host::Modules(), std::back_inserter(listing.modules),
                         [&](const host::Module* module) { return module->file == c->module; });
  } else {
    std::cerr << "dare: no class named '" << line.operands[0] << "'\n";
    return kExitUsage;
  }
  (line.json ? dare::tool::printListingAsJson : dare::tool::printListing)(std::cout, listing);
  return 0;
}

// "dare VERSION", "line editing: libedit" (or "none", built without it), then "NAME VERSION" for
// each loaded module whose Info gives its version (CFBundleShortVersionString), NAME being the
// module file's name without its folder and extension.
int printVersions() {
  std::cout << "dare " << DARE_VERSION << "\n";
  std::cout << "line editing: " << DARE_LINE_EDITING << "\n";
  for (const host::Module* module : host::Modules()) {
    if (const auto version = module->info.find("CFBundleShortVersionString"); version != module->info.end()) {
      std::cout << std::filesystem::path(module->file).stem().string() << " " << version->second << "\n";
    }
  }
  return 0;
}

// The whole text of the file; nothing, with the system's reason in `error`, when it cannot be
// read (reading a folder fails with EISDIR).
std::optional<std::string> readFile(const std::string& file, int& error) {
  const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  error = 0;
  for (ssize_t got; error == 0 && (got = read(descriptor, buffer, sizeof buffer)) != 0;) {
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  close(descriptor);
  return error == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

// Runs the script as one statement that Ctrl-C stops (status 130).
int runScript(const std::vector<std::string>& operands) {
  const std::string& file = operands[0];
  int error = 0;
  const std::optional<std::string> source = readFile(file, error);
  if (!source) {
    std::cerr << "dare: cannot read " << file << ": " << std::strerror(error) << "\n";
    return kExitUsage;
  }
  dare::script::Program program;
  try {
    program = dare::script::parse(*source);
  } catch (const dare::script::SyntaxError& error) {
    std::cerr << dare::tool::DescribeSyntaxError(file, error) << "\n";
    return kExitUsage;
  }
  dare::tool::InterruptHandler interrupts(false);
  try {
    interrupts.runStatement([&] { dare::script::run(program, {operands}); });
  } catch (const dare::script::RaisedException& uncaught) {
    std::cerr << dare::tool::DescribeUncaught(file, uncaught) << "\n";
    return kExitUncaughtException;
  } catch (const dare::script::Interrupted&) {
    std::cerr << file << ": interrupted\n";
    return dare::tool::InterruptHandler::kInterruptedStatus;
  }
  return 0;
}

// Opens the null device on each of descriptors 0 to 2 that dare was started without (a shell's
// `<&-`), as daemons do, so that nothing dare opens later takes a standard stream's number: a
// script reading standard input then finds its end, and what is written to standard output or
// error goes nowhere. Answers false when the null device does not open.
bool keepStandardDescriptorsOpen() {
  for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // The lowest free number is this one, since those below it are open.
    if (fcntl(descriptor, F_GETFD) < 0 && open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY) != descriptor) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!keepStandardDescriptorsOpen()) {
    std::cerr << "dare: cannot open /dev/null: " << std::strerror(errno) << "\n";
    return kExitUsage;
  }
  dare::common::KeepLargeBuffersInTheHeap();
  std::string problem;
  const std::optional<CommandLine> line = parseCommandLine(argc, argv, problem);
  if (!line) {
    return usageError(problem);
  }
  if (line->command == "help") {
    std::cout << kUsage;
    return 0;
  }
  // What the host says (a class refused, a module's message box) is dare's to say.
  host::SetMessageSink([](std::string_view message) { std::cerr << "dare: " << message << "\n"; });
  const std::optional<std::vector<std::string>> modules = modulesToLoad(*line, problem);
  if (!modules) {
    return usageError(problem);
  }
  if (!loadModules(*modules)) {
    return kExitUsage;
  }
  if (line->version) {
    return printVersions();
  }
  if (line->command == "classes") {
    return listClasses(*line);
  }
  int status = 0;
  try {
    status = line->command == "run" ? runScript(line->operands) : dare::tool::RunRepl();
  } catch (const dare::script::QuitRequested& quit) {
    return quit.status;  // the script's own, 130 too, which is then no Ctrl-C
  }
  if (status == dare::tool::InterruptHandler::kInterruptedStatus) {
    dare::tool::InterruptHandler::EndAsInterrupted();
  }
  return status;
}
