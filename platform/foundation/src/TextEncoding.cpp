#include "TextEncoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <bit>
#include <cstring>

namespace foundation {
namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The ICU converters, one per distinct byte form.
enum Converter : size_t {
  kMacRoman,
  kASCII,
  kISOLatin1,
  kWindowsLatin1,
  kUTF8,
  kUTF16BE,
  kUTF16LE,
  kUTF32BE,
  kUTF32LE,
  kConverterCount,
  kNoConverter = kConverterCount,
};

constexpr std::array<const char*, kConverterCount> kConverterNames = {
    "macintosh", "US-ASCII", "ISO-8859-1", "windows-1252", "UTF-8", "UTF-16BE", "UTF-16LE", "UTF-32BE", "UTF-32LE",
};

constexpr Converter kUTF16Native = kLittleEndian ? kUTF16LE : kUTF16BE;
constexpr Converter kUTF32Native = kLittleEndian ? kUTF32LE : kUTF32BE;

Converter ConverterFor(CFStringEncoding encoding) {
  switch (encoding) {
    case kCFStringEncodingMacRoman: return kMacRoman;
    case kCFStringEncodingASCII: return kASCII;
    case kCFStringEncodingISOLatin1: return kISOLatin1;
    case kCFStringEncodingWindowsLatin1: return kWindowsLatin1;
    case kCFStringEncodingUTF8: return kUTF8;
    case kCFStringEncodingUTF16: return kUTF16Native;
    case kCFStringEncodingUTF16BE: return kUTF16BE;
    case kCFStringEncodingUTF16LE: return kUTF16LE;
    case kCFStringEncodingUTF32: return kUTF32Native;
    case kCFStringEncodingUTF32BE: return kUTF32BE;
    case kCFStringEncodingUTF32LE: return kUTF32LE;
    default: return kNoConverter;
  }
}

bool IsUnicode(Converter converter) { return converter >= kUTF8; }

// Opening a converter costs far more than a conversion, so each thread keeps its own open
// ones (a converter must not be used by two threads at once).
class ThreadConverters {
 public:
  ~ThreadConverters() {
    for (UConverter* converter : open_) {
      if (converter != nullptr) {
        ucnv_close(converter);
      }
    }
  }

  UConverter* get(Converter which) {
    UConverter*& converter = open_[which];
    if (converter == nullptr) {
      UErrorCode status = U_ZERO_ERROR;
      converter = ucnv_open(kConverterNames[which], &status);
      // Conversion failures are real failures: nothing is substituted unless asked for.
      ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
      if (U_FAILURE(status)) {
        ucnv_close(converter);
        converter = nullptr;
      }
    }
    return converter;
  }

 private:
  std::array<UConverter*, kConverterCount> open_{};
};

UConverter* OpenConverter(Converter which) {
  thread_local ThreadConverters converters;
  return which == kNoConverter ? nullptr : converters.get(which);
}

// The byte order a leading mark announces, or `fallback`.
Converter ByteOrderFromMark(const UInt8* bytes, size_t length, Converter fallback) {
  if (fallback == kUTF16Native && length >= 2) {
    if (bytes[0] == 0xFE && bytes[1] == 0xFF) return kUTF16BE;
    if (bytes[0] == 0xFF && bytes[1] == 0xFE) return kUTF16LE;
  }
  if (fallback == kUTF32Native && length >= 4) {
    static constexpr UInt8 kBigMark[4] = {0x00, 0x00, 0xFE, 0xFF};
    static constexpr UInt8 kLittleMark[4] = {0xFF, 0xFE, 0x00, 0x00};
    if (std::memcmp(bytes, kBigMark, 4) == 0) return kUTF32BE;
    if (std::memcmp(bytes, kLittleMark, 4) == 0) return kUTF32LE;
  }
  return fallback;
}

}  // namespace

bool IsKnownEncoding(CFStringEncoding encoding) { return ConverterFor(encoding) != kNoConverter; }

std::optional<std::u16string> DecodeText(const UInt8* bytes, size_t length, CFStringEncoding encoding,
                                         bool detectByteOrder) {
  Converter which = ConverterFor(encoding);
  if (detectByteOrder) {
    which = ByteOrderFromMark(bytes, length, which);
  }
  UConverter* converter = OpenConverter(which);
  if (converter == nullptr) {
    return std::nullopt;
  }
  if (length == 0) {
    return std::u16string();
  }
  ucnv_resetToUnicode(converter);
  // No byte gives more than one unit, except a 4-byte UTF-32 unit (two), so this is room enough.
  std::u16string text(length + 1, u'\0');
  const char* source = reinterpret_cast<const char*>(bytes);
  UChar* target = text.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_toUnicode(converter, &target, text.data() + text.size(), &source, source + length, nullptr, true, &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  text.resize(size_t(target - text.data()));
  if (IsUnicode(which) && !text.empty() && text.front() == u'\uFEFF') {
    text.erase(0, 1);
  }
  return text;
}

std::optional<EncodedText> EncodeText(const char16_t* units, size_t length, CFStringEncoding encoding, UInt8 lossByte,
                                      bool wantOffsets) {
  UConverter* converter = OpenConverter(ConverterFor(encoding));
  if (converter == nullptr) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  if (lossByte != 0) {
    const char substitute = char(lossByte);
    ucnv_setSubstChars(converter, &substitute, 1, &status);
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  } else {
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  }
  ucnv_resetFromUnicode(converter);

  EncodedText result;
  result.bytes.resize(UCNV_GET_MAX_BYTES_FOR_STRING(length, ucnv_getMaxCharSize(converter)));
  if (wantOffsets) {
    result.sourceOffsets.resize(result.bytes.size());
  }
  const UChar* source = units;
  char* target = result.bytes.data();
  ucnv_fromUnicode(converter, &target, target + result.bytes.size(), &source, source + length,
                   wantOffsets ? result.sourceOffsets.data() : nullptr, true, &status);
  result.complete = U_SUCCESS(status);
  result.bytes.resize(size_t(target - result.bytes.data()));
  result.sourceOffsets.resize(wantOffsets ? result.bytes.size() : 0);
  result.unitsConverted = length;
  if (!result.complete) {
    // The converter has consumed the offending character too.
    UChar invalid[4];
    int8_t invalidLength = sizeof invalid / sizeof invalid[0];
    UErrorCode ignored = U_ZERO_ERROR;
    ucnv_getInvalidUChars(converter, invalid, &invalidLength, &ignored);
    result.unitsConverted = size_t(source - units) - size_t(invalidLength);
  }
  return result;
}

}  // namespace foundation
