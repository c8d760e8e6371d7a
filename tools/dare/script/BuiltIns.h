// The functions of the host language and the members it gives the host's own classes
// (MemoryBlock's Byte, FolderItem's path and file members). Each works on host values; one that
// cannot do its work throws BuiltInError, which the interpreter raises in the script as a
// RuntimeException.
#pragma once

#include <DareHost.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "script/Environment.h"

namespace dare::script {

class BuiltInError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text that Print and Str give a value.
std::string formatValue(const host::Value& value);

// The elements of a script array, shared by every variable and parameter that holds it.
using Elements = std::vector<host::Value>;

// What a built-in takes or gives. An argument is checked and converted once, by its parameter's
// type: an Integer takes a UInt64 or a Double (toward zero) that fits, a Number any number as it
// is, a String Nil as the empty string, a StringArray an array variable of String or what a
// built-in gives as one; Any takes the value as it is.
enum class BuiltInType { Any, Integer, Number, String, Object, StringArray };

struct BuiltInParameter {
  BuiltInType type;
  bool optional = false;  // the call gives every optional parameter or none
};

class BuiltInArguments;

// A function of the host language: one row of the built-ins' table, which the parser finds by
// name and the interpreter calls.
struct BuiltIn {
  // The parameters in order, a few at most.
  class Parameters {
   public:
    static constexpr size_t kMax = 3;
    constexpr Parameters(std::initializer_list<BuiltInParameter> parameters) : count_(parameters.size()) {
      for (size_t i = 0; i < count_; ++i) {
        parameters_[i] = parameters.begin()[i];
      }
    }
    constexpr const BuiltInParameter* begin() const { return parameters_; }
    constexpr const BuiltInParameter* end() const { return parameters_ + count_; }
    constexpr size_t size() const { return count_; }
    constexpr const BuiltInParameter& operator[](size_t i) const { return parameters_[i]; }

   private:
    BuiltInParameter parameters_[kMax] = {};
    size_t count_;
  };

  using GivesValue = host::Value (*)(const BuiltInArguments& arguments);
  using GivesArray = Elements (*)(const BuiltInArguments& arguments);

  std::string_view name;
  // A built-in without any may be written without parentheses. No optional parameter comes
  // before an array one, so that an array argument's place is known while it is parsed.
  Parameters parameters;
  BuiltInType result;
  std::variant<GivesValue, GivesArray> function;  // GivesArray for a StringArray result

  // A call gives an argument for every parameter, or for every one that is not optional.
  bool takes(size_t argumentCount) const;
  // What a call with any other count is told: "Mid takes 2 or 3 arguments".
  std::string argumentCountMessage() const;
  // The parameter that the argument at `index` of a call with `argumentCount` arguments is for.
  size_t parameterOf(size_t index, size_t argumentCount) const;
};

// The built-in of that name (names are compared as the language compares them), or null.
const BuiltIn* findBuiltIn(std::string_view name);

// A built-in's argument or result: a value, or the array of an array type.
using BuiltInValue = std::variant<host::Value, std::shared_ptr<Elements>>;

// Checks and converts the arguments by the built-in's parameters, then calls it.
BuiltInValue callBuiltIn(const BuiltIn& builtIn, const std::vector<BuiltInValue>& arguments, const Environment& environment);

enum class BuiltInMember { Byte, NativePath, Exists, Child, Parent, CreateFile, Delete };

// The built-in member `name` of the receiver's class, or nothing.
std::optional<BuiltInMember> findBuiltInMember(const host::Value& receiver, std::string_view name);
host::Value callBuiltInMember(BuiltInMember member, const host::Value& receiver, std::span<const host::Value> arguments);
// `block.Byte(index) = value`.
void assignByte(const host::Value& block, std::span<const host::Value> arguments, const host::Value& value);
// The byte at `index` of a MemoryBlock, which `block.Byte(index)` reads; BuiltInError when the
// block has no byte there.
uint8_t& memoryBlockByte(const host::Value& block, RBInteger index);

}  // namespace dare::script
