// The module file as a host finds it: its dynamic symbols and its Info property list.
#include "ModuleFile.h"

#include <DareHost.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>


TEST(ModuleFile, ExportsDAREPluginMainAndNothingElse) {
  EXPECT_EQ(ElfFile(DARE_MODULE_FILE).definedDynamicSymbols(), std::vector<std::string>{"DAREPluginMain"});
}

TEST(ModuleFile, CarriesItsInfoPropertyListInItsSectionAndBesideIt) {
  const std::string plist = ReadFile(DARE_MODULE_INFO_PLIST_SOURCE);
  EXPECT_EQ(ElfFile(DARE_MODULE_FILE).section("__info_plist"), plist + '\0');
  EXPECT_EQ(ReadFile(std::string(DARE_MODULE_DIR) + "/Info.plist"), plist);
}

TEST(ModuleFile, LoadsIntoTheHostAndTellsItsInfo) {
  const dare::host::Module& module = dare::host::LoadModule(DARE_MODULE_FILE);

  EXPECT_EQ(module.pluginVersion, 9);
  EXPECT_EQ(module.classes, (std::vector<std::string>{"NSFileHandleQVX", "NSPipeQVX"}));
  EXPECT_TRUE(module.refusals.empty());
  const std::map<std::string, std::string> expected = {
      {"CFBundleDevelopmentRegion", "English"},
      {"CFBundleGetInfoString", "NSFileHandleQVX 12.4: file handles and pipes for Dare Studio programs"},
      {"CFBundleIdentifier", "org.qvx.plugins.NSFileHandleQVX"},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleName", "NSFileHandleQVX"},
      {"CFBundleShortVersionString", "12.4"},
      {"CFBundleSignature", "????"},
      {"CFBundleVersion", "12.4"},
      {"NSHumanReadableCopyright", "Copyright 2024 the QVX plug-in developers"},
  };
  EXPECT_EQ(module.info, expected);
}
