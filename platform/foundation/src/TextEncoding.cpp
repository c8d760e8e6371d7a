#include "TextEncoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "Buffers.h"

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
      // Conversion failures are real failures: nothing is substituted unless asked for, and then
      // by EncodeText itself.
      ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
      ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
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

// The converter for `encoding` in the byte order a leading mark announces: only platform-order
// UTF-16 and UTF-32 take their order from a mark, the encodings that name theirs keep it.
Converter ByteOrderFromMark(const UInt8* bytes, size_t length, CFStringEncoding encoding) {
  const Converter fallback = ConverterFor(encoding);
  if (encoding == kCFStringEncodingUTF16 && length >= 2) {
    if (bytes[0] == 0xFE && bytes[1] == 0xFF) return kUTF16BE;
    if (bytes[0] == 0xFF && bytes[1] == 0xFE) return kUTF16LE;
  }
  if (encoding == kCFStringEncodingUTF32 && length >= 4) {
    static constexpr UInt8 kBigMark[4] = {0x00, 0x00, 0xFE, 0xFF};
    static constexpr UInt8 kLittleMark[4] = {0xFF, 0xFE, 0x00, 0x00};
    if (std::memcmp(bytes, kBigMark, 4) == 0) return kUTF32BE;
    if (std::memcmp(bytes, kLittleMark, 4) == 0) return kUTF32LE;
  }
  return fallback;
}

// The bytes that stand, in a Unicode encoding, for a character with no form in it (an unpaired
// surrogate): the character U+00XX whose code is the loss byte, as the encoding writes it (in
// UTF-8 two bytes from 0x80, since a lone byte from 0x80 is no UTF-8 at all).
std::string UnicodeSubstitute(UConverter* converter, UInt8 lossByte) {
  const UChar character = lossByte;
  char form[4];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucnv_fromUChars(converter, form, sizeof form, &character, 1, &status);
  return std::string(form, U_SUCCESS(status) ? size_t(length) : 0);
}

std::optional<std::u16string> DecodeWith(Converter which, const UInt8* bytes, size_t length) {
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

// A one-byte encoding's byte for each character it has, the exact inverse of decoding its 256
// bytes. Encoding goes through this table and not through ICU, whose encoders drop a character
// they cannot map without a word when it is default-ignorable (U+00AD in ASCII, U+200B, U+FEFF,
// the variation selectors...), even when told to stop.
class ByteTable {
 public:
  explicit ByteTable(Converter which) {
    for (unsigned value = 0; value < 256; ++value) {
      const UInt8 byte = UInt8(value);
      const std::optional<std::u16string> character = DecodeWith(which, &byte, 1);
      if (character && character->size() == 1) {
        bytes_.try_emplace(character->front(), byte);
      }
    }
  }

  static const ByteTable& of(Converter which) {
    static const ByteTable tables[] = {ByteTable(kMacRoman), ByteTable(kASCII), ByteTable(kISOLatin1),
                                       ByteTable(kWindowsLatin1)};
    return tables[which];
  }

  std::optional<UInt8> byteOf(char16_t unit) const {
    const auto found = bytes_.find(unit);
    return found == bytes_.end() ? std::nullopt : std::optional(found->second);
  }

 private:
  std::unordered_map<char16_t, UInt8> bytes_;
};

EncodedText EncodeInBytes(const ByteTable& table, const char16_t* units, size_t length, UInt8 lossByte,
                          bool wantOffsets) {
  EncodedText result;
  result.bytes.reserve(length);
  size_t at = 0;
  while (at < length) {
    // A surrogate pair is one character, which no one-byte encoding has.
    const bool pair = at + 1 < length && U16_IS_LEAD(units[at]) && U16_IS_TRAIL(units[at + 1]);
    std::optional<UInt8> byte = pair ? std::nullopt : table.byteOf(units[at]);
    if (!byte && lossByte == 0) {
      break;
    }
    result.bytes += char(byte.value_or(lossByte));
    if (wantOffsets) {
      result.sourceOffsets.push_back(int32_t(at));
    }
    at += pair ? 2 : 1;
  }
  result.unitsConverted = at;
  result.complete = at == length;
  return result;
}

}  // namespace

