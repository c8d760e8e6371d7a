// The sibling module's file as a host finds it: one export, its own Info property list, and the
// two classes it registers.
#include "ModuleFile.h"

#include <DareHost.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

TEST(SiblingModuleFile, ExportsDAREPluginMainAndNothingElse) {
  // The whole list is compared, so one extra exported symbol fails the test just as a missing
  // entry point does.
  EXPECT_EQ(ElfFile(DARE_SIBLING_MODULE_FILE).definedDynamicSymbols(), std::vector<std::string>{"DAREPluginMain"});
}

TEST(SiblingModuleFile, CarriesItsInfoPropertyListInItsSectionAndBesideIt) {
  const std::string plist = ReadFile(DARE_SIBLING_INFO_PLIST_SOURCE);
  // The section holds the text plus a terminating zero byte, which the source file lacks. The zero
  // is appended as a character because the string literal "\0" would add nothing.
  EXPECT_EQ(ElfFile(DARE_SIBLING_MODULE_FILE).section("__info_plist"), plist + '\0');
  EXPECT_EQ(ReadFile(std::string(DARE_SIBLING_MODULE_DIR) + "/Info.plist"), plist);
}

TEST(SiblingModuleFile, LoadsAndRegistersNSErrorQVXAndNSExceptionQVX) {
  const dare::host::Module& module = dare::host::LoadModule(DARE_SIBLING_MODULE_FILE);

  EXPECT_EQ(module.pluginVersion, 9);
  EXPECT_EQ(module.classes, (std::vector<std::string>{"NSErrorQVX", "NSExceptionQVX"}));
  // A refused class or member would be listed here, so an empty list means that the host accepted
  // everything the module offered.
  EXPECT_TRUE(module.refusals.empty());
  const std::map<std::string, std::string> expected = {
      {"CFBundleDevelopmentRegion", "English"},
      {"CFBundleGetInfoString", "NSErrorQVX 12.4: Cocoa errors and exceptions for Dare Studio programs"},
      {"CFBundleIdentifier", "org.qvx.plugins.NSErrorQVX"},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleName", "NSErrorQVX"},
      {"CFBundleShortVersionString", "12.4"},
      {"CFBundleSignature", "????"},
      {"CFBundleVersion", "12.4"},
      {"NSHumanReadableCopyright", "Copyright 2024 the QVX plug-in developers"},
  };
  // Compares the complete map: a key that is added, dropped or changed in the property list has to
  // be changed here too.
  EXPECT_EQ(module.info, expected);

  // NSErrorQVX keeps Handle where every wrapper of the family keeps it.
  const dare::host::Class* error = dare::host::FindClass("NSErrorQVX");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->superclass, nullptr);
  EXPECT_EQ(error->dataOffset, 24);
  // Registered sizes are multiples of 16.
  EXPECT_EQ(error->dataSize, 16);
  ASSERT_EQ(error->properties.size(), 1u);
  EXPECT_EQ(error->properties[0].name, "Handle");
  EXPECT_EQ(error->properties[0].param, 0);
  std::vector<std::string> declarations;
  for (const dare::host::Method& method : error->methods) {
    declarations.push_back(method.text);
  }
  // Order counts here as well, so moving an entry in the method table fails the test.
  EXPECT_EQ(declarations,
            (std::vector<std::string>{"domain as string", "code as integer", "localizedDescription as string"}));

  const dare::host::Class* exception = dare::host::FindClass("NSExceptionQVX");
  ASSERT_NE(exception, nullptr);
  // Asserted before its name is read. Unlike NSErrorQVX, which has no superclass, this class
  // descends from RuntimeException, so host code can handle it as it handles other runtime
  // exceptions.
  ASSERT_NE(exception->superclass, nullptr);
  EXPECT_EQ(exception->superclass->name, "RuntimeException");
  std::vector<std::string> properties;
  for (const dare::host::Property& property : exception->properties) {
    EXPECT_EQ(property.typeText, "String");
    EXPECT_TRUE(property.standardGetter && property.standardSetter);
    properties.push_back(property.name);
  }
  EXPECT_EQ(properties, (std::vector<std::string>{"Name", "Reason"}));
}
