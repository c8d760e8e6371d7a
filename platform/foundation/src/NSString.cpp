/*
 * Keeps text as UTF-16, converts it to and from UTF-8, formats it from printf-like directives plus
 * %@, and interns constant strings. The formatter copies literal stretches, parses each directive,
 * and passes numbers to snprintf under a rebuilt directive. In a string, text_ is authoritative
 * and utf8_ is a cache that UTF8String fills on demand. mutableText empties that cache, so any
 * edit of a string already in use has to go through it.
 */
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <unicode/ustring.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "Buffers.h"
#include "TextEncoding.h"

namespace {

// Appends bytes that should be UTF-8; what is not becomes U+FFFD.
void AppendUTF8(std::u16string& text, std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  const size_t start = text.size();
  // UTF-16 never needs more units than UTF-8 has bytes: "é" is two bytes and one unit, an emoji
  // four bytes and two units. The byte count is thus always room enough.
  text.resize(start + bytes.size());
  int32_t written = 0;
  // ICU does nothing when handed a status that already holds a failure, so it must start at zero.
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(text.data() + start), int32_t(bytes.size()), &written, bytes.data(),
                       int32_t(bytes.size()), 0xFFFD, nullptr, &status);
  // Cuts off the unused units, or all the new ones after a failure, leaving the earlier text
  // intact.
  text.resize(start + size_t(U_SUCCESS(status) ? written : 0));
}

// One conversion of a format, as written after its '%'.
struct Directive {
  std::string flags;
  // An empty optional means none was written, which differs from 0: "%f" prints six decimals,
  // "%.0f" none.
  std::optional<int> width;
  std::optional<int> precision;
  // Points into the static table in ParseDirective, so it stays valid after the format is gone.
  std::string_view length;
  char conversion = 0;

  // The snprintf directive for it, with `lengthModifier` in place of the one written.
  std::string printfSpec(const char* lengthModifier, char printfConversion) const {
    // For example, "%-8.3hd" called with "ll" and 'd' becomes "%-8.3lld".
    std::string printfFormat(1, '%');
    printfFormat += flags;
    if (width) printfFormat += std::to_string(*width);
    if (precision) {
      printfFormat += '.';
      printfFormat += std::to_string(*precision);
    }
    printfFormat += lengthModifier;
    printfFormat += printfConversion;
    return printfFormat;
  }
  bool plain() const { return flags.empty() && !width && !precision; }
};

// Tries a stack buffer first and formats a second time only when the result is too long.
// snprintf's answer leaves out the terminator, so 255 bytes still fit and 256 go to the heap.
template <class... Value>
void AppendPrintf(std::u16string& text, const std::string& printfFormat, Value... value) {
  char small[256];
  const int needed = std::snprintf(small, sizeof small, printfFormat.c_str(), value...);
  if (needed < 0) {
    return;
  }
  if (size_t(needed) < sizeof small) {
    AppendUTF8(text, std::string_view(small, size_t(needed)));
    return;
  }
  // One byte more than the text, for the terminator snprintf writes.
  std::string large(size_t(needed) + 1, '\0');
  std::snprintf(large.data(), large.size(), printfFormat.c_str(), value...);
  AppendUTF8(text, std::string_view(large.data(), size_t(needed)));
}

// Takes the next argument with the type its length modifier names. Types narrower than int arrive
// promoted, so they are read as int and cut back: 300 under "hh" gives 44. The list is passed by
// reference so that the next read continues after this one.
long long SignedArgument(std::string_view length, va_list& args) {
  if (length == "hh") return static_cast<signed char>(va_arg(args, int));
  if (length == "h") return static_cast<short>(va_arg(args, int));
  if (length == "l") return va_arg(args, long);
  if (length == "ll" || length == "q") return va_arg(args, long long);
  if (length == "z") return va_arg(args, ssize_t);
  if (length == "t") return va_arg(args, ptrdiff_t);
  if (length == "j") return va_arg(args, intmax_t);
  return va_arg(args, int);
}

// The unsigned counterpart: 511 under "hh" gives 255.
unsigned long long UnsignedArgument(std::string_view length, va_list& args) {
  if (length == "hh") return static_cast<unsigned char>(va_arg(args, unsigned));
  if (length == "h") return static_cast<unsigned short>(va_arg(args, unsigned));
  if (length == "l") return va_arg(args, unsigned long);
  if (length == "ll" || length == "q") return va_arg(args, unsigned long long);
  if (length == "z") return va_arg(args, size_t);
  if (length == "t") return static_cast<std::make_unsigned_t<ptrdiff_t>>(va_arg(args, ptrdiff_t));
  if (length == "j") return va_arg(args, uintmax_t);
  return va_arg(args, unsigned);
}

