// Text between host strings and Cocoa strings, both ways: the stack and heap buffers, zero units
// kept, UTF-16 and UTF-32 input, the version gate on the host's own conversion and the fallbacks.
#include "ModuleScenario.h"
#include "NamedCase.h"
#include "family/HostEntries.h"
#include "family/StringConversion.h"

#include <DareHostTesting.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using dare::host::EntryCallCount;
using dare::host::Value;

// Every entry the module's wrappers resolve.
constexpr const char* kEntries[] = {
#define DARE_WRAPPED_ENTRY(wrapper, entry, cache) #entry,
    DARE_FAMILY_HOST_WRAPPERS(DARE_WRAPPED_ENTRY)
#undef DARE_WRAPPED_ENTRY
};

// Adds up the calls to every wrapped entry since counting began. Tests take the sum before and
// after a step, and an unchanged sum means that the step never reached the host through a wrapper.
uint64_t HostCalls() {
  uint64_t calls = 0;
  for (const char* entry : kEntries) {
    calls += EntryCallCount(entry);
  }
  return calls;
}

// The text of a host string that the caller owned, which is given back; nothing for null.
std::optional<std::string> TakeText(REALstringStruct* string) {
  if (string == nullptr) {
    return std::nullopt;
  }
  // The adopted reference lives until the end of this statement, so the text is copied out before
  // the string is given back. The copy goes by length and keeps zero bytes.
  return std::string(Value::AdoptString(string).text());
}

// The UTF-16 units of a CFString that the caller owned, which is released; nothing for null.
std::optional<std::u16string> TakeUnits(CFStringRef string) {
  if (string == nullptr) {
    return std::nullopt;
  }
  // Copied before the release, which may destroy the string.
  std::u16string units = string->utf16();
  CFRelease(string);
  return units;
}

// `count` units alternating € and 中 (U+0000 at each of `zeros`), with the UTF-8 bytes of the
// same text; three bytes each, the most a unit takes, so 99 of them fill the stack buffer as far
// as they can.
bool IsZeroAt(size_t index, const std::vector<size_t>& zeros) {
  return std::find(zeros.begin(), zeros.end(), index) != zeros.end();
}
// A zero replaces the unit at its index and does not shift the others, so the result always has
// `count` units. With 5 units and a zero at 2, the text is €, 中, U+0000, 中, €.
std::u16string AlternatingUnits(size_t count, const std::vector<size_t>& zeros = {}) {
  std::u16string units;
  for (size_t i = 0; i < count; ++i) {
    units += IsZeroAt(i, zeros) ? u'\0' : u"\u20ac\u4e2d"[i % 2];
  }
  return units;
}
std::string AlternatingUTF8(size_t count, const std::vector<size_t>& zeros = {}) {
  static const char* const forms[] = {"\xe2\x82\xac", "\xe4\xb8\xad"};
  std::string bytes;
  for (size_t i = 0; i < count; ++i) {
    // The zero is built as a string of length 1, since appending it as a C string would add
    // nothing.
    bytes += IsZeroAt(i, zeros) ? std::string(1, '\0') : forms[i % 2];
  }
  return bytes;
}

// The host string that CFString2RBString makes of `units`: its text and encoding.
struct HostString {
  // No value means that the conversion gave no host string, which differs from an empty text; the
  // encoding is then 0.
  std::optional<std::string> text;
  uint32_t encoding = 0;
};
HostString HostStringOf(const std::u16string& units) {
  return InPool([&] {
    CFStringRef string = CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(units.data()),
                                                      static_cast<CFIndex>(units.size()));
    REALstringStruct* host = CFString2RBString(string);
    // The Cocoa string is released before the host string is read, so the result has to stand
    // without its source.
    CFRelease(string);
    // Read before TakeText, which gives the host string back and may end its life.
    const uint32_t encoding = host != nullptr ? host->encoding : 0;
    return HostString{TakeText(host), encoding};
  });
}

// Bytes placed one byte past an aligned address, as the host's storage places text.
class OddlyPlaced {
 public:
  // The buffer has one spare byte in front. Its start is aligned for ordinary types, so the text
  // begins at an odd address, and code that reads 16-bit or 32-bit units there must not count on
  // alignment.
  explicit OddlyPlaced(const std::string& bytes) : storage_(bytes.size() + 1, '\0') {
    std::memcpy(storage_.data() + 1, bytes.data(), bytes.size());
  }
  // Points into storage_, so it is valid only while this object lives.
  const void* bytes() const { return storage_.data() + 1; }

 private:
  std::vector<char> storage_;
};

