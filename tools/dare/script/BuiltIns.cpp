#include "script/BuiltIns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <variant>

#include "script/Names.h"
#include "script/Notifications.h"
#include "script/Numbers.h"

namespace dare::script {
namespace {

using host::Value;
using Kind = host::Value::Kind;

[[noreturn]] void mismatch(const std::string& expected, const Value& found) {
  throw BuiltInError("type mismatch: expected " + expected + ", found " + host::DescribeValue(found));
}

[[noreturn]] void systemError(const std::string& what) { throw BuiltInError(what + ": " + std::strerror(errno)); }

// Nil stands for the empty string.
std::string_view textArgument(const Value& value) {
  if (value.isNil()) {
    return {};
  }
  if (value.kind() != Kind::String) {
    mismatch("String", value);
  }
  return value.text();
}

// An Integer as it is, a UInt64 or a Double (toward zero) that fits in one.
RBInteger integerArgument(const Value& value) {
  constexpr double kLimit = -static_cast<double>(INTPTR_MIN);
  switch (value.kind()) {
    case Kind::Integer:
      return value.asInteger();
    case Kind::UInt64:
      if (value.asUInt64() <= static_cast<uint64_t>(INTPTR_MAX)) {
        return static_cast<RBInteger>(value.asUInt64());
      }
      break;
    case Kind::Double:
      if (std::trunc(value.asDouble()) >= -kLimit && std::trunc(value.asDouble()) < kLimit) {
        return static_cast<RBInteger>(std::trunc(value.asDouble()));
      }
      break;
    default:
      mismatch("Integer", value);
  }
  throw BuiltInError(formatValue(value) + " is out of the range of Integer");
}

double doubleArgument(const Value& value) {
  if (!isNumber(value)) {
    mismatch("a number", value);
  }
  return toDouble(value);
}

// --- Text ---

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

Value str(const Value& value) {
  if (value.kind() == Kind::Object || value.kind() == Kind::ByRef) {
    mismatch("a value", value);
  }
  return Value::Text(formatValue(value));
}

// The number at the start of the text, after blanks; 0 when there is none. A number that no
// Double holds is refused, as it is in a script's own text.
Value val(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  const bool plus = !text.empty() && text.front() == '+';
  const char* first = text.data() + (plus ? 1 : 0);
  double number = 0;
  const std::from_chars_result read = std::from_chars(first, text.data() + text.size(), number);
  if (read.ec == std::errc::result_out_of_range) {
    throw BuiltInError(std::string(first, read.ptr) + " is out of the range of Double");
  }
  return Value::Double(number);
}

// Counted in characters (UTF-8 sequences), as columns are.
Value len(std::string_view text) {
  return Value::Integer(static_cast<RBInteger>(std::ranges::count_if(text, [](char c) { return !isContinuationByte(c); })));
}

Value chr(RBInteger code) {
  if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    throw BuiltInError("Chr(" + std::to_string(code) + "): no character has that code");
  }
  std::array<char, U8_MAX_LENGTH> bytes{};
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes.data(), length, static_cast<UChar32>(code));
  return Value::Text(std::string_view(bytes.data(), static_cast<size_t>(length)));
}

// The code of the first character; 0 for the empty string, the byte itself for a byte that
// begins no UTF-8 sequence.
Value asc(std::string_view text) {
  if (text.empty()) {
    return Value::Integer(0);
  }
  const auto lead = static_cast<unsigned char>(text[0]);
  const int continuations = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (lead >= 0x80 && (continuations == 0 || text.size() <= static_cast<size_t>(continuations))) {
    return Value::Integer(lead);
  }
  uint32_t code = continuations == 0 ? lead : lead & (0x3F >> continuations);
  for (int i = 1; i <= continuations; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return Value::Integer(static_cast<RBInteger>(code));
}

// Upper-case digits of the two's complement bits: an Integer as wide as it is, a UInt64 in 64.
Value hex(const Value& value) {
  const uint64_t bits = value.kind() == Kind::UInt64 ? value.asUInt64()
                                                     : static_cast<uint64_t>(static_cast<uintptr_t>(integerArgument(value)));
  std::array<char, 17> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), bits, 16).ptr;
  std::string text(digits.data(), end);
  for (char& c : text) {
    c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  }
  return Value::Text(text);
}

