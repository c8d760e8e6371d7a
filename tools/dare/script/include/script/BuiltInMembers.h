// The members that the host language gives the host's own classes beside their records'
// (MemoryBlock's Byte, FolderItem's path and file members), as a listing shows them.
#pragma once

#include <span>
#include <string_view>

namespace dare::script {

struct BuiltInMemberDeclaration {
  std::string_view name;
  std::string_view owner;        // the class that has it, and its subclasses
  std::string_view declaration;  // as a record would declare it
  bool assignable = false;
};

// In the order the interpreter looks them up.
std::span<const BuiltInMemberDeclaration> builtInMemberDeclarations();

}  // namespace dare::script