// The bytes are those in memory, in the machine's own byte order and without a byte order mark.
std::string BytesOf(const std::u32string& codePoints) {
  return std::string(reinterpret_cast<const char*>(codePoints.data()), codePoints.size() * sizeof(char32_t));
}
std::string BytesOf(const std::u16string& units) {
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t));
}
std::u32string Repeated(const std::u32string& text, size_t times) {
  std::u32string repeated;
  for (size_t i = 0; i < times; ++i) {
    repeated += text;
  }
  return repeated;
}
std::string Repeated(const std::string& text, size_t times) {
  std::string repeated;
  for (size_t i = 0; i < times; ++i) {
    repeated += text;
  }
  return repeated;
}

// "DAREGetStringCFString" of a host that gives no CFString.
void* NoCFString(REALstringStruct*, RBBoolean) { return nullptr; }

class StringConversion : public ModuleScenario {};

// `units` counts the zeros too, and each position in `zeros` must be below it to have an effect.
struct ZeroCase : NamedCase {
  size_t units;
  std::vector<size_t> zeros;
};

class ZeroUnits : public ModuleScenario, public testing::WithParamInterface<ZeroCase> {};

// `expectedConversions` is how many times the host's DAREConvertString may be called: once for
// input that must become UTF-8, and not at all for bytes passed through.
struct BuildCase : NamedCase {
  std::string bytes;
  uint32_t encoding;
  std::string expectedText;
  uint32_t expectedEncoding;
  uint64_t expectedConversions;
};

class BuildUnicodeString : public ModuleScenario, public testing::WithParamInterface<BuildCase> {};

// The entry is replaced by one that gives nothing, so the number of times it is asked shows which
// way the version sent the conversion.
struct GateCase : NamedCase {
  double version;
  uint64_t expectedEntryCalls;
};

class VersionGate : public ModuleScenario, public testing::WithParamInterface<GateCase> {};

struct StorageCase : NamedCase {
  std::string bytes;
  uint32_t encoding;
  std::optional<std::u16string> expectedUnits;
};

class StorageFallback : public ModuleScenario, public testing::WithParamInterface<StorageCase> {};

}  // namespace

TEST_F(StringConversion, CocoaStringsBelowAndFrom100UnitsGiveTheSameUTF8Bytes) {
  // 99 and 100 stand on either side of the change from the stack buffer to the heap. At three
  // bytes a unit, 99 units make 297 bytes.
  for (size_t units : {1, 99, 100, 101, 1000}) {
    SCOPED_TRACE(units);
    const HostString host = HostStringOf(AlternatingUnits(units));
    EXPECT_EQ(host.text, AlternatingUTF8(units));
    EXPECT_EQ(host.encoding, kCFStringEncodingUTF8);
  }
}

TEST_P(ZeroUnits, AreKeptWithTheTextAroundThem) {
  const ZeroCase& zero = GetParam();
  const HostString host = HostStringOf(AlternatingUnits(zero.units, zero.zeros));
  ASSERT_TRUE(host.text.has_value());
  // A zero unit takes one byte where the others take three. With 99 units and 4 zeros, that is 297
  // - 8 = 289 bytes. A conversion that stopped at the first zero would come out shorter.
  EXPECT_EQ(host.text->size(), 3 * zero.units - 2 * zero.zeros.size());
  EXPECT_EQ(host.text, AlternatingUTF8(zero.units, zero.zeros));
  EXPECT_EQ(host.encoding, kCFStringEncodingUTF8);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, ZeroUnits,
    testing::Values(ZeroCase{"AloneOnTheStack", 1, {0}}, ZeroCase{"FirstOnTheStack", 5, {0}},
                    ZeroCase{"InsideOnTheStack", 5, {2}}, ZeroCase{"LastOnTheStack", 5, {4}},
                    ZeroCase{"EverywhereInAFullStackBuffer", 99, {0, 1, 50, 98}},
                    ZeroCase{"FirstOnTheHeap", 100, {0}}, ZeroCase{"InsideOnTheHeap", 150, {120}},
                    ZeroCase{"LastOnTheHeap", 150, {149}}, ZeroCase{"EverywhereOnTheHeap", 1000, {0, 499, 998, 999}}),
    CaseName());

TEST_F(StringConversion, AnEmptyCocoaStringGivesNoHostString) {
  const uint64_t callsBefore = HostCalls();
  // Empty text comes back as null, just as a null argument does, so a caller cannot tell the two
  // apart by the result.
  EXPECT_EQ(InPool([] { return CFString2RBString(CFSTR("")); }), nullptr);
  EXPECT_EQ(HostCalls(), callsBefore);
}

