/*
 * Tests the CFString conversions between bytes and UTF-16 text, largely through tables. An
 * EncodingCase names a Check, which CheckCase turns into calls and expected results; a
 * GetBytesCase goes to CheckGetBytes, which pins down the units converted, the bytes used and the
 * bytes left alone. The table checks compare hex dumps from Hex and Units, so that a mismatch
 * shows zeros and invisible characters. Each test compares FoundationCounts from its start and its
 * end, so whatever a case creates has to be released in it.
 */
#include <CoreFoundation/CFString.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSException.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FoundationCounts.h"

namespace {

using namespace std::string_literals;

// Gives two digits and a space for each byte: a zero byte and "a" become "00 61 ".
std::string Hex(const std::string& bytes) {
  std::string text;
  char hex[4];
  // Read as unsigned, because a negative char such as 0xE9 would be widened to FFFFFFE9 and cut
  // off by the small buffer.
  for (unsigned char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%02X ", byte);
    text += hex;
  }
  return text;
}

// Shows each UTF-16 unit by itself, so U+1F600 becomes "D83D DE00 " and an unpaired surrogate
// stays visible.
std::string Units(const std::u16string& units) {
  std::string text;
  // Four digits, a space and the closing zero fill this exactly.
  char hex[6];
  for (char16_t unit : units) {
    std::snprintf(hex, sizeof hex, "%04X ", unsigned(unit));
    text += hex;
  }
  return text;
}

// Every byte from 1 to 255, for the encodings that give each one a character.
std::string EveryNonZeroByte() {
  std::string bytes;
  // The counter is an int, since a single byte could not reach 256 and the loop would not end.
  // Zero is left out so that the result can also be passed as a C string.
  for (int byte = 1; byte < 256; ++byte) bytes += char(byte);
  return bytes;
}

// ISO Latin 1 gives each byte the character of the same number, so this is what EveryNonZeroByte
// decodes to there.
std::u16string Latin1Characters() {
  std::u16string text;
  for (char16_t unit = 1; unit < 256; ++unit) text += unit;
  return text;
}

// The check decides which fields of a case count. Round trips and decoding use bytes and text, a
// failing decode only the bytes, a failing encode only the text. The buffer check uses text and
// bufferSize, and normalizing uses text, form and normalized.
enum class Check {
  kRoundTrip,          // bytes decode to text and text encodes to the same bytes
  kDecodes,            // bytes decode to text (one way: a byte-order mark dropped, a C string cut)
  kDecodeFails,        // the bytes are not valid in the encoding
  kEncodeFails,        // a character of text has no form in the encoding
  kCStringDoesNotFit,  // CFStringGetCString into a buffer of `bufferSize` bytes fails
  kNormalizesTo,       // CFStringNormalize(text, form) gives `normalized`
};

// One row of kCases. Rows are filled in by position, so the order of the fields matters; those
// from `external` on have defaults and appear only where a check needs them.
struct EncodingCase {
  const char* what;
  Check check;
  CFStringEncoding encoding;
  std::string bytes;
  std::u16string text;
  // When set, plain UTF-16 and UTF-32 take their order from a leading mark and write the
  // platform's mark when encoding. Encodings with a fixed order keep such a mark as text: FE FF
  // read as UTF-16LE is the unit FFFE.
  bool external = false;  // isExternalRepresentation of CFStringCreateWithBytes / CFStringGetBytes
  CFIndex bufferSize = 0;
  CFStringNormalizationForm form = 0;
  std::u16string normalized = {};
};

// Looks at the first byte in memory of the 16-bit value 1, which is 1 only on a little-endian
// platform. It has to stay above the strings below, which are initialised from it in order of
// definition.
const bool kLittleEndian = [] {
  const uint16_t one = 1;
  return *reinterpret_cast<const uint8_t*>(&one) == 1;
}();

// Platform-order units of "a", then U+1F600, for the two platform-order encodings.
const std::string kUTF16PlatformA = kLittleEndian ? "a\0"s : "\0a"s;
// The s suffix keeps the zeros: "a\0\0\0"s has 4 bytes, while a string made from the plain literal
// would stop after "a".
const std::string kUTF32PlatformA = kLittleEndian ? "a\0\0\0"s : "\0\0\0a"s;
// The mark is U+FEFF in the platform's order; it goes in front of the text in the external
// representation.
const std::string kUTF16PlatformMark = kLittleEndian ? "\xFF\xFE"s : "\xFE\xFF"s;
const std::string kUTF32PlatformMark = kLittleEndian ? "\xFF\xFE\0\0"s : "\0\0\xFE\xFF"s;

const EncodingCase kCases[] = {
    // Mac Roman maps every byte.
    {"Mac Roman letters", Check::kRoundTrip, kCFStringEncodingMacRoman, "caf\x8E \xA5\xDB\xF0",
     u"café •€\uF8FF"},
    {"Mac Roman maps all 255 non-zero bytes", Check::kDecodes, kCFStringEncodingMacRoman, EveryNonZeroByte(), u""},
    {"Mac Roman has no form for U+0100", Check::kEncodeFails, kCFStringEncodingMacRoman, "", u"ok\u0100"},
    {"ASCII", Check::kRoundTrip, kCFStringEncodingASCII, "plain text~\x7F", u"plain text~\x7F"},
    {"ASCII refuses 0x80", Check::kDecodeFails, kCFStringEncodingASCII, "ab\x80", u""},
    {"ASCII refuses 0xFF", Check::kDecodeFails, kCFStringEncodingASCII, "\xFF", u""},
    {"ASCII has no é", Check::kEncodeFails, kCFStringEncodingASCII, "", u"café"},
    {"ISO Latin 1 maps all 255 non-zero bytes", Check::kRoundTrip, kCFStringEncodingISOLatin1, EveryNonZeroByte(),
     Latin1Characters()},
    {"ISO Latin 1 has no €", Check::kEncodeFails, kCFStringEncodingISOLatin1, "", u"5€"},
    {"Windows Latin 1", Check::kRoundTrip, kCFStringEncodingWindowsLatin1, "\x80 \x93q\x94 caf\xE9", u"€ “q” café"},
    {"Windows Latin 1 gives its five unassigned bytes the C1 controls", Check::kRoundTrip,
     kCFStringEncodingWindowsLatin1, "\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D"},
    {"Windows Latin 1 has no U+0100", Check::kEncodeFails, kCFStringEncodingWindowsLatin1, "", u"\u0100"},
    // Characters that are invisible in text still have to have a form.
    {"ASCII has no soft hyphen", Check::kEncodeFails, kCFStringEncodingASCII, "", u"a\u00ADb"},
    {"Mac Roman has no zero width space", Check::kEncodeFails, kCFStringEncodingMacRoman, "", u"a\u200Bb"},
    {"ISO Latin 1 has no U+FEFF", Check::kEncodeFails, kCFStringEncodingISOLatin1, "", u"a\uFEFFb"},
    {"Windows Latin 1 has no variation selector", Check::kEncodeFails, kCFStringEncodingWindowsLatin1, "",
     u"a\uFE0Fb"},
    // UTF-8 and its refusals.
    {"UTF-8 of every length", Check::kRoundTrip, kCFStringEncodingUTF8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     u"aé€\U0001F600"},
    {"UTF-8 leading byte-order mark dropped", Check::kDecodes, kCFStringEncodingUTF8, "\xEF\xBB\xBF" "abc", u"abc"},
    {"UTF-8 stops at the first zero byte", Check::kDecodes, kCFStringEncodingUTF8, "ab\0cd"s, u"ab"},
    {"UTF-8 overlong two-byte form", Check::kDecodeFails, kCFStringEncodingUTF8, "\xC0\xAF", u""},
    {"UTF-8 overlong three-byte form", Check::kDecodeFails, kCFStringEncodingUTF8, "\xE0\x80\xAF", u""},
    {"UTF-8 overlong four-byte form", Check::kDecodeFails, kCFStringEncodingUTF8, "\xF0\x80\x80\xAF", u""},
    {"UTF-8 byte F5", Check::kDecodeFails, kCFStringEncodingUTF8, "\xF5\x80\x80\x80", u""},
    {"UTF-8 byte FF", Check::kDecodeFails, kCFStringEncodingUTF8, "a\xFF", u""},
    {"UTF-8 truncated sequence at the end", Check::kDecodeFails, kCFStringEncodingUTF8, "a\xE2\x82", u""},
    {"UTF-8 truncated sequence inside", Check::kDecodeFails, kCFStringEncodingUTF8, "\xE2\x82z", u""},
    {"UTF-8 encoded surrogate", Check::kDecodeFails, kCFStringEncodingUTF8, "\xED\xA0\x80", u""},
    {"UTF-8 value above U+10FFFF", Check::kDecodeFails, kCFStringEncodingUTF8, "\xF4\x90\x80\x80", u""},
    {"UTF-8 has no form for an unpaired surrogate", Check::kEncodeFails, kCFStringEncodingUTF8, "", u"a\xD800z"},
    // UTF-16.
    {"UTF-16 in platform order", Check::kRoundTrip, kCFStringEncodingUTF16, kUTF16PlatformA, u"a"},
    {"UTF-16 external representation gets the platform's mark", Check::kRoundTrip, kCFStringEncodingUTF16,
     kUTF16PlatformMark + kUTF16PlatformA, u"a", true},
    {"UTF-16 external big-endian mark decides the order", Check::kDecodes, kCFStringEncodingUTF16,
     "\xFE\xFF\0a\xD8\x3D\xDE\x00"s, u"a\U0001F600", true},
    {"UTF-16 external little-endian mark decides the order", Check::kDecodes, kCFStringEncodingUTF16,
     "\xFF\xFE" "a\0\x3D\xD8\x00\xDE"s, u"a\U0001F600", true},
    {"UTF-16LE external takes no order from a mark", Check::kDecodes, kCFStringEncodingUTF16LE, "\xFE\xFF" "a\0"s,
     u"\uFFFEa", true},
    {"UTF-16BE external takes no order from a mark", Check::kDecodes, kCFStringEncodingUTF16BE, "\xFF\xFE\0a"s,
     u"\uFFFEa", true},
    {"UTF-16BE", Check::kRoundTrip, kCFStringEncodingUTF16BE, "\0a\0\xE9\xD8\x3D\xDE\x00"s, u"aé\U0001F600"},
    {"UTF-16LE", Check::kRoundTrip, kCFStringEncodingUTF16LE, "a\0\xE9\0\x3D\xD8\x00\xDE"s, u"aé\U0001F600"},
    {"UTF-16BE odd byte count", Check::kDecodeFails, kCFStringEncodingUTF16BE, "\0a\0"s, u""},
    {"UTF-16LE unpaired surrogate", Check::kDecodeFails, kCFStringEncodingUTF16LE, "\x00\xD8" "a\0"s, u""},
    // UTF-32.
    {"UTF-32 in platform order", Check::kRoundTrip, kCFStringEncodingUTF32, kUTF32PlatformA, u"a"},
    {"UTF-32 external representation gets the platform's mark", Check::kRoundTrip, kCFStringEncodingUTF32,
     kUTF32PlatformMark + kUTF32PlatformA, u"a", true},
    {"UTF-32 external big-endian mark decides the order", Check::kDecodes, kCFStringEncodingUTF32,
     "\0\0\xFE\xFF\0\0\0a"s, u"a", true},
    {"UTF-32BE", Check::kRoundTrip, kCFStringEncodingUTF32BE, "\0\0\0a\0\x01\xF6\x00"s, u"a\U0001F600"},
    {"UTF-32LE", Check::kRoundTrip, kCFStringEncodingUTF32LE, "a\0\0\0\x00\xF6\x01\0"s, u"a\U0001F600"},
    {"UTF-32 value above U+10FFFF", Check::kDecodeFails, kCFStringEncodingUTF32BE, "\0\x11\0\0"s, u""},
    {"UTF-32 surrogate value", Check::kDecodeFails, kCFStringEncodingUTF32BE, "\0\0\xD8\0"s, u""},
    {"UTF-32 truncated unit", Check::kDecodeFails, kCFStringEncodingUTF32LE, "a\0\0"s, u""},
    // CFStringGetCString's room for the text and its zero.
    {"a buffer of 0 bytes", Check::kCStringDoesNotFit, kCFStringEncodingUTF8, "", u"", false, 0},
    {"a negative buffer size", Check::kCStringDoesNotFit, kCFStringEncodingUTF8, "", u"", false, -1},
    {"no room for the zero", Check::kCStringDoesNotFit, kCFStringEncodingUTF8, "", u"abc", false, 3},
    {"no room for the last byte of é", Check::kCStringDoesNotFit, kCFStringEncodingUTF8, "", u"café", false, 5},
    // Normalisation.
    {"form D of é", Check::kNormalizesTo, 0, "", u"\u00E9", false, 0, kCFStringNormalizationFormD, u"e\u0301"},
    {"form C of e and a combining acute", Check::kNormalizesTo, 0, "", u"e\u0301", false, 0,
     kCFStringNormalizationFormC, u"\u00E9"},
    {"form C of é is é", Check::kNormalizesTo, 0, "", u"\u00E9", false, 0, kCFStringNormalizationFormC, u"\u00E9"},
    {"form KC of the fi ligature", Check::kNormalizesTo, 0, "", u"\uFB01\u00E9", false, 0,
     kCFStringNormalizationFormKC, u"fi\u00E9"},
    {"form KD of the fi ligature", Check::kNormalizesTo, 0, "", u"\uFB01\u00E9", false, 0,
     kCFStringNormalizationFormKD, u"fie\u0301"},
};

// Passes the units as they stand, with their count, so unpaired surrogates get through to the
// encoding checks. The caller releases the result.
CFStringRef NewString(const std::u16string& text) {
  return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(text.data()),
                                      CFIndex(text.size()));
}

