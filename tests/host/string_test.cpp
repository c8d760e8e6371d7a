// Host strings through the entries a module uses: bytes kept exactly, locks, encodings, and
// conversion into every encoding of the Foundation stand-in.
#include "HostScenario.h"

#include <CoreFoundation/CFString.h>

#include <optional>
#include <string>

using namespace dare::host;

namespace {

// Copies a string literal with its embedded zeros, which a plain conversion from char* would stop
// at. N counts the zero the compiler appends, so N - 1 drops just that one: "a\0b" has N = 4 and
// gives three bytes.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// The text starts at storage[1], after the leading byte, and its extent comes from length, so
// zeros inside it survive.
std::string TextOf(const REALstringStruct* string) { return std::string(string->storage + 1, string->length); }

// Looks up each entry by name for every test. A string that build or convert returns carries a
// lock that the test gives back with unlock; a null result leaves nothing to unlock.
class Strings : public HostScenario {
 protected:
  dare_entry::DAREBuildString* build = Entry<dare_entry::DAREBuildString>("DAREBuildString");
  dare_entry::DARELockString* lock = Entry<dare_entry::DARELockString>("DARELockString");
  dare_entry::DAREUnlockString* unlock = Entry<dare_entry::DAREUnlockString>("DAREUnlockString");
  dare_entry::DAREGetStringEncoding* getEncoding = Entry<dare_entry::DAREGetStringEncoding>("DAREGetStringEncoding");
  dare_entry::DARESetStringEncoding* setEncoding = Entry<dare_entry::DARESetStringEncoding>("DARESetStringEncoding");
  dare_entry::DAREConvertString* convert = Entry<dare_entry::DAREConvertString>("DAREConvertString");
  dare_entry::DAREGetStringCFString* cfString = Entry<dare_entry::DAREGetStringCFString>("DAREGetStringCFString");
};

TEST_F(Strings, KeepTheirBytesZerosIncludedBetweenALeadingByteAndAZero) {
  // Zeros in the middle catch code that measures with strlen, and 0xFF, which no UTF-8 text
  // contains, shows that build takes bytes without checking them.
  const std::string bytes = Bytes("a\0b\0\xff");
  const size_t liveBefore = LiveStringCount();
  REALstringStruct* string = build(bytes.data(), 5);
  ASSERT_NE(string, nullptr);
  EXPECT_EQ(string->length, 5);
  // Seven bytes are the leading zero, the five given and the closing zero.
  EXPECT_EQ(std::string(string->storage, 7), Bytes("\0a\0b\0\xff\0"));
  EXPECT_EQ(string->lockCount, 1);
  // A new string has no known encoding until setEncoding gives it one.
  EXPECT_EQ(getEncoding(string), kCFStringEncodingInvalidId);
  EXPECT_EQ(LiveStringCount(), liveBefore + 1);

  lock(string);
  EXPECT_EQ(string->lockCount, 2);
  unlock(string);
  EXPECT_EQ(string->lockCount, 1);
  setEncoding(string, kCFStringEncodingWindowsLatin1);
  EXPECT_EQ(getEncoding(string), kCFStringEncodingWindowsLatin1);
  // This returns the lock that build gave, so the string is not read after it.
  unlock(string);

  // A null pointer is accepted only with length 0, and still gives a real string that must be
  // unlocked.
  REALstringStruct* empty = build(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length, 0);
  // With no text, the closing zero comes directly after the leading byte, at index 1.
  EXPECT_EQ(empty->storage[1], 0);
  unlock(empty);
  EXPECT_EQ(build(nullptr, 3), nullptr);
  EXPECT_EQ(build("abc", -1), nullptr);
  EXPECT_EQ(getEncoding(nullptr), kCFStringEncodingInvalidId);
}

struct Encoding {
  const char* name;
  uint32_t encoding;
  std::optional<std::string> bytes;  // "Z", U+0000, "o", U+00EB, U+20AC in it; nothing when one has no form there
};

// ISO Latin 1 has U+00EB but not U+20AC, and ASCII has neither, so both rows expect the whole
// conversion to fail, with no substitute character. UTF-16 and UTF-32 without a named byte order
// expect little-endian bytes and no byte order mark: U+20AC becomes AC 20.
const Encoding kEncodings[] = {
    {"Mac Roman", kCFStringEncodingMacRoman, Bytes("Z\0o\x91\xdb")},
    {"Windows Latin 1", kCFStringEncodingWindowsLatin1, Bytes("Z\0o\xeb\x80")},
    {"ISO Latin 1", kCFStringEncodingISOLatin1, std::nullopt},
    {"ASCII", kCFStringEncodingASCII, std::nullopt},
    {"UTF-8", kCFStringEncodingUTF8, Bytes("Z\0o\xc3\xab\xe2\x82\xac")},
    {"UTF-16", kCFStringEncodingUnicode, Bytes("Z\0\0\0o\0\xeb\0\xac\x20")},
    {"UTF-16BE", kCFStringEncodingUTF16BE, Bytes("\0Z\0\0\0o\0\xeb\x20\xac")},
    {"UTF-16LE", kCFStringEncodingUTF16LE, Bytes("Z\0\0\0o\0\xeb\0\xac\x20")},
    {"UTF-32", kCFStringEncodingUTF32, Bytes("Z\0\0\0\0\0\0\0o\0\0\0\xeb\0\0\0\xac\x20\0\0")},
    {"UTF-32BE", kCFStringEncodingUTF32BE, Bytes("\0\0\0Z\0\0\0\0\0\0\0o\0\0\0\xeb\0\0\x20\xac")},
    {"UTF-32LE", kCFStringEncodingUTF32LE, Bytes("Z\0\0\0\0\0\0\0o\0\0\0\xeb\0\0\0\xac\x20\0\0")},
};

TEST_F(Strings, ConvertIntoEveryEncodingAndBack) {
  // Eight bytes for five characters: U+00EB takes two and U+20AC three. The same text takes 10
  // bytes in UTF-16 and 20 in UTF-32.
  const std::string utf8 = Bytes("Z\0o\xc3\xab\xe2\x82\xac");
  REALstringStruct* source = build(utf8.data(), static_cast<RBInteger>(utf8.size()));
  setEncoding(source, kCFStringEncodingUTF8);
  for (const Encoding& e : kEncodings) {
    SCOPED_TRACE(e.name);
    REALstringStruct* converted = convert(source, e.encoding);
    if (!e.bytes) {
      EXPECT_EQ(converted, nullptr);
      continue;
    }
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(TextOf(converted), *e.bytes);
    // The text occupies indexes 1 to length, so the closing zero is at length + 1, index 11 for
    // the 10 bytes of UTF-16.
    EXPECT_EQ(converted->storage[converted->length + 1], 0);
    EXPECT_EQ(getEncoding(converted), e.encoding);
    // Converting back depends on the encoding that convert recorded on its result.
    REALstringStruct* back = convert(converted, kCFStringEncodingUTF8);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(TextOf(back), utf8);
    unlock(back);
    unlock(converted);
  }
  // Only the lock from build may remain, so no conversion has kept or dropped a lock on its
  // source.
  EXPECT_EQ(source->lockCount, 1);
  unlock(source);
}

TEST_F(Strings, ConversionFailsToNullForBytesNotInTheirEncodingAndForNull) {
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" is no continuation byte.
  const std::string malformed = Bytes("ab\xc3(");
  REALstringStruct* string = build(malformed.data(), 4);
  setEncoding(string, kCFStringEncodingUTF8);
  EXPECT_EQ(convert(string, kCFStringEncodingUTF16LE), nullptr);
  EXPECT_EQ(cfString(string, false), nullptr);
  // Unknown bytes are read as UTF-8.
  setEncoding(string, kCFStringEncodingInvalidId);
  EXPECT_EQ(convert(string, kCFStringEncodingUTF16LE), nullptr);
  // The same four bytes are valid here: 0xC3 is U+221A in Mac Roman, which UTF-8 writes as E2 88
  // 9A.
  setEncoding(string, kCFStringEncodingMacRoman);
  REALstringStruct* roman = convert(string, kCFStringEncodingUTF8);
  ASSERT_NE(roman, nullptr);
  EXPECT_EQ(TextOf(roman), "ab\xe2\x88\x9a(");
  // The invalid id works as a source encoding, read as UTF-8, but not as a target.
  EXPECT_EQ(convert(string, kCFStringEncodingInvalidId), nullptr);
  unlock(roman);
  unlock(string);
  EXPECT_EQ(convert(nullptr, kCFStringEncodingUTF8), nullptr);
  EXPECT_EQ(cfString(nullptr, false), nullptr);
}

TEST_F(Strings, GiveACFStringThatTheCallerOwns) {
  const std::string latin = Bytes("Zo\xeb\0!");
  REALstringStruct* string = build(latin.data(), 5);
  setEncoding(string, kCFStringEncodingISOLatin1);
  auto* text = static_cast<CFStringRef>(cfString(string, false));
  ASSERT_NE(text, nullptr);
  // The explicit 5 keeps the zero and the "!" after it in the expected text.
  EXPECT_EQ(text->utf16(), std::u16string(u"Zo\u00eb\0!", 5));
  // The single reference belongs to the caller, who ends it with CFRelease.
  EXPECT_EQ(CFGetRetainCount(text), 1);
  CFRelease(text);

  setEncoding(string, kCFStringEncodingInvalidId);
  const std::string utf8 = "caf\xc3\xa9";
  // Never given an encoding, these five bytes are read as UTF-8 and become four UTF-16 units.
  REALstringStruct* unknown = build(utf8.data(), 5);
  text = static_cast<CFStringRef>(cfString(unknown, false));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->utf16(), u"caf\u00e9");
  CFRelease(text);
  unlock(unknown);
  unlock(string);
}

TEST_F(Strings, ShowAMessageInTheSinkAsUTF8) {
  auto msgBox = Entry<dare_entry::RuntimeMsgBox>("RuntimeMsgBox");
  REALstringStruct* string = build("Zo\xeb", 3);
  setEncoding(string, kCFStringEncodingISOLatin1);
  msgBox(string);
  msgBox(nullptr);
  unlock(string);
  // The byte EB arrives converted to C3 AB, and a null message still adds an entry, an empty one.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Zo\xc3\xab", ""}));
}

}  // namespace
