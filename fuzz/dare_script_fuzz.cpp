// dare's host language in process: each input is a script, lexed, parsed and run to its end,
// then fed to a REPL session as one piece, both with a step limit so that a script that loops
// or calls itself for ever ends (and a call nested too deep raises before the stack runs out).
// Checks: a syntax error lies inside the source (a line of it, a column from 1);
// only the language's own errors leave a script; and every host object, string, lock,
// Foundation object and descriptor a script made is given back when it ends.
//
// No module is loaded: a module's calls read and write files by any path, and block on pipes
// and standard input, where no step limit reaches. For the same reason inputs that name the
// built-ins reaching outside the process (folder items, which create and delete files;
// notification waits; loopback sockets) are skipped; the lexer takes names only as written, so
// a script cannot reach them without naming them. Print's lines go to the null device. Every
// 10,000 inputs the host goes back to how it started: the runtime remembers every member name
// that calls spell, and the names of millions of inputs would fill the memory.
#include <DareHostTesting.h>
#include <Foundation/NSObject.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "script/Interpreter.h"
#include "script/Parser.h"

namespace {

namespace host = dare::host;
namespace script = dare::script;

// Enough for loops of a few thousand turns and for calls as deep as the language lets them go;
// a value or an array holds at most 64 bytes per step.
constexpr uint64_t kStepLimit = 50000;

constexpr std::string_view kOutsideNames[] = {"folderitem", "waitfornotification", "loopback"};

bool namesTheOutside(std::string_view source) {
  std::string folded(source);
  std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::any_of(std::begin(kOutsideNames), std::end(kOutsideNames),
                     [&](std::string_view name) { return folded.find(name) != std::string::npos; });
}

// A syntax error's position lies inside the source: on one of its lines (or just after the
// last, at the end), in a column from 1.
void checkPosition(const script::SyntaxError& error, std::string_view source, int firstLine) {
  const int lines = static_cast<int>(std::count(source.begin(), source.end(), '\n')) + 1;
  Check(error.position.line >= firstLine && error.position.line <= firstLine + lines);
  Check(error.position.column >= 1);
}

// The host as dare sets it up, its messages going nowhere.
void setUpHost() {
  host::SetMessageSink([](std::string_view) {});
}

// Runs `body` on `source`, numbered from `firstLine`: only the language's own errors may leave
// it, and it gives back everything it made.
template <class Body>
void runChecked(std::string_view source, int firstLine, Body&& body) {
  const ResourceCounts before = ResourceCounts::now();
  try {
    body();
  } catch (const script::SyntaxError& error) {
    checkPosition(error, source, firstLine);
  } catch (const script::RaisedException& raised) {
    Check(raised.object.kind() == host::Value::Kind::Object && raised.position.line >= firstLine);
  } catch (const script::QuitRequested&) {
  } catch (const script::StepLimitReached&) {
  }
  Check(ResourceCounts::now() == before);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Check(null >= 0 && dup2(null, STDOUT_FILENO) == STDOUT_FILENO);
  close(null);
  setUpHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  if (namesTheOutside(source)) {
    return -1;
  }
  const script::Environment environment{{"fuzz.dare"}};
  runChecked(source, 1, [&] { script::run(script::parse(source), environment, kStepLimit); });
  // The session numbers its lines from 5, as a piece that follows four lines would.
  runChecked(source, 5, [&] { script::Session(environment, kStepLimit).run(source, 5); });
  static unsigned inputs = 0;
  if (++inputs % 10000 == 0) {
    host::ResetForTests();
    setUpHost();
  }
  return 0;
}
