// The files of the module and of its sibling as a host finds them: one export, each its own Info
// property list, the classes each registers, and the sibling's classes as the family shapes them;
// damaged copies of the module, which the host refuses before any of them is loaded; and the
// module file swapped with a damaged copy while the host loads it.
#include "CountedScenario.h"
#include "LoadedFiles.h"
#include "ModuleFile.h"
#include "NamedCase.h"
#include "Scratch.h"

#include <DareHost.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ModuleFileCase : NamedCase {
  const char* file;
  const char* folder;
  const char* infoPlistSource;
  // Compared as a whole with what the host lists, so both the order and the number of classes
  // count.
  std::vector<std::string> classes;
  // The complete property list as the host reads it: a key added to the Info.plist source, or a
  // new version there, must be entered here too.
  std::map<std::string, std::string> info;
};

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
  // Comparing the whole list makes the test fail on a second exported symbol as well as on a
  // missing DAREPluginMain.
  EXPECT_EQ(ElfFile(GetParam().file).definedDynamicSymbols(), std::vector<std::string>{"DAREPluginMain"});
}

TEST_P(ModuleFile, CarriesItsInfoPropertyListInItsSectionAndBesideIt) {
  const std::string plist = ReadFile(GetParam().infoPlistSource);
  // The section holds the text and one closing zero byte, so it is one byte longer than the
  // source. The file in the module's folder has no such byte.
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

INSTANTIATE_TEST_SUITE_P(Files, ModuleFile, testing::ValuesIn(kModuleFiles), CaseName());

}  // namespace

