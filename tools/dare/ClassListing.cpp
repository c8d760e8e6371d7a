/*
 * Writes a listing of classes and modules to a stream, as indented text or as JSON, in the order
 * the listing gives them. The text form prints straight from the host's records, while the JSON
 * form first builds a whole tree of values and then prints it in one recursive walk. Both take
 * methods and Info values through the same helpers, so a change there shows in both. The class and
 * module pointers of a listing are followed unchecked and must not be null.
 */
#include "ClassListing.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "script/BuiltInMembers.h"

namespace dare::tool {
namespace {

struct InfoField {
  const char* label;
  const char* key;
};

// What a listing shows of a module's Info.
constexpr InfoField kInfoFields[] = {
    {"name", "CFBundleName"},
    {"identifier", "CFBundleIdentifier"},
    {"version", "CFBundleShortVersionString"},
};

// Empty when the Info lacks the key, which the text form shows as "none" and JSON as null; a key
// with an empty value still counts as present.
std::optional<std::string> infoValue(const host::Module& module, const char* key) {
  const auto found = module.info.find(key);
  return found == module.info.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::string propertyDeclaration(const host::Property& property) { return property.name + " as " + property.typeText; }

// A method as a listing shows it: its declaration, and whether it can be assigned to.
struct MethodLine {
  std::string declaration;
  bool setter = false;
};

std::vector<MethodLine> methodLines(const std::vector<host::Method>& methods) {
  std::vector<MethodLine> lines;
  for (const host::Method& method : methods) {
    lines.push_back({method.text, method.setter != nullptr});
  }
  return lines;
}

// The class's methods in table order, then those the host language gives it.
std::vector<MethodLine> instanceMethodLines(const host::Class& c) {
  std::vector<MethodLine> lines = methodLines(c.methods);
  // Without hostOwn a class gets nothing from the built-in table, even if its name equals an
  // owner's there.
  if (c.hostOwn) {
    for (const script::BuiltInMemberDeclaration& member : script::builtInMemberDeclarations()) {
      if (member.owner == c.name) {
        lines.push_back({std::string(member.declaration), member.assignable});
      }
    }
  }
  return lines;
}

// --- Text ---

template <class Item, class Line>
void printSection(std::ostream& out, const char* title, const std::vector<Item>& items, Line line) {
  // An empty section keeps its title, as in "methods: none".
  out << "  " << title << ":" << (items.empty() ? " none\n" : "\n");
  for (const Item& item : items) {
    out << "    " << line(item) << "\n";
  }
}

// --- JSON ---

// A JSON value: null, a boolean, a string, an array or an object (members in order).
struct Json {
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;
  std::variant<std::nullptr_t, bool, std::string, Array, Object> value;

  // Relies on the order of the variant: null, boolean and string have the indices 0 to 2. A new
  // scalar alternative must go before Array, and the 3 must grow with it.
  bool isScalar() const { return value.index() < 3; }
};

Json text(std::optional<std::string> value) { return value ? Json{std::move(*value)} : Json{nullptr}; }

void printQuoted(std::ostream& out, std::string_view text) {
  out << '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out << escape;
    } else {
      out << c;
    }
  }
  out << '"';
}

// Arrays take one line per element; an object takes one line when its members are scalars.
void printJson(std::ostream& out, const Json& json, const std::string& indent) {
  std::visit(
      [&](const auto& value) {
        using Alternative = std::decay_t<decltype(value)>;
        // The tests must be made at compile time, since each branch compiles only for its own
        // alternative.
        if constexpr (std::is_same_v<Alternative, std::nullptr_t>) {
          out << "null";
        } else if constexpr (std::is_same_v<Alternative, bool>) {
          out << (value ? "true" : "false");
        } else if constexpr (std::is_same_v<Alternative, std::string>) {
          printQuoted(out, value);
        } else {
          constexpr bool isArray = std::is_same_v<Alternative, Json::Array>;
          bool flat = false;
          if constexpr (!isArray) {
            // Looks one level down only: a method's declaration and setter share a line, while a
            // class is spread out because it holds arrays. An object without members counts as
            // flat.
            flat = std::ranges::all_of(value, [](const auto& member) { return member.second.isScalar(); });
          }
          const std::string inner = indent + "  ";
          out << (isArray ? '[' : '{');
          for (size_t i = 0; i < value.size(); ++i) {
            // The comma goes before every element but the first, so none trails; a flat object
            // follows it with a space, the others with a new line at the inner indent.
            out << (i == 0 ? "" : ",") << (flat ? (i == 0 ? "" : " ") : "\n" + inner);
            if constexpr (isArray) {
              printJson(out, value[i], inner);
            } else {
              printQuoted(out, value[i].first);
              out << ": ";
              printJson(out, value[i].second, inner);
            }
          }
          // The check for an empty value keeps an empty array as [] on one line, since an array is
          // never flat.
          out << (flat || value.empty() ? "" : "\n" + indent) << (isArray ? ']' : '}');
        }
      },
      json.value);
}

Json methodsJson(const std::vector<MethodLine>& lines) {
  Json::Array methods;
  for (const MethodLine& line : lines) {
    methods.push_back(Json{Json::Object{{"declaration", Json{line.declaration}}, {"setter", Json{line.setter}}}});
  }
  return Json{std::move(methods)};
}

Json classJson(const host::Class& c) {
  Json::Array properties;
  for (const host::Property& property : c.properties) {
    properties.push_back(Json{Json::Object{{"name", Json{property.name}}, {"type", Json{property.typeText}}}});
  }
  // The superclass goes in by name, not as a nested class, so the tree stays shallow however long
  // the chain of superclasses is.
  return Json{Json::Object{
      {"name", Json{c.name}},
      {"module", Json{c.module}},
      {"superclass", c.superclass != nullptr ? Json{c.superclass->name} : Json{nullptr}},
      {"properties", Json{std::move(properties)}},
      {"methods", methodsJson(instanceMethodLines(c))},
      {"sharedMethods", methodsJson(methodLines(c.sharedMethods))},
  }};
}

Json moduleJson(const host::Module& module) {
  Json::Object members{{"file", Json{module.file}}};
  for (const InfoField& field : kInfoFields) {
    // A missing value still gets its member, as null, so every module's object has the same
    // members in the same order.
    members.emplace_back(field.label, text(infoValue(module, field.key)));
  }
  return Json{std::move(members)};
}

}  // namespace

