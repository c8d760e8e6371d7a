#include "script/BuiltIns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "script/BuiltInMembers.h"
#include "script/Notifications.h"
#include "script/Numbers.h"

namespace dare::script {
namespace {

using host::Value;
using Kind = host::Value::Kind;

[[noreturn]] void mismatch(const std::string& expected, const Value& found) {
  throw BuiltInError("type mismatch: expected " + expected + ", found " + host::DescribeValue(found));
}

// Reads errno, so nothing that may change it can run between the failed call and this one; callers
// that clean up first save and restore it.
[[noreturn]] void systemError(const std::string& what) { throw BuiltInError(what + ": " + std::strerror(errno)); }

// Nil stands for the empty string.
std::string_view textArgument(const Value& value) {
  if (value.isNil()) {
    return {};
  }
  if (value.kind() != Kind::String) {
    mismatch("String", value);
  }
  return value.text();
}

// An Integer as it is, a UInt64 or a Double (toward zero) that fits in one.
RBInteger integerArgument(const Value& value) {
  // Derived from INTPTR_MIN because that is a power of two and exact as a double, while a 64-bit
  // INTPTR_MAX would round up to 2^63. The upper comparison is therefore exclusive.
  constexpr double kLimit = -static_cast<double>(INTPTR_MIN);
  switch (value.kind()) {
    case Kind::Integer:
      return value.asInteger();
    case Kind::UInt64:
      // A larger UInt64 would turn negative in the cast, so it leaves the switch for the range
      // error below.
      if (value.asUInt64() <= static_cast<uint64_t>(INTPTR_MAX)) {
        return static_cast<RBInteger>(value.asUInt64());
      }
      break;
    case Kind::Double:
      // Truncating before comparing lets 2.9 become 2 and -0.9 become 0. NaN fails both
      // comparisons and ends in the range error.
      if (std::trunc(value.asDouble()) >= -kLimit && std::trunc(value.asDouble()) < kLimit) {
        return static_cast<RBInteger>(std::trunc(value.asDouble()));
      }
      break;
    default:
      mismatch("Integer", value);
  }
  throw BuiltInError(formatValue(value) + " is out of the range of Integer");
}

// --- Text ---

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

Value str(const Value& value) {
  // formatValue would read these two kinds as text, so they are stopped here; Nil passes and gives
  // the empty string.
  if (value.kind() == Kind::Object || value.kind() == Kind::ByRef) {
    mismatch("a value", value);
  }
  return Value::Text(formatValue(value));
}

// The number at the start of the text, after blanks; 0 when there is none. A number that no
// Double holds is refused, as it is in a script's own text.
Value val(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  // from_chars accepts a leading minus but no plus, so a plus is stepped over by hand.
  const bool plus = !text.empty() && text.front() == '+';
  const char* first = text.data() + (plus ? 1 : 0);
  double number = 0;
  // Reading stops at the first character that does not fit, and `number` stays 0 when nothing
  // matches: "12abc" gives 12, "abc" gives 0.
  const std::from_chars_result read = std::from_chars(first, text.data() + text.size(), number);
  if (read.ec == std::errc::result_out_of_range) {
    // read.ptr is just past the number, so the message quotes the number without the text that
    // follows it.
    throw BuiltInError(std::string(first, read.ptr) + " is out of the range of Double");
  }
  return Value::Double(number);
}

// Text is counted in characters: a byte that begins the text or is no continuation byte, with
// the continuation bytes after it. UTF-8 gives one per code point, and text that is not UTF-8 is
// cut the same way, never refused.

// The end of the character that begins at `offset`.
size_t characterEnd(std::string_view text, size_t offset) {
  do {
    ++offset;
  } while (offset < text.size() && isContinuationByte(text[offset]));
  return offset;
}

std::string_view characterAt(std::string_view text, size_t offset) {
  return text.substr(offset, characterEnd(text, offset) - offset);
}

// Where the character at `index` (from 0) begins: the end of the text for one beyond it.
size_t characterOffset(std::string_view text, RBInteger index) {
  size_t offset = 0;
  for (; index > 0 && offset < text.size(); --index) {
    offset = characterEnd(text, offset);
  }
  return offset;
}

RBInteger characterCount(std::string_view text) {
  const bool strayStart = !text.empty() && isContinuationByte(text.front());
  return static_cast<RBInteger>(std::ranges::count_if(text, [](char c) { return !isContinuationByte(c); })) + (strayStart ? 1 : 0);
}

Value len(std::string_view text) { return Value::Integer(characterCount(text)); }

// The first `count` characters; none for a count of 0 or less.
Value left(std::string_view text, RBInteger count) { return Value::Text(text.substr(0, characterOffset(text, count))); }

Value right(std::string_view text, RBInteger count) {
  if (count <= 0) {
    return Value::Text("");
  }
  return Value::Text(text.substr(characterOffset(text, characterCount(text) - count)));
}

// From the character at `start` (from 1) on, `length` of them or, without a length or with a
// negative one, all; nothing for a start before the first character.
Value mid(std::string_view text, RBInteger start, std::optional<RBInteger> length) {
  if (start < 1) {
    return Value::Text("");
  }
  const std::string_view rest = text.substr(characterOffset(text, start - 1));
  return Value::Text(length && *length >= 0 ? rest.substr(0, characterOffset(rest, *length)) : rest);
}

// The code point that the character is, or nothing for one that is not UTF-8.
std::optional<UChar32> codePointOf(std::string_view character) {
  int32_t offset = 0;
  UChar32 code = 0;
  U8_NEXT(character.data(), offset, static_cast<int32_t>(character.size()), code);
  return code >= 0 && static_cast<size_t>(offset) == character.size() ? std::optional(code) : std::nullopt;
}

bool isWhiteSpace(std::string_view character) {
  const std::optional<UChar32> code = codePointOf(character);
  return code && u_isUWhiteSpace(*code);
}

// Without the white space (Unicode's White_Space characters) at its start, its end or both.
Value trim(std::string_view text, bool start, bool end) {
  if (start) {
    size_t offset = 0;
    while (offset < text.size() && isWhiteSpace(characterAt(text, offset))) {
      offset = characterEnd(text, offset);
    }
    text.remove_prefix(offset);
  }
  if (end) {
    while (!text.empty()) {
      size_t last = text.size() - 1;
      while (last > 0 && isContinuationByte(text[last])) {
        --last;
      }
      if (!isWhiteSpace(text.substr(last))) {
        break;
      }
      text.remove_suffix(text.size() - last);
    }
  }
  return Value::Text(text);
}

// ICU's full case mappings of the root locale, context and all (a final sigma, "ß" to "SS");
// bytes that are not UTF-8 stay as they are.
using CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string mapCase(std::string_view text, CaseMapping mapping) {
  static const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> caseMap = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
      throw BuiltInError(std::string("cannot map letter case: ") + u_errorName(status));
    }
    return std::unique_ptr<UCaseMap, void (*)(UCaseMap*)>(map, ucasemap_close);
  }();
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    throw BuiltInError("cannot map the letter case of a String of " + std::to_string(text.size()) + " bytes");
  }
  std::string mapped(text.size(), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = mapping(caseMap.get(), mapped.data(), static_cast<int32_t>(mapped.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      mapped.resize(static_cast<size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) {
      throw BuiltInError(std::string("cannot map letter case: ") + u_errorName(status));
    }
    mapped.resize(static_cast<size_t>(length));
    return mapped;
  }
  throw BuiltInError("cannot map letter case: the text grew as it was mapped");
}

std::string folded(std::string_view text) { return mapCase(text, ucasemap_utf8FoldCase); }

// Text with each character folded to one case, to be searched without regard to case; a match
// counts only where it begins and ends at characters of the text.
class FoldedText {
 public:
  explicit FoldedText(std::string_view text) {
    for (size_t offset = 0; offset < text.size(); offset = characterEnd(text, offset)) {
      offsets_.push_back(offset);
      starts_.push_back(folded_.size());
      const std::string_view character = characterAt(text, offset);
      const bool ascii = character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80;
      folded_ += ascii ? std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(character[0])))) : folded(character);
    }
    offsets_.push_back(text.size());
    starts_.push_back(folded_.size());
  }

  // The first match at or after the character `from` (from 0): the characters where it begins
  // and after its end, and the same as byte offsets in the text.
  struct Match {
    size_t character;
    size_t nextCharacter;
    size_t begin;
    size_t end;
  };
  std::optional<Match> find(std::string_view foldedFind, size_t from) const {
    if (foldedFind.empty() || from >= offsets_.size()) {
      return std::nullopt;
    }
    for (size_t at = folded_.find(foldedFind, starts_[from]); at != std::string::npos; at = folded_.find(foldedFind, at + 1)) {
      const auto first = std::ranges::lower_bound(starts_, at);
      const auto last = std::ranges::lower_bound(starts_, at + foldedFind.size());
      if (*first == at && last != starts_.end() && *last == at + foldedFind.size()) {
        const auto character = static_cast<size_t>(first - starts_.begin());
        const auto next = static_cast<size_t>(last - starts_.begin());
        return Match{character, next, offsets_[character], offsets_[next]};
      }
    }
    return std::nullopt;
  }

 private:
  std::string folded_;
  std::vector<size_t> starts_;   // in folded_, of each character and of the end
  std::vector<size_t> offsets_;  // in the text, of the same
};