// The bytes CFStringGetBytes gives for the whole string, after asking how many it needs.
std::string AllBytes(CFStringRef string, CFStringEncoding encoding, bool external, UInt8 lossByte = 0) {
  // Starts at a value that is no byte count, so a call that fails to set it cannot go unnoticed.
  CFIndex needed = -1;
  const CFRange all = CFRangeMake(0, CFStringGetLength(string));
  // With a null buffer the call only measures. The range counts UTF-16 units, not characters or
  // bytes.
  CFStringGetBytes(string, all, encoding, lossByte, external, nullptr, 0, &needed);
  std::string bytes(size_t(needed), '\0');
  CFIndex used = -1;
  CFStringGetBytes(string, all, encoding, lossByte, external, reinterpret_cast<UInt8*>(bytes.data()), needed,
                   &used);
  // Measuring and writing have to agree: for "aé" in UTF-8 both give 3 bytes.
  EXPECT_EQ(used, needed);
  return bytes;
}

// Tells which byte strings cannot go through the C string functions whole: "a" in UTF-16BE, for
// one, begins with a zero.
bool HasZeroByte(const std::string& bytes) { return bytes.find('\0') != std::string::npos; }

// Decodes the bytes of a case by count and, where they can be a C string, through
// CFStringCreateWithCString too. Both results have to match the expected units.
void CheckDecodes(const EncodingCase& c, const std::u16string& expected) {
  CFStringRef string = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(c.bytes.data()),
                                               CFIndex(c.bytes.size()), c.encoding, c.external);
  // For UTF-8 with a zero inside, only the C string call is held to a result: "ab\0cd" has to give
  // "ab". The call by count may answer with a string or with null.
  const bool stopsAtZero = c.encoding == kCFStringEncodingUTF8 && HasZeroByte(c.bytes);
  if (!stopsAtZero) {
    // A failed assertion leaves only this helper; CheckCase goes on after it.
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(Units(string->utf16()), Units(expected));
    CFRelease(string);
  } else if (string != nullptr) {
    CFRelease(string);
  }
  // The C string call has no argument for the external representation, so those cases skip it.
  // Other bytes with a zero are skipped because they would be cut short.
  if (!c.external && (stopsAtZero || !HasZeroByte(c.bytes))) {
    CFStringRef fromCString = CFStringCreateWithCString(kCFAllocatorDefault, c.bytes.c_str(), c.encoding);
    ASSERT_NE(fromCString, nullptr);
    EXPECT_EQ(Units(fromCString->utf16()), Units(expected));
    CFRelease(fromCString);
  }
}