TEST_F(StringConversion, NullGivesNullWithoutCallingTheHost) {
  const uint64_t callsBefore = HostCalls();
  InPool([] {
    EXPECT_EQ(CFString2RBString(nullptr), nullptr);
    EXPECT_EQ(NSStringRB(nullptr), nullptr);
    EXPECT_EQ(RBString2CFString(nullptr), nullptr);
    EXPECT_EQ(NewNSString(nullptr), nullptr);
    EXPECT_EQ(DAREBuildUnicodeString(nullptr, 4, kCFStringEncodingUTF8), nullptr);
    // A usable pointer does not help when the length is zero or negative; both must be turned away
    // before the length is used as a size.
    EXPECT_EQ(DAREBuildUnicodeString("text", 0, kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(DAREBuildUnicodeString("text", -1, kCFStringEncodingUTF32), nullptr);
  });
  EXPECT_EQ(HostCalls(), callsBefore);
}

TEST_F(StringConversion, NSStringRBAndNewNSStringCarryTextBothWays) {
  InPool([] {
    // The literal is split before the final e because a hex escape takes every hex digit that
    // follows, and "\x9fe" would be read as one escape.
    EXPECT_EQ(TakeText(NSStringRB(CFSTR("gr\u00fc\u00dfe"))), "gr\xc3\xbc\xc3\x9f" "e");
    Value host = Value::Text("gr\xc3\xbc\xc3\x9f" "e");
    NSString* string = NewNSString(host.asString());
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(string->utf16(), u"gr\u00fc\u00dfe");
  });
}

TEST_P(BuildUnicodeString, GivesTheTextInUTF8OrAsGiven) {
  const BuildCase& build = GetParam();
  const OddlyPlaced input(build.bytes);
  // Taken before the call, so that only the conversions made by this input are counted.
  const uint64_t conversionsBefore = EntryCallCount("DAREConvertString");

  REALstringStruct* host = InPool([&] {
    return DAREBuildUnicodeString(input.bytes(), static_cast<RBInteger>(build.bytes.size()), build.encoding);
  });

  ASSERT_NE(host, nullptr);
  // Checked while the string is still owned; TakeText on the next line gives it back.
  EXPECT_EQ(host->encoding, build.expectedEncoding);
  EXPECT_EQ(TakeText(host), build.expectedText);
  EXPECT_EQ(EntryCallCount("DAREConvertString") - conversionsBefore, build.expectedConversions);
}

// UTF-32 input is cut to whole code points: 799 / 4 = 199, which is 49 groups of four and three
// more, so the last emoji is missing and the 3 spare bytes are ignored. "xyz" plays the same part
// after 199 emoji, each of which needs two UTF-16 units, 398 in all. The UTF-8 case gives its
// length, 8, because a plain C string would end at the zero inside it.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BuildUnicodeString,
    testing::Values(
        BuildCase{"UTF32Of799BytesUsesItsFirst199CodePoints",
                  BytesOf(Repeated(U"a\u00e9\u4e2d\U0001F600", 50)).substr(0, 799), kCFStringEncodingUTF32,
                  Repeated("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", 49) + "a\xc3\xa9\xe4\xb8\xad", kCFStringEncodingUTF8,
                  1},
        BuildCase{"UTF32Of800BytesUsesAll200CodePoints", BytesOf(Repeated(U"a\u00e9\u4e2d\U0001F600", 50)),
                  kCFStringEncodingUTF32, Repeated("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", 50),
                  kCFStringEncodingUTF8, 1},
        BuildCase{"UTF32SurrogatePairsFillTheStackBuffer", BytesOf(Repeated(U"\U0001F600", 199)) + "xyz",
                  kCFStringEncodingUTF32, Repeated("\xf0\x9f\x98\x80", 199), kCFStringEncodingUTF8, 1},
        BuildCase{"UTF32SurrogatePairsFromTheHeapBuffer", BytesOf(Repeated(U"\U0010FFFF", 300)),
                  kCFStringEncodingUTF32, Repeated("\xf4\x8f\xbf\xbf", 300), kCFStringEncodingUTF8, 1},
        BuildCase{"UTF32OutOfRangeValuesAndSurrogatesBecomeReplacementCharacters",
                  BytesOf(std::u32string{U'A', char32_t{0x110000}, char32_t{0xD800}, char32_t{0xDFFF}, U'B'}),
                  kCFStringEncodingUTF32, "A\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "B", kCFStringEncodingUTF8, 1},
        BuildCase{"UTF16", BytesOf(std::u16string(u"h\u00e9\U0001F600")), kCFStringEncodingUnicode,
                  "h\xc3\xa9\xf0\x9f\x98\x80", kCFStringEncodingUTF8, 1},
        BuildCase{"UTF8IsKeptAsGiven", std::string("h\xc3\xa9llo\0!", 8), kCFStringEncodingUTF8,
                  std::string("h\xc3\xa9llo\0!", 8), kCFStringEncodingUTF8, 0},
        BuildCase{"Latin1IsKeptAsGiven", "caf\xe9", kCFStringEncodingISOLatin1, "caf\xe9", kCFStringEncodingISOLatin1,
                  0}),
    CaseName());

TEST_P(VersionGate, AsksTheHostsCopyFirstFromVersion2012) {
  const GateCase& gate = GetParam();
  // With an entry that always gives null, the conversion runs on to its last resort, and the text
  // must still come out right at every version.
  dare::host::ReplaceEntry<dare_entry::DAREGetStringCFString>("DAREGetStringCFString", &NoCFString);
  // Written straight into the module's variable after start-up, so the gate is tried without
  // starting the module again.
  rbversion = gate.version;
  Value host = Value::Text("gr\xc3\xbc\xc3\x9f" "e");

  EXPECT_EQ(TakeUnits(InPool([&] { return RBString2CFString(host.asString()); })), u"gr\u00fc\u00dfe");
  EXPECT_EQ(EntryCallCount("DAREGetStringCFString"), gate.expectedEntryCalls);
}

// From 2012 on there is one request more, 2 instead of 1. 2011.9375 is an exact binary fraction
// just below the limit. NaN compares false with everything, so it must count as an old version; a
// gate written as "not below 2012" would let it through.
INSTANTIATE_TEST_SUITE_P(Versions, VersionGate,
                         testing::Values(GateCase{"Unknown", 0.0, 1}, GateCase{"Below", 2011.9375, 1},
                                         GateCase{"Exactly2012", 2012.0, 2}, GateCase{"Above", 2019.0, 2},
                                         GateCase{"NotANumber", std::nan(""), 1}),
                         CaseName());

TEST_F(StringConversion, TheHostsOwnCFStringIsTheAnswer) {
  Value host = Value::Text("gr\xc3\xbc\xc3\x9f" "e");
  EXPECT_EQ(TakeUnits(InPool([&] { return RBString2CFString(host.asString()); })), u"gr\u00fc\u00dfe");
  EXPECT_EQ(EntryCallCount("DAREGetStringCFString"), 1u);
  // The encoding matters only when the bytes are read from storage, so a count of 0 shows that the
  // host's answer was used and the fallback never began.
  EXPECT_EQ(EntryCallCount("DAREGetStringEncoding"), 0u);
}

TEST_P(StorageFallback, ReadsTheHostStringsBytesInItsEncoding) {
  const StorageCase& storage = GetParam();
  // Closes the direct way, so that the text can come only from the string's own bytes and
  // encoding.
  dare::host::ReplaceEntry<dare_entry::DAREGetStringCFString>("DAREGetStringCFString", &NoCFString);
  Value host = Value::Text(storage.bytes, storage.encoding);

  EXPECT_EQ(TakeUnits(InPool([&] { return RBString2CFString(host.asString()); })), storage.expectedUnits);
  // Asked exactly once, even when the bytes then prove malformed and the answer is null.
  EXPECT_EQ(EntryCallCount("DAREGetStringEncoding"), 1u);
}

// Seven bytes of UTF-16 hold 7 / 2 = 3 units, and the odd byte is dropped. The bytes "caf\xe9"
// appear twice: as Latin-1 they spell café, but as UTF-8 the last byte opens a sequence that never
// ends, so the result is null rather than a partial text. Byte 0x8e is é in Mac Roman, which shows
// the encoding assumed when none is known.
INSTANTIATE_TEST_SUITE_P(
    Storage, StorageFallback,
    testing::Values(StorageCase{"UnknownEncodingIsMacRoman", "caf\x8e", kCFStringEncodingInvalidId, u"caf\u00e9"},
                    StorageCase{"UTF16Of7BytesGives3Units", BytesOf(std::u16string(u"abc")) + "d",
                                kCFStringEncodingUnicode, u"abc"},
                    StorageCase{"UTF8", "gr\xc3\xbc\xc3\x9f" "e", kCFStringEncodingUTF8, u"gr\u00fc\u00dfe"},
                    StorageCase{"Latin1", "caf\xe9", kCFStringEncodingISOLatin1, u"caf\u00e9"},
                    StorageCase{"MalformedUTF8GivesNull", "caf\xe9", kCFStringEncodingUTF8, std::nullopt}),
    CaseName());
