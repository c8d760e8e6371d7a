// Loading module files with dlopen, their Info read from the ELF section of either word size,
// and the failures reported with the file's name.
#include "HostScenario.h"
#include "Scratch.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

using namespace dare::host;

namespace {

const std::map<std::string, std::string> kTestModuleInfo = {
    {"CFBundleName", "HostTestModule"},
    {"CFBundleIdentifier", "org.dare.tests.HostTestModule"},
    {"CFBundleVersion", "1.0"},
    {"NSHumanReadableCopyright", "\xc2\xa9 the host's tests & \xe2\x98\xba <3"},
    {"Empty", ""},
};

class ModuleLoading : public HostScenario {};

TEST_F(ModuleLoading, LoadAModuleThatRegistersItsClassWithTheResolver) {
  const Module& module = LoadModule(TEST_MODULE);
  EXPECT_EQ(module.file, TEST_MODULE);
  EXPECT_EQ(module.info, kTestModuleInfo);
  EXPECT_EQ(module.pluginVersion, 9);
  EXPECT_EQ(module.classes, std::vector<std::string>{"HostTestGadget"});
  EXPECT_TRUE(module.refusals.empty());
  EXPECT_EQ(Modules().size(), 1u);
  // Compares addresses, not contents: the reference LoadModule returned is the host's own record,
  // not a copy of it.
  EXPECT_EQ(Modules()[0], &module);
  EXPECT_EQ(EntryCallCount("RegisterPluginVersion"), 1u);
  EXPECT_EQ(EntryCallCount("PluginRegisterClass"), 1u);

  const Class* gadget = FindClass("HostTestGadget");
  ASSERT_NE(gadget, nullptr);
  EXPECT_EQ(gadget->module, TEST_MODULE);
  EXPECT_EQ(CallShared("HostTestGadget", "greet", {Value::Text("you")}).text(), "hello, you");
  EXPECT_EQ(CallShared("HostTestGadget", "hostVersion").asDouble(), 2019.0);
  // The 77 goes in through the constructor and comes back through the property, so both have to
  // reach the same instance.
  EXPECT_EQ(GetProperty(New("HostTestGadget", {Value::Integer(77)}), "Handle").asInteger(), 77);
}

TEST_F(ModuleLoading, RefuseAClassThatAnotherModuleRegisteredNamingBoth) {
  LoadModule(TEST_MODULE);
  const Module& rival = LoadModule(RIVAL_MODULE);
  // The newcomer is named first and the holder second. A refused class does not fail the load:
  // LoadModule returns normally, and the same text appears both in the module's refusals and in
  // the host's messages.
  const std::string refusal =
      std::string("class HostTestGadget from ") + RIVAL_MODULE + " is already registered by " + TEST_MODULE;
  EXPECT_EQ(rival.refusals, std::vector<std::string>{refusal});
  EXPECT_TRUE(rival.classes.empty());
  EXPECT_EQ(rival.info.at("CFBundleName"), "HostTestModuleRival");
  EXPECT_EQ(messages(), std::vector<std::string>{refusal});
  EXPECT_EQ(FindClass("HostTestGadget")->module, TEST_MODULE);
}

TEST_F(ModuleLoading, ReportAMissingFileAndAMissingEntryWithTheFileName) {
  // FAIL() records a fatal failure and returns from the test; it does not throw by default, so the
  // handler below sees only what LoadModule threw.
  try {
    LoadModule("/nonexistent/Missing.so");
    FAIL() << "loaded";
  } catch (const ModuleError& error) {
    EXPECT_STREQ(error.what(), "/nonexistent/Missing.so: cannot be read: No such file or directory");
  }
  try {
    LoadModule(FOUNDATION_LIBRARY);
    FAIL() << "loaded";
  } catch (const ModuleError& error) {
    // This library exists and can be read, so the load gets past the first failure and stops at
    // the entry point it lacks.
    EXPECT_EQ(error.what(), std::string(FOUNDATION_LIBRARY) + ": has no DAREPluginMain");
  }
  EXPECT_TRUE(Modules().empty());
}

TEST_F(ModuleLoading, RefuseWhatIsNoRegularFileWithoutWaitingForIt) {
  const ScratchFolder folder;
  // Opening a FIFO for reading normally blocks until some process opens it for writing. Nobody
  // does here, so a host that simply opened the file would hang the test instead of failing it.
  const std::string fifo = folder.pathOf("module_fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The folder is the other case: opening a folder read-only succeeds on Linux, so its refusal has
  // to come from a look at the file's type.
  for (const std::string& file : {fifo, folder.path()}) {
    try {
      LoadModule(file);
      FAIL() << "loaded " << file;
    } catch (const ModuleError& error) {
      EXPECT_EQ(error.what(), file + ": is not a regular file");
    }
  }
  EXPECT_TRUE(Modules().empty());
}

// dlopen would look a bare name up in the library path; the host loads the file it read.
TEST_F(ModuleLoading, LoadAModuleNamedWithoutAFolderFromTheWorkingFolder) {
  const std::string path = TEST_MODULE;
  // Splits at the last slash, so "/build/m.so" would give "/build" and "m.so". TEST_MODULE needs a
  // folder part for this: without a slash, both pieces would be the whole string.
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string name = path.substr(path.rfind('/') + 1);
  // With a null buffer and size 0, glibc allocates the result with malloc, hence the std::free
  // below.
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  const Module& module = LoadModule(name);
  // The working folder belongs to the whole process, so it is put back before any expectation runs
  // and before later tests use relative paths.
  ASSERT_EQ(chdir(previous), 0);
  std::free(previous);
  EXPECT_EQ(module.file, name);
  EXPECT_EQ(module.classes, std::vector<std::string>{"HostTestGadget"});
  EXPECT_EQ(FindClass("HostTestGadget")->module, name);
}

std::string BytesOf(const std::string& file) {
  // Binary mode and the stream buffer iterator keep every byte, whitespace and zeros included,
  // which a formatted read would not.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each image of a module reads the host's version when it starts: the gadget's routine, of the
// first image, answers what that image read last.
TEST_F(ModuleLoading, LoadTheSameBytesIntoOneImageAndNewBytesUnderTheSameNameIntoTheirOwn) {
  const ScratchFolder folder;
  const std::string file = folder.write("module.so", BytesOf(TEST_MODULE));
  const std::string copy = folder.write("copy.so", BytesOf(TEST_MODULE));
  // The version is changed before each load, so the number the gadget answers later tells which
  // load its image saw last.
  SetHostVersion(2001.0);
  LoadModule(file);
  SetHostVersion(2002.0);
  EXPECT_EQ(LoadModule(copy).refusals,
            std::vector<std::string>{"class HostTestGadget from " + copy + " is already registered by " + file});
  // The copy's class was refused, so the gadget is still the one from the first load. That it
  // answers 2002 and not 2001 shows that the second load started the same image again; an image of
  // its own would have left the first at 2001.
  EXPECT_EQ(CallShared("HostTestGadget", "hostVersion").asDouble(), 2002.0);

  // The file now holds the other module's bytes, written over it in place: they are loaded, and
  // the image loaded from it before keeps its own.
  folder.write("module.so", BytesOf(RIVAL_MODULE));
  SetHostVersion(2003.0);
  const Module& rival = LoadModule(file);
  EXPECT_EQ(rival.info.at("CFBundleName"), "HostTestModuleRival");
  // Still 2002: the rival read 2003 into its own image and did not touch the gadget's.
  EXPECT_EQ(CallShared("HostTestGadget", "hostVersion").asDouble(), 2002.0);
  // Every load adds a record, even when the image is shared or the file name repeats.
  EXPECT_EQ(Modules().size(), 3u);
}

TEST_F(ModuleLoading, LoadAModuleWhoseNameIsAsLongAsNamesGo) {
  const ScratchFolder folder;
  // The ".so" fills the last three characters, so the name is exactly NAME_MAX long, 252 + 3 = 255
  // on Linux. A file name made by adding anything to it would be too long to create.
  const std::string file = folder.write(std::string(NAME_MAX - 3, 'n') + ".so", BytesOf(TEST_MODULE));
  EXPECT_EQ(LoadModule(file).classes, std::vector<std::string>{"HostTestGadget"});
}

// The loader names what it mapped by a descriptor; the message names the file.
TEST_F(ModuleLoading, ReportWhatTheDynamicLoaderRefusesWithTheFileName) {
  try {
    LoadModule(UNRESOLVED_MODULE);
    FAIL() << "loaded";
  } catch (const ModuleError& error) {
    // The file name is expected twice: once as the host's prefix and once inside the loader's own
    // text, in place of the descriptor's name.
    EXPECT_EQ(error.what(), std::string(UNRESOLVED_MODULE) + ": cannot be loaded: " + UNRESOLVED_MODULE +
                                ": undefined symbol: dare_tests_routine_that_nobody_defines");
  }
  EXPECT_TRUE(Modules().empty());
}

// A minimal ELF file of either class with one section named `section` holding `contents`.
template <class Header, class SectionHeader>
std::string ElfFile(unsigned char elfClass, const std::string& section, const std::string& contents) {
  // The length is given because the literal starts with a zero byte and would otherwise be taken
  // as empty. 1 + 9 + 1 = 11 bytes put ".shstrtab" at offset 1 and `section` at offset 11, the two
  // sh_name values below.
  const std::string names = std::string("\0.shstrtab\0", 11) + section + '\0';
  Header header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = elfClass;
  // The header structs are copied out in the machine's own byte order, so this mark is true only
  // on a little-endian machine.
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_REL;
  header.e_machine = elfClass == ELFCLASS32 ? EM_386 : EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Header);
  header.e_shentsize = sizeof(SectionHeader);
  header.e_shnum = 3;
  header.e_shstrndx = 1;
  // The layout is header, names, contents, section headers. For a 64-bit file with "__info_plist",
  // the names take 11 + 12 + 1 = 24 bytes, so the contents start at 64 + 24 = 88 and the section
  // headers follow them directly, without alignment.
  header.e_shoff = static_cast<decltype(header.e_shoff)>(sizeof(Header) + names.size() + contents.size());
  // Entry 0 stays all zero, since ELF reserves the first section header as the null section.
  SectionHeader sections[3] = {};
  sections[1].sh_name = 1;
  sections[1].sh_type = SHT_STRTAB;
  sections[1].sh_offset = sizeof(Header);
  sections[1].sh_size = names.size();
  sections[2].sh_name = 11;
  sections[2].sh_type = SHT_PROGBITS;
  sections[2].sh_offset = static_cast<decltype(sections[2].sh_offset)>(sizeof(Header) + names.size());
  sections[2].sh_size = contents.size();
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + names + contents +
         std::string(reinterpret_cast<const char*>(sections), sizeof sections);
}

class ModuleInfo : public HostScenario {
 protected:
  // The counter gives each file its own name within a test, so a later write does not replace an
  // earlier file.
  std::string Write(const std::string& bytes) { return folder_.write("module_info_" + std::to_string(written_++), bytes); }

  // Returns the message without its "file: " prefix, so that expectations need not know the
  // scratch path. A message lacking the prefix comes back marked, and a successful read gives
  // "read", so neither can pass for an expected error.
  std::string Error(const std::string& bytes) {
    std::string file = Write(bytes);
    try {
      ReadModuleInfo(file);
    } catch (const ModuleError& error) {
      std::string text = error.what();
      return text.rfind(file + ": ", 0) == 0 ? text.substr(file.size() + 2) : "without the file name: " + text;
    }
    return "read";
  }

 private:
  ScratchFolder folder_;
  int written_ = 0;
};

const char kPlist[] =
    "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
    "<key>CFBundleName</key><string>Tiny</string>\n"
    "<key>Notice</key><string>a &quot;quoted&quot; &#65;</string>\n"
    "</dict></plist>\n";

TEST_F(ModuleInfo, ReadsTheInfoSectionOf32And64BitFiles) {
  const std::map<std::string, std::string> expected = {{"CFBundleName", "Tiny"}, {"Notice", "a \"quoted\" A"}};
  // The section may end with the zero byte of the data it was compiled from.
  const std::string withZero = std::string(kPlist) + '\0';
  EXPECT_EQ(ReadModuleInfo(Write(ElfFile<Elf32_Ehdr, Elf32_Shdr>(ELFCLASS32, "__info_plist", withZero))), expected);
  EXPECT_EQ(ReadModuleInfo(Write(ElfFile<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, "__info_plist", kPlist))), expected);
  EXPECT_EQ(ReadModuleInfo(TEST_MODULE), kTestModuleInfo);
  // The contents are a valid list, but the section's name is only the beginning of the right one;
  // that counts as having no Info, which is an empty map and not an error.
  EXPECT_TRUE(ReadModuleInfo(Write(ElfFile<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, "__info", kPlist))).empty());
  EXPECT_TRUE(ReadModuleInfo(FOUNDATION_LIBRARY).empty());
}