TEST(SiblingModuleFile, RegistersNSErrorQVXAndNSExceptionQVXAsTheFamilyShapesThem) {
  dare::host::LoadModule(DARE_SIBLING_MODULE_FILE);

  // NSErrorQVX keeps Handle where every wrapper of the family keeps it.
  const dare::host::Class* error = dare::host::FindClass("NSErrorQVX");
  // The lines below go through this pointer, so the test has to stop here when the class isn't
  // registered.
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
  // The declarations are compared as text and in order, so a changed return type or a method moved
  // in the table fails here.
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

namespace {

// A copy of the module file's bytes, with its ELF structures found for damaging them.
class ModuleBytes {
 public:
  // Taken by value, so each damage works on its own copy and the original bytes stay intact for
  // the next one.
  explicit ModuleBytes(std::string bytes) : bytes_(std::move(bytes)) {}

  std::string& bytes() { return bytes_; }

  // Copies the structure out instead of casting a pointer, since an offset in the file need not be
  // aligned for T. Nothing checks the range: `offset` plus the size of T must lie within the
  // bytes.
  template <class T>
  T get(uint64_t offset) const {
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  // Reads the structure, lets `change` edit the copy and writes it back to the same place. The
  // file's bytes stay as they were until the last memcpy, and the length never changes.
  template <class T, class Change>
  void change(uint64_t offset, Change&& change) {
    T value = get<T>(offset);
    change(value);
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
  }

  // The ELF header is at offset 0 of the file, so no search is needed.
  template <class Change>
  void changeHeader(Change&& c) { change<ElfW(Ehdr)>(0, c); }

  // The file offset of the program header of `type`.
  uint64_t segment(uint32_t type) const {
    const auto header = get<ElfW(Ehdr)>(0);
    for (uint64_t i = 0; i < header.e_phnum; ++i) {
      // The headers form an array that starts at e_phoff. With 56-byte headers starting at 64, for
      // example, header 2 is at 64 + 2 * 56 = 176. The first header of the type wins.
      const uint64_t offset = header.e_phoff + i * sizeof(ElfW(Phdr));
      if (get<ElfW(Phdr)>(offset).p_type == type) {
        return offset;
      }
    }
    // ADD_FAILURE marks the test as failed but doesn't end it, so a value still has to be
    // returned. The 0 is no valid answer.
    ADD_FAILURE() << "no segment of type " << type;
    return 0;
  }

  // The file offset of the dynamic entry of `tag`.
  uint64_t dynamic(int64_t tag) const {
    // The dynamic section isn't counted; an entry with the tag DT_NULL closes it, which is why the
    // loop has no condition of its own.
    for (uint64_t at = get<ElfW(Phdr)>(segment(PT_DYNAMIC)).p_offset;; at += sizeof(ElfW(Dyn))) {
      const auto entry = get<ElfW(Dyn)>(at);
      if (entry.d_tag == tag || entry.d_tag == DT_NULL) {
        // Fails when the search has run into the closing entry without meeting the tag, and then
        // the offset of that closing entry is returned.
        EXPECT_EQ(entry.d_tag, tag);
        return at;
      }
    }
  }
  // An entry's value and its address share one union, so this also reads tags that hold addresses,
  // such as DT_STRTAB. Those are addresses in the loaded image and must go through fileOffset
  // before they index the bytes.
  uint64_t dynamicValue(int64_t tag) const { return get<ElfW(Dyn)>(dynamic(tag)).d_un.d_val; }

  // The names of the libraries that its dynamic section says it needs, in order.
  std::vector<std::string> needed() const {
    const uint64_t strings = fileOffset(dynamicValue(DT_STRTAB));
    std::vector<std::string> names;
    for (uint64_t at = get<ElfW(Phdr)>(segment(PT_DYNAMIC)).p_offset;; at += sizeof(ElfW(Dyn))) {
      const auto entry = get<ElfW(Dyn)>(at);
      if (entry.d_tag == DT_NULL) {
        return names;
      }
      if (entry.d_tag == DT_NEEDED) {
        // A DT_NEEDED entry holds an offset into the string table, and the name there ends at its
        // zero byte. DT_NEEDED may occur many times, so the loop goes on to DT_NULL instead of
        // stopping at the first match.
        names.emplace_back(bytes_.c_str() + strings + entry.d_un.d_val);
      }
    }
  }

  // The file offset of an address of the image, through the loadable segment holding it.
  uint64_t fileOffset(uint64_t address) const {
    const auto header = get<ElfW(Ehdr)>(0);
    for (uint64_t i = 0; i < header.e_phnum; ++i) {
      const auto s = get<ElfW(Phdr)>(header.e_phoff + i * sizeof(ElfW(Phdr)));
      // The first comparison keeps the unsigned subtraction from wrapping. The size in the file is
      // used and not the one in memory, because the part beyond it, such as zeroed data, has no
      // bytes in the file. For a segment at address 0x2000 with file offset 0x1000 and 0x300
      // bytes, address 0x2010 gives 0x1010, while 0x2300 is no longer inside.
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_filesz) {
        return s.p_offset + (address - s.p_vaddr);
      }
    }
    ADD_FAILURE() << "no segment holds " << address;
    return 0;
  }

  // The file offset of the dynamic symbol `name`.
  uint64_t symbol(const std::string& name) const {
    const uint64_t table = fileOffset(dynamicValue(DT_SYMTAB));
    const uint64_t strings = fileOffset(dynamicValue(DT_STRTAB));
    // The dynamic section gives no count of symbols, so the search ends only at a match: `name`
    // must be a symbol that the module has.
    for (uint64_t at = table;; at += sizeof(ElfW(Sym))) {
      if (bytes_.c_str() + strings + get<ElfW(Sym)>(at).st_name == name) {
        return at;
      }
    }
  }

 private:
  std::string bytes_;
};

// One way to spoil the file: `apply` edits the bytes in place, and `refusal` is the message that
// the host must give, without the file's path and the colon before it.
struct Damage {
  const char* name;
  std::function<void(ModuleBytes&)> apply;
  std::string refusal;
};

// With offset, count and name index all zero, the header says that the file has no sections. A cut
// file then gets past the check of the section headers, and a later check has to find the damage.
void DropSectionHeaders(ModuleBytes& m) {
  m.changeHeader([](ElfW(Ehdr)& h) { h.e_shoff = 0, h.e_shnum = 0, h.e_shstrndx = 0; });
}

// Each entry expects the message of the check that should stop it. The cut to 40 bytes falls
// inside the ELF header, which has 64 bytes in a 64-bit file and 52 in a 32-bit one. Losing a
// single byte is enough for the section headers, which end the file. The word size is flipped by
// XOR: the classes are 1 and 2, so the mask is 3 and turns either into the other. The string
// table's size becomes 1 << 24, or 16 MiB, far more than its segment holds.
const Damage kDamages[] = {
    {"emptied", [](ModuleBytes& m) { m.bytes().clear(); }, "is not an ELF file"},
    {"cut inside the ELF header", [](ModuleBytes& m) { m.bytes().resize(40); }, "has a truncated ELF header"},
    {"cut at 4 KiB", [](ModuleBytes& m) { m.bytes().resize(4096); }, "has section headers beyond its end"},
    {"cut before its last section header", [](ModuleBytes& m) { m.bytes().resize(m.bytes().size() - 1); },
     "has section headers beyond its end"},
    {"cut at 4 KiB without section headers",
     [](ModuleBytes& m) {
       DropSectionHeaders(m);
       // The same cut as two entries above, but now it has to be noticed through the segments.
       m.bytes().resize(4096);
     },
     "has a segment beyond its end"},
    {"cut inside its program headers without section headers",
     [](ModuleBytes& m) {
       DropSectionHeaders(m);
       // Leaves the ELF header and two whole program headers. The offset is read before the
       // resize, and the header that it comes from survives the cut. With e_phoff at 64 and
       // 56-byte headers, 176 bytes remain.
       m.bytes().resize(m.get<ElfW(Ehdr)>(0).e_phoff + 2 * sizeof(ElfW(Phdr)));
     },
     "has program headers beyond its end"},
    {"the other word size", [](ModuleBytes& m) { m.bytes()[EI_CLASS] ^= ELFCLASS32 ^ ELFCLASS64; },
     sizeof(void*) == 8 ? "is a 32-bit ELF file, and this host loads 64-bit modules"
                        : "is a 64-bit ELF file, and this host loads 32-bit modules"},
    {"big-endian", [](ModuleBytes& m) { m.bytes()[EI_DATA] = ELFDATA2MSB; }, "is not a little-endian ELF file"},
    {"an executable", [](ModuleBytes& m) { m.changeHeader([](ElfW(Ehdr)& h) { h.e_type = ET_EXEC; }); },
     "is not a shared object"},
    {"another machine", [](ModuleBytes& m) { m.changeHeader([](ElfW(Ehdr)& h) { h.e_machine = EM_AARCH64; }); },
     "is built for another machine"},
    {"program headers of another size",
     [](ModuleBytes& m) { m.changeHeader([](ElfW(Ehdr)& h) { h.e_phentsize += 8; }); },
     "has program headers of an unexpected size"},
    {"no dynamic section",
     [](ModuleBytes& m) { m.change<ElfW(Phdr)>(m.segment(PT_DYNAMIC), [](ElfW(Phdr)& s) { s.p_type = PT_NULL; }); },
     "has no dynamic section"},
    {"a string table past its segments",
     [](ModuleBytes& m) { m.change<ElfW(Dyn)>(m.dynamic(DT_STRSZ), [](ElfW(Dyn)& d) { d.d_un.d_val = 1 << 24; }); },
     "has its string table outside its loadable segments"},
    {"a GNU hash table without buckets",
     [](ModuleBytes& m) { m.change<uint32_t>(m.fileOffset(m.dynamicValue(DT_GNU_HASH)), [](uint32_t& n) { n = 0; }); },
     "has a malformed GNU hash table"},
    {"an initializer in its data",
     [](ModuleBytes& m) {
       // The array of initializers is data, so its address is a handy one that lies inside the
       // image but outside the code.
       const uint64_t array = m.dynamicValue(DT_INIT_ARRAY);
       // The dynamic loader would call this address while loading, so the host has to find the
       // damage before it loads the file.
       m.change<ElfW(Dyn)>(m.dynamic(DT_INIT), [array](ElfW(Dyn)& d) { d.d_un.d_val = array; });
     },
     "has its initializer outside its code"},
    {"DAREPluginMain in its data",
     [](ModuleBytes& m) {
       const uint64_t data = m.dynamicValue(DT_INIT_ARRAY);
       // Only the symbol's address changes. Its name still resolves, so a lookup by name alone
       // wouldn't notice.
       m.change<ElfW(Sym)>(m.symbol("DAREPluginMain"), [data](ElfW(Sym)& s) { s.st_value = data; });
     },
     "has its DAREPluginMain outside its code"},
    // dlsym takes an undefined symbol that has a value for a definition.
    {"DAREPluginMain undefined",
     [](ModuleBytes& m) { m.change<ElfW(Sym)>(m.symbol("DAREPluginMain"), [](ElfW(Sym)& s) { s.st_shndx = SHN_UNDEF; }); },
     "has its DAREPluginMain outside its code"},
    {"a relocation into its code",
     [](ModuleBytes& m) {
       // The offset leads both kinds of relocation entry.
       const uint64_t code = m.dynamicValue(DT_INIT);
       // Changes the first entry of the table. A 64-bit module uses entries with an addend and a
       // 32-bit one those without. The smaller structure is enough for both: only its r_offset is
       // edited, and an addend after it isn't touched. DT_INIT supplies an address that is certain
       // to be code.
       m.change<ElfW(Rel)>(m.fileOffset(m.dynamicValue(sizeof(void*) == 8 ? DT_RELA : DT_REL)),
                           [code](ElfW(Rel)& r) { r.r_offset = code; });
     },
     "has a relocation outside its writable segments"},
};

class DamagedModuleFile : public CountedScenario {
 protected:
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the scratch folder still exists
    // when it is checked. Tests have to remove the files they write.
    CountedScenario::TearDown();
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << folder_ << " is left with files in it";
  }

  // Must stay above folder_: members are initialized in the order of their declaration, and
  // folder_ takes its path from this one.
  const ScratchFolder scratch_;
  const std::string folder_ = scratch_.path();
};

TEST_F(DamagedModuleFile, IsRefusedWithItsNameBeforeAnyOfItIsLoaded) {
  const std::string original = ReadFile(DARE_MODULE_FILE);
  const std::string intact = folder_ + "/NSFileHandleQVX.so";
  std::ofstream(intact, std::ios::binary) << original;
  const dare::host::ModuleImage image = dare::host::CheckModuleFile(intact);
  // The sanitizer builds need their runtimes besides these.
  EXPECT_EQ(image.neededLibraries, ModuleBytes(original).needed());
  for (const char* library : {"libFoundation.so", "libstdc++.so.6", "libgcc_s.so.1", "libc.so.6"}) {
    EXPECT_NE(std::find(image.neededLibraries.begin(), image.neededLibraries.end(), library),
              image.neededLibraries.end())
        << library;
  }
  EXPECT_TRUE(image.runsItsCode);
  std::remove(intact.c_str());

  const std::vector<const dare::host::Module*> modules = dare::host::Modules();
  const std::vector<std::string> mapped = MappedFiles();
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    ModuleBytes bytes(original);
    damage.apply(bytes);
    const std::string file = folder_ + "/damaged.so";
    std::ofstream(file, std::ios::binary) << bytes.bytes();
    const std::string refusal = file + ": " + damage.refusal;
    try {
      dare::host::LoadModule(file);
      ADD_FAILURE() << "loaded";
    } catch (const dare::host::ModuleError& error) {
      EXPECT_EQ(error.what(), refusal);
    }
    try {
      dare::host::CheckModuleFile(file);
      ADD_FAILURE() << "passed the check";
    } catch (const dare::host::ModuleError& error) {
      EXPECT_EQ(error.what(), refusal);
    }
    EXPECT_EQ(MappedFiles(), mapped);
    EXPECT_EQ(dare::host::Modules(), modules);
    std::remove(file.c_str());
  }
}

