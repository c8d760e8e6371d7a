// A module file's Info: the XML property list in its ELF section "__info_plist", and its dict
// of key/string pairs.
#include "ElfFile.h"

#include <cctype>

namespace dare::host {
namespace runtime {
namespace {

// The dict of an XML property list whose values are all strings.
class PlistReader {
 public:
  // Keeps a view of the text and a reference to the file without copying either, so both must
  // outlive the reader.
  PlistReader(std::string_view text, const ElfFile& file) : text_(text), file_(file) {}

  // Reads in one pass with position_ moving only forward, so a reader serves for a single call.
  // Any departure from the expected order of elements ends in fail(), so a partial map is never
  // returned.
  std::map<std::string, std::string> dict() {
    skipProlog();
    // The plist element may be absent; its closing tag is then not asked for either. Attributes
    // are let through for the usual version="1.0".
    bool wrapped = tag("plist", true);
    expectTag("dict");
    std::map<std::string, std::string> pairs;
    // closing() consumes the tag when it matches. If the text runs out first, expectTag("key")
    // fails, which keeps the loop from running forever.
    while (!closing("dict")) {
      expectTag("key");
      std::string key = textUntil("key");
      // Tested before tag(), which turns down <string/>. A failed test leaves the element unread,
      // so the next one starts at the same place. A repeated key keeps its last value.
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
      // Comments must go first: they also start with "<!", and the branch below would stop at the
      // first '>' inside one.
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
    // On false only spaces and comments have been passed, so the caller can try another tag.
    skipSpace();
    std::string_view rest = text_.substr(position_);
    if (!rest.starts_with("<") || !rest.substr(1).starts_with(name)) {
      return false;
    }
    // The character after the name decides, so that <keys> is not taken for <key>. For <plist
    // version="1.0">, after is 6, a space, and the '>' at 20 moves the position on by 21.
    size_t after = 1 + name.size();
    if (after < rest.size() && rest[after] == '>') {
      position_ += after + 1;
      return true;
    }
    if (!attributes || after >= rest.size() || !std::isspace(static_cast<unsigned char>(rest[after]))) {
      return false;
    }
    size_t end = rest.find('>', after);
    // A self-closed element has no content or closing tag to read.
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
    // position_ moves only once every part has matched.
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
    // Expects position_ just behind the opening tag. Spaces in the text are kept as they are.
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
      // Catches nested elements, comments and CDATA, which the plain search for the closing tag
      // runs across.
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
      // The loop's increment then steps over the ';'. Decoded characters are not looked at again,
      // so "&amp;lt;" becomes "&lt;" and not "<".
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
    // At least one digit must follow "#" or "#x".
    if (!entity.starts_with("#") || entity.size() < (hex ? 3u : 2u)) {
      fail("unknown entity &" + std::string(entity) + ";");
    }
    uint32_t code = 0;
    for (char c : entity.substr(hex ? 2 : 1)) {
      int digit = std::isdigit(static_cast<unsigned char>(c))          ? c - '0'
                  : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                        : -1;
      // Checking the range before each multiplication keeps code far below the 32-bit limit,
      // however many digits come.
      if (digit < 0 || code > 0x10FFFF) {
        fail("malformed character reference &" + std::string(entity) + ";");
      }
      code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    // The last digit can still pass the limit, hence the second check. Surrogates have no valid
    // UTF-8 form.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      fail("malformed character reference &" + std::string(entity) + ";");
    }
    // The ranges give one to four bytes: &#xE9; takes the second and becomes C3 A9.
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

  // Never returns, so callers carry on without checking for failure.
  [[noreturn]] void fail(const std::string& why) { file_.fail("malformed Info property list: " + why); }

  std::string_view text_;
  const ElfFile& file_;
  // Never beyond text_.size(), where substr would throw.
  size_t position_ = 0;
};

}  // namespace

std::map<std::string, std::string> readInfo(const ElfFile& file) {
  // The section may carry the zero byte that ends the list in the module's data.
  std::string_view section = file.infoSection();
  std::string_view text = section.substr(0, section.find('\0'));
  // A missing or blank list means no pairs, not an error.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return {};
  }
  return PlistReader(text, file).dict();
}

}  // namespace runtime

// The map owns its strings, so it outlives the temporary ElfFile.
std::map<std::string, std::string> ReadModuleInfo(const std::string& file) { return runtime::readInfo(runtime::ElfFile(file)); }

}  // namespace dare::host
