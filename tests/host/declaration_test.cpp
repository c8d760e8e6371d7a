// Declarations in host syntax, well-formed and malformed, as one table.
#include <DareHost.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

using dare::host::Declaration;
using dare::host::DeclarationError;
using dare::host::ParseDeclaration;
using dare::host::Type;

namespace {

std::string Render(const Type& type) {
  // The value types' names, in the order of Type::Kind.
  static const char* const kValueTypeNames[] = {"Integer", "UInt64", "Boolean", "Double", "String"};
  return type.kind == Type::Kind::Object ? "class " + type.className : kValueTypeNames[static_cast<int>(type.kind)];
}

// The parse in one canonical line, or "error: " and the reason.
std::string Parse(const char* text) {
  // Only DeclarationError becomes text. Another exception leaves Parse and fails the test instead
  // of being compared.
  try {
    Declaration d = ParseDeclaration(text);
    std::string line = d.name + "(";
    for (size_t i = 0; i < d.parameters.size(); ++i) {
      // The separator goes before every parameter but the first. One operand has to be a
      // std::string, since two character pointers cannot be joined with +.
      line += (i == 0 ? "" : ", ") + std::string(d.parameters[i].byRef ? "byref " : "") + d.parameters[i].name +
              " as " + Render(d.parameters[i].type);
    }
    line += ")";
    // Without a result the line ends at the closing parenthesis, so "reset" and "reset()" would
    // both render as "reset()".
    if (d.result) {
      line += " as " + Render(*d.result);
    }
    return line;
  } catch (const DeclarationError& error) {
    return std::string("error: ") + error.what();
  }
}

// Each declaration and its parse.
const std::pair<const char*, const char*> kCases[] = {
    // What the module family declares.
    {"closeFile", "closeFile()"},
    {"readDataToEndOfFile as MemoryBlock", "readDataToEndOfFile() as class MemoryBlock"},
    {"readDataOfLength(length as integer) as MemoryBlock", "readDataOfLength(length as Integer) as class MemoryBlock"},
    {"seekToFileOffset(offset as UInt64)", "seekToFileOffset(offset as UInt64)"},
    {"fileHandleWithFileDescriptor(fd as integer, closeOnDealloc as boolean) as NSFileHandleQVX",
     "fileHandleWithFileDescriptor(fd as Integer, closeOnDealloc as Boolean) as class NSFileHandleQVX"},
    {"fileHandleForReadingFromURL(URL as string, byref error as NSErrorQVX) as NSFileHandleQVX",
     "fileHandleForReadingFromURL(URL as String, byref error as class NSErrorQVX) as class NSFileHandleQVX"},
    {"fileHandleForReadingAtFile(path as folderitem) as NSFileHandleQVX",
     "fileHandleForReadingAtFile(path as class FolderItem) as class NSFileHandleQVX"},
    {"Constructor", "Constructor()"},
    // Keywords and type names in any case, spaces anywhere between tokens, empty parentheses.
    {"  Scale ( factor AS DOUBLE , ByRef total As Double )  AS double ",
     "Scale(factor as Double, byref total as Double) as Double"},
    {"reset()", "reset()"},
    {"fill(block as memoryblock, text As STRING, count as Integer)",
     "fill(block as class MemoryBlock, text as String, count as Integer)"},
    // "byref" names a parameter when "as" follows it.
    {"count(byref as integer)", "count(byref as Integer)"},
    {"count(byref byref as integer)", "count(byref byref as Integer)"},
    {"_private_2(a_1 as Widget)", "_private_2(a_1 as class Widget)"},
    // Malformed, each with the column where it goes wrong.
    {"", "error: expected a name at column 1"},
    {"   ", "error: expected a name at column 4"},
    {"9lives", "error: expected a name at column 1"},
    {"read extra", "error: expected \"as\" or the end of the declaration at column 6"},
    {"read$", "error: expected \"as\" or the end of the declaration at column 5"},
    {"read as", "error: expected a type at column 8"},
    {"read as integer extra", "error: expected the end of the declaration at column 17"},
    {"read(", "error: expected a parameter name at column 6"},
    {"read(length)", "error: expected \"as\" at column 12"},
    {"read(length as)", "error: expected a type at column 15"},
    {"read(length as integer", "error: expected \",\" or \")\" at column 23"},
    {"read(length as in-teger)", "error: expected \",\" or \")\" at column 18"},
    {"read(length as integer,)", "error: expected a parameter name at column 24"},
    {"read(byref)", "error: expected \"as\" at column 11"},
    {"read(a as integer, A as string)", "error: parameter A is declared twice at column 20"},
    {"read(x as integer) as integer)", "error: expected the end of the declaration at column 30"},
    {"read(x as integer) integer", "error: expected \"as\" or the end of the declaration at column 20"},
};

TEST(Declarations, ParseOrSayWhereTheyGoWrong) {
  for (const auto& [text, parsed] : kCases) {
    EXPECT_EQ(Parse(text), parsed) << "declaration \"" << text << "\"";
  }
}

// "wide(p0 as integer, p1 as integer, ...)" with `count` parameters.
std::string WideDeclaration(size_t count) {
  std::string text = "wide(";
  for (size_t i = 0; i < count; ++i) {
    // Numbering starts at zero, so the last of sixteen parameters is p15.
    text += (i == 0 ? "p" : ", p") + std::to_string(i) + " as integer";
  }
  return text + ")";
}

TEST(Declarations, StopAtTheSeventeenthParameter) {
  const std::string sixteen = WideDeclaration(16);
  Declaration d = ParseDeclaration(sixteen);
  // This assertion ends the test on another size, because index 15 on the next line would be out
  // of bounds in a shorter list.
  ASSERT_EQ(d.parameters.size(), 16u);
  EXPECT_EQ(d.parameters[15].name, "p15");
  // Everything after the sixteenth parameter is left unread, however long it goes on.
  for (size_t count : {17u, 100000u}) {
    // The column follows from the text before the 17th parameter: "wide(" is 5 characters, p0 to
    // p9 with their separators take 13 + 9 * 15 = 148, and p10 to p15 take 6 * 16 = 96. That makes
    // 249, the next comma and space fill 250 and 251, and p16 begins at 252. It is the same column
    // for both counts.
    EXPECT_EQ(Parse(WideDeclaration(count).c_str()), "error: more than 16 parameters: the 17th begins at column 252")
        << count << " parameters";
  }
}

}  // namespace
