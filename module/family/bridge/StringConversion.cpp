#include "family/StringConversion.h"

#include "family/HostEntries.h"
#include "family/Plugin.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct FreeDeleter {
  void operator()(void* buffer) const { std::free(buffer); }
};
template <class T>
using HeapBuffer = std::unique_ptr<T[], FreeDeleter>;

// Marks a new host string as UTF-16 and answers a new UTF-8 copy of it; the UTF-16 string is
// given back.
REALstringStruct* ConvertUTF16HostString(REALstringStruct* utf16) {
  DARESetStringEncoding(utf16, kCFStringEncodingUnicode);
  REALstringStruct* utf8 = DAREConvertString(utf16, kCFStringEncodingUTF8);
  DAREUnlockString(utf16);
  return utf8;
}

// Writes `codePoint` as one or two UTF-16 units at `out`; answers the number written. Values
// above U+10FFFF and surrogates become U+FFFD.
size_t AppendUTF16(uint32_t codePoint, UniChar* out) {
  if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    codePoint = 0xFFFD;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<UniChar>(codePoint);
    return 1;
  }
  codePoint -= 0x10000;
  out[0] = static_cast<UniChar>(0xD800 + (codePoint >> 10));
  out[1] = static_cast<UniChar>(0xDC00 + (codePoint & 0x3FF));
  return 2;
}

// UTF-32 input: narrowed to UTF-16 in a stack buffer (below 800 bytes) or a heap buffer, then
// converted to UTF-8 by the host.
REALstringStruct* BuildFromUTF32(const void* bytes, RBInteger byteCount) {
  constexpr RBInteger kStackInputLimit = 800;
  constexpr size_t kStackUnits = 2 * kStackInputLimit / 4;  // two units per code point
  const size_t codePoints = static_cast<size_t>(byteCount) / 4;
  UniChar stackUnits[kStackUnits];
  HeapBuffer<UniChar> heapUnits;
  UniChar* units = stackUnits;
  if (byteCount >= kStackInputLimit) {
    heapUnits.reset(static_cast<UniChar*>(std::calloc(2 * codePoints, sizeof(UniChar))));
    if (heapUnits == nullptr) {
      return nullptr;
    }
    units = heapUnits.get();
  }
  size_t unitCount = 0;
  for (size_t i = 0; i < codePoints; ++i) {
    uint32_t codePoint;
    std::memcpy(&codePoint, static_cast<const char*>(bytes) + 4 * i, sizeof codePoint);
    unitCount += AppendUTF16(codePoint, units + unitCount);
  }
  REALstringStruct* utf16 = originalDAREBuildString(units, static_cast<RBInteger>(2 * unitCount));
  return utf16 != nullptr ? ConvertUTF16HostString(utf16) : DAREConvertString(nullptr, kCFStringEncodingUTF8);
}

// The UTF-8 form of `string`'s `length` units written into `buffer`, as a host string; null when
// the text and a terminating zero do not fit or a unit has no UTF-8 form. The host string takes
// the byte count the conversion answers, so a U+0000 in the text is kept like any character.
REALstringStruct* BuildFromUTF8Buffer(CFStringRef string, CFIndex length, char* buffer, CFIndex bufferSize) {
  CFIndex byteCount = 0;
  const CFIndex converted = CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                                             reinterpret_cast<UInt8*>(buffer), bufferSize - 1, &byteCount);
  if (converted != length) {
    return nullptr;
  }
  return DAREBuildUnicodeString(buffer, static_cast<RBInteger>(byteCount), kCFStringEncodingUTF8);
}

// The host string's text as Core Foundation reads it, when the host gave no CFString of it.
CFStringRef CreateFromStorage(REALstringStruct* string) {
  CFStringEncoding encoding = DAREGetStringEncoding(string);
  if (encoding == kCFStringEncodingInvalidId) {
    encoding = kCFStringEncodingMacRoman;
  }
  const char* text = string->storage + 1;
  if (encoding == kCFStringEncodingUnicode) {
    // The text starts one byte into the storage, so its units are copied out unaligned.
    std::vector<UniChar> units(static_cast<size_t>(string->length / 2));
    if (!units.empty()) {
      std::memcpy(units.data(), text, units.size() * sizeof(UniChar));
    }
    return CFStringCreateWithCharacters(kCFAllocatorDefault, units.data(), static_cast<CFIndex>(units.size()));
  }
  return CFStringCreateWithCString(kCFAllocatorDefault, text, encoding);
}

}  // namespace

REALstringStruct* DAREBuildUnicodeString(const void* bytes, RBInteger byteCount, CFStringEncoding encoding) {
  if (bytes == nullptr || byteCount <= 0) {
    return nullptr;
  }
  if (encoding == kCFStringEncodingUTF32) {
    return BuildFromUTF32(bytes, byteCount);
  }
  REALstringStruct* string = originalDAREBuildString(bytes, byteCount);
  if (string == nullptr) {
    return nullptr;
  }
  if (encoding == kCFStringEncodingUnicode) {
    return ConvertUTF16HostString(string);
  }
  DARESetStringEncoding(string, encoding);
  return string;
}

REALstringStruct* CFString2RBString(CFStringRef string) {
  if (string == nullptr) {
    return nullptr;
  }
  const CFIndex length = CFStringGetLength(string);
  if (length <= 0) {
    return nullptr;
  }
  constexpr CFIndex kStackLimit = 100;
  if (length < kStackLimit) {
    char buffer[601] = {};
    return BuildFromUTF8Buffer(string, length, buffer, 600);
  }
  constexpr CFIndex kBytesPerUnit = 6;
  CFIndex bufferSize;
  if (__builtin_mul_overflow(length, kBytesPerUnit, &bufferSize)) {
    return nullptr;
  }
  HeapBuffer<char> buffer(static_cast<char*>(std::calloc(static_cast<size_t>(bufferSize), 1)));
  if (buffer == nullptr) {
    return nullptr;
  }
  return BuildFromUTF8Buffer(string, length, buffer.get(), bufferSize);
}

REALstringStruct* NSStringRB(NSString* string) { return CFString2RBString(string); }

CFStringRef RBString2CFString(REALstringStruct* string) {
  if (string == nullptr) {
    return nullptr;
  }
  // A version that is not a number fails this comparison too.
  if (rbversion >= 2012.0) {
    if (CFStringRef copy = DARECopyStringCFString(string)) {
      return copy;
    }
  }
  if (CFStringRef hostString = DAREGetStringCFString(string, false)) {
    return hostString;
  }
  return CreateFromStorage(string);
}

NSString* NewNSString(REALstringStruct* string) {
  return static_cast<NSString*>(objc_msgSend(RBString2CFString(string), &NSObject::autorelease));
}