// Where `find` first is at or after the character `start` (from 1), case aside; 0 when it is not
// there, and for an empty `find`. A start before 1 is 1.
Value inStr(RBInteger start, std::string_view text, std::string_view find) {
  const size_t from = static_cast<size_t>(std::max<RBInteger>(start, 1) - 1);
  const std::optional<FoldedText::Match> match = FoldedText(text).find(folded(find), from);
  return Value::Integer(match ? static_cast<RBInteger>(match->character) + 1 : 0);
}

// The first or every occurrence of `old`, case aside, replaced by `replacement`, from the start
// on and without overlaps; an empty `old` occurs nowhere.
Value replace(std::string_view text, std::string_view old, std::string_view replacement, bool all) {
  const FoldedText searched(text);
  const std::string find = folded(old);
  std::string result;
  size_t copied = 0;
  size_t from = 0;
  while (const std::optional<FoldedText::Match> match = searched.find(find, from)) {
    result.append(text.substr(copied, match->begin - copied)).append(replacement);
    copied = match->end;
    from = match->nextCharacter;
    if (!all) {
      break;
    }
  }
  return Value::Text(result.append(text.substr(copied)));
}

// -1, 0 or 1 as `a` sorts before, with or after `b`: mode 0 compares the bytes (the order of
// code points), mode 1 the texts folded to one case.
Value strComp(std::string_view a, std::string_view b, RBInteger mode) {
  if (mode != 0 && mode != 1) {
    throw BuiltInError("StrComp: the mode is 0 (binary) or 1 (case-insensitive), not " + std::to_string(mode));
  }
  const int order = mode == 0 ? a.compare(b) : folded(a).compare(folded(b));
  return Value::Integer(order < 0 ? -1 : order > 0 ? 1 : 0);
}

