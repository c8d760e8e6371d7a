// Conversion between UTF-16 text and the Core Foundation encodings, through ICU converters.
// Private to the library.
#pragma once

#include <CoreFoundation/CFString.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

// Decodes `length` bytes in `encoding` into UTF-16, or nothing when a byte sequence is not
// valid in it or the encoding is unknown. A leading byte-order mark of a Unicode encoding is
// dropped; with `detectByteOrder`, one in platform-order UTF-16 or UTF-32 also picks the order.
std::optional<std::u16string> DecodeText(const UInt8* bytes, size_t length, CFStringEncoding encoding,
                                         bool detectByteOrder);

// The bytes of `length` UTF-16 units in an encoding. `sourceOffsets[i]` is the index of the
// unit whose character produced byte i, so that a caller can cut the bytes at a character.
struct EncodedText {
  std::string bytes;
  std::vector<int32_t> sourceOffsets;
  // The units converted before the first character with no form in the encoding (all of them
  // when every character converted).
  size_t unitsConverted = 0;
  bool complete = false;
};

// Encodes the units; `lossByte` 0 stops at the first character with no form in `encoding`,
// otherwise the loss byte stands for each such character: itself in a one-byte encoding, the
// character U+00XX of that code in a Unicode one (UTF-8: two bytes from 0x80; UTF-16 and UTF-32:
// one unit). `wantOffsets` fills sourceOffsets. Nothing for an unknown encoding.
std::optional<EncodedText> EncodeText(const char16_t* units, size_t length, CFStringEncoding encoding, UInt8 lossByte,
                                      bool wantOffsets);

// The UTF-8 bytes of the units, zero bytes included; nothing when they hold an unpaired surrogate.
std::optional<std::string> EncodeUTF8(std::u16string_view units);

// The bytes by which the system knows the file at `path`: its UTF-8 form. Nothing when the path
// holds U+0000, which would end it early and so name another file, or an unpaired surrogate.
std::optional<std::string> FileSystemPath(std::u16string_view path);

// YES for the encodings listed in CFString.h that the converters handle.
bool IsKnownEncoding(CFStringEncoding encoding);

}  // namespace foundation