// Carries out the check that a row names. Each branch releases the strings it made, because
// RoundTripsAndFailures compares the live counts after the last row.
void CheckCase(const EncodingCase& c) {
  switch (c.check) {
    case Check::kRoundTrip: {
      CheckDecodes(c, c.text);
      CFStringRef string = NewString(c.text);
      EXPECT_EQ(Hex(AllBytes(string, c.encoding, c.external)), Hex(c.bytes));
      if (!HasZeroByte(c.bytes)) {
        // One byte more than the text, which is just enough for the closing zero. The filler is
        // not zero, so a missing end would show in the comparison.
        std::string buffer(c.bytes.size() + 1, '\x55');
        EXPECT_TRUE(CFStringGetCString(string, buffer.data(), CFIndex(buffer.size()), c.encoding));
        EXPECT_EQ(Hex(buffer), Hex(c.bytes + '\0'));
      }
      CFRelease(string);
      break;
    }
    case Check::kDecodes:
      if (c.text.empty()) {  // only that it decodes, one character per byte
        // Nothing is cut here, as EveryNonZeroByte holds no zero: 255 bytes have to give 255
        // characters and encode to the same bytes again.
        CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, c.bytes.c_str(), c.encoding);
        ASSERT_NE(string, nullptr);
        EXPECT_EQ(CFStringGetLength(string), CFIndex(c.bytes.size()));
        EXPECT_EQ(Hex(AllBytes(string, c.encoding, false)), Hex(c.bytes));
        CFRelease(string);
      } else {
        CheckDecodes(c, c.text);
      }
      break;
    case Check::kDecodeFails:
      // Success would be null, so there is nothing to release.
      EXPECT_EQ(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(c.bytes.data()),
                                        CFIndex(c.bytes.size()), c.encoding, false),
                nullptr);
      // Bytes with a zero inside are left out, because the C string call would see only the part
      // before it, and that part may well be valid.
      if (!HasZeroByte(c.bytes)) {
        EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, c.bytes.c_str(), c.encoding), nullptr);
      }
      break;
    case Check::kEncodeFails: {
      CFStringRef string = NewString(c.text);
      char buffer[64];
      // Filled so that the zero found at the start below can only come from the call.
      std::memset(buffer, 'x', sizeof buffer);
      EXPECT_FALSE(CFStringGetCString(string, buffer, sizeof buffer, c.encoding));
      // A failed conversion has to leave an empty C string, even where a part could be converted,
      // as with the "ok" before U+0100.
      EXPECT_EQ(buffer[0], '\0');
      // With a loss byte the character is stood for instead.
      const std::string substituted = AllBytes(string, c.encoding, false, '?');
      // None of these texts holds a question mark of its own, so one that is found must be the
      // substitute.
      EXPECT_NE(substituted.find('?'), std::string::npos) << Hex(substituted);
      CFRelease(string);
      break;
    }
    case Check::kCStringDoesNotFit: {
      CFStringRef string = NewString(c.text);
      char buffer[16];
      std::memset(buffer, 'x', sizeof buffer);
      // In UTF-8 "café" takes 5 bytes and its zero a sixth, so a size of 5 fails; "abc" needs 4
      // and is given 3. The real buffer is larger than any size passed, so the filler in it can be
      // looked at afterwards.
      EXPECT_FALSE(CFStringGetCString(string, buffer, c.bufferSize, c.encoding));
      // A size of 0 or -1 has to leave the filler alone, while a buffer that is merely too small
      // gets the empty string.
      EXPECT_EQ(buffer[0], c.bufferSize < 1 ? 'x' : '\0');  // nothing is written into no room
      CFRelease(string);
      break;
    }
    case Check::kNormalizesTo: {
      CFStringRef string = NewString(c.text);
      // The 0 sets no limit on the length, which form D needs: é grows from one unit to two.
      CFMutableStringRef copy = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, string);
      CFStringNormalize(copy, c.form);
      EXPECT_EQ(Units(copy->utf16()), Units(c.normalized));
      EXPECT_EQ(Units(string->utf16()), Units(c.text));  // the original is untouched
      CFRelease(copy);
      CFRelease(string);
      break;
    }
  }
}

