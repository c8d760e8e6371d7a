// The module file as a host finds it: its dynamic symbols and its Info property list.
#include <DareHost.h>
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An ELF file of this build's word size, read whole.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : bytes_(ReadFile(path)) {
    EXPECT_GE(bytes_.size(), sizeof(ElfW(Ehdr)));
    EXPECT_EQ(bytes_.compare(0, SELFMAG, ELFMAG), 0);
  }

  // The contents of the section named `name`; empty when there is none.
  std::string section(const std::string& name) const {
    const ElfW(Shdr)* names = sectionHeader(header().e_shstrndx);
    for (size_t i = 0; i < header().e_shnum; ++i) {
      const ElfW(Shdr)* candidate = sectionHeader(i);
      if (name == bytes_.c_str() + names->sh_offset + candidate->sh_name) {
        return bytes_.substr(candidate->sh_offset, candidate->sh_size);
      }
    }
    return {};
  }

  // The names of the global and weak symbols that the dynamic symbol table defines.
  std::vector<std::string> definedDynamicSymbols() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < header().e_shnum; ++i) {
      const ElfW(Shdr)* table = sectionHeader(i);
      if (table->sh_type != SHT_DYNSYM) {
        continue;
      }
      const char* strings = bytes_.c_str() + sectionHeader(table->sh_link)->sh_offset;
      for (size_t offset = table->sh_offset; offset < table->sh_offset + table->sh_size; offset += sizeof(ElfW(Sym))) {
        ElfW(Sym) symbol;
        std::memcpy(&symbol, bytes_.data() + offset, sizeof symbol);
        const unsigned binding = ELF64_ST_BIND(symbol.st_info);
        if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
          names.emplace_back(strings + symbol.st_name);
        }
      }
    }
    return names;
  }

 private:
  const ElfW(Ehdr)& header() const { return *reinterpret_cast<const ElfW(Ehdr)*>(bytes_.data()); }
  const ElfW(Shdr)* sectionHeader(size_t index) const {
    return reinterpret_cast<const ElfW(Shdr)*>(bytes_.data() + header().e_shoff + index * header().e_shentsize);
  }

  std::string bytes_;
};

}  // namespace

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
