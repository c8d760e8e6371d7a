// A module file's Info: the XML property list in its ELF section "__info_plist", read from the
// file's own headers (32-bit and 64-bit ELF), and its dict of key/string pairs.
#include "Runtime.h"

#include <cctype>
#include <cerrno>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dare::host {
namespace {

constexpr std::string_view kInfoSection = "__info_plist";

class ElfFile {
 public:
  explicit ElfFile(const std::string& name) : name_(name), fd_(open(name.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat status {};
    if (fd_ < 0 || fstat(fd_, &status) != 0) {
      fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    size_ = static_cast<uint64_t>(status.st_size);
  }
  ~ElfFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // The bytes of the Info section; empty when there is none.
  std::string infoSection() {
    unsigned char ident[EI_NIDENT] = {};
    if (size_ < EI_NIDENT || !readAt(0, ident, EI_NIDENT) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
      fail("is not an ELF file");
    }
    if (ident[EI_DATA] != ELFDATA2LSB) {
      fail("is not a little-endian ELF file");
    }
    if (ident[EI_CLASS] == ELFCLASS32) {
      return section<Elf32_Ehdr, Elf32_Shdr>();
    }
    if (ident[EI_CLASS] == ELFCLASS64) {
      return section<Elf64_Ehdr, Elf64_Shdr>();
    }
    fail("has an unknown ELF class");
  }

  [[noreturn]] void fail(const std::string& why) const { throw ModuleError(name_ + ": " + why); }

 private:
  template <class Header, class SectionHeader>
  std::string section() {
    Header header{};
    if (!readAt(0, &header, sizeof header)) {
      fail("has a truncated ELF header");
    }
    if (header.e_shoff == 0) {
      return {};
    }
    if (header.e_shentsize != sizeof(SectionHeader)) {
      fail("has section headers of an unexpected size");
    }
    // With many sections the count and the name table's index live in the first section header.
    SectionHeader first{};
    readSectionHeader(header, 0, first);
    uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
    if (namesIndex >= count) {
      fail("has no section name table");
    }
    SectionHeader namesHeader{};
    readSectionHeader(header, namesIndex, namesHeader);
    std::string names = contents(namesHeader);
    for (uint64_t i = 0; i < count; ++i) {
      SectionHeader s{};
      readSectionHeader(header, i, s);
      if (s.sh_name < names.size() && std::string_view(names.c_str() + s.sh_name) == kInfoSection) {
        return s.sh_type == SHT_NOBITS ? std::string() : contents(s);
      }
    }
    return {};
  }

  template <class Header, class SectionHeader>
  void readSectionHeader(const Header& header, uint64_t index, SectionHeader& out) {
    if (header.e_shoff > size_ || index >= (size_ - header.e_shoff) / sizeof out ||
        !readAt(header.e_shoff + index * sizeof out, &out, sizeof out)) {
      fail("has section headers beyond its end");
    }
  }

  template <class SectionHeader>
  std::string contents(const SectionHeader& s) {
    if (s.sh_offset > size_ || s.sh_size > size_ - s.sh_offset) {
      fail("has a section beyond its end");
    }
    std::string bytes(static_cast<size_t>(s.sh_size), '\0');
    if (!readAt(s.sh_offset, bytes.data(), bytes.size())) {
      fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    return bytes;
  }

  bool readAt(uint64_t offset, void* buffer, size_t length) {
    auto* bytes = static_cast<char*>(buffer);
    while (length > 0) {
      ssize_t got = pread(fd_, bytes, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return false;
      }
      bytes += got;
      length -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }

  std::string name_;
  int fd_;
  uint64_t size_ = 0;
};

// The dict of an XML property list whose values are all strings.
class PlistReader {
 public:
  PlistReader(std::string_view text, const ElfFile& file) : text_(text), file_(file) {}

  std::map<std::string, std::string> dict() {
    skipProlog();
    bool wrapped = tag("plist", true);
    expectTag("dict");
    std::map<std::string, std::string> pairs;
    while (!closing("dict")) {
      expectTag("key");
      std::string key = textUntil("key");
      if (emptyTag("string")) {
        pairs[key] = "";
        continue;
      }
      if (!tag("string", false)) {
        fail("expected <string> after the key " + key);
      }
      pairs[key] = textUntil("string");
    }
    if (wrapped && !closing("plist")) {
      fail("expected </plist>");
    }
    skipSpace();
    if (position_ != text_.size()) {
      fail("expected the end after the dict");
    }
    return pairs;
  }

 private:
  // Spaces and comments between elements.
  void skipSpace() {
    for (;;) {
      while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) {
        ++position_;
      }
      if (!text_.substr(position_).starts_with("<!--")) {
        return;
      }
      skipPast("-->");
    }
  }

  // The XML declaration and a DOCTYPE.
  void skipProlog() {
    for (;;) {
      skipSpace();
      std::string_view rest = text_.substr(position_);
      if (rest.starts_with("<?")) {
        skipPast("?>");
      } else if (rest.starts_with("<!")) {
        skipPast(">");
      } else {
        return;
      }
    }
  }

  void skipPast(std::string_view end) {
    size_t found = text_.find(end, position_);
    if (found == std::string_view::npos) {
      fail("expected " + std::string(end));
    }
    position_ = found + end.size();
  }

  // `<name>` (with attributes when allowed) next.
  bool tag(std::string_view name, bool attributes) {
    skipSpace();
    std::string_view rest = text_.substr(position_);
    if (!rest.starts_with("<") || !rest.substr(1).starts_with(name)) {
      return false;
    }
    size_t after = 1 + name.size();
    if (after < rest.size() && rest[after] == '>') {
      position_ += after + 1;
      return true;
    }
    if (!attributes || after >= rest.size() || !std::isspace(static_cast<unsigned char>(rest[after]))) {
      return false;
    }
    size_t end = rest.find('>', after);
    if (end == std::string_view::npos || rest[end - 1] == '/') {
      return false;
    }
    position_ += end + 1;
    return true;
  }

  bool emptyTag(std::string_view name) {
    skipSpace();
    return consume({"<", name, "/>"});
  }

  // The parts, one after the other, next.
  bool consume(std::initializer_list<std::string_view> parts) {
    size_t at = position_;
    for (std::string_view part : parts) {
      if (!text_.substr(at).starts_with(part)) {
        return false;
      }
      at += part.size();
    }
    position_ = at;
    return true;
  }

  void expectTag(std::string_view name) {
    if (!tag(name, false)) {
      fail("expected <" + std::string(name) + ">");
    }
  }

  bool closing(std::string_view name) {
    skipSpace();
    return consume({"</", name, ">"});
  }

  // The text up to `</name>`, its entities decoded.
  std::string textUntil(std::string_view name) {
    std::string end = "</" + std::string(name) + ">";
    size_t found = text_.find(end, position_);
    if (found == std::string_view::npos) {
      fail("expected " + end);
    }
    std::string_view raw = text_.substr(position_, found - position_);
    position_ = found + end.size();
    return decode(raw);
  }

  std::string decode(std::string_view raw) {
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '<') {
        fail("expected text, not markup, inside an element");
      }
      if (raw[i] != '&') {
        text += raw[i];
        continue;
      }
      size_t end = raw.find(';', i);
      if (end == std::string_view::npos) {
        fail("unterminated entity");
      }
      std::string_view entity = raw.substr(i + 1, end - i - 1);
      i = end;
      static const std::pair<std::string_view, char> kNamed[] = {
          {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
      bool named = false;
      for (const auto& [entityName, c] : kNamed) {
        if (entity == entityName) {
          text += c;
          named = true;
        }
      }
      if (!named) {
        appendCharacter(text, entity);
      }
    }
    return text;
  }

  // A character reference (&#N; or &#xH;) as UTF-8.
  void appendCharacter(std::string& text, std::string_view entity) {
    bool hex = entity.starts_with("#x");
    if (!entity.starts_with("#") || entity.size() < (hex ? 3u : 2u)) {
      fail("unknown entity &" + std::string(entity) + ";");
    }
    uint32_t code = 0;
    for (char c : entity.substr(hex ? 2 : 1)) {
      int digit = std::isdigit(static_cast<unsigned char>(c))          ? c - '0'
                  : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                        : -1;
      if (digit < 0 || code > 0x10FFFF) {
        fail("malformed character reference &" + std::string(entity) + ";");
      }
      code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      fail("malformed character reference &" + std::string(entity) + ";");
    }
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (code >> 18));
      text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  [[noreturn]] void fail(const std::string& why) { file_.fail("malformed Info property list: " + why); }

  std::string_view text_;
  const ElfFile& file_;
  size_t position_ = 0;
};

}  // namespace

std::map<std::string, std::string> ReadModuleInfo(const std::string& file) {
  ElfFile elf(file);
  std::string section = elf.infoSection();
  // The section may carry the zero byte that ends the list in the module's data.
  std::string_view text(section.c_str());
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return {};
  }
  return PlistReader(text, elf).dict();
}

}  // namespace dare::host
