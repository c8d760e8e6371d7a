// Text through Core Foundation's encodings and NSString's formatting. Each input picks one of
// three surfaces:
// - bytes decoded in an encoding and encoded again: what decodes is valid Unicode, so every
//   Unicode encoding holds it whole and gives it back; the encoding itself gives the bytes back
//   (less a leading byte-order mark that decoding dropped);
// - CFStringGetBytes of any UTF-16 units, with a range, a buffer size, a loss byte and the
//   external form taken from the input: what a buffer holds is the start of the whole conversion,
//   cut after a whole character, nothing is written past what it reports, and with a loss byte
//   every unit converts;
// - a format of text and one directive (flags, width, precision, length and conversion from the
//   input) filled with arguments of the types it names: the text around the directive stays as it
//   is and the directive gives what snprintf gives for it.
#include <CoreFoundation/CFString.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSString.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "FuzzCheck.h"

namespace {

constexpr CFStringEncoding kOneByteEncodings[] = {kCFStringEncodingMacRoman, kCFStringEncodingWindowsLatin1,
                                                  kCFStringEncodingISOLatin1, kCFStringEncodingASCII};
constexpr CFStringEncoding kUnicodeEncodings[] = {kCFStringEncodingUTF8,    kCFStringEncodingUTF16,
                                                  kCFStringEncodingUTF16BE, kCFStringEncodingUTF16LE,
                                                  kCFStringEncodingUTF32,   kCFStringEncodingUTF32BE,
                                                  kCFStringEncodingUTF32LE};
constexpr CFStringEncoding kUnknownEncoding = 0x0E01;

CFStringEncoding PickEncoding(FuzzedDataProvider& input) {
  const size_t pick = input.ConsumeIntegralInRange<size_t>(0, 11);
  if (pick < 4) return kOneByteEncodings[pick];
  if (pick < 11) return kUnicodeEncodings[pick - 4];
  return kUnknownEncoding;
}

bool IsUnicode(CFStringEncoding encoding) {
  for (CFStringEncoding unicode : kUnicodeEncodings) {
    if (encoding == unicode) return true;
  }
  return false;
}

std::u16string UnitsOf(const std::string& bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  return units;
}

struct Converted {
  CFIndex units = 0;
  std::string bytes;
};

// The whole conversion of `range`: measured first, then written into a buffer of exactly the
// size measured, which must take all of it.
Converted Convert(CFStringRef string, CFRange range, CFStringEncoding encoding, UInt8 lossByte, bool external) {
  CFIndex needed = -1;
  const CFIndex measured = CFStringGetBytes(string, range, encoding, lossByte, external, nullptr, 0, &needed);
  Check(needed >= 0 && measured >= 0 && measured <= range.length);
  std::vector<UInt8> buffer(static_cast<size_t>(needed));
  CFIndex used = -1;
  const CFIndex units = CFStringGetBytes(string, range, encoding, lossByte, external, buffer.data(), needed, &used);
  Check(units == measured && used == needed);
  return {units, std::string(buffer.begin(), buffer.end())};
}

CFStringRef Decode(const std::string& bytes, CFStringEncoding encoding, bool external) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                 CFIndex(bytes.size()), encoding, external);
}

CFRange Whole(CFStringRef string) { return CFRangeMake(0, CFStringGetLength(string)); }

// Decoding drops one leading U+FEFF of a Unicode encoding, so `back` is `text` or `text` without it.
bool SameTextBack(const std::u16string& text, const std::u16string& back) {
  return back == text || (!text.empty() && text.front() == u'\uFEFF' && back == text.substr(1));
}

