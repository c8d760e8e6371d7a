// Declarations in host syntax: `name[(params)] [as Type]`, params `[byref] name as Type`.
#include "Runtime.h"

#include <common/Hash.h>

#include <cctype>
#include <unordered_set>

namespace dare::host {
namespace runtime {

namespace {

// Names are ASCII identifiers; the locale plays no part.
unsigned char lower(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

}  // namespace

size_t NameHash::operator()(std::string_view name) const { return common::HashBytesIgnoringCase(0, name); }

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Declaration declaration() {
    Declaration parsed;
    parsed.name = name("a name");
    if (skip('(')) {
      parameters(parsed.parameters);
    }
    if (keyword("as")) {
      parsed.result = type();
    }
    if (!atEnd()) {
      fail(parsed.result ? "the end of the declaration" : "\"as\" or the end of the declaration");
    }
    return parsed;
  }

  Type typeOnly() {
    Type parsed = type();
    if (!atEnd()) {
      fail("the end of the type");
    }
    return parsed;
  }

 private:
  // Stops at a parameter past the limit, however many follow; names declared so far are kept
  // as views of the text, so that a name declared twice is found in one look.
  void parameters(std::vector<Parameter>& parameters) {
    if (skip(')')) {
      return;
    }
    std::unordered_set<std::string_view, NameHash, NameEqual> names;
    do {
      spaces();
      size_t column = position_ + 1;
      if (parameters.size() == kMaxParameters) {
        throw DeclarationError("more than " + std::to_string(kMaxParameters) + " parameters: the " +
                               std::to_string(kMaxParameters + 1) + "th begins at column " + std::to_string(column));
      }
      Parameter parameter;
      parameter.byRef = keywordBefore("byref");
      std::string_view parameterName = identifier("a parameter name");
      if (!names.insert(parameterName).second) {
        throw DeclarationError("parameter " + std::string(parameterName) + " is declared twice at column " +
                               std::to_string(column));
      }
      parameter.name = parameterName;
      if (!keyword("as")) {
        fail("\"as\"");
      }
      parameter.type = type();
      parameters.push_back(std::move(parameter));
    } while (skip(','));
    if (!skip(')')) {
      fail("\",\" or \")\"");
    }
  }

  Type type() {
    std::string word = name("a type");
    static const std::pair<const char*, Type::Kind> kValueTypes[] = {
        {"integer", Type::Kind::Integer}, {"UInt64", Type::Kind::UInt64}, {"boolean", Type::Kind::Boolean},
        {"double", Type::Kind::Double},   {"string", Type::Kind::String},
    };
    for (const auto& [typeName, kind] : kValueTypes) {
      if (SameName(word, typeName)) {
        return Type{kind, {}};
      }
    }
    // The host's own classes go by their own spelling; any other name is a class that must be
    // registered by the time a value of it is passed.
    for (const char* hostClass : {"MemoryBlock", "FolderItem"}) {
      if (SameName(word, hostClass)) {
        return Type{Type::Kind::Object, hostClass};
      }
    }
    return Type{Type::Kind::Object, std::move(word)};
  }

  std::string name(const char* what) { return std::string(identifier(what)); }

  // The identifier next, as a view of the text.
  std::string_view identifier(const char* what) {
    spaces();
    size_t start = position_;
    if (position_ < text_.size() && (std::isalpha(static_cast<unsigned char>(text_[position_])) || text_[position_] == '_')) {
      while (position_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[position_])) || text_[position_] == '_')) {
        ++position_;
      }
    }
    if (position_ == start) {
      fail(what);
    }
    return text_.substr(start, position_ - start);
  }

  // The keyword, when the next word is it.
  bool keyword(std::string_view word) {
    spaces();
    size_t start = position_;
    size_t end = start;
    while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_')) {
      ++end;
    }
    if (!SameName(text_.substr(start, end - start), word)) {
      return false;
    }
    position_ = end;
    return true;
  }

  // The keyword, when the next word is it and another name follows (so that "byref as integer"
  // still declares a parameter named byref).
  bool keywordBefore(std::string_view word) {
    size_t start = position_;
    if (!keyword(word)) {
      return false;
    }
    spaces();
    bool nameFollows = position_ < text_.size() &&
                       (std::isalpha(static_cast<unsigned char>(text_[position_])) || text_[position_] == '_');
    size_t afterKeyword = position_;
    if (nameFollows && keyword("as")) {
      nameFollows = false;
    }
    position_ = nameFollows ? afterKeyword : start;
    return nameFollows;
  }

  bool skip(char c) {
    spaces();
    if (position_ < text_.size() && text_[position_] == c) {
      ++position_;
      return true;
    }
    return false;
  }

  void spaces() {
    while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t')) {
      ++position_;
    }
  }

  bool atEnd() {
    spaces();
    return position_ == text_.size();
  }

  [[noreturn]] void fail(const std::string& expected) {
    spaces();
    throw DeclarationError("expected " + expected + " at column " + std::to_string(position_ + 1));
  }

  std::string_view text_;
  size_t position_ = 0;
};

}  // namespace

Type parseType(std::string_view text) { return Parser(text).typeOnly(); }

}  // namespace runtime

bool SameLettersIgnoringCase(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (runtime::lower(a[i]) != runtime::lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool Type::operator==(const Type& other) const {
  return kind == other.kind && SameName(className, other.className);
}

Declaration ParseDeclaration(std::string_view text) { return runtime::Parser(text).declaration(); }

}  // namespace dare::host