// The fields between the delimiters, compared byte for byte; one more than there are delimiters,
// so the empty string is one empty field. An empty delimiter makes each character a field.
std::vector<std::string_view> fields(std::string_view text, std::string_view delimiter) {
  std::vector<std::string_view> found;
  if (delimiter.empty()) {
    for (size_t offset = 0; offset < text.size(); offset = characterEnd(text, offset)) {
      found.push_back(characterAt(text, offset));
    }
    if (found.empty()) {
      found.emplace_back();
    }
    return found;
  }
  size_t start = 0;
  for (size_t at = text.find(delimiter); at != std::string_view::npos; at = text.find(delimiter, start)) {
    found.push_back(text.substr(start, at - start));
    start = at + delimiter.size();
  }
  found.push_back(text.substr(start));
  return found;
}

// --- Format ---

// A format's part for one sign: digit placeholders '#' (shown when needed) and '0' (always
// shown), '.' before the fraction's placeholders, ',' among the integer's to group thousands,
// '%' to show a hundred times the number, '-' (a minus sign when negative) and '+' (the sign
// always), '\' before a character shown as it is; any other character is shown as it is.
class FormatSection {
 public:
  explicit FormatSection(std::string_view text) : text_(text) {
    bool fraction = false;
    forEachSymbol([&](char symbol, bool escaped) {
      if (escaped) {
        return;
      }
      if (symbol == '#' || symbol == '0') {
        if (fraction) {
          ++fractionPlaces_;
          minimumFractionPlaces_ = symbol == '0' ? fractionPlaces_ : minimumFractionPlaces_;
        } else {
          ++integerPlaces_;
          minimumIntegerPlaces_ = symbol == '0' || minimumIntegerPlaces_ > 0 ? minimumIntegerPlaces_ + 1 : 0;
        }
      } else if (symbol == '.') {
        fraction = true;
      } else if (symbol == ',' && !fraction) {
        grouped_ = true;
      } else if (symbol == '%') {
        percent_ = true;
      } else if (symbol == '-' || symbol == '+') {
        signed_ = true;
      }
    });
  }

  // The magnitude shown by the section, with a minus sign when `negative`: where the section has
  // no sign of its own, before everything.
  std::string show(long double magnitude, bool negative) const {
    // Named references, not a structured binding, which the lambda below could not capture in
    // clang before 16.
    const std::pair<std::string, std::string> shownDigits = digits(percent_ ? magnitude * 100 : magnitude);
    const std::string& integer = shownDigits.first;
    const std::string& fraction = shownDigits.second;
    if (std::ranges::all_of(integer + fraction, [](char c) { return c == '0'; })) {
      negative = false;  // nothing shown is below zero
    }
    std::string shown = negative && !signed_ ? "-" : "";
    bool inFraction = false;
    size_t integerPlace = 0;
    size_t fractionPlace = 0;
    // The integer's digits go to its placeholders from the right, the first taking those left
    // over; without any placeholder, they come before the '.'.
    forEachSymbol([&](char symbol, bool escaped) {
      const bool placeholder = !escaped && (symbol == '#' || symbol == '0');
      if (placeholder && !inFraction) {
        const size_t place = integerPlace++;
        if (place == 0) {
          shown += integer.substr(0, integer.size() - std::min(integer.size(), integerPlaces_ - 1));
        } else if (integer.size() + place >= integerPlaces_) {
          shown += integer[integer.size() + place - integerPlaces_];
        }
      } else if (placeholder) {
        shown += fractionPlace < fraction.size() ? fraction.substr(fractionPlace, 1) : "";
        ++fractionPlace;
      } else if (escaped) {
        shown += symbol;
      } else if (symbol == '.' && !inFraction) {
        inFraction = true;
        shown += (integerPlaces_ == 0 ? integer : "") + ".";
      } else if (symbol == '-' || symbol == '+') {
        shown += negative ? "-" : symbol == '+' ? "+" : "";
      } else if (symbol != ',' || inFraction) {
        shown += symbol;
      }
    });
    return shown;
  }

 private:
  // Calls `visit(symbol, escaped)` for each symbol of the section.
  template <class Visit>
  void forEachSymbol(Visit&& visit) const {
    for (size_t i = 0; i < text_.size(); ++i) {
      const bool escaped = text_[i] == '\\' && i + 1 < text_.size();
      visit(text_[escaped ? ++i : i], escaped);
    }
  }