void DecodeAndEncode(FuzzedDataProvider& input) {
  const CFStringEncoding encoding = PickEncoding(input);
  const bool external = input.ConsumeBool();
  const std::string bytes = input.ConsumeRemainingBytesAsString();
  CFStringRef string = Decode(bytes, encoding, external);
  if (encoding == kCFStringEncodingMacRoman || encoding == kCFStringEncodingISOLatin1 ||
      encoding == kCFStringEncodingWindowsLatin1) {
    Check(string != nullptr);  // they give every byte a character
  }
  if (encoding == kCFStringEncodingASCII) {
    bool ascii = true;
    for (unsigned char byte : bytes) ascii = ascii && byte < 0x80;
    Check((string != nullptr) == ascii);
  }
  if (encoding == kUnknownEncoding) {
    Check(string == nullptr);
  }
  if (string == nullptr) {
    return;
  }
  const std::u16string& text = string->utf16();

  // A C string is read up to its first zero byte.
  const std::string untilZero = bytes.substr(0, bytes.find('\0'));
  if (!IsUnicode(encoding) || encoding == kCFStringEncodingUTF8) {
    CFStringRef fromCString = CFStringCreateWithCString(kCFAllocatorDefault, untilZero.c_str(), encoding);
    CFStringRef fromPrefix = Decode(untilZero, encoding, false);
    Check((fromCString == nullptr) == (fromPrefix == nullptr));
    if (fromCString != nullptr) {
      Check(fromCString->utf16() == fromPrefix->utf16());
      CFRelease(fromCString);
      CFRelease(fromPrefix);
    }
  }

  for (CFStringEncoding unicode : kUnicodeEncodings) {
    const Converted converted = Convert(string, Whole(string), unicode, 0, false);
    Check(converted.units == CFIndex(text.size()));
    CFStringRef back = Decode(converted.bytes, unicode, false);
    Check(back != nullptr && SameTextBack(text, back->utf16()));
    CFRelease(back);
    // The external form of platform-order UTF-16 and UTF-32 carries its own mark, so the text
    // comes back whole.
    const Converted marked = Convert(string, Whole(string), unicode, 0, true);
    CFStringRef markedBack = Decode(marked.bytes, unicode, true);
    const bool carriesMark = unicode == kCFStringEncodingUTF16 || unicode == kCFStringEncodingUTF32;
    Check(markedBack != nullptr &&
          (carriesMark ? markedBack->utf16() == text : SameTextBack(text, markedBack->utf16())));
    CFRelease(markedBack);
  }

  // A mark in the external form of platform-order UTF-16 or UTF-32 may have picked the other order.
  if (!(external && (encoding == kCFStringEncodingUTF16 || encoding == kCFStringEncodingUTF32))) {
    const Converted again = Convert(string, Whole(string), encoding, 0, false);
    Check(again.units == CFIndex(text.size()));
    if (again.bytes != bytes) {
      const UniChar byteOrderMark = 0xFEFF;
      CFStringRef mark = CFStringCreateWithCharacters(kCFAllocatorDefault, &byteOrderMark, 1);
      const std::string markBytes = Convert(mark, Whole(mark), encoding, 0, false).bytes;
      CFRelease(mark);
      Check(IsUnicode(encoding) && bytes == markBytes + again.bytes);
    }
  }
  CFRelease(string);
}

void GetBytes(FuzzedDataProvider& input) {
  const CFStringEncoding encoding = PickEncoding(input);
  const UInt8 lossByte = input.ConsumeBool() ? 0 : input.ConsumeIntegral<UInt8>();
  const bool external = input.ConsumeBool();
  const size_t spare = input.ConsumeIntegralInRange<size_t>(0, 8);
  const size_t bufferChoice = input.ConsumeIntegral<uint16_t>();
  const size_t locationChoice = input.ConsumeIntegral<uint16_t>();
  const size_t lengthChoice = input.ConsumeIntegral<uint16_t>();
  const std::u16string units = UnitsOf(input.ConsumeRemainingBytesAsString());
  CFStringRef string =
      CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(units.data()),
                                   CFIndex(units.size()));
  const CFIndex location = CFIndex(locationChoice % (units.size() + 1));
  const CFRange range = CFRangeMake(location, CFIndex(lengthChoice % (units.size() - size_t(location) + 1)));

  const Converted whole = Convert(string, range, encoding, lossByte, external);
  if (encoding == kUnknownEncoding) {
    Check(whole.units == 0 && whole.bytes.empty());
  } else if (lossByte != 0) {
    Check(whole.units == range.length);
  }

  constexpr UInt8 kUntouched = 0xA5;
  const size_t size = bufferChoice % (whole.bytes.size() + spare + 1);
  // One byte more, so that even an empty buffer is not null (which would mean measuring).
  std::vector<UInt8> buffer(size + 1, kUntouched);
  CFIndex used = -1;
  const CFIndex fitted = CFStringGetBytes(string, range, encoding, lossByte, external, buffer.data(), CFIndex(size),
                                          &used);
  Check(used >= 0 && size_t(used) <= size && size_t(used) <= whole.bytes.size());
  Check(fitted >= 0 && fitted <= whole.units);
  Check(std::string(buffer.begin(), buffer.begin() + used) == whole.bytes.substr(0, size_t(used)));
  for (size_t i = size_t(used); i <= size; ++i) Check(buffer[i] == kUntouched);
  if (size >= whole.bytes.size()) {
    Check(fitted == whole.units && size_t(used) == whole.bytes.size());
  }
  // What went in is whole characters: their own conversion is exactly those bytes.
  if (used > 0) {
    const Converted part = Convert(string, CFRangeMake(location, fitted), encoding, lossByte, external);
    Check(part.units == fitted && part.bytes == whole.bytes.substr(0, size_t(used)));
  } else {
    Check(fitted == 0);
  }
  CFRelease(string);
}