Value scriptArgument(RBInteger index, const Environment& environment) {
  if (index < 0 || static_cast<size_t>(index) >= environment.arguments.size()) {
    throw BuiltInError("Args(" + std::to_string(index) + ") is out of range: ArgCount is " +
                       std::to_string(environment.arguments.size() - 1));
  }
  return Value::Text(environment.arguments[static_cast<size_t>(index)]);
}

// --- Files and sockets ---

Value temporaryFolderItem() {
  char path[] = "/tmp/dare-XXXXXX";
  const int descriptor = mkstemp(path);
  if (descriptor < 0) {
    systemError("GetTemporaryFolderItem");
  }
  close(descriptor);
  return host::NewFolderItem(path);
}

// A TCP socket listening on 127.0.0.1 at a port that the system chooses.
Value listenOnLoopback() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    systemError("ListenOnLoopback");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0) {
    const int error = errno;
    close(listener);
    errno = error;
    systemError("ListenOnLoopback");
  }
  return Value::Integer(listener);
}

// A socket connected to the address the listener is bound to; the connection waits in the
// listener's backlog until it is accepted.
Value connectToLoopback(RBInteger listener) {
  const std::string call = "ConnectToLoopback(" + std::to_string(listener) + ")";
  if (listener < 0 || listener > INT_MAX) {
    errno = EBADF;
    systemError(call);
  }
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    systemError(call);
  }
  // Any other kind of address is longer than the one read, or no address to connect to here.
  if (length > sizeof address || address.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    systemError(call);
  }
  const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) {
    systemError("ConnectToLoopback");
  }
  if (connect(connection, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int error = errno;
    close(connection);
    errno = error;
    systemError(call);
  }
  return Value::Integer(connection);
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The path of the folder item that `member` works on; a FolderItem made with New has none.
std::string pathOf(const Value& item, std::string_view member) {
  const std::string_view path = host::FolderItemPath(item);
  if (path.empty()) {
    throw BuiltInError(std::string(member) + ": the FolderItem has no path");
  }
  return std::string(path);
}

// A folder item for an absolute path made plain: no "." or ".." and no '/' at the end.
Value folderItem(const std::filesystem::path& absolute) {
  std::string plain = absolute.lexically_normal().string();
  if (plain.size() > 1 && plain.back() == '/') {
    plain.pop_back();
  }
  return host::NewFolderItem(plain);
}

Value getFolderItem(std::string_view path) {
  if (path.empty()) {
    throw BuiltInError("GetFolderItem: an empty path names no file");
  }
  // The system would see the path end at the NUL, at another file.
  if (holdsNul(path)) {
    throw BuiltInError("GetFolderItem: a path holding a NUL byte names no file");
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) {
    throw BuiltInError("GetFolderItem: cannot find the working folder: " + error.message());
  }
  return folderItem(absolute);
}

// The item of that name inside the folder: a name leads nowhere else.
Value child(const std::string& folder, std::string_view name) {
  if (holdsNul(name)) {
    throw BuiltInError("Child: a name holding a NUL byte names no file");
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    throw BuiltInError("Child: \"" + std::string(name) + "\" is no name of an item in a folder");
  }
  return folderItem(folder + "/" + std::string(name));
}

Value parent(const std::string& path) {
  if (path == "/") {
    return Value();
  }
  const size_t slash = path.rfind('/');
  return folderItem(slash == 0 ? "/" : path.substr(0, slash));
}

void createFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    systemError("CreateFile " + path);
  }
  close(descriptor);
}

void checkArgumentCount(std::string_view name, const std::vector<Value>& arguments, size_t count) {
  if (arguments.size() != count) {
    throw BuiltInError(std::string(name) + " takes " + std::to_string(count) + (count == 1 ? " argument" : " arguments"));
  }
}

// The byte's place in the block; raises when the block has no such byte.
uint8_t& byteAt(const Value& block, const std::vector<Value>& arguments) {
  checkArgumentCount("Byte", arguments, 1);
  const RBInteger index = integerArgument(arguments[0]);
  const std::span<uint8_t> bytes = host::MemoryBlockBytes(block);
  if (index < 0 || static_cast<size_t>(index) >= bytes.size()) {
    throw BuiltInError("Byte(" + std::to_string(index) + ") lies outside the MemoryBlock of " + std::to_string(bytes.size()) +
                       " bytes");
  }
  return bytes[static_cast<size_t>(index)];
}

struct MemberName {
  std::string_view name;
  BuiltInMember member;
  std::string_view owner;
};