void printListing(std::ostream& out, const Listing& listing) {
  for (const host::Class* c : listing.classes) {
    out << "class " << c->name << "\n";
    out << "  module: " << c->module << "\n";
    out << "  superclass: " << (c->superclass != nullptr ? c->superclass->name : "none") << "\n";
    printSection(out, "properties", c->properties, propertyDeclaration);
    const auto methodText = [](const MethodLine& line) {
      return line.setter ? line.declaration + "  (with setter)" : line.declaration;
    };
    printSection(out, "methods", instanceMethodLines(*c), methodText);
    printSection(out, "shared methods", methodLines(c->sharedMethods), methodText);
    out << "\n";
  }
  for (const host::Module* module : listing.modules) {
    out << "module " << module->file << "\n";
    for (const InfoField& field : kInfoFields) {
      out << "  " << field.label << ": " << infoValue(*module, field.key).value_or("none") << "\n";
    }
    out << "\n";
  }
}

void printListingAsJson(std::ostream& out, const Listing& listing) {
  Json::Array classes;
  for (const host::Class* c : listing.classes) {
    classes.push_back(classJson(*c));
  }
  Json::Array modules;
  for (const host::Module* module : listing.modules) {
    modules.push_back(moduleJson(*module));
  }
  // The root holds two arrays and so is never flat: an empty listing still prints "classes": []
  // and "modules": [] on lines of their own.
  printJson(out, Json{Json::Object{{"classes", Json{std::move(classes)}}, {"modules", Json{std::move(modules)}}}}, "");
  out << "\n";
}

}  // namespace dare::tool