  // The digits of the magnitude rounded half away from zero to the fraction's places: those of
  // the integer (none for 0, zeros before them up to the '0' placeholders, grouped by thousands)
  // and those of the fraction (without the zeros at its end beyond the '0' placeholders).
  std::pair<std::string, std::string> digits(long double magnitude) const {
    const long double scaled = std::round(magnitude * std::pow(10.0L, static_cast<long double>(fractionPlaces_)));
    std::string all(static_cast<size_t>(std::snprintf(nullptr, 0, "%.0Lf", scaled)), '\0');
    std::snprintf(all.data(), all.size() + 1, "%.0Lf", scaled);
    if (all.size() <= fractionPlaces_) {
      all.insert(0, fractionPlaces_ + 1 - all.size(), '0');
    }
    std::string integer = all.substr(0, all.size() - fractionPlaces_);
    std::string fraction = all.substr(all.size() - fractionPlaces_);
    integer = integer == "0" ? "" : integer;
    if (integer.size() < minimumIntegerPlaces_) {
      integer.insert(0, minimumIntegerPlaces_ - integer.size(), '0');
    }
    if (grouped_) {
      for (size_t at = integer.size(); at > 3; at -= 3) {
        integer.insert(at - 3, 1, ',');
      }
    }
    while (fraction.size() > minimumFractionPlaces_ && fraction.back() == '0') {
      fraction.pop_back();
    }
    return {integer, fraction};
  }

  std::string_view text_;
  size_t integerPlaces_ = 0;
  size_t minimumIntegerPlaces_ = 0;  // from the first '0' placeholder of the integer on
  size_t fractionPlaces_ = 0;
  size_t minimumFractionPlaces_ = 0;  // up to the last '0' placeholder of the fraction
  bool grouped_ = false;
  bool percent_ = false;
  bool signed_ = false;
};

// The number shown by the format: by its first section, or with sections separated by ';', the
// second for a negative number (its magnitude, without a sign of its own) and the third for 0.
// NaN and the infinities show as Str shows them; an empty format shows the number as Str does.
Value format(const Value& number, std::string_view format) {
  const long double exact = number.kind() == Kind::Integer  ? static_cast<long double>(number.asInteger())
                            : number.kind() == Kind::UInt64 ? static_cast<long double>(number.asUInt64())
                                                            : static_cast<long double>(number.asDouble());
  if (format.empty() || !std::isfinite(exact)) {
    return Value::Text(formatValue(number));
  }
  std::vector<std::string_view> sections;
  for (size_t start = 0, i = 0; i <= format.size(); ++i) {
    if (i == format.size() || format[i] == ';') {
      sections.push_back(format.substr(start, i - start));
      start = i + 1;
    } else if (format[i] == '\\' && i + 1 < format.size()) {
      ++i;
    }
  }
  if (exact < 0 && sections.size() >= 2) {
    return Value::Text(FormatSection(sections[1]).show(-exact, false));
  }
  if (exact == 0 && sections.size() >= 3) {
    return Value::Text(FormatSection(sections[2]).show(0, false));
  }
  return Value::Text(FormatSection(sections[0]).show(std::fabs(exact), exact < 0));
}

Elements split(std::string_view text, std::string_view delimiter) {
  Elements elements;
  for (std::string_view field : fields(text, delimiter)) {
    elements.push_back(Value::Text(field));
  }
  return elements;
}

// The field at `index` (from 1); the empty string beyond the fields.
Value nthField(std::string_view text, std::string_view delimiter, RBInteger index) {
  const std::vector<std::string_view> all = fields(text, delimiter);
  return Value::Text(index >= 1 && static_cast<size_t>(index) <= all.size() ? all[static_cast<size_t>(index) - 1] : "");
}

Value join(const Elements& elements, std::string_view delimiter) {
  std::string joined;
  for (size_t i = 0; i < elements.size(); ++i) {
    joined.append(i == 0 ? "" : delimiter).append(textArgument(elements[i]));
  }
  return Value::Text(joined);
}

Value chr(RBInteger code) {
  // The macro below checks nothing itself, so this test keeps the code within what four bytes can
  // hold. D800 to DFFF are surrogates, which UTF-8 does not encode.
  if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    throw BuiltInError("Chr(" + std::to_string(code) + "): no character has that code");
  }
  std::array<char, U8_MAX_LENGTH> bytes{};
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes.data(), length, static_cast<UChar32>(code));
  return Value::Text(std::string_view(bytes.data(), static_cast<size_t>(length)));
}

// The code of the first character; 0 for the empty string, the byte itself for a byte that
// begins no UTF-8 sequence.
Value asc(std::string_view text) {
  if (text.empty()) {
    return Value::Integer(0);
  }
  const auto lead = static_cast<unsigned char>(text[0]);
  const int continuations = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  // Catches a lone byte from 0x80 to 0xBF, and a lead byte whose sequence is cut off by the end of
  // the text; the loop below would otherwise read past that end.
  if (lead >= 0x80 && (continuations == 0 || text.size() <= static_cast<size_t>(continuations))) {
    return Value::Integer(lead);
  }
  // The shift leaves the lead byte's payload bits: mask 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes. For C3 A9, C3 gives 3, and 3 * 64 + 0x29 is 233.
  uint32_t code = continuations == 0 ? lead : lead & (0x3F >> continuations);
  for (int i = 1; i <= continuations; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return Value::Integer(static_cast<RBInteger>(code));
}

// Upper-case digits of the two's complement bits: an Integer as wide as it is, a UInt64 in 64.
Value hex(const Value& value) {
  // Going through uintptr_t keeps a negative Integer at its own width; a direct cast would extend
  // the sign to 64 bits where Integer has 32. A UInt64 skips integerArgument, which would refuse
  // its upper half.
  const uint64_t bits = value.kind() == Kind::UInt64 ? value.asUInt64()
                                                     : static_cast<uint64_t>(static_cast<uintptr_t>(integerArgument(value)));
  // 64 bits take at most 16 hexadecimal digits, so to_chars cannot run out of room and its error
  // code needs no check.
  std::array<char, 17> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), bits, 16).ptr;
  std::string text(digits.data(), end);
  for (char& c : text) {
    c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  }
  return Value::Text(text);
}