bool IsKnownEncoding(CFStringEncoding encoding) { return ConverterFor(encoding) != kNoConverter; }

std::optional<std::u16string> DecodeText(const UInt8* bytes, size_t length, CFStringEncoding encoding,
                                         bool detectByteOrder) {
  return RaisingOutOfMemory([&] {
    return DecodeWith(detectByteOrder ? ByteOrderFromMark(bytes, length, encoding) : ConverterFor(encoding), bytes,
                      length);
  });
}

namespace {

std::optional<EncodedText> EncodeWith(const char16_t* units, size_t length, CFStringEncoding encoding, UInt8 lossByte,
                                      bool wantOffsets) {
  const Converter which = ConverterFor(encoding);
  if (which != kNoConverter && !IsUnicode(which)) {
    return EncodeInBytes(ByteTable::of(which), units, length, lossByte, wantOffsets);
  }
  UConverter* converter = OpenConverter(which);
  if (converter == nullptr) {
    return std::nullopt;
  }
  const std::string substitute = lossByte == 0 ? std::string() : UnicodeSubstitute(converter, lossByte);

  EncodedText result;
  // A substitute is never longer than the longest form of the unit it stands for.
  result.bytes.resize(UCNV_GET_MAX_BYTES_FOR_STRING(length, ucnv_getMaxCharSize(converter)));
  if (wantOffsets) {
    result.sourceOffsets.resize(result.bytes.size());
  }
  char* const bytes = result.bytes.data();
  char* target = bytes;
  const UChar* source = units;
  ucnv_resetFromUnicode(converter);
  // The converter stops at each unpaired surrogate, having consumed it; the substitute is written
  // in its place and the conversion goes on after it.
  for (;;) {
    const size_t sourceStart = size_t(source - units);
    const size_t targetStart = size_t(target - bytes);
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(converter, &target, bytes + result.bytes.size(), &source, units + length,
                     wantOffsets ? result.sourceOffsets.data() + targetStart : nullptr, true, &status);
    if (wantOffsets) {
      // Each call numbers the units from where it started.
      for (size_t i = targetStart; i < size_t(target - bytes); ++i) {
        result.sourceOffsets[i] += int32_t(sourceStart);
      }
    }
    if (U_SUCCESS(status)) {
      result.complete = true;
      result.unitsConverted = length;
      break;
    }
    UChar invalid[4];
    int8_t invalidLength = sizeof invalid / sizeof invalid[0];
    UErrorCode ignored = U_ZERO_ERROR;
    ucnv_getInvalidUChars(converter, invalid, &invalidLength, &ignored);
    const size_t invalidAt = size_t(source - units) - size_t(invalidLength);
    const bool unpaired = status == U_ILLEGAL_CHAR_FOUND || status == U_TRUNCATED_CHAR_FOUND;
    if (substitute.empty() || !unpaired) {
      result.unitsConverted = invalidAt;
      break;
    }
    std::copy(substitute.begin(), substitute.end(), target);
    if (wantOffsets) {
      std::fill_n(result.sourceOffsets.begin() + (target - bytes), substitute.size(), int32_t(invalidAt));
    }
    target += substitute.size();
    ucnv_resetFromUnicode(converter);
  }
  result.bytes.resize(size_t(target - bytes));
  result.sourceOffsets.resize(wantOffsets ? result.bytes.size() : 0);
  return result;
}

}  // namespace

std::optional<EncodedText> EncodeText(const char16_t* units, size_t length, CFStringEncoding encoding, UInt8 lossByte,
                                      bool wantOffsets) {
  return RaisingOutOfMemory([&] { return EncodeWith(units, length, encoding, lossByte, wantOffsets); });
}

std::optional<std::string> EncodeUTF8(std::u16string_view units) {
  std::optional<EncodedText> encoded = EncodeText(units.data(), units.size(), kCFStringEncodingUTF8, 0, false);
  if (!encoded->complete) {
    return std::nullopt;
  }
  return std::move(encoded->bytes);
}

std::optional<std::string> FileSystemPath(std::u16string_view path) {
  if (path.find(u'\0') != std::u16string_view::npos) {
    return std::nullopt;
  }
  return EncodeUTF8(path);
}

}  // namespace foundation