TEST(StringEncoding, RoundTripsAndFailures) {
  const FoundationCounts before = FoundationCounts::now();
  for (const EncodingCase& c : kCases) {
    SCOPED_TRACE(c.what);
    CheckCase(c);
  }
  // Compared once after all rows, so a difference here does not say which row left something
  // behind.
  EXPECT_EQ(FoundationCounts::now(), before);
}

TEST(StringEncoding, EveryListedEncodingIsAvailable) {
  const FoundationCounts before = FoundationCounts::now();
  for (CFStringEncoding encoding :
       {kCFStringEncodingMacRoman, kCFStringEncodingWindowsLatin1, kCFStringEncodingISOLatin1, kCFStringEncodingASCII,
        kCFStringEncodingUnicode, kCFStringEncodingUTF8, kCFStringEncodingUTF16BE, kCFStringEncodingUTF16LE,
        kCFStringEncodingUTF32, kCFStringEncodingUTF32BE, kCFStringEncodingUTF32LE}) {
    EXPECT_TRUE(CFStringIsEncodingAvailable(encoding)) << std::hex << encoding;
  }
  EXPECT_FALSE(CFStringIsEncodingAvailable(kCFStringEncodingInvalidId));
  EXPECT_FALSE(CFStringIsEncodingAvailable(0x0E01));
  // With an encoding that is not available, encoding has to answer false and leave an empty
  // string, and creating has to answer null.
  CFStringRef string = NewString(u"abc");
  char buffer[8] = "xxxxxxx";
  EXPECT_FALSE(CFStringGetCString(string, buffer, sizeof buffer, 0x0E01));
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "abc", 0x0E01), nullptr);
  CFRelease(string);
  EXPECT_EQ(FoundationCounts::now(), before);
}

