/*
 * Converts between the UTF-16 text of strings and bytes in other encodings, and normalises mutable
 * strings through ICU. The conversions go through EncodeText and DecodeText; the functions here
 * check ranges and sizes, fit the result into the caller's buffer and wrap decoded text in a new
 * string. Failures come back as false, null or a zero count, except that a bad range and a lack of
 * memory raise exceptions.
 */
#include <CoreFoundation/CFString.h>
#include <Foundation/NSException.h>

#include <unicode/unorm2.h>

#include <algorithm>
#include <cstring>

#include "Buffers.h"
#include "TextEncoding.h"

namespace {

// The byte-order mark an external representation starts with, in platform order.
std::string_view ByteOrderMark(CFStringEncoding encoding) {
  // Static, because the returned view points at these bytes after the function has ended.
  // Encodings other than the two below get an empty mark.
  static constexpr char32_t kMark32 = U'\uFEFF';
  static constexpr char16_t kMark16 = u'\uFEFF';
  if (encoding == kCFStringEncodingUTF16) return {reinterpret_cast<const char*>(&kMark16), sizeof kMark16};
  if (encoding == kCFStringEncodingUTF32) return {reinterpret_cast<const char*>(&kMark32), sizeof kMark32};
  return {};
}

// Passes a failed decoding on as null. The caller owns a string that is returned.
NSString* NewString(std::optional<std::u16string> text) {
  return text ? NSString::alloc()->initWithUTF16(std::move(*text)) : nullptr;
}

// `text` in the form of `normalizer`; nothing when the normaliser fails.
std::optional<std::u16string> Normalized(const UNormalizer2* normalizer, const std::u16string& text) {
  // A first guess that usually spares a second pass; the extra 8 units help short texts. One
  // U+FDFA gets room for 10 units, but its NFKD form takes 18, so the loop runs again with the
  // length ICU reported.
  std::u16string normalized(text.size() * 2 + 8, u'\0');
  for (;;) {
    // Reset on each pass, since ICU functions do nothing when handed a status that already holds a
    // failure.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = unorm2_normalize(normalizer, text.data(), int32_t(text.size()), normalized.data(),
                                            int32_t(normalized.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      normalized.resize(size_t(length));
      continue;
    }
    if (U_FAILURE(status)) {
      return std::nullopt;
    }
    normalized.resize(size_t(length));
    return normalized;
  }
}

}  // namespace

CFIndex CFStringGetLength(CFStringRef string) { return CFIndex(string->length()); }

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  // There is no room even for the terminator, so the buffer is left untouched.
  if (bufferSize < 1) {
    return false;
  }
  const std::u16string& text = string->utf16();
  std::optional<foundation::EncodedText> encoded =
      foundation::EncodeText(text.data(), text.size(), encoding, 0, false);
  // All or nothing: a character the encoding cannot express, or one byte too few, gives an empty
  // string and false. "abc" in ASCII needs a bufferSize of 4.
  if (!encoded || !encoded->complete || encoded->bytes.size() + 1 > size_t(bufferSize)) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, encoded->bytes.data(), encoded->bytes.size());
  buffer[encoded->bytes.size()] = '\0';
  return true;
}

CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen) {
  const std::u16string& text = string->utf16();
  // The signs are checked first, so the casts cannot wrap and the sum of two non-negative values
  // fits in size_t.
  if (range.location < 0 || range.length < 0 || size_t(range.location) + size_t(range.length) > text.size()) {
    NSException::raise_format(NSRangeException,
                              CFSTR("*** CFStringGetBytes: range {%ld, %ld} out of bounds; length %lu"),
                              long(range.location), long(range.length), static_cast<unsigned long>(text.size()));
  }
  const std::string_view mark = isExternalRepresentation ? ByteOrderMark(encoding) : std::string_view();
  std::optional<foundation::EncodedText> encoded = foundation::EncodeText(
      text.data() + range.location, size_t(range.length), encoding, lossByte, buffer != nullptr);
  // A buffer of a negative size has no room.
  const size_t room = size_t(std::max<CFIndex>(maxBufLen, 0));
  size_t used = 0;
  size_t converted = 0;
  if (encoded) {
    // Without a buffer these totals are the answer, so a caller can measure first. The mark counts
    // towards the bytes used but not towards the units converted.
    used = mark.size() + encoded->bytes.size();
    converted = encoded->unitsConverted;
    if (buffer != nullptr && used > room) {
      // Only whole characters go into the buffer.
      if (mark.size() > room) {
        used = 0;
        converted = 0;
      } else {
        // sourceOffsets gives the source unit each byte came from, and the cut moves back while it
        // would split a character. For "aé" in UTF-8 the offsets are 0, 1, 1; with room for 2
        // bytes and no mark, fit drops from 2 to 1, so one byte and one unit are reported.
        // offsets[fit] exists because the text did not fit whole.
        size_t fit = room - mark.size();
        const std::vector<int32_t>& offsets = encoded->sourceOffsets;
        while (fit > 0 && offsets[fit - 1] == offsets[fit]) {
          --fit;
        }
        used = mark.size() + fit;
        converted = size_t(offsets[fit]);
      }
    }
    // A non-zero count here includes the whole mark, so the subtraction below cannot wrap.
    if (buffer != nullptr && used != 0) {
      std::copy(mark.begin(), mark.end(), buffer);
      std::copy_n(encoded->bytes.begin(), used - mark.size(), buffer + mark.size());
    }
  }
  if (usedBufLen != nullptr) {
    *usedBufLen = CFIndex(used);
  }
  return CFIndex(converted);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cString, CFStringEncoding encoding) {
  if (cString == nullptr) {
    return nullptr;
  }
  return NewString(
      foundation::DecodeText(reinterpret_cast<const UInt8*>(cString), std::strlen(cString), encoding, false));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation) {
  // Null bytes are accepted only with a count of 0.
  if (numBytes < 0 || (bytes == nullptr && numBytes != 0)) {
    return nullptr;
  }
  return NewString(foundation::DecodeText(bytes, size_t(numBytes), encoding, isExternalRepresentation));
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
  return NSString::alloc()->initWithCharacters_length(chars, NSUInteger(numChars));
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef string) {
  // The text is copied before the new string is allocated, so a copy that finds no room leaves no
  // object behind. The capacity argument is ignored.
  std::u16string text = foundation::RaisingOutOfMemory([string] { return string->utf16(); });
  NSMutableString* copy = NSMutableString::alloc();
  copy->setUTF16(std::move(text));
  return copy;
}

void CFStringNormalize(CFMutableStringRef string, CFStringNormalizationForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = nullptr;
  switch (form) {
    case kCFStringNormalizationFormD: normalizer = unorm2_getNFDInstance(&status); break;
    case kCFStringNormalizationFormKD: normalizer = unorm2_getNFKDInstance(&status); break;
    case kCFStringNormalizationFormC: normalizer = unorm2_getNFCInstance(&status); break;
    case kCFStringNormalizationFormKC: normalizer = unorm2_getNFKCInstance(&status); break;
    default: return;
  }
  const std::u16string& text = string->utf16();
  // Text already in the wanted form is left as it is, which avoids building a second copy.
  if (U_FAILURE(status) || unorm2_isNormalized(normalizer, text.data(), int32_t(text.size()), &status)) {
    return;
  }
  std::optional<std::u16string> normalized =
      foundation::RaisingOutOfMemory([&] { return Normalized(normalizer, text); });
  // The string is changed only once the whole result exists; if ICU fails, it keeps its old text.
  if (normalized) {
    string->setUTF16(std::move(*normalized));
  }
}

Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding) { return foundation::IsKnownEncoding(encoding); }