// Writes `utf8` under the directive's width, precision and '-' flag (the only flag that means
// something for text).
void AppendString(std::u16string& text, const Directive& directive, const char* utf8) {
  Directive forText = directive;
  // Yields one '-' or no flags at all, so "-+0" becomes "-". The other flags are undefined for
  // snprintf's 's'.
  forText.flags.assign(directive.flags.find('-') != std::string::npos ? 1 : 0, '-');
  AppendPrintf(text, forText.printfSpec("", 's'), utf8);
}

// A plain "%@" copies the UTF-16 directly, which keeps embedded NULs. With a width or precision
// the text passes through a C string, and a description that has no UTF-8 form counts as empty.
void AppendObject(std::u16string& text, const Directive& directive, NSObject* object) {
  NSString* description = objc_msgSend(object, &NSObject::description);
  if (description == nullptr) {
    AppendString(text, directive, "(null)");
  } else if (directive.plain()) {
    text += description->utf16();
  } else {
    const char* utf8 = description->UTF8String();
    AppendString(text, directive, utf8 != nullptr ? utf8 : "");
  }
}

// Reads a directive from `at` (just past its '%'); answers false when the text ends first.
bool ParseDirective(const std::u16string& format, size_t& at, Directive& directive, va_list& args) {
  // Answers NUL past the end, so the scans below stop there without bounds checks of their own.
  auto peek = [&]() -> char16_t { return at < format.size() ? format[at] : u'\0'; };
  auto isDigit = [&]() { return peek() >= u'0' && peek() <= u'9'; };
  // Widths and precisions beyond this are taken as this, so that no arithmetic overflows.
  constexpr int kLargest = 1 << 20;
  // Empty when no number is written. A '*' takes the next argument, so width, precision and value
  // are read in the order they are written.
  auto readNumber = [&]() -> std::optional<int> {
    if (peek() == u'*') {
      ++at;
      // The lower bound matters too: the width is negated below, and negating the smallest int
      // would overflow.
      return std::clamp(va_arg(args, int), -kLargest, kLargest);
    }
    if (!isDigit()) {
      return std::nullopt;
    }
    int number = 0;
    while (isDigit()) {
      // Capping at each digit keeps the product small: at most 1048576 * 10 + 9, well inside an
      // int.
      number = std::min(number * 10 + int(format[at++] - u'0'), kLargest);
    }
    return number;
  };

  // A leading zero is taken here as a flag, so "%08d" has flag '0' and width 8.
  while (peek() != u'\0' && std::u16string_view(u"-+ #0").find(peek()) != std::u16string_view::npos) {
    directive.flags += char(format[at++]);
  }
  directive.width = readNumber();
  if (directive.width && *directive.width < 0) {  // a negative width from * left-justifies
    directive.flags += '-';
    directive.width = -*directive.width;
  }
  if (peek() == u'.') {
    ++at;
    // A point without a number means precision 0, as in "%.f".
    directive.precision = readNumber().value_or(0);
    if (*directive.precision < 0) {  // a negative precision from * counts as none
      directive.precision.reset();
    }
  }
  // The two-letter modifiers come first; otherwise "hhd" would match "h" and leave the second 'h'
  // as the conversion.
  static constexpr std::string_view kLengths[] = {"hh", "ll", "h", "l", "q", "z", "t", "j", "L"};
  for (std::string_view length : kLengths) {
    // The end is capped at the format's length, and ranges of unequal length never compare equal,
    // so a modifier cut off by the end does not match.
    if (std::equal(length.begin(), length.end(), format.begin() + std::ptrdiff_t(at),
                   format.begin() + std::ptrdiff_t(std::min(format.size(), at + length.size())))) {
      directive.length = length;
      at += length.size();
      break;
    }
  }
  if (at >= format.size()) {
    return false;
  }
  // A unit outside ASCII becomes '?', which AppendConversion does not know, so the directive stays
  // in the text as written.
  directive.conversion = format[at] < 0x80 ? char(format[at]) : '?';
  ++at;
  return true;
}