// One call of CFStringGetBytes and what it has to report. Units and bytes are counted apart:
// "café" in UTF-8 converts 4 units into 5 bytes.
struct GetBytesCase {
  const char* what;
  std::u16string text;
  // Start and length in UTF-16 units, so {1, 2} of "café" is "af".
  CFRange range;
  CFStringEncoding encoding;
  UInt8 lossByte;
  CFIndex bufferSize;  // -1: measure only (null buffer)
  CFIndex expectedUnits;
  std::string expectedBytes;  // what is written, or measured when measuring
};

// Runs one case with a buffer of exactly its size, and checks that nothing past the bytes used is
// written.
void CheckGetBytes(const GetBytesCase& c) {
  SCOPED_TRACE(c.what);
  CFStringRef string = NewString(c.text);
  constexpr char kUntouched = '\x55';
  // Stays empty when only measuring; the expected bytes then count by their number alone.
  std::string buffer(c.bufferSize < 0 ? 0 : size_t(c.bufferSize), kUntouched);
  CFIndex used = -1;
  const CFIndex units =
      CFStringGetBytes(string, c.range, c.encoding, c.lossByte, false,
                       c.bufferSize < 0 ? nullptr : reinterpret_cast<UInt8*>(buffer.data()), c.bufferSize, &used);
  EXPECT_EQ(units, c.expectedUnits);
  // Also holds when nothing is written, so a measuring call has to report the full size it would
  // need.
  EXPECT_EQ(used, CFIndex(c.expectedBytes.size()));
  if (c.bufferSize >= 0) {
    std::string expected = c.expectedBytes;
    // Fills the expectation up to the buffer's size with the untouched byte. For "caf" in 4 bytes
    // that is 63 61 66 55, so the first half of a cut é would show.
    expected.resize(buffer.size(), kUntouched);
    EXPECT_EQ(Hex(buffer), Hex(expected));
  }
  CFRelease(string);
}

