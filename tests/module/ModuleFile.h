// A module file read as the files on disk hold it: its bytes, and its ELF sections and dynamic
// symbols.
#pragma once

#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string ReadFile(const std::string& path) {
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
