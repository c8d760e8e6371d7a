// Module files as the host reads them before the dynamic loader maps any of them: read whole,
// their sections found (32-bit and 64-bit ELF), and everything the loader reads of a module
// checked to lie within the file and within the segments it maps. The loader trusts the file:
// a segment past the file's end faults when touched, a table outside the image is read through
// wild pointers, a relocation writes wherever it says. So a damaged file is refused here, with
// its name and the fault, and none of it is mapped.
#include "ElfFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <limits>
#include <link.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace dare::host::runtime {
namespace {

constexpr std::string_view kInfoSection = "__info_plist";
// A module file is read whole into the host's memory; one larger than this is no module (the
// largest libraries of a system are a few hundred MiB), nor one that would take an eighth of a
// 32-bit address space.
constexpr uint64_t kLargestModuleFile = std::min<uint64_t>(uint64_t{1} << 30, std::numeric_limits<size_t>::max() / 8);

// [start, start + size) lies within [rangeStart, rangeStart + rangeSize), without overflow.
bool within(uint64_t start, uint64_t size, uint64_t rangeStart, uint64_t rangeSize) {
  return start >= rangeStart && start - rangeStart <= rangeSize && size <= rangeSize - (start - rangeStart);
}

bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// A value of type T at `offset` of `bytes`, which the caller has checked holds it.
template <class T>
T readAt(std::string_view bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The section header table of a file of either class, checked to lie within the file.
template <class Header, class SectionHeader>
class SectionTable {
 public:
  SectionTable(const ElfFile& file, std::string_view bytes) : file_(file), bytes_(bytes) {
    if (bytes.size() < sizeof(Header)) {
      file.fail("has a truncated ELF header");
    }
    const auto header = readAt<Header>(bytes, 0);
    if (header.e_shoff == 0) {
      return;
    }
    offset_ = header.e_shoff;
    if (header.e_shentsize != sizeof(SectionHeader)) {
      file.fail("has section headers of an unexpected size");
    }
    // With many sections the count and the name table's index live in the first section header.
    const SectionHeader first = headerAt(0);
    count_ = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    if (count_ > bytes.size() / sizeof(SectionHeader) ||
        !within(offset_, count_ * sizeof(SectionHeader), 0, bytes.size())) {
      file.fail("has section headers beyond its end");
    }
    const uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
    if (namesIndex >= count_) {
      file.fail("has no section name table");
    }
    names_ = contents(at(namesIndex));
  }

  uint64_t count() const { return count_; }

  // Section `index`, below count().
  SectionHeader at(uint64_t index) const { return headerAt(index); }

  std::string_view contents(const SectionHeader& s) const {
    if (s.sh_type == SHT_NOBITS) {
      return {};
    }
    if (!within(s.sh_offset, s.sh_size, 0, bytes_.size())) {
      file_.fail("has a section beyond its end");
    }
    return bytes_.substr(s.sh_offset, s.sh_size);
  }

  // The section's name; one that runs to the end of the name table ends there.
  std::string_view name(const SectionHeader& s) const {
    if (s.sh_name >= names_.size()) {
      return {};
    }
    std::string_view rest = names_.substr(s.sh_name);
    return rest.substr(0, rest.find('\0'));
  }

 private:
  SectionHeader headerAt(uint64_t index) const {
    if (offset_ > bytes_.size() || index >= (bytes_.size() - offset_) / sizeof(SectionHeader)) {
      file_.fail("has section headers beyond its end");
    }
    return readAt<SectionHeader>(bytes_, offset_ + index * sizeof(SectionHeader));
  }

  const ElfFile& file_;
  std::string_view bytes_;
  uint64_t offset_ = 0;
  uint64_t count_ = 0;
  std::string_view names_;
};

template <class Header, class SectionHeader>
std::string_view infoSectionOf(const ElfFile& file, std::string_view bytes) {
  SectionTable<Header, SectionHeader> sections(file, bytes);
  for (uint64_t i = 0; i < sections.count(); ++i) {
    const SectionHeader s = sections.at(i);
    if (sections.name(s) == kInfoSection) {
      return sections.contents(s);
    }
  }
  return {};
}

// The ELF class of the file, once it is known to be little-endian ELF.
unsigned char elfClass(const ElfFile& file, std::string_view bytes) {
  if (bytes.size() < EI_NIDENT || bytes.compare(0, SELFMAG, ELFMAG) != 0) {
    file.fail("is not an ELF file");
  }
  if (bytes[EI_DATA] != ELFDATA2LSB) {
    file.fail("is not a little-endian ELF file");
  }
  const auto elfClass = static_cast<unsigned char>(bytes[EI_CLASS]);
  if (elfClass != ELFCLASS32 && elfClass != ELFCLASS64) {
    file.fail("has an unknown ELF class");
  }
  return elfClass;
}

// ---- What the dynamic loader of this process reads: ELF of its own word size and machine.

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using SectionHeader = ElfW(Shdr);
using Dynamic = ElfW(Dyn);
using Symbol = ElfW(Sym);
using Word = ElfW(Addr);
constexpr uint64_t kAddressLimit = std::numeric_limits<Word>::max();
constexpr unsigned kWordBits = 8 * sizeof(Word);

// How a relocation type changes the image: the bytes it writes at its offset, and whether the
// loader calls a resolver of the file to compute them. (Not the size relocations: the loader
// reads the size of the symbol found even when none is, for a weak one.)
struct RelocationType {
  uint32_t type;
  unsigned bytes;
  bool callsTheFile = false;
};

#if defined(__x86_64__)
constexpr unsigned char kClass = ELFCLASS64;
constexpr Elf64_Half kMachine = EM_X86_64;
using Relocation = Elf64_Rela;
constexpr int64_t kRelocations = DT_RELA, kRelocationsSize = DT_RELASZ, kRelocationSize = DT_RELAENT;
constexpr int64_t kOtherRelocations = DT_REL, kRelativeCount = DT_RELACOUNT;
constexpr uint32_t kRelative = R_X86_64_RELATIVE, kAbsolute = R_X86_64_64;
uint32_t typeOf(const Relocation& r) { return ELF64_R_TYPE(r.r_info); }
uint64_t symbolOf(const Relocation& r) { return ELF64_R_SYM(r.r_info); }
std::optional<uint64_t> explicitAddend(const Relocation& r) { return static_cast<uint64_t>(r.r_addend); }
constexpr RelocationType kRelocationTypes[] = {
    {R_X86_64_NONE, 0},      {R_X86_64_64, 8},       {R_X86_64_PC32, 4},     {R_X86_64_GLOB_DAT, 8},
    {R_X86_64_JUMP_SLOT, 8}, {R_X86_64_RELATIVE, 8}, {R_X86_64_32, 4},       {R_X86_64_DTPMOD64, 8},
    {R_X86_64_DTPOFF64, 8},  {R_X86_64_TPOFF64, 8},  {R_X86_64_TLSDESC, 16}, {R_X86_64_IRELATIVE, 8, true},
};
#elif defined(__i386__)
constexpr unsigned char kClass = ELFCLASS32;
constexpr Elf32_Half kMachine = EM_386;
using Relocation = Elf32_Rel;
constexpr int64_t kRelocations = DT_REL, kRelocationsSize = DT_RELSZ, kRelocationSize = DT_RELENT;
constexpr int64_t kOtherRelocations = DT_RELA, kRelativeCount = DT_RELCOUNT;
constexpr uint32_t kRelative = R_386_RELATIVE, kAbsolute = R_386_32;
uint32_t typeOf(const Relocation& r) { return ELF32_R_TYPE(r.r_info); }
uint64_t symbolOf(const Relocation& r) { return ELF32_R_SYM(r.r_info); }
// The addend is the word at the place relocated.
std::optional<uint64_t> explicitAddend(const Relocation&) { return std::nullopt; }
constexpr RelocationType kRelocationTypes[] = {
    {R_386_NONE, 0},         {R_386_32, 4},           {R_386_PC32, 4},          {R_386_GLOB_DAT, 4},
    {R_386_JMP_SLOT, 4},     {R_386_RELATIVE, 4},     {R_386_TLS_TPOFF, 4},     {R_386_TLS_DTPMOD32, 4},
    {R_386_TLS_DTPOFF32, 4}, {R_386_TLS_TPOFF32, 4},  {R_386_TLS_DESC, 8},      {R_386_IRELATIVE, 4, true},
};
#else
#error "module files are checked for x86-64 and i386 only"
#endif

// The segments besides the loadable ones that the loader or the runtime reads in memory.
struct SegmentKind {
  uint32_t type;
  const char* name;
  bool single;
};
constexpr SegmentKind kSegmentKinds[] = {
    {PT_DYNAMIC, "dynamic section", true},
    {PT_PHDR, "program header segment", true},
    {PT_INTERP, "interpreter name", true},
    {PT_NOTE, "notes", false},
    {PT_GNU_PROPERTY, "property notes", true},
    {PT_GNU_EH_FRAME, "unwind table index", true},
    {PT_TLS, "thread-local data", true},
    {PT_GNU_RELRO, "read-only-after-relocation range", true},
};

// Dynamic tables the loader reads with their sizes, and what they are called in a refusal.
struct TableKind {
  int64_t address;
  int64_t size;
  const char* name;
  unsigned entrySize;
};
constexpr TableKind kRelocationTables[] = {
    {kRelocations, kRelocationsSize, "relocations", sizeof(Relocation)},
    {DT_JMPREL, DT_PLTRELSZ, "PLT relocations", sizeof(Relocation)},
};
constexpr TableKind kCodeArrays[] = {
    {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "initializer array", sizeof(Word)},
    {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "finalizer array", sizeof(Word)},
    {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, "pre-initializer array", sizeof(Word)},
};

// Dynamic entries that name a string, and those that may come more than once.
constexpr int64_t kNameTags[] = {DT_NEEDED, DT_SONAME, DT_RPATH, DT_RUNPATH, DT_AUXILIARY, DT_FILTER, DT_AUDIT, DT_DEPAUDIT};
constexpr int64_t kRepeatableTags[] = {DT_NEEDED, DT_AUXILIARY, DT_FILTER};

// A place that relocation changes, and what it holds afterwards relative to the load address
// when that is an address in the file: a relative relocation, or an absolute one of a symbol the
// file defines.
struct Write {
  uint64_t address;
  uint64_t bytes;
  std::optional<uint64_t> target;
  bool operator<(const Write& other) const { return address < other.address; }
};

struct Load {
  uint64_t address;
  uint64_t memorySize;
  uint64_t offset;
  uint64_t fileSize;
  uint32_t flags;
};

class ImageCheck {
 public:
  ImageCheck(const ElfFile& file, std::string_view bytes)
      : file_(file), bytes_(bytes), pageSize_(static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) {}

  CheckedImage run() {
    checkHeader();
    SectionTable<Header, SectionHeader> sections(file_, bytes_);
    for (uint64_t i = 0; i < sections.count(); ++i) {
      sections.contents(sections.at(i));
    }
    readProgramHeaders();
    readLoads();
    checkOtherSegments();
    readDynamicSection();
    checkNames();
    checkEntrySizes();
    checkVersionTables();
    checkHashedSymbols();
    checkRelocations();
    checkCode();
    return {std::move(image_), definesPluginMain_};
  }

 private:
  [[noreturn]] void fail(const std::string& why) const { file_.fail(why); }

  void checkHeader() {
    if (elfClass(file_, bytes_) != kClass) {
      fail(std::string(kClass == ELFCLASS64 ? "is a 32-bit ELF file, and this host loads 64-bit modules"
                                            : "is a 64-bit ELF file, and this host loads 32-bit modules"));
    }
    if (bytes_.size() < sizeof(Header)) {
      fail("has a truncated ELF header");
    }
    header_ = readAt<Header>(bytes_, 0);
    if (header_.e_ident[EI_VERSION] != EV_CURRENT || header_.e_version != EV_CURRENT) {
      fail("has an unknown ELF version");
    }
    if (header_.e_type != ET_DYN) {
      fail("is not a shared object");
    }
    if (header_.e_machine != kMachine) {
      fail("is built for another machine");
    }
    if (header_.e_ehsize != sizeof(Header)) {
      fail("has an ELF header of an unexpected size");
    }
  }

  void readProgramHeaders() {
    if (header_.e_phentsize != sizeof(ProgramHeader)) {
      fail("has program headers of an unexpected size");
    }
    if (header_.e_phnum == 0 || header_.e_phnum == PN_XNUM) {
      fail("has no program headers it can count");
    }
    if (!within(header_.e_phoff, uint64_t{header_.e_phnum} * sizeof(ProgramHeader), 0, bytes_.size())) {
      fail("has program headers beyond its end");
    }
    for (uint64_t i = 0; i < header_.e_phnum; ++i) {
      const auto segment = readAt<ProgramHeader>(bytes_, header_.e_phoff + i * sizeof(ProgramHeader));
      if (!within(segment.p_offset, segment.p_filesz, 0, bytes_.size())) {
        fail("has a segment beyond its end");
      }
      segments_.push_back(segment);
    }
  }

  // The loadable segments, in order of address, no two sharing a page: the loader maps whole
  // pages, and a later mapping would replace an earlier one's.
  void readLoads() {
    for (const ProgramHeader& s : segments_) {
      if (s.p_type != PT_LOAD) {
        continue;
      }
      if (s.p_filesz > s.p_memsz) {
        fail("has a loadable segment larger in the file than in memory");
      }
      if (s.p_vaddr > kAddressLimit - s.p_memsz) {
        fail("has a loadable segment past the end of the address space");
      }
      if (!isPowerOfTwo(s.p_align) || s.p_align % pageSize_ != 0) {
        fail("has a loadable segment aligned to no whole number of pages");
      }
      if (((s.p_vaddr - s.p_offset) & (s.p_align - 1)) != 0) {
        fail("has a loadable segment whose address and file offset disagree with its alignment");
      }
      if (!loads_.empty()) {
        const Load& previous = loads_.back();
        const uint64_t previousLastPage = (previous.address + std::max<uint64_t>(previous.memorySize, 1) - 1) / pageSize_;
        if (previousLastPage >= s.p_vaddr / pageSize_) {
          fail("has loadable segments out of order or sharing a page");
        }
      }
      loads_.push_back({s.p_vaddr, s.p_memsz, s.p_offset, s.p_filesz, s.p_flags});
    }
    if (loads_.empty()) {
      fail("has no loadable segment");
    }
  }

  // The loadable segment whose memory holds [address, address + size), or null: the last one
  // that starts at or before the address, as they are in order and apart.
  const Load* loadHolding(uint64_t address, uint64_t size) const {
    auto after = std::upper_bound(loads_.begin(), loads_.end(), address,
                                  [](uint64_t a, const Load& load) { return a < load.address; });
    if (after == loads_.begin()) {
      return nullptr;
    }
    const Load& load = *(after - 1);
    return within(address, size, load.address, load.memorySize) ? &load : nullptr;
  }

  // The file's bytes that the image holds at [address, address + size), when they all come from
  // the file part of one readable loadable segment; nothing otherwise.
  std::optional<std::string_view> imageBytes(uint64_t address, uint64_t size) const {
    const Load* load = loadHolding(address, size);
    if (load == nullptr || (load->flags & PF_R) == 0 || !within(address, size, load->address, load->fileSize)) {
      return std::nullopt;
    }
    return bytes_.substr(load->offset + (address - load->address), size);
  }

  std::string_view imageBytesOrFail(uint64_t address, uint64_t size, const std::string& what) const {
    std::optional<std::string_view> found = imageBytes(address, size);
    if (!found) {
      fail("has its " + what + " outside its loadable segments");
    }
    return *found;
  }

  void checkOtherSegments() {
    for (const SegmentKind& kind : kSegmentKinds) {
      int seen = 0;
      for (const ProgramHeader& s : segments_) {
        if (s.p_type != kind.type) {
          continue;
        }
        if (kind.single && ++seen > 1) {
          fail(std::string("has more than one ") + kind.name + " segment");
        }
        checkSegment(kind, s);
      }
    }
    if (dynamic_.empty()) {
      fail("has no dynamic section");
    }
  }

  void checkSegment(const SegmentKind& kind, const ProgramHeader& s) {
    if (s.p_type == PT_GNU_RELRO) {
      // Made read-only after relocation: memory of one segment, file contents or not.
      if (loadHolding(s.p_vaddr, s.p_memsz) == nullptr) {
        fail(std::string("has its ") + kind.name + " outside its loadable segments");
      }
      return;
    }
    if (s.p_type == PT_TLS) {
      // Its initial image comes from the file; the zero-filled rest is allocated per thread.
      if (s.p_filesz > s.p_memsz || !isPowerOfTwo(std::max<uint64_t>(s.p_align, 1))) {
        fail("has malformed thread-local data");
      }
      imageBytesOrFail(s.p_vaddr, s.p_filesz, kind.name);
      return;
    }
    std::string_view contents = imageBytesOrFail(s.p_vaddr, s.p_memsz, kind.name);
    if (s.p_type == PT_DYNAMIC) {
      // The loader adds the load address to the entries of a writable one in place.
      const Load* load = loadHolding(s.p_vaddr, s.p_memsz);
      if ((s.p_flags & PF_W) != 0 && (load->flags & PF_W) == 0) {
        fail("has a writable dynamic section in a read-only segment");
      }
      dynamic_ = contents;
    } else if (s.p_type == PT_PHDR) {
      if (contents != bytes_.substr(header_.e_phoff, uint64_t{header_.e_phnum} * sizeof(ProgramHeader))) {
        fail("has a program header segment that does not hold its program headers");
      }
    } else if (s.p_type == PT_NOTE || s.p_type == PT_GNU_PROPERTY) {
      checkNotes(contents, s.p_align == 8 ? 8 : 4, kind.name);
    }
  }

  // Each note's header, name and description within the segment.
  void checkNotes(std::string_view notes, uint64_t alignment, const char* what) const {
    constexpr uint64_t kNoteHeader = 3 * sizeof(uint32_t);
    uint64_t at = 0;
    while (at < notes.size()) {
      if (notes.size() - at < kNoteHeader) {
        fail(std::string("has malformed ") + what);
      }
      const auto nameSize = readAt<uint32_t>(notes, at);
      const auto descriptionSize = readAt<uint32_t>(notes, at + sizeof(uint32_t));
      const uint64_t description = alignUp(kNoteHeader + nameSize, alignment);
      if (description > notes.size() - at || descriptionSize > notes.size() - at - description) {
        fail(std::string("has malformed ") + what);
      }
      at += alignUp(description + descriptionSize, alignment);
    }
  }

  void readDynamicSection() {
    bool ended = false;
    for (uint64_t at = 0; at + sizeof(Dynamic) <= dynamic_.size(); at += sizeof(Dynamic)) {
      const auto entry = readAt<Dynamic>(dynamic_, at);
      const auto tag = static_cast<int64_t>(entry.d_tag);
      if (tag == DT_NULL) {
        ended = true;
        break;
      }
      const uint64_t value = entry.d_un.d_val;
      if (std::find(std::begin(kNameTags), std::end(kNameTags), tag) != std::end(kNameTags)) {
        names_.push_back({tag, value});
      }
      const bool repeatable =
          std::find(std::begin(kRepeatableTags), std::end(kRepeatableTags), tag) != std::end(kRepeatableTags);
      if (!repeatable && !values_.emplace(tag, value).second) {
        fail("has the dynamic entry " + std::to_string(tag) + " more than once");
      }
    }
    if (!ended) {
      fail("has a dynamic section without its end");
    }
    textRelocations_ = value(DT_TEXTREL) || (value(DT_FLAGS).value_or(0) & DF_TEXTREL) != 0;
  }

  std::optional<uint64_t> value(int64_t tag) const {
    auto found = values_.find(tag);
    return found == values_.end() ? std::nullopt : std::optional<uint64_t>(found->second);
  }

  uint64_t required(int64_t tag, const char* what) const {
    std::optional<uint64_t> found = value(tag);
    if (!found) {
      fail(std::string("has no ") + what);
    }
    return *found;
  }

  // The size in bytes of a table whose address the dynamic section gives: whole entries.
  uint64_t tableSize(const TableKind& kind) const {
    std::optional<uint64_t> size = value(kind.size);
    if (!size) {
      fail(std::string("has its ") + kind.name + " without its size");
    }
    if (*size % kind.entrySize != 0) {
      fail(std::string("has its ") + kind.name + " of no whole number of entries");
    }
    return *size;
  }

  // The zero-terminated name at `offset` of the string table.
  std::string_view name(uint64_t offset) const {
    const size_t end = offset < strings_.size() ? strings_.find('\0', offset) : std::string_view::npos;
    if (end == std::string_view::npos) {
      fail("has a name outside its string table");
    }
    return strings_.substr(offset, end - offset);
  }

  void checkNames() {
    const uint64_t address = required(DT_STRTAB, "string table");
    strings_ = imageBytesOrFail(address, required(DT_STRSZ, "string table size"), "string table");
    for (const auto& [tag, offset] : names_) {
      std::string_view text = name(offset);
      if (tag == DT_NEEDED || tag == DT_AUXILIARY || tag == DT_FILTER) {
        image_.neededLibraries.emplace_back(text);
      }
    }
  }

  void checkEntrySizes() const {
    if (value(DT_SYMENT).value_or(sizeof(Symbol)) != sizeof(Symbol)) {
      fail("has symbols of an unexpected size");
    }
    if (value(kOtherRelocations)) {
      fail("has relocations of a kind this machine does not use");
    }
    if (value(kRelocations) && value(kRelocationSize) != sizeof(Relocation)) {
      fail("has relocations of an unexpected size");
    }
    if (value(DT_JMPREL) && value(DT_PLTREL) != static_cast<uint64_t>(kRelocations)) {
      fail("has PLT relocations of a kind this machine does not use");
    }
    if (value(DT_PLTREL) && !value(DT_JMPREL)) {
      fail("has a kind of PLT relocations but no table of them");
    }
    if (value(DT_RELR) && value(DT_RELRENT) != sizeof(Word)) {
      fail("has relative relocations of an unexpected size");
    }
  }

  // The symbols that lookups read: the loader finds how many from the hash tables, as the
  // symbol table gives no count; relocations may name unhashed ones past them.
  void checkHashedSymbols() {
    symbolTable_ = required(DT_SYMTAB, "symbol table");
    std::optional<uint64_t> gnuHash = value(DT_GNU_HASH);
    std::optional<uint64_t> hash = value(DT_HASH);
    if (!gnuHash && !hash) {
      fail("has no symbol hash table");
    }
    uint64_t count = 0;
    if (gnuHash) {
      count = countGnuHashSymbols(*gnuHash);
    }
    if (hash) {
      count = std::max(count, countHashSymbols(*hash));
    }
    for (uint64_t i = 0; i < count; ++i) {
      checkSymbol(i);
    }
  }

  // Buckets point at runs of the chain array, each ending at a value whose lowest bit is set;
  // the symbols end with the run of the highest bucket.
  uint64_t countGnuHashSymbols(uint64_t address) const {
    constexpr uint64_t kFields = 4 * sizeof(uint32_t);
    std::string_view fields = imageBytesOrFail(address, kFields, "GNU hash table");
    const auto bucketCount = readAt<uint32_t>(fields, 0);
    const auto symbolOffset = readAt<uint32_t>(fields, 4);
    const auto bloomWords = readAt<uint32_t>(fields, 8);
    const auto bloomShift = readAt<uint32_t>(fields, 12);
    if (bucketCount == 0 || !isPowerOfTwo(bloomWords) || bloomShift >= 32) {
      fail("has a malformed GNU hash table");
    }
    const uint64_t bucketsAddress = address + kFields + uint64_t{bloomWords} * sizeof(Word);
    std::string_view buckets = imageBytesOrFail(bucketsAddress, uint64_t{bucketCount} * 4, "GNU hash table");
    uint64_t first = std::numeric_limits<uint64_t>::max();
    uint64_t last = 0;
    for (uint64_t i = 0; i < bucketCount; ++i) {
      const auto bucket = readAt<uint32_t>(buckets, i * 4);
      if (bucket == 0) {
        continue;
      }
      if (bucket < symbolOffset) {
        fail("has a malformed GNU hash table");
      }
      first = std::min<uint64_t>(first, bucket - symbolOffset);
      last = std::max<uint64_t>(last, bucket - symbolOffset);
    }
    if (first == std::numeric_limits<uint64_t>::max()) {
      return symbolOffset;
    }
    const uint64_t chains = bucketsAddress + uint64_t{bucketCount} * 4;
    for (uint64_t i = first;; ++i) {
      const auto value = readAt<uint32_t>(imageBytesOrFail(chains + i * 4, 4, "GNU hash table"), 0);
      if (i >= last && (value & 1) != 0) {
        return symbolOffset + i + 1;
      }
    }
  }

  // Buckets and chains hold symbol indices below the chain count, and every chain ends.
  uint64_t countHashSymbols(uint64_t address) const {
    std::string_view counts = imageBytesOrFail(address, 8, "hash table");
    const auto bucketCount = readAt<uint32_t>(counts, 0);
    const auto chainCount = readAt<uint32_t>(counts, 4);
    if (bucketCount == 0) {
      fail("has a malformed hash table");
    }
    std::string_view table =
        imageBytesOrFail(address + 8, (uint64_t{bucketCount} + chainCount) * 4, "hash table");
    auto entry = [&table](uint64_t index) { return readAt<uint32_t>(table, index * 4); };
    // 0: not reached yet; 1: on the chain being followed; 2: known to end.
    std::vector<uint8_t> state(chainCount, 0);
    for (uint64_t b = 0; b < bucketCount; ++b) {
      std::vector<uint32_t> path;
      for (uint32_t symbol = entry(b); symbol != STN_UNDEF; symbol = entry(bucketCount + symbol)) {
        if (symbol >= chainCount || state[symbol] == 1) {
          fail("has a malformed hash table");
        }
        if (state[symbol] == 2) {
          break;
        }
        state[symbol] = 1;
        path.push_back(symbol);
      }
      for (uint32_t symbol : path) {
        state[symbol] = 2;
      }
    }
    return chainCount;
  }

  // The symbol's entry, its name and its version index; whether the loader calls it.
  Symbol checkSymbol(uint64_t index) {
    const auto symbol = readAt<Symbol>(
        imageBytesOrFail(symbolTable_ + index * sizeof(Symbol), sizeof(Symbol), "symbol table"), 0);
    std::string_view symbolName = name(symbol.st_name);
    if (versions_) {
      const auto version = readAt<ElfW(Half)>(
          imageBytesOrFail(*versions_ + index * sizeof(ElfW(Half)), sizeof(ElfW(Half)), "symbol versions"), 0);
      if (!versionDefined(version)) {
        fail("has a symbol version outside its version tables");
      }
    }
    // The type and binding fields are the same at both word sizes. An absolute symbol's value is
    // an address of its own, not one in the image.
    const unsigned type = ELF32_ST_TYPE(symbol.st_info);
    const unsigned binding = ELF32_ST_BIND(symbol.st_info);
    const bool defined = symbol.st_shndx != SHN_UNDEF;
    const bool inTheCode = defined && symbol.st_shndx != SHN_ABS && inCode(symbol.st_value);
    // Relocation runs the resolver of an indirect function to find the function.
    if (type == STT_GNU_IFUNC && defined) {
      if (!inTheCode) {
        fail("has an indirect function whose resolver is outside its code");
      }
      image_.runsItsCode = true;
    }
    // dlsym takes a global symbol that has a value, even an undefined one, as the one asked for.
    const bool global = binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
    const bool hasValue = symbol.st_value != 0 || symbol.st_shndx == SHN_ABS || type == STT_TLS;
    if (symbolName == "DAREPluginMain" && global && hasValue) {
      if (!inTheCode || (type != STT_FUNC && type != STT_NOTYPE && type != STT_GNU_IFUNC)) {
        fail("has its DAREPluginMain outside its code");
      }
      image_.runsItsCode = true;
      definesPluginMain_ = true;
    }
    return symbol;
  }

  bool inCode(uint64_t address) const {
    const Load* load = loadHolding(address, 1);
    return load != nullptr && (load->flags & PF_X) != 0;
  }

  // The highest version index that the version tables define or need: the loader keeps a
  // version per index up to it, and looks a symbol's up by the index its version entry gives.
  void checkVersionTables() {
    uint64_t highest = 0;
    if (std::optional<uint64_t> needs = value(DT_VERNEED)) {
      highest = std::max(highest, checkVersionNeeds(*needs));
    }
    if (std::optional<uint64_t> definitions = value(DT_VERDEF)) {
      highest = std::max(highest, checkVersionDefinitions(*definitions));
    }
    versions_ = value(DT_VERSYM);
    if (versions_.has_value() != (highest != 0)) {
      fail(versions_ ? "has symbol versions but no version tables" : "has version tables but no symbol versions");
    }
  }

  void defineVersion(uint64_t index) {
    index &= 0x7fff;
    if (index >= versionDefined_.size()) {
      versionDefined_.resize(index + 1);
    }
    versionDefined_[index] = true;
  }

  // Indices 0 and 1 (local and global) need no table entry.
  bool versionDefined(uint64_t index) const {
    index &= 0x7fff;
    return index <= 1 || (index < versionDefined_.size() && versionDefined_[index]);
  }

  // Version tables are entries linked by offsets from one to the next. Entries of a sound table
  // do not overlap, so there are no more of them than their bytes allow.
  void countVersionEntry(uint64_t& entries) const {
    if (++entries > bytes_.size() / sizeof(ElfW(Verdaux))) {
      fail("has version tables that loop");
    }
  }

  // Answers the highest version index the needs give.
  uint64_t checkVersionNeeds(uint64_t address) {
    uint64_t highest = 0;
    uint64_t entries = 0;
    for (;;) {
      countVersionEntry(entries);
      const auto need = readAt<ElfW(Verneed)>(imageBytesOrFail(address, sizeof(ElfW(Verneed)), "version needs"), 0);
      std::string_view file = name(need.vn_file);
      if (need.vn_version != 1 ||
          std::find(image_.neededLibraries.begin(), image_.neededLibraries.end(), file) == image_.neededLibraries.end()) {
        fail("has malformed version needs");
      }
      for (uint64_t aux = address + need.vn_aux;;) {
        countVersionEntry(entries);
        const auto entry = readAt<ElfW(Vernaux)>(imageBytesOrFail(aux, sizeof(ElfW(Vernaux)), "version needs"), 0);
        name(entry.vna_name);
        highest = std::max<uint64_t>(highest, entry.vna_other & 0x7fff);
        defineVersion(entry.vna_other);
        if (entry.vna_next == 0) {
          break;
        }
        aux += entry.vna_next;
      }
      if (need.vn_next == 0) {
        return highest;
      }
      address += need.vn_next;
    }
  }

  uint64_t checkVersionDefinitions(uint64_t address) {
    uint64_t highest = 0;
    uint64_t entries = 0;
    for (;;) {
      countVersionEntry(entries);
      const auto definition =
          readAt<ElfW(Verdef)>(imageBytesOrFail(address, sizeof(ElfW(Verdef)), "version definitions"), 0);
      if (definition.vd_version != 1) {
        fail("has malformed version definitions");
      }
      const auto aux = readAt<ElfW(Verdaux)>(
          imageBytesOrFail(address + definition.vd_aux, sizeof(ElfW(Verdaux)), "version definitions"), 0);
      name(aux.vda_name);
      highest = std::max<uint64_t>(highest, definition.vd_ndx & 0x7fff);
      defineVersion(definition.vd_ndx);
      if (definition.vd_next == 0) {
        return highest;
      }
      address += definition.vd_next;
    }
  }

  // A relocation writes inside a writable segment (any segment when the file asks for text
  // relocations).
  void addWrite(uint64_t address, uint64_t bytes, std::optional<uint64_t> target) {
    const Load* load = loadHolding(address, bytes);
    if (load == nullptr || ((load->flags & PF_W) == 0 && !textRelocations_)) {
      fail("has a relocation outside its writable segments");
    }
    writes_.push_back({address, bytes, target});
  }

  // The word the file holds at `address`, zero in memory the file does not fill.
  uint64_t wordAt(uint64_t address) const {
    std::optional<std::string_view> word = imageBytes(address, sizeof(Word));
    return word ? readAt<Word>(*word, 0) : 0;
  }

  void checkRelocations() {
    for (const TableKind& kind : kRelocationTables) {
      std::optional<uint64_t> address = value(kind.address);
      if (!address) {
        continue;
      }
      std::string_view table = imageBytesOrFail(*address, tableSize(kind), kind.name);
      // The loader takes this many from the start of the table as relative ones, unlooked at.
      const uint64_t relativeCount = kind.address == kRelocations ? value(kRelativeCount).value_or(0) : 0;
      for (uint64_t at = 0; at < table.size(); at += sizeof(Relocation)) {
        const auto relocation = readAt<Relocation>(table, at);
        const RelocationType* type = nullptr;
        for (const RelocationType& known : kRelocationTypes) {
          if (known.type == typeOf(relocation)) {
            type = &known;
          }
        }
        if (type == nullptr) {
          fail("has a relocation of an unknown type (" + std::to_string(typeOf(relocation)) + ")");
        }
        if (at / sizeof(Relocation) < relativeCount && type->type != kRelative) {
          fail("has fewer relative relocations than it counts");
        }
        const Symbol symbol = checkSymbol(symbolOf(relocation));
        if (type->bytes == 0) {
          continue;
        }
        const uint64_t addend = explicitAddend(relocation).value_or(wordAt(relocation.r_offset));
        if (type->callsTheFile) {
          if (!inCode(addend)) {
            fail("has an indirect function whose resolver is outside its code");
          }
          image_.runsItsCode = true;
        }
        std::optional<uint64_t> target;
        if (type->type == kRelative) {
          target = addend;
        } else if (type->type == kAbsolute && symbol.st_shndx != SHN_UNDEF && symbol.st_shndx != SHN_ABS) {
          target = symbol.st_value + addend;
        }
        addWrite(relocation.r_offset, type->bytes, target);
      }
    }
    checkRelativeRelocations();
    // Each place gets one relocation, at an address aligned to what it writes.
    std::sort(writes_.begin(), writes_.end());
    for (size_t i = 0; i < writes_.size(); ++i) {
      if (writes_[i].address % std::min<uint64_t>(writes_[i].bytes, sizeof(Word)) != 0) {
        fail("has a relocation at an unaligned address");
      }
      if (i > 0 && writes_[i].address - writes_[i - 1].address < writes_[i - 1].bytes) {
        fail("has relocations that overlap");
      }
    }
  }

  // Addresses (even) and bitmaps (odd) of the words after the last address that get the load
  // address added to what they hold.
  void checkRelativeRelocations() {
    std::optional<uint64_t> address = value(DT_RELR);
    if (!address) {
      return;
    }
    constexpr TableKind kind{DT_RELR, DT_RELRSZ, "relative relocations", sizeof(Word)};
    std::string_view table = imageBytesOrFail(*address, tableSize(kind), kind.name);
    std::optional<uint64_t> next;
    for (uint64_t at = 0; at < table.size(); at += sizeof(Word)) {
      const uint64_t entry = readAt<Word>(table, at);
      if ((entry & 1) == 0) {
        addWrite(entry, sizeof(Word), wordAt(entry));
        next = entry + sizeof(Word);
        continue;
      }
      if (!next) {
        fail("has malformed relative relocations");
      }
      for (unsigned bit = 1; bit < kWordBits; ++bit) {
        if ((entry >> bit & 1) != 0) {
          const uint64_t place = *next + (bit - 1) * sizeof(Word);
          addWrite(place, sizeof(Word), wordAt(place));
        }
      }
      *next += (kWordBits - 1) * sizeof(Word);
    }
  }

  // The address in the file that relocation leaves in the word at `address`, if it leaves one.
  std::optional<uint64_t> relocatedAddressAt(uint64_t address) const {
    auto found = std::lower_bound(writes_.begin(), writes_.end(), Write{address, 0, std::nullopt});
    if (found == writes_.end() || found->address != address || found->bytes != sizeof(Word)) {
      return std::nullopt;
    }
    return found->target;
  }

  // What the loader calls: the initializer and finalizer in the file's code, the arrays of them
  // in its memory.
  void checkCode() {
    for (const auto& [tag, what] : {std::pair{DT_INIT, "initializer"}, std::pair{DT_FINI, "finalizer"}}) {
      if (std::optional<uint64_t> address = value(tag)) {
        if (!inCode(*address)) {
          fail(std::string("has its ") + what + " outside its code");
        }
        image_.runsItsCode = true;
      }
    }
    // The loader calls every entry of the arrays: each must be made an address in the code.
    for (const TableKind& kind : kCodeArrays) {
      if (std::optional<uint64_t> address = value(kind.address)) {
        const uint64_t size = tableSize(kind);
        if (loadHolding(*address, size) == nullptr) {
          fail(std::string("has its ") + kind.name + " outside its loadable segments");
        }
        for (uint64_t at = 0; at < size; at += sizeof(Word)) {
          std::optional<uint64_t> entry = relocatedAddressAt(*address + at);
          if (!entry || !inCode(*entry)) {
            fail(std::string("has an entry of its ") + kind.name + " outside its code");
          }
        }
        image_.runsItsCode = image_.runsItsCode || size != 0;
      }
    }
    if (std::optional<uint64_t> got = value(DT_PLTGOT)) {
      const Load* load = loadHolding(*got, 3 * sizeof(Word));
      if (load == nullptr || (load->flags & PF_W) == 0) {
        fail("has its PLT's global offset table outside its writable segments");
      }
    }
  }

  const ElfFile& file_;
  std::string_view bytes_;
  const uint64_t pageSize_;
  Header header_{};
  std::vector<ProgramHeader> segments_;
  std::vector<Load> loads_;
  std::string_view dynamic_;
  std::unordered_map<int64_t, uint64_t> values_;
  bool textRelocations_ = false;
  std::vector<Write> writes_;
  std::vector<std::pair<int64_t, uint64_t>> names_;
  std::string_view strings_;
  uint64_t symbolTable_ = 0;
  std::optional<uint64_t> versions_;
  std::vector<bool> versionDefined_;
  ModuleImage image_;
  bool definesPluginMain_ = false;
};

}  // namespace

ElfFile::ElfFile(std::string name) : name_(std::move(name)) {
  // Not blocking on a FIFO: only a regular file is read.
  const int fd = open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    const int error = errno;
    if (fd >= 0) {
      close(fd);
    }
    fail(std::string("cannot be read: ") + std::strerror(error));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (!S_ISREG(status.st_mode)) {
    fail("is not a regular file");
  }
  if (static_cast<uint64_t>(status.st_size) > kLargestModuleFile) {
    fail("is larger than any module (" + std::to_string(status.st_size) + " bytes)");
  }
  bytes_.resize(static_cast<size_t>(status.st_size));
  size_t got = 0;
  while (got < bytes_.size()) {
    ssize_t n = read(fd, bytes_.data() + got, bytes_.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (n == 0) {
      break;  // it shrank since fstat: what was read is the file
    }
    got += static_cast<size_t>(n);
  }
  bytes_.resize(got);
}

void ElfFile::fail(const std::string& why) const { throw ModuleError(name_ + ": " + why); }

std::string_view ElfFile::infoSection() const {
  return elfClass(*this, bytes_) == ELFCLASS32 ? infoSectionOf<Elf32_Ehdr, Elf32_Shdr>(*this, bytes_)
                                               : infoSectionOf<Elf64_Ehdr, Elf64_Shdr>(*this, bytes_);
}

CheckedImage ElfFile::checkImage() const { return ImageCheck(*this, bytes_).run(); }

}  // namespace dare::host::runtime

namespace dare::host {

ModuleImage CheckModuleFile(const std::string& file) { return runtime::ElfFile(file).checkImage().image; }

}  // namespace dare::host