Value scriptArgument(RBInteger index, const Environment& environment) {
  // ArgCount is the number of entries less one, so it is itself the last valid index: with three
  // entries ArgCount is 2, and Args(0) to Args(2) work.
  if (index < 0 || static_cast<size_t>(index) >= environment.arguments.size()) {
    throw BuiltInError("Args(" + std::to_string(index) + ") is out of range: ArgCount is " +
                       std::to_string(environment.arguments.size() - 1));
  }
  return Value::Text(environment.arguments[static_cast<size_t>(index)]);
}

// --- Files and sockets ---

Value temporaryFolderItem() {
  char path[] = "/tmp/dare-XXXXXX";
  // mkstemp writes the chosen name over the X's, hence the writable array, and creates the file.
  // The item returned therefore names an empty file that already exists.
  const int descriptor = mkstemp(path);
  if (descriptor < 0) {
    systemError("GetTemporaryFolderItem");
  }
  close(descriptor);
  return host::NewFolderItem(path);
}

// A TCP socket listening on 127.0.0.1 at a port that the system chooses.
Value listenOnLoopback() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    systemError("ListenOnLoopback");
  }
  // The port stays 0 from this zeroing, which is what makes bind pick a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0) {
    // close may overwrite errno, and the message must give the reason that bind or listen failed.
    const int error = errno;
    close(listener);
    errno = error;
    systemError("ListenOnLoopback");
  }
  // The script receives the bare descriptor and with it the duty to close it.
  return Value::Integer(listener);
}

// The IPv4 address that the socket `listener` is bound to; `call` names the built-in in errors.
sockaddr_in listenerAddress(RBInteger listener, const std::string& call) {
  if (listener < 0 || listener > INT_MAX) {
    errno = EBADF;
    systemError(call);
  }
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    systemError(call);
  }
  // Any other kind of address is longer than the one read, or no address to connect to here.
  if (length > sizeof address || address.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    systemError(call);
  }
  return address;
}

// The port of the listener, for a client outside the script to connect to 127.0.0.1:PORT.
Value loopbackPort(RBInteger listener) {
  return Value::Integer(ntohs(listenerAddress(listener, "LoopbackPort(" + std::to_string(listener) + ")").sin_port));
}

// A socket connected to the address the listener is bound to; the connection waits in the
// listener's backlog until it is accepted.
Value connectToLoopback(RBInteger listener) {
  const std::string call = "ConnectToLoopback(" + std::to_string(listener) + ")";
  const sockaddr_in address = listenerAddress(listener, call);
  const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) {
    systemError("ConnectToLoopback");
  }
  if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(connection);
    errno = error;
    systemError(call);
  }
  return Value::Integer(connection);
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The path of the folder item that `member` works on; a FolderItem made with New has none.
std::string pathOf(const Value& item, std::string_view member) {
  const std::string_view path = host::FolderItemPath(item);
  if (path.empty()) {
    throw BuiltInError(std::string(member) + ": the FolderItem has no path");
  }
  // A std::string, because the system calls need the terminating NUL that a string_view does not
  // promise.
  return std::string(path);
}

// A folder item for an absolute path made plain: no "." or ".." and no '/' at the end.
Value folderItem(const std::filesystem::path& absolute) {
  // Works on the text alone: the path need not exist and links are not followed. "/a/b/../c/"
  // becomes "/a/c/", and the step below makes it "/a/c".
  std::string plain = absolute.lexically_normal().string();
  // The size test keeps the root folder as "/".
  if (plain.size() > 1 && plain.back() == '/') {
    plain.pop_back();
  }
  return host::NewFolderItem(plain);
}

Value getFolderItem(std::string_view path) {
  if (path.empty()) {
    throw BuiltInError("GetFolderItem: an empty path names no file");
  }
  // The system would see the path end at the NUL, at another file.
  if (holdsNul(path)) {
    throw BuiltInError("GetFolderItem: a path holding a NUL byte names no file");
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) {
    throw BuiltInError("GetFolderItem: cannot find the working folder: " + error.message());
  }
  return folderItem(absolute);
}

// The item of that name inside the folder: a name leads nowhere else.
Value child(const std::string& folder, std::string_view name) {
  if (holdsNul(name)) {
    throw BuiltInError("Child: a name holding a NUL byte names no file");
  }
  // folderItem would resolve these forms, so ".." would climb out of the folder and a '/' would
  // reach deeper than one level.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    throw BuiltInError("Child: \"" + std::string(name) + "\" is no name of an item in a folder");
  }
  // In the root folder this joins to "//name", which folderItem reduces to "/name".
  return folderItem(folder + "/" + std::string(name));
}