// Appends one conversion; false when it is not one this formatter knows.
bool AppendConversion(std::u16string& text, const Directive& directive, va_list& args) {
  // Each case must take exactly the argument its conversion stands for, or all later ones are
  // misread. "%%" takes none.
  switch (directive.conversion) {
    case '%':
      text += u'%';
      return true;
    case 'd':
    case 'i':
      // The value is already widened to long long, so "ll" is right whatever modifier was written.
      AppendPrintf(text, directive.printfSpec("ll", 'd'), SignedArgument(directive.length, args));
      return true;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      AppendPrintf(text, directive.printfSpec("ll", directive.conversion), UnsignedArgument(directive.length, args));
      return true;
    case 'c':
      AppendPrintf(text, directive.printfSpec("", 'c'), va_arg(args, int));
      return true;
    case 's': {
      const char* bytes = va_arg(args, const char*);
      AppendString(text, directive, bytes != nullptr ? bytes : "(null)");
      return true;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      // A long double is passed differently from a double, so it has to be read as its own type.
      if (directive.length == "L") {
        AppendPrintf(text, directive.printfSpec("L", directive.conversion), va_arg(args, long double));
      } else {
        AppendPrintf(text, directive.printfSpec("", directive.conversion), va_arg(args, double));
      }
      return true;
    case 'p': {
      // Room for "0x", two hex digits a byte and the terminator: 19 bytes when pointers have 8.
      char pointer[2 + 2 * sizeof(void*) + 1];
      std::snprintf(pointer, sizeof pointer, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(va_arg(args, void*)));
      Directive unlimited = directive;
      // A precision would cut digits off the address; the width still applies.
      unlimited.precision.reset();
      AppendString(text, unlimited, pointer);
      return true;
    }
    case '@':
      AppendObject(text, directive, va_arg(args, NSObject*));
      return true;
    default:
      return false;
  }
}

// Alternates between literal text and directives: "a%d%%" with 5 appends "a", then "5", then "%".
// `at` always moves past the '%' found, so the loop ends.
std::u16string FormatText(const std::u16string& format, va_list& args) {
  std::u16string text;
  text.reserve(format.size() + 32);
  size_t at = 0;
  while (at < format.size()) {
    const size_t percent = format.find(u'%', at);
    text.append(format, at, percent == std::u16string::npos ? std::u16string::npos : percent - at);
    if (percent == std::u16string::npos) {
      break;
    }
    at = percent + 1;
    Directive directive;
    if (!ParseDirective(format, at, directive, args) || !AppendConversion(text, directive, args)) {
      // Puts back everything from the '%' on, so "100%" and an unknown "%y" come out unchanged.
      // Arguments that a '*' took stay consumed.
      text.append(format, percent, at - percent);
    }
  }
  return text;
}

// FNV-1a over the units: equal texts hash alike, whatever object holds them.
NSUInteger HashText(const std::u16string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char16_t unit : text) {
    hash = (hash ^ unit) * 0x100000001b3ull;
  }
  // Folds the high half into the low one, so that the low bits depend on the whole hash.
  return NSUInteger(hash ^ (hash >> 32));
}

// The text that `make` makes for `receiver` to start with. When it raises, or finds no room, the
// receiver goes with it, as the receiver of an initialiser that fails does.
template <class Make>
std::u16string MadeOrReleasing(NSString* receiver, Make&& make) {
  try {
    return foundation::RaisingOutOfMemory(make);
  } catch (...) {
    // This may destroy the receiver, so callers must not touch it once the exception has left
    // here.
    receiver->release();
    throw;
  }
}

}  // namespace

NSString::NSString() = default;
NSString::~NSString() = default;

NSString* NSString::alloc() { return new NSString(); }

// The length counts UTF-16 units, so a character outside the basic plane counts as two.
NSString* NSString::initWithCharacters_length(const UniChar* characters, NSUInteger length) {
  return initWithUTF16(MadeOrReleasing(this, [&] {
    return std::u16string(reinterpret_cast<const char16_t*>(characters), length);
  }));
}

// The shared last step of the initialisers: the text is complete by now and is moved in, not
// copied.
NSString* NSString::initWithUTF16(std::u16string text) {
  mutableText() = std::move(text);
  return this;
}

NSString* NSString::initWithFormat_arguments(NSString* format, va_list arguments) {
  if (format == nullptr) {
    release();
    NSException::raise_format(NSInvalidArgumentException,
                              CFSTR("*** -[NSString initWithFormat:arguments:]: nil argument"));
  }
  va_list args;
  // Formatting consumes the copy and leaves the caller's list where it was. The local is also
  // needed for the reference parameter: where va_list is an array type, the parameter here is
  // really a pointer and would not bind.
  va_copy(args, arguments);
  std::u16string text = MadeOrReleasing(this, [&] { return FormatText(format->text_, args); });
  va_end(args);
  return initWithUTF16(std::move(text));
}

NSString* NSString::string() { return static_cast<NSString*>((new NSString())->autorelease()); }

