// The files of the module and of its sibling as a host finds them: one export, each its own Info
// property list, the classes each registers, and the sibling's classes as the family shapes them.
#include "ModuleFile.h"

#include <DareHost.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct ModuleFileCase {
  const char* name;
  const char* file;
  const char* folder;
  const char* infoPlistSource;
  std::vector<std::string> classes;
  std::map<std::string, std::string> info;
};

std::ostream& operator<<(std::ostream& stream, const ModuleFileCase& c) { return stream << c.name; }

const ModuleFileCase kModuleFiles[] = {
    {"Module",
     DARE_MODULE_FILE,
     DARE_MODULE_DIR,
     DARE_MODULE_INFO_PLIST_SOURCE,
     {"NSFileHandleQVX", "NSPipeQVX"},
     {
         {"CFBundleDevelopmentRegion", "English"},
         {"CFBundleGetInfoString", "NSFileHandleQVX 12.4: file handles and pipes for Dare Studio programs"},
         {"CFBundleIdentifier", "org.qvx.plugins.NSFileHandleQVX"},
         {"CFBundleInfoDictionaryVersion", "6.0"},
         {"CFBundleName", "NSFileHandleQVX"},
         {"CFBundleShortVersionString", "12.4"},
         {"CFBundleSignature", "????"},
         {"CFBundleVersion", "12.4"},
         {"NSHumanReadableCopyright", "Copyright 2024 the QVX plug-in developers"},
     }},
    {"SiblingModule",
     DARE_SIBLING_MODULE_FILE,
     DARE_SIBLING_MODULE_DIR,
     DARE_SIBLING_INFO_PLIST_SOURCE,
     {"NSErrorQVX", "NSExceptionQVX"},
     {
         {"CFBundleDevelopmentRegion", "English"},
         {"CFBundleGetInfoString", "NSErrorQVX 12.4: Cocoa errors and exceptions for Dare Studio programs"},
         {"CFBundleIdentifier", "org.qvx.plugins.NSErrorQVX"},
         {"CFBundleInfoDictionaryVersion", "6.0"},
         {"CFBundleName", "NSErrorQVX"},
         {"CFBundleShortVersionString", "12.4"},
         {"CFBundleSignature", "????"},
         {"CFBundleVersion", "12.4"},
         {"NSHumanReadableCopyright", "Copyright 2024 the QVX plug-in developers"},
     }},
};

class ModuleFile : public testing::TestWithParam<ModuleFileCase> {};

TEST_P(ModuleFile, ExportsDAREPluginMainAndNothingElse) {
  EXPECT_EQ(ElfFile(GetParam().file).definedDynamicSymbols(), std::vector<std::string>{"DAREPluginMain"});
}

TEST_P(ModuleFile, CarriesItsInfoPropertyListInItsSectionAndBesideIt) {
  const std::string plist = ReadFile(GetParam().infoPlistSource);
  EXPECT_EQ(ElfFile(GetParam().file).section("__info_plist"), plist + '\0');
  EXPECT_EQ(ReadFile(std::string(GetParam().folder) + "/Info.plist"), plist);
}

TEST_P(ModuleFile, LoadsIntoTheHostAndTellsItsInfo) {
  const dare::host::Module& module = dare::host::LoadModule(GetParam().file);

  EXPECT_EQ(module.pluginVersion, 9);
  EXPECT_EQ(module.classes, GetParam().classes);
  EXPECT_TRUE(module.refusals.empty());
  EXPECT_EQ(module.info, GetParam().info);
}

INSTANTIATE_TEST_SUITE_P(Files, ModuleFile, testing::ValuesIn(kModuleFiles),
                         [](const testing::TestParamInfo<ModuleFileCase>& info) { return std::string(info.param.name); });

}  // namespace

TEST(SiblingModuleFile, RegistersNSErrorQVXAndNSExceptionQVXAsTheFamilyShapesThem) {
  dare::host::LoadModule(DARE_SIBLING_MODULE_FILE);

  // NSErrorQVX keeps Handle where every wrapper of the family keeps it.
  const dare::host::Class* error = dare::host::FindClass("NSErrorQVX");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->superclass, nullptr);
  EXPECT_EQ(error->dataOffset, 24);
  EXPECT_EQ(error->dataSize, 16);
  ASSERT_EQ(error->properties.size(), 1u);
  EXPECT_EQ(error->properties[0].name, "Handle");
  EXPECT_EQ(error->properties[0].param, 0);
  std::vector<std::string> declarations;
  for (const dare::host::Method& method : error->methods) {
    declarations.push_back(method.text);
  }
  EXPECT_EQ(declarations,
            (std::vector<std::string>{"domain as string", "code as integer", "localizedDescription as string"}));

  const dare::host::Class* exception = dare::host::FindClass("NSExceptionQVX");
  ASSERT_NE(exception, nullptr);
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