TEST(StringEncoding, GetBytesConvertsWholeCharactersThatFit) {
  const FoundationCounts before = FoundationCounts::now();
  // In the row that cuts é, "caf" leaves 1 of 4 bytes and é needs 2, so 3 units are converted. The
  // pair after "a" needs 4 bytes in UTF-8 and in UTF-16, and each row leaves 3. The empty range
  // starts at the length itself, which is still in bounds.
  const GetBytesCase cases[] = {
      {"measure", u"café", {0, 4}, kCFStringEncodingUTF8, 0, -1, 4, "caf\xC3\xA9"},
      {"a range", u"café", {1, 2}, kCFStringEncodingUTF8, 0, 16, 2, "af"},
      {"a character that would be cut is left out", u"café", {0, 4}, kCFStringEncodingUTF8, 0, 4, 3, "caf"},
      {"a surrogate pair is one character", u"a\U0001F600", {0, 3}, kCFStringEncodingUTF8, 0, 4, 1, "a"},
      {"a surrogate pair is one character in UTF-16", u"a\U0001F600", {0, 3}, kCFStringEncodingUTF16LE, 0, 5, 1,
       "a\0"s},
      {"stops at the first unmappable character", u"ab\u00E9c", {0, 4}, kCFStringEncodingASCII, 0, 16, 2, "ab"},
      {"measuring stops there too", u"ab\u00E9c", {0, 4}, kCFStringEncodingASCII, 0, -1, 2, "ab"},
      {"a loss byte stands for it", u"ab\u00E9c", {0, 4}, kCFStringEncodingASCII, '?', 16, 4, "ab?c"},
      {"an empty range", u"abc", {3, 0}, kCFStringEncodingUTF8, 0, 16, 0, ""},
  };
  for (const GetBytesCase& c : cases) {
    CheckGetBytes(c);
  }
  EXPECT_EQ(FoundationCounts::now(), before);
}