Value parent(const std::string& path) {
  // The root has no parent, so the script gets Nil.
  if (path == "/") {
    return Value();
  }
  // Relies on the plain form that folderItem makes, with no '/' at the end. "/tmp/a" gives "/tmp";
  // for "/tmp" the slash is at 0, and an empty prefix must become "/".
  const size_t slash = path.rfind('/');
  return folderItem(slash == 0 ? "/" : path.substr(0, slash));
}

void createFile(const std::string& path) {
  // Without O_EXCL or O_TRUNC, a file that already exists is opened and keeps its contents. The
  // process's umask narrows the 0666.
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    systemError("CreateFile " + path);
  }
  close(descriptor);
}

void checkArgumentCount(std::string_view name, std::span<const Value> arguments, size_t count) {
  if (arguments.size() != count) {
    throw BuiltInError(std::string(name) + " takes " + std::to_string(count) + (count == 1 ? " argument" : " arguments"));
  }
}

// The byte's place in the block; raises when the block has no such byte.
uint8_t& byteAt(const Value& block, std::span<const Value> arguments) {
  checkArgumentCount("Byte", arguments, 1);
  return memoryBlockByte(block, integerArgument(arguments[0]));
}

// In the order of BuiltInMember.
constexpr std::array<BuiltInMemberDeclaration, 7> kMembers{{
    {"Byte", "MemoryBlock", "Byte(index as integer) as integer", true},
    {"NativePath", "FolderItem", "NativePath as string"},
    {"Exists", "FolderItem", "Exists as boolean"},
    {"Child", "FolderItem", "Child(name as string) as FolderItem"},
    {"Parent", "FolderItem", "Parent as FolderItem"},
    {"CreateFile", "FolderItem", "CreateFile"},
    {"Delete", "FolderItem", "Delete"},
}};
static_assert(kMembers[static_cast<size_t>(BuiltInMember::Delete)].name == "Delete");

// Runs a built-in's work. What the standard library throws past the checks above still becomes
// a RuntimeException, so that no failure ends the script's host.
template <class Work>
auto asBuiltInFailure(Work&& work) {
  try {
    return work();
  } catch (const BuiltInError&) {
    // These three types pass through unchanged because the interpreter handles each in its own
    // way; the last handler would reduce any of them that is a std::exception to its message.
    throw;
  } catch (const host::HostException&) {
    throw;
  } catch (const host::CallError&) {
    throw;
  } catch (const std::exception& error) {
    throw BuiltInError(error.what());
  }
}

}  // namespace

// The arguments of a call, each checked and converted by its parameter's type; one left out
// (an optional parameter) holds nothing.
class BuiltInArguments {
 public:
  BuiltInArguments(const BuiltIn& builtIn, const std::vector<BuiltInValue>& given, const Environment& environment)
      : environment_(environment) {
    for (size_t i = 0; i < given.size(); ++i) {
      const size_t index = builtIn.parameterOf(i, given.size());
      arguments_[index] = convert(given[i], builtIn.parameters[index].type);
    }
  }

  bool given(size_t index) const { return !std::holds_alternative<std::monostate>(arguments_[index]); }
  // Of an Any or a Number.
  const Value& value(size_t index) const { return std::get<Value>(arguments_[index]); }
  double number(size_t index) const { return toDouble(value(index)); }
  RBInteger integer(size_t index) const { return std::get<RBInteger>(arguments_[index]); }
  std::string_view text(size_t index) const { return std::get<std::string_view>(arguments_[index]); }
  const Elements& array(size_t index) const { return *std::get<const Elements*>(arguments_[index]); }
  const Environment& environment() const { return environment_; }

 private:
  using Argument = std::variant<std::monostate, Value, RBInteger, std::string_view, const Elements*>;

  // A text or an array stays where the caller holds it.
  static Argument convert(const BuiltInValue& given, BuiltInType type) {
    if (type == BuiltInType::StringArray) {
      return std::get<std::shared_ptr<Elements>>(given).get();
    }
    const Value& value = std::get<Value>(given);
    switch (type) {
      case BuiltInType::Integer:
        return integerArgument(value);
      case BuiltInType::Number:
        if (!isNumber(value)) {
          mismatch("a number", value);
        }
        break;
      case BuiltInType::String:
        return textArgument(value);
      default:
        break;
    }
    return value;
  }

  std::array<Argument, BuiltIn::Parameters::kMax> arguments_;
  const Environment& environment_;
};

