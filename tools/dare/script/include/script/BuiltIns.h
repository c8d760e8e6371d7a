// The functions of the host language and the members it gives the host's own classes
// (MemoryBlock's Byte, FolderItem's path and file members). Each works on host values; one that
// cannot do its work throws BuiltInError, which the interpreter raises in the script as a
// RuntimeException.
#pragma once

#include <DareHost.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "script/Syntax.h"

namespace dare::script {

class NotificationQueue;

class BuiltInError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a script sees of its host beyond the classes.
struct Environment {
  std::vector<std::string> arguments;  // Args(0) is the script
  NotificationQueue* notifications = nullptr;
};

// The text that Print and Str give a value.
std::string formatValue(const host::Value& value);

host::Value callBuiltInFunction(BuiltInFunction function, const std::vector<host::Value>& arguments,
                                const Environment& environment);

enum class BuiltInMember { Byte, NativePath, Exists, Child, Parent, CreateFile, Delete };

// The built-in member `name` of the receiver's class, or nothing.
std::optional<BuiltInMember> findBuiltInMember(const host::Value& receiver, std::string_view name);
host::Value callBuiltInMember(BuiltInMember member, const host::Value& receiver, const std::vector<host::Value>& arguments);
// `block.Byte(index) = value`.
void assignByte(const host::Value& block, const std::vector<host::Value>& arguments, const host::Value& value);

}  // namespace dare::script