constexpr std::array<MemberName, 7> kMembers{{
    {"Byte", BuiltInMember::Byte, "MemoryBlock"},
    {"NativePath", BuiltInMember::NativePath, "FolderItem"},
    {"Exists", BuiltInMember::Exists, "FolderItem"},
    {"Child", BuiltInMember::Child, "FolderItem"},
    {"Parent", BuiltInMember::Parent, "FolderItem"},
    {"CreateFile", BuiltInMember::CreateFile, "FolderItem"},
    {"Delete", BuiltInMember::Delete, "FolderItem"},
}};

// Runs a built-in's work. What the standard library throws past the checks above still becomes
// a RuntimeException, so that no failure ends the script's host.
template <class Work>
auto asBuiltInFailure(Work&& work) {
  try {
    return work();
  } catch (const BuiltInError&) {
    throw;
  } catch (const host::HostException&) {
    throw;
  } catch (const host::CallError&) {
    throw;
  } catch (const std::exception& error) {
    throw BuiltInError(error.what());
  }
}

}  // namespace

// The arguments of a call, each checked and converted by its parameter's type; one left out
// (an optional parameter) holds nothing.
class BuiltInArguments {
 public:
  BuiltInArguments(const BuiltIn& builtIn, const std::vector<Value>& given, const Environment& environment)
      : environment_(environment) {
    for (size_t i = 0; i < given.size(); ++i) {
      const size_t index = builtIn.parameterOf(i, given.size());
      arguments_[index] = convert(given[i], builtIn.parameters[index].type);
    }
  }

  bool given(size_t index) const { return !std::holds_alternative<std::monostate>(arguments_[index]); }
  const Value& value(size_t index) const { return std::get<Value>(arguments_[index]); }
  RBInteger integer(size_t index) const { return std::get<RBInteger>(arguments_[index]); }
  double number(size_t index) const { return std::get<double>(arguments_[index]); }
  std::string_view text(size_t index) const { return std::get<std::string_view>(arguments_[index]); }
  const Environment& environment() const { return environment_; }

 private:
  using Argument = std::variant<std::monostate, Value, RBInteger, double, std::string_view>;

  static Argument convert(const Value& value, BuiltInType type) {
    switch (type) {
      case BuiltInType::Integer:
        return integerArgument(value);
      case BuiltInType::Double:
        return doubleArgument(value);
      case BuiltInType::String:
        return textArgument(value);
      case BuiltInType::Any:
      case BuiltInType::Object:
        break;
    }
    return value;
  }

  std::array<Argument, BuiltIn::Parameters::kMax> arguments_;
  const Environment& environment_;
};

namespace {

using Arguments = BuiltInArguments;
using Type = BuiltInType;

constexpr BuiltInParameter kAny{Type::Any};
constexpr BuiltInParameter kInteger{Type::Integer};
constexpr BuiltInParameter kDouble{Type::Double};
constexpr BuiltInParameter kString{Type::String};

// The functions of the host language, by name.
constexpr BuiltIn kBuiltIns[] = {
    {"Str", {kAny}, Type::String, [](const Arguments& a) { return str(a.value(0)); }},
    {"Val", {kString}, Type::Double, [](const Arguments& a) { return val(a.text(0)); }},
    {"Len", {kString}, Type::Integer, [](const Arguments& a) { return len(a.text(0)); }},
    {"Chr", {kInteger}, Type::String, [](const Arguments& a) { return chr(a.integer(0)); }},
    {"Asc", {kString}, Type::Integer, [](const Arguments& a) { return asc(a.text(0)); }},
    {"Hex", {kAny}, Type::String, [](const Arguments& a) { return hex(a.value(0)); }},
    {"Args", {kInteger}, Type::String, [](const Arguments& a) { return scriptArgument(a.integer(0), a.environment()); }},
    {"ArgCount", {}, Type::Integer,
     [](const Arguments& a) { return Value::Integer(static_cast<RBInteger>(a.environment().arguments.size()) - 1); }},
    {"GetFolderItem", {kString}, Type::Object, [](const Arguments& a) { return getFolderItem(a.text(0)); }},
    {"GetTemporaryFolderItem", {}, Type::Object, [](const Arguments&) { return temporaryFolderItem(); }},
    {"WaitForNotification", {kString, kDouble}, Type::Object,
     [](const Arguments& a) { return a.environment().notifications->wait(a.text(0), a.number(1)); }},
    {"ListenOnLoopback", {}, Type::Integer, [](const Arguments&) { return listenOnLoopback(); }},
    {"ConnectToLoopback", {kInteger}, Type::Integer, [](const Arguments& a) { return connectToLoopback(a.integer(0)); }},
};

Value builtInMember(BuiltInMember member, const Value& receiver, const std::vector<Value>& arguments) {
  if (member == BuiltInMember::Byte) {
    return Value::Integer(byteAt(receiver, arguments));
  }
  const auto& name = std::ranges::find(kMembers, member, &MemberName::member)->name;
  checkArgumentCount(name, arguments, member == BuiltInMember::Child ? 1 : 0);
  const std::string path = pathOf(receiver, name);
  switch (member) {
    case BuiltInMember::NativePath:
      return Value::Text(path);
    case BuiltInMember::Exists: {
      struct stat status {};
      return Value::Boolean(stat(path.c_str(), &status) == 0);
    }
    case BuiltInMember::Child:
      return child(path, textArgument(arguments[0]));
    case BuiltInMember::Parent:
      return parent(path);
    case BuiltInMember::CreateFile:
      createFile(path);
      return Value();
    case BuiltInMember::Delete:
      if (std::remove(path.c_str()) != 0) {
        systemError("Delete " + path);
      }
      return Value();
    default:
      return Value();
  }
}

void assignByteValue(const Value& block, const std::vector<Value>& arguments, const Value& value) {
  uint8_t& byte = byteAt(block, arguments);
  const RBInteger number = integerArgument(value);
  if (number < 0 || number > 255) {
    throw BuiltInError("a Byte holds 0 to 255, not " + std::to_string(number));
  }
  byte = static_cast<uint8_t>(number);
}

}  // namespace