namespace {

using Arguments = BuiltInArguments;
using Type = BuiltInType;

constexpr BuiltInParameter kAny{Type::Any};
constexpr BuiltInParameter kInteger{Type::Integer};
constexpr BuiltInParameter kNumber{Type::Number};
constexpr BuiltInParameter kString{Type::String};
constexpr BuiltInParameter kStringArray{Type::StringArray};
constexpr BuiltInParameter optional(BuiltInParameter parameter) { return {parameter.type, true}; }

// The functions of the host language, by name.
constexpr BuiltIn kBuiltIns[] = {
    {"Str", {kAny}, Type::String, [](const Arguments& a) { return str(a.value(0)); }},
    {"Val", {kString}, Type::Number, [](const Arguments& a) { return val(a.text(0)); }},
    {"Len", {kString}, Type::Integer, [](const Arguments& a) { return len(a.text(0)); }},
    {"Chr", {kInteger}, Type::String, [](const Arguments& a) { return chr(a.integer(0)); }},
    {"Asc", {kString}, Type::Integer, [](const Arguments& a) { return asc(a.text(0)); }},
    {"Hex", {kAny}, Type::String, [](const Arguments& a) { return hex(a.value(0)); }},
    {"Left", {kString, kInteger}, Type::String, [](const Arguments& a) { return left(a.text(0), a.integer(1)); }},
    {"Right", {kString, kInteger}, Type::String, [](const Arguments& a) { return right(a.text(0), a.integer(1)); }},
    {"Mid", {kString, kInteger, optional(kInteger)}, Type::String,
     [](const Arguments& a) { return mid(a.text(0), a.integer(1), a.given(2) ? std::optional(a.integer(2)) : std::nullopt); }},
    {"InStr", {optional(kInteger), kString, kString}, Type::Integer,
     [](const Arguments& a) { return inStr(a.given(0) ? a.integer(0) : 1, a.text(1), a.text(2)); }},
    {"Replace", {kString, kString, kString}, Type::String,
     [](const Arguments& a) { return replace(a.text(0), a.text(1), a.text(2), false); }},
    {"ReplaceAll", {kString, kString, kString}, Type::String,
     [](const Arguments& a) { return replace(a.text(0), a.text(1), a.text(2), true); }},
    {"Trim", {kString}, Type::String, [](const Arguments& a) { return trim(a.text(0), true, true); }},
    {"LTrim", {kString}, Type::String, [](const Arguments& a) { return trim(a.text(0), true, false); }},
    {"RTrim", {kString}, Type::String, [](const Arguments& a) { return trim(a.text(0), false, true); }},
    {"Uppercase", {kString}, Type::String, [](const Arguments& a) { return Value::Text(mapCase(a.text(0), ucasemap_utf8ToUpper)); }},
    {"Lowercase", {kString}, Type::String, [](const Arguments& a) { return Value::Text(mapCase(a.text(0), ucasemap_utf8ToLower)); }},
    {"StrComp", {kString, kString, kInteger}, Type::Integer,
     [](const Arguments& a) { return strComp(a.text(0), a.text(1), a.integer(2)); }},
    {"Split", {kString, optional(kString)}, Type::StringArray,
     [](const Arguments& a) { return split(a.text(0), a.given(1) ? a.text(1) : " "); }},
    {"Join", {kStringArray, optional(kString)}, Type::String,
     [](const Arguments& a) { return join(a.array(0), a.given(1) ? a.text(1) : " "); }},
    {"CountFields", {kString, kString}, Type::Integer,
     [](const Arguments& a) { return Value::Integer(static_cast<RBInteger>(fields(a.text(0), a.text(1)).size())); }},
    {"NthField", {kString, kString, kInteger}, Type::String,
     [](const Arguments& a) { return nthField(a.text(0), a.text(1), a.integer(2)); }},
    {"Format", {kNumber, kString}, Type::String, [](const Arguments& a) { return format(a.value(0), a.text(1)); }},
    {"EndOfLine", {}, Type::String, [](const Arguments&) { return Value::Text("\n"); }},
    {"Args", {kInteger}, Type::String, [](const Arguments& a) { return scriptArgument(a.integer(0), a.environment()); }},
    {"ArgCount", {}, Type::Integer,
     [](const Arguments& a) { return Value::Integer(static_cast<RBInteger>(a.environment().arguments.size()) - 1); }},
    {"GetFolderItem", {kString}, Type::Object, [](const Arguments& a) { return getFolderItem(a.text(0)); }},
    {"GetTemporaryFolderItem", {}, Type::Object, [](const Arguments&) { return temporaryFolderItem(); }},
    {"WaitForNotification", {kString, kNumber}, Type::Object,
     [](const Arguments& a) { return waitForNotification(a.text(0), a.number(1)); }},
    {"ListenOnLoopback", {}, Type::Integer, [](const Arguments&) { return listenOnLoopback(); }},
    {"ConnectToLoopback", {kInteger}, Type::Integer, [](const Arguments& a) { return connectToLoopback(a.integer(0)); }},
    {"LoopbackPort", {kInteger}, Type::Integer, [](const Arguments& a) { return loopbackPort(a.integer(0)); }},
};

// An array result comes from a function that gives one; no optional parameter comes before an
// array parameter.
constexpr bool isWellFormed(const BuiltIn& builtIn) {
  bool optionalSeen = false;
  for (const BuiltInParameter& parameter : builtIn.parameters) {
    if (parameter.type == Type::StringArray && optionalSeen) {
      return false;
    }
    optionalSeen = optionalSeen || parameter.optional;
  }
  return std::holds_alternative<BuiltIn::GivesArray>(builtIn.function) == (builtIn.result == Type::StringArray);
}
static_assert(std::ranges::all_of(kBuiltIns, isWellFormed));

Value builtInMember(BuiltInMember member, const Value& receiver, std::span<const Value> arguments) {
  if (member == BuiltInMember::Byte) {
    return Value::Integer(byteAt(receiver, arguments));
  }
  const std::string_view name = kMembers[static_cast<size_t>(member)].name;
  checkArgumentCount(name, arguments, member == BuiltInMember::Child ? 1 : 0);
  const std::string path = pathOf(receiver, name);
  switch (member) {
    case BuiltInMember::NativePath:
      return Value::Text(path);
    case BuiltInMember::Exists: {
      struct stat status {};
      return Value::Boolean(stat(path.c_str(), &status) == 0);
    }
    case BuiltInMember::Child:
      return child(path, textArgument(arguments[0]));
    case BuiltInMember::Parent:
      return parent(path);
    case BuiltInMember::CreateFile:
      createFile(path);
      return Value();
    case BuiltInMember::Delete:
      if (std::remove(path.c_str()) != 0) {
        systemError("Delete " + path);
      }
      return Value();
    default:
      return Value();
  }
}

void assignByteValue(const Value& block, std::span<const Value> arguments, const Value& value) {
  uint8_t& byte = byteAt(block, arguments);
  const RBInteger number = integerArgument(value);
  if (number < 0 || number > 255) {
    throw BuiltInError("a Byte holds 0 to 255, not " + std::to_string(number));
  }
  byte = static_cast<uint8_t>(number);
}

}  // namespace