// Formats -------------------------------------------------------------------------------------

std::u16string Widened(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Text without a directive: any units but '%', and "%%" now and then, which gives one '%'.
void AppendText(FuzzedDataProvider& input, std::u16string& format, std::u16string& expected) {
  for (char16_t unit : UnitsOf(input.ConsumeRandomLengthString(32))) {
    format += unit == u'%' ? u"%%" : std::u16string(1, unit);
    expected += unit;
  }
}

struct Directive {
  std::string flags;
  std::optional<int> width;  // written in the text
  bool widthArgument = false;
  std::optional<int> precision;  // -1: "." alone
  bool precisionArgument = false;
  std::string length;
  char conversion = 'd';

  std::string text() const {
    std::string written = "%" + flags;
    if (widthArgument) {
      written += '*';
    } else if (width) {
      written += std::to_string(*width);
    }
    if (precisionArgument) {
      written += ".*";
    } else if (precision) {
      written += "." + (*precision < 0 ? std::string() : std::to_string(*precision));
    }
    return written + length + conversion;
  }
};

Directive DirectiveFrom(FuzzedDataProvider& input) {
  Directive directive;
  for (char flag : std::string("-+ #0")) {
    if (input.ConsumeBool()) directive.flags += flag;
  }
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 1: directive.width = input.ConsumeIntegralInRange(0, 300); break;
    case 2: directive.widthArgument = true; break;
    default: break;
  }
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 1: directive.precision = input.ConsumeIntegralInRange(0, 300); break;
    case 2: directive.precisionArgument = true; break;
    case 3: directive.precision = -1; break;
    default: break;
  }
  // 'k' is no conversion: the directive stays as written.
  static constexpr char kConversions[] = "diuoxXcfFeEgGaAs@p%k";
  directive.conversion = kConversions[input.ConsumeIntegralInRange<size_t>(0, sizeof kConversions - 2)];
  if (std::string_view("diuoxXk").find(directive.conversion) != std::string_view::npos) {
    static constexpr const char* kLengths[] = {"", "hh", "h", "l", "ll", "q", "z", "t", "j"};
    directive.length = input.PickValueInArray(kLengths);
  } else if (std::string_view("fFeEgGaA").find(directive.conversion) != std::string_view::npos &&
             input.ConsumeBool()) {
    directive.length = "L";
  }
  return directive;
}

NSString* StringOf(const std::u16string& text) {
  return NSString::stringWithCharacters_length(reinterpret_cast<const UniChar*>(text.data()), text.size());
}

// `format` filled with the * arguments that `directive` takes, then `value`.
template <class Value>
NSString* Fill(NSString* format, const Directive& directive, int width, int precision, Value value) {
  if (directive.widthArgument && directive.precisionArgument) {
    return NSString::stringWithFormat(format, width, precision, value);
  }
  if (directive.widthArgument) return NSString::stringWithFormat(format, width, value);
  if (directive.precisionArgument) return NSString::stringWithFormat(format, precision, value);
  return NSString::stringWithFormat(format, value);
}