std::string formatValue(const Value& value) {
  switch (value.kind()) {
    case Kind::Nil:
      return "";
    case Kind::Integer:
      return std::to_string(value.asInteger());
    case Kind::UInt64:
      return std::to_string(value.asUInt64());
    case Kind::Double: {
      char buffer[32];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.asDouble()).ptr;
      return std::string(buffer, end);
    }
    case Kind::Boolean:
      return value.asBoolean() ? "True" : "False";
    default:
      return std::string(value.text());
  }
}

size_t BuiltIn::parameterOf(size_t index, size_t argumentCount) const {
  if (argumentCount == parameters.size()) {
    return index;
  }
  for (size_t parameter = 0;; ++parameter) {
    if (!parameters[parameter].optional && index-- == 0) {
      return parameter;
    }
  }
}

bool BuiltIn::takes(size_t argumentCount) const {
  return argumentCount == parameters.size() ||
         argumentCount == static_cast<size_t>(std::ranges::count(parameters, false, &BuiltInParameter::optional));
}

std::string BuiltIn::argumentCountMessage() const {
  const size_t all = parameters.size();
  const auto required = static_cast<size_t>(std::ranges::count(parameters, false, &BuiltInParameter::optional));
  const std::string counts = required == all ? std::to_string(all) : std::to_string(required) + " or " + std::to_string(all);
  return std::string(name) + " takes " + counts + (all == 1 ? " argument" : " arguments");
}

const BuiltIn* findBuiltIn(std::string_view name) {
  const auto found = std::ranges::find_if(kBuiltIns, [&](const BuiltIn& builtIn) { return namesEqual(builtIn.name, name); });
  return found == std::end(kBuiltIns) ? nullptr : found;
}

Value callBuiltIn(const BuiltIn& builtIn, const std::vector<Value>& arguments, const Environment& environment) {
  return asBuiltInFailure([&] { return builtIn.function(BuiltInArguments(builtIn, arguments, environment)); });
}

std::optional<BuiltInMember> findBuiltInMember(const Value& receiver, std::string_view name) {
  if (receiver.kind() != Kind::Object) {
    return std::nullopt;
  }
  for (const MemberName& candidate : kMembers) {
    if (namesEqual(candidate.name, name) && host::IsA(receiver.asObject(), candidate.owner)) {
      return candidate.member;
    }
  }
  return std::nullopt;
}

Value callBuiltInMember(BuiltInMember member, const Value& receiver, const std::vector<Value>& arguments) {
  return asBuiltInFailure([&] { return builtInMember(member, receiver, arguments); });
}

void assignByte(const Value& block, const std::vector<Value>& arguments, const Value& value) {
  asBuiltInFailure([&] { assignByteValue(block, arguments, value); });
}

}  // namespace dare::script