// Answers nil for null bytes and for bytes that DecodeText gives no text for. The input ends at
// its first NUL.
NSString* NSString::stringWithUTF8String(const char* bytes) {
  if (bytes == nullptr) {
    return nullptr;
  }
  std::optional<std::u16string> text =
      foundation::DecodeText(reinterpret_cast<const UInt8*>(bytes), std::strlen(bytes), kCFStringEncodingUTF8, false);
  return text ? static_cast<NSString*>(alloc()->initWithUTF16(std::move(*text))->autorelease()) : nullptr;
}

NSString* NSString::stringWithCharacters_length(const UniChar* characters, NSUInteger length) {
  return static_cast<NSString*>(alloc()->initWithCharacters_length(characters, length)->autorelease());
}

NSString* NSString::stringWithFormat(NSString* format, ...) {
  va_list args;
  va_start(args, format);
  NSString* string = alloc()->initWithFormat_arguments(format, args);
  va_end(args);
  return static_cast<NSString*>(string->autorelease());
}

NSUInteger NSString::length() { return text_.size(); }

// Valid indexes run from 0 to length - 1, so an empty string has none.
UniChar NSString::characterAtIndex(NSUInteger index) {
  if (index >= text_.size()) {
    NSException::raise_format(NSRangeException,
                              CFSTR("*** -[NSString characterAtIndex:]: Index %lu out of bounds; string length %lu"),
                              static_cast<unsigned long>(index), static_cast<unsigned long>(text_.size()));
  }
  return text_[index];
}

// The pointer belongs to the string and holds only until the text is next changed. Answers null
// when the text has no UTF-8 form.
const char* NSString::UTF8String() {
  // An empty cache beside a non-empty text means it has yet to be made. An empty text needs no
  // conversion, as the empty cache is already right.
  if (utf8_.empty() && !text_.empty()) {
    std::optional<std::string> utf8 = foundation::EncodeUTF8(text_);
    if (!utf8) {
      return nullptr;
    }
    utf8_ = std::move(*utf8);
  }
  return utf8_.c_str();
}

// Invalidates pointers that UTF8String handed out earlier, even if the caller then changes
// nothing.
std::u16string& NSString::mutableText() {
  utf8_.clear();
  return text_;
}

BOOL NSString::isEqualToString(NSString* other) { return other != nullptr && other->text_ == text_ ? YES : NO; }

// The cast gives null for nil and for objects that are not strings, so both compare unequal. A
// mutable string equals a constant one with the same text.
BOOL NSString::isEqual(NSObject* other) {
  auto* string = dynamic_cast<NSString*>(other);
  return string != nullptr && string->text_ == text_ ? YES : NO;
}

// Follows the text, so a mutable string must not change while a hashed collection uses it as a
// key.
NSUInteger NSString::hash() { return HashText(text_); }

// A string is its own description; the caller does not own it.
NSString* NSString::description() { return this; }

NSMutableString::NSMutableString() = default;
NSMutableString::~NSMutableString() = default;

NSMutableString* NSMutableString::alloc() { return new NSMutableString(); }

NSMutableString* NSMutableString::string() {
  return static_cast<NSMutableString*>((new NSMutableString())->autorelease());
}

void NSMutableString::appendString(NSString* other) {
  if (other == nullptr) {
    NSException::raise_format(NSInvalidArgumentException, CFSTR("*** -[NSMutableString appendString:]: nil argument"));
  }
  // appending a string to itself is well defined
  foundation::RaisingOutOfMemory([&] { mutableText() += other->utf16(); });
}

void NSMutableString::setUTF16(std::u16string text) { mutableText() = std::move(text); }

// Equal literals get the same object for the life of the process, wherever they are written.
NSString* NSConstantString(const char16_t* text) {
  static std::mutex mutex;
  // Never destroyed: its strings live for the process and stay reachable until the very end.
  static auto& interned = *new std::unordered_map<std::u16string_view, NSString*>();
  // Held from the lookup to the insertion, so that two threads cannot both add the same text.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = interned.find(std::u16string_view(text));
  if (found != interned.end()) {
    return found->second;
  }
  // Keyed by the string's own text: the literal may belong to a library that is later unloaded.
  NSString* string = new NSString();
  // Set directly, as a new string has no cached UTF-8 to clear. It must come before the key below,
  // which points into this very text; an interned string may therefore never be edited.
  string->text_ = text;
  string->UTF8String();  // made now, so that threads never race to make it
  // Callers may retain and release it freely without the table's pointer ever dangling.
  string->makeImmortal();
  interned.emplace(std::u16string_view(string->text_), string);
  return string;
}