// What needs no substitute converts whatever the loss byte; the loss byte stands for each
// character that has no form: as itself in a one-byte encoding, and as the character U+00XX of
// its code in UTF-8, UTF-16 and UTF-32 (a lone byte from 0x80 is no UTF-8, so UTF-8 writes two).
TEST(StringEncoding, GetBytesLossByteStandsForEachCharacterWithoutAForm) {
  const FoundationCounts before = FoundationCounts::now();
  // The loss byte 0xE9 shows the rule: ASCII writes E9 itself, while UTF-8 writes the character
  // U+00E9 as C3 A9. A pair without a form gets one substitute but counts as two units, so "a",
  // the pair and "b" make 4 units and 3 bytes in Mac Roman. A range that starts inside a pair
  // leaves an unpaired surrogate. Substitutes are not cut either: in 7 bytes of UTF-32 "a" takes
  // 4, and the 3 left are too few.
  const GetBytesCase cases[] = {
      {"UTF-16LE of plain text", u"hello", {0, 5}, kCFStringEncodingUTF16LE, '?', 10, 5, "h\0e\0l\0l\0o\0"s},
      {"UTF-16BE of plain text measured", u"hello", {0, 5}, kCFStringEncodingUTF16BE, '?', -1, 5,
       "\0h\0e\0l\0l\0o"s},
      {"UTF-16 of plain text", u"hi", {0, 2}, kCFStringEncodingUTF16, '?', 4, 2, kLittleEndian ? "h\0i\0"s : "\0h\0i"s},
      {"UTF-32BE of plain text", u"hi", {0, 2}, kCFStringEncodingUTF32BE, '?', 8, 2, "\0\0\0h\0\0\0i"s},
      {"UTF-32LE of a surrogate pair", u"\U0001F600", {0, 2}, kCFStringEncodingUTF32LE, '?', 4, 2,
       "\x00\xF6\x01\x00"s},
      {"UTF-8 of plain text", u"hello", {0, 5}, kCFStringEncodingUTF8, '?', 5, 5, "hello"},
      {"UTF-16LE unpaired lead surrogate", u"a\xD800" u"b", {0, 3}, kCFStringEncodingUTF16LE, '?', 6, 3, "a\0?\0b\0"s},
      {"UTF-16LE without a loss byte stops there", u"a\xD800" u"b", {0, 3}, kCFStringEncodingUTF16LE, 0, 6, 1, "a\0"s},
      {"UTF-16BE unpaired trail surrogate, loss byte from 0x80", u"\xDC00z", {0, 2}, kCFStringEncodingUTF16BE, 0xE9,
       4, 2, "\0\xE9\0z"s},
      {"UTF-32LE unpaired trail surrogate at the end", u"a\xDC00", {0, 2}, kCFStringEncodingUTF32LE, '?', 8, 2,
       "a\0\0\0?\0\0\0"s},
      {"UTF-32BE two unpaired surrogates", u"\xD800\xD800", {0, 2}, kCFStringEncodingUTF32BE, '*', 8, 2,
       "\0\0\0*\0\0\0*"s},
      {"UTF-8 unpaired lead surrogate at the end", u"a\xD800", {0, 2}, kCFStringEncodingUTF8, '?', 2, 2, "a?"},
      {"UTF-8 loss byte from 0x80 is written as its character", u"a\xD800z", {0, 3}, kCFStringEncodingUTF8, 0xE9, 4,
       3, "a\xC3\xA9z"},
      {"UTF-8 a range that cuts a surrogate pair", u"\U0001F600x", {1, 2}, kCFStringEncodingUTF8, '?', 2, 2, "?x"},
      {"ASCII loss byte from 0x80 is written as it is", u"caf\u00E9", {0, 4}, kCFStringEncodingASCII, 0xE9, 4, 4,
       "caf\xE9"},
      {"Mac Roman one loss byte for a surrogate pair", u"a\U0001F600b", {0, 4}, kCFStringEncodingMacRoman, '?', 3, 4,
       "a?b"},
      {"ASCII stops at an invisible character", u"a\uFFF7\u00ADb", {0, 4}, kCFStringEncodingASCII, 0, 4, 1, "a"},
      {"ASCII a loss byte for each invisible character", u"a\uFFF7\u00ADb", {0, 4}, kCFStringEncodingASCII, '?', 4,
       4, "a??b"},
      {"ISO Latin 1 each character stood for", u"\u20AC5\u20AC", {0, 3}, kCFStringEncodingISOLatin1, '#', -1, 3,
       "#5#"},
      {"the substitute is a whole character when the buffer is short", u"ab\u00E9c", {0, 4}, kCFStringEncodingASCII,
       '?', 3, 3, "ab?"},
      {"a UTF-32 substitute that does not fit is left out", u"a\xD800", {0, 2}, kCFStringEncodingUTF32LE, '?', 7, 1,
       "a\0\0\0"s},
      {"a UTF-8 two-byte substitute that does not fit is left out", u"a\xD800", {0, 2}, kCFStringEncodingUTF8, 0x80,
       2, 1, "a"},
      {"a two-byte substitute measured", u"a\xD800", {0, 2}, kCFStringEncodingUTF8, 0x80, -1, 2, "a\xC2\x80"},
  };
  for (const GetBytesCase& c : cases) {
    CheckGetBytes(c);
  }
  EXPECT_EQ(FoundationCounts::now(), before);
}