// The Info reader and the loader read the same file the same way.
TEST_F(DamagedModuleFile, TruncatedGivesTheInfoReadersMessage) {
  const std::string file = folder_ + "/truncated.so";
  std::ofstream(file, std::ios::binary) << ReadFile(DARE_MODULE_FILE).substr(0, 4096);
  // Both ways of reading go through the same assertions, so a message that differs between them
  // fails for one of the two.
  for (const auto& read : std::vector<std::function<void()>>{[&file] { dare::host::ReadModuleInfo(file); },
                                                             [&file] { dare::host::LoadModule(file); }}) {
    try {
      read();
      ADD_FAILURE() << "read";
    } catch (const dare::host::ModuleError& error) {
      EXPECT_EQ(error.what(), file + ": has section headers beyond its end");
    }
  }
  std::remove(file.c_str());
}

// What loading `file` gives: "loaded" and the classes registered, or the refusal.
std::string LoadOutcome(const std::string& file) {
  try {
    std::string outcome = "loaded";
    for (const std::string& name : dare::host::LoadModule(file).classes) {
      outcome += " " + name;
    }
    return outcome;
  } catch (const dare::host::ModuleError& error) {
    return error.what();
  }
}

// LoadOutcome(file) in a child process of its own, told by how the child ends: exit status 0 for
// `first`, 1 for `second`, else 2 with the outcome on standard error; or how it was killed.
std::string LoadOutcomeInAChild(const std::string& file, const std::string& first, const std::string& second) {
  const pid_t child = fork();
  if (child == 0) {
    const std::string outcome = LoadOutcome(file);
    if (outcome != first && outcome != second) {
      std::fprintf(stderr, "%s\n", outcome.c_str());
      _exit(2);
    }
    _exit(outcome == first ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    return "no child";
  }
  if (WIFSIGNALED(status)) {
    return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
  }
  const int code = WEXITSTATUS(status);
  return code == 0 ? first : code == 1 ? second : "another outcome, on standard error";
}

// Another thread swaps the module file with a truncated copy, by rename, while each child loads
// it: a load takes the bytes it checked, so it gets the whole module or refuses the copy.
TEST(ReplacedModuleFile, LoadsTheBytesItCheckedOrRefusesThemWhileTheFileIsSwapped) {
  const ScratchFolder folder;
  const std::string original = ReadFile(DARE_MODULE_FILE);
  const std::string file = folder.write("NSFileHandleQVX.so", original);
  const std::string truncated = folder.write("truncated.so", original.substr(0, 4096));
  const std::string loaded = "loaded NSFileHandleQVX NSPipeQVX";
  const std::string refused = file + ": has section headers beyond its end";

  std::map<std::string, int> outcomes;
  {
    const std::jthread swapper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, truncated.c_str(), RENAME_EXCHANGE);
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int load = 0; load < 200 && std::chrono::steady_clock::now() < deadline; ++load) {
      ++outcomes[LoadOutcomeInAChild(file, loaded, refused)];
    }
  }
  std::map<std::string, int> unexpected = outcomes;
  unexpected.erase(loaded);
  unexpected.erase(refused);
  EXPECT_EQ(unexpected, (std::map<std::string, int>{})) << testing::PrintToString(outcomes);
}

}  // namespace