TEST_F(ModuleInfo, RefusesWhatIsNoElfFileOrNoPropertyListOfStrings) {
  auto elf = [](const std::string& plist) { return ElfFile<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, "__info_plist", plist); };
  EXPECT_EQ(Error("#!/bin/sh\necho not a module\n"), "is not an ELF file");
  // 40 bytes keep the ELF magic but fall short of the 64-byte header.
  EXPECT_EQ(Error(elf(kPlist).substr(0, 40)), "has a truncated ELF header");
  std::string cut = elf(kPlist);
  // The section headers come last in the file, so dropping 10 bytes cuts into the third one while
  // the header still announces three.
  EXPECT_EQ(Error(cut.substr(0, cut.size() - 10)), "has section headers beyond its end");
  EXPECT_EQ(Error(elf("<plist><dict><key>Count</key><integer>3</integer></dict></plist>")),
            "malformed Info property list: expected <string> after the key Count");
  EXPECT_EQ(Error(elf("<plist><array/></plist>")), "malformed Info property list: expected <dict>");
  EXPECT_EQ(Error(elf("<dict><key>A</key><string>x &bogus; y</string></dict>")),
            "malformed Info property list: unknown entity &bogus;");
  EXPECT_EQ(Error(elf("<dict><key>A</key><string>open")), "malformed Info property list: expected </string>");
  EXPECT_EQ(Error(elf("<dict></dict> trailing")), "malformed Info property list: expected the end after the dict");
  try {
    ReadModuleInfo("/nonexistent/Info.so");
    FAIL() << "read";
  } catch (const ModuleError& error) {
    EXPECT_STREQ(error.what(), "/nonexistent/Info.so: cannot be read: No such file or directory");
  }
}

}  // namespace