// What snprintf writes for `directive`, given the * arguments it takes and `value`.
template <class Value>
std::string Print(const Directive& directive, int width, int precision, Value value) {
  char printed[4096];
  const std::string text = directive.text();
  const char* format = text.c_str();
  int count;
  if (directive.widthArgument && directive.precisionArgument) {
    count = std::snprintf(printed, sizeof printed, format, width, precision, value);
  } else if (directive.widthArgument) {
    count = std::snprintf(printed, sizeof printed, format, width, value);
  } else if (directive.precisionArgument) {
    count = std::snprintf(printed, sizeof printed, format, precision, value);
  } else {
    count = std::snprintf(printed, sizeof printed, format, value);
  }
  Check(count >= 0 && size_t(count) < sizeof printed);
  return std::string(printed, size_t(count));
}

void Format(FuzzedDataProvider& input) {
  std::u16string before;
  std::u16string expectedBefore;
  AppendText(input, before, expectedBefore);
  std::u16string after;
  std::u16string expectedAfter;
  AppendText(input, after, expectedAfter);
  const Directive directive = DirectiveFrom(input);
  const int width = input.ConsumeIntegralInRange(-300, 300);
  const int precision = input.ConsumeIntegralInRange(-300, 300);
  const uint64_t bits = input.ConsumeIntegral<uint64_t>();
  std::string text = input.ConsumeRandomLengthString(40);
  for (char& c : text) c = char(0x20 + static_cast<unsigned char>(c) % 0x5F);  // ASCII, for %s and %@

  NSString* format = StringOf(before + Widened(directive.text()) + after);
  auto expect = [&](NSString* filled, const std::string& middle) {
    Check(filled != nullptr && filled->utf16() == expectedBefore + Widened(middle) + expectedAfter);
  };
  // The stand-in given `value`, snprintf given `printfValue` for `printfDirective`.
  auto compare = [&](auto value, const Directive& printfDirective, auto printfValue) {
    expect(Fill(format, directive, width, precision, value), Print(printfDirective, width, precision, printfValue));
  };
  Directive inC = directive;
  if (inC.length == "q") inC.length = "ll";
  auto same = [&](auto value) { compare(value, inC, value); };
  // Text takes only the '-' flag.
  Directive asText = directive;
  asText.flags = directive.flags.find('-') != std::string::npos ? "-" : "";
  asText.conversion = 's';
  const bool isSigned = directive.conversion == 'd' || directive.conversion == 'i';
  const std::string& length = directive.length;

  switch (directive.conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      if (length == "hh" || length == "h" || length.empty()) {
        isSigned ? same(int(bits)) : same(unsigned(bits));
      } else if (length == "l") {
        isSigned ? same(long(bits)) : same((unsigned long)bits);
      } else if (length == "ll" || length == "q") {
        isSigned ? same((long long)bits) : same((unsigned long long)bits);
      } else if (length == "z") {
        isSigned ? same(ssize_t(bits)) : same(size_t(bits));
      } else if (length == "t") {
        same(ptrdiff_t(bits));
      } else {
        isSigned ? same(intmax_t(bits)) : same(uintmax_t(bits));
      }
      return;
    case 'c':
      same(int(bits & 0x7F));
      return;
    case 's':
      if (bits & 1) {
        compare(text.c_str(), asText, text.c_str());
      } else {
        compare(static_cast<const char*>(nullptr), asText, "(null)");
      }
      return;
    case '@':
      if (bits & 1) {
        compare(static_cast<NSObject*>(StringOf(Widened(text))), asText, text.c_str());
      } else {
        compare(static_cast<NSObject*>(nullptr), asText, "(null)");
      }
      return;
    case 'p': {
      char hex[2 + 2 * sizeof(void*) + 1];
      std::snprintf(hex, sizeof hex, "0x%" PRIxPTR, uintptr_t(bits));
      Directive asPointer = asText;  // which takes no precision, though it reads a * one
      asPointer.precision.reset();
      asPointer.precisionArgument = false;
      compare(reinterpret_cast<void*>(uintptr_t(bits)), asPointer, hex);
      return;
    }
    case '%':
      expect(Fill(format, directive, width, precision, 0), "%");
      return;
    case 'k':
      expect(Fill(format, directive, width, precision, 0), directive.text());
      return;
    default: {  // the floating-point conversions
      double number;
      std::memcpy(&number, &bits, sizeof number);
      if (length == "L") {
        same(static_cast<long double>(number));
      } else {
        same(number);
      }
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0: DecodeAndEncode(input); break;
    case 1: GetBytes(input); break;
    default: Format(input); break;
  }
  pool->drain();
  return 0;
}