std::string formatValue(const Value& value) {
  switch (value.kind()) {
    case Kind::Nil:
      return "";
    case Kind::Integer:
      return std::to_string(value.asInteger());
    case Kind::UInt64:
      return std::to_string(value.asUInt64());
    case Kind::Double: {
      char buffer[32];
      // Without a precision, to_chars writes the shortest digits that read back as the same
      // Double, such as 0.1 or 2 for 2.0. That is at most 24 characters, so the buffer suffices.
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.asDouble()).ptr;
      return std::string(buffer, end);
    }
    case Kind::Boolean:
      return value.asBoolean() ? "True" : "False";
    default:
      // Meant for String; callers keep Object and ByRef values away from here.
      return std::string(value.text());
  }
}

size_t BuiltIn::parameterOf(size_t index, size_t argumentCount) const {
  if (argumentCount == parameters.size()) {
    return index;
  }
  for (size_t parameter = 0;; ++parameter) {
    if (!parameters[parameter].optional && index-- == 0) {
      return parameter;
    }
  }
}

bool BuiltIn::takes(size_t argumentCount) const {
  return argumentCount == parameters.size() ||
         argumentCount == static_cast<size_t>(std::ranges::count(parameters, false, &BuiltInParameter::optional));
}

std::string BuiltIn::argumentCountMessage() const {
  const size_t all = parameters.size();
  const auto required = static_cast<size_t>(std::ranges::count(parameters, false, &BuiltInParameter::optional));
  const std::string counts = required == all ? std::to_string(all) : std::to_string(required) + " or " + std::to_string(all);
  return std::string(name) + " takes " + counts + (all == 1 ? " argument" : " arguments");
}

const BuiltIn* findBuiltIn(std::string_view name) {
  const auto found = std::ranges::find_if(kBuiltIns, [&](const BuiltIn& builtIn) { return host::SameName(builtIn.name, name); });
  return found == std::end(kBuiltIns) ? nullptr : found;
}

BuiltInValue callBuiltIn(const BuiltIn& builtIn, const std::vector<BuiltInValue>& arguments, const Environment& environment) {
  return asBuiltInFailure([&] {
    const BuiltInArguments converted(builtIn, arguments, environment);
    if (const auto* givesArray = std::get_if<BuiltIn::GivesArray>(&builtIn.function)) {
      return BuiltInValue(std::make_shared<Elements>((*givesArray)(converted)));
    }
    return BuiltInValue(std::get<BuiltIn::GivesValue>(builtIn.function)(converted));
  });
}

std::optional<BuiltInMember> findBuiltInMember(const Value& receiver, std::string_view name) {
  if (receiver.kind() != Kind::Object) {
    return std::nullopt;
  }
  for (size_t i = 0; i < kMembers.size(); ++i) {
    if (host::SameName(kMembers[i].name, name) && host::IsA(receiver.asObject(), kMembers[i].owner)) {
      return static_cast<BuiltInMember>(i);
    }
  }
  return std::nullopt;
}

std::span<const BuiltInMemberDeclaration> builtInMemberDeclarations() { return kMembers; }

uint8_t& memoryBlockByte(const Value& block, RBInteger index) {
  const std::span<uint8_t> bytes = host::MemoryBlockBytes(block);
  if (index < 0 || static_cast<size_t>(index) >= bytes.size()) [[unlikely]] {
    throw BuiltInError("Byte(" + std::to_string(index) + ") lies outside the MemoryBlock of " + std::to_string(bytes.size()) +
                       " bytes");
  }
  return bytes[static_cast<size_t>(index)];
}

Value callBuiltInMember(BuiltInMember member, const Value& receiver, std::span<const Value> arguments) {
  return asBuiltInFailure([&] { return builtInMember(member, receiver, arguments); });
}

void assignByte(const Value& block, std::span<const Value> arguments, const Value& value) {
  asBuiltInFailure([&] { assignByteValue(block, arguments, value); });
}

}  // namespace dare::script