TEST(StringEncoding, GetBytesIntoABufferOfNegativeSizeWritesNothing) {
  const FoundationCounts before = FoundationCounts::now();
  CFStringRef string = NewString(u"abc");
  // Holds text of its own, so that even a single zero written by the call would show.
  char buffer[4] = "xyz";
  CFIndex used = -1;
  // The buffer is not null, so the size of -1 is no request to measure as in CheckGetBytes. The
  // call has to convert nothing and still set the used count to 0.
  EXPECT_EQ(CFStringGetBytes(string, CFRangeMake(0, 3), kCFStringEncodingUTF8, '?', false,
                             reinterpret_cast<UInt8*>(buffer), -1, &used),
            0);
  EXPECT_EQ(used, 0);
  EXPECT_STREQ(buffer, "xyz");
  CFRelease(string);
  EXPECT_EQ(FoundationCounts::now(), before);
}

TEST(StringEncoding, CharactersMayBeUnaligned) {
  const FoundationCounts before = FoundationCounts::now();
  // Being aligned to 2, the storage has an odd address one byte in. It needs 1 + 3 * 2 = 7 bytes.
  alignas(2) unsigned char storage[7];
  const char16_t units[3] = {u'h', u'\u00E9', u'!'};
  // Copied as bytes, because writing through a misaligned char16_t pointer would be undefined.
  std::memcpy(storage + 1, units, sizeof units);
  CFStringRef string =
      CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(storage + 1), 3);
  EXPECT_EQ(Units(string->utf16()), Units(u"h\u00E9!"));
  CFRelease(string);
  EXPECT_EQ(FoundationCounts::now(), before);
}

TEST(StringEncoding, NoBytesMakeTheEmptyString) {
  const FoundationCounts before = FoundationCounts::now();
  for (CFStringEncoding encoding : {kCFStringEncodingUTF8, kCFStringEncodingUTF16, kCFStringEncodingMacRoman}) {
    // A null pointer is allowed with a count of 0, and the external representation does not insist
    // on a byte-order mark.
    CFStringRef fromBytes = CFStringCreateWithBytes(kCFAllocatorDefault, nullptr, 0, encoding, true);
    ASSERT_NE(fromBytes, nullptr);
    EXPECT_EQ(CFStringGetLength(fromBytes), 0);
    CFRelease(fromBytes);
    CFStringRef fromCString = CFStringCreateWithCString(kCFAllocatorDefault, "", encoding);
    ASSERT_NE(fromCString, nullptr);
    EXPECT_EQ(CFStringGetLength(fromCString), 0);
    CFRelease(fromCString);
  }
  CFStringRef fromCharacters = CFStringCreateWithCharacters(kCFAllocatorDefault, nullptr, 0);
  EXPECT_EQ(CFStringGetLength(fromCharacters), 0);
  // One byte is enough for the empty string, as only the closing zero has to fit.
  char buffer[1] = {'x'};
  EXPECT_TRUE(CFStringGetCString(fromCharacters, buffer, 1, kCFStringEncodingUTF8));
  EXPECT_EQ(buffer[0], '\0');
  CFRelease(fromCharacters);
  // A null C string is not taken for an empty one, and neither is a negative count below: both
  // give null.
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8), nullptr);
  EXPECT_EQ(CFStringCreateWithBytes(kCFAllocatorDefault, nullptr, -1, kCFStringEncodingUTF8, false), nullptr);
  EXPECT_EQ(FoundationCounts::now(), before);
}

TEST(StringEncoding, AnOutOfBoundsRangeRaises) {
  const FoundationCounts before = FoundationCounts::now();
  // Takes what is autoreleased while the exception is made, and is drained before the counts are
  // compared.
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  CFStringRef string = NewString(u"abc");
  try {
    // The range starts inside the text but ends at 2 + 2 = 4, past the length of 3. It has to
    // raise and not be shortened to the one unit that is there.
    CFStringGetBytes(string, CFRangeMake(2, 2), kCFStringEncodingUTF8, 0, false, nullptr, 0, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (NSException* exception) {
    EXPECT_STREQ(exception->name()->UTF8String(), "NSRangeException");
    EXPECT_STREQ(exception->reason()->UTF8String(), "*** CFStringGetBytes: range {2, 2} out of bounds; length 3");
  }
  // Stands after the try block, so the string is released whether or not the call raised.
  CFRelease(string);
  pool->drain();
  EXPECT_EQ(FoundationCounts::now(), before);
}

}  // namespace
