// Core Foundation strings: the same objects as NSString.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <Foundation/NSString.h>

typedef NSString* CFStringRef;
typedef NSMutableString* CFMutableStringRef;
typedef UInt32 CFStringEncoding;

// Encodings by their Core Foundation numbers, converted by ICU: Mac Roman ("macintosh") and
// ISO Latin 1 map all 256 bytes, Windows Latin 1 ("windows-1252") too (its five unassigned
// bytes are the C1 controls U+0081, U+008D, U+008F, U+0090, U+009D), ASCII refuses bytes from
// 0x80. Nothing is ever dropped, substituted or mapped to a look-alike unless a loss byte is
// given.
enum : CFStringEncoding {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingWindowsLatin1 = 0x0500,
  kCFStringEncodingISOLatin1 = 0x0201,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUnicode = 0x0100,  // UTF-16 in the platform's byte order
  kCFStringEncodingUTF8 = 0x08000100,
  kCFStringEncodingUTF16 = 0x0100,
  kCFStringEncodingUTF16BE = 0x10000100,
  kCFStringEncodingUTF16LE = 0x14000100,
  kCFStringEncodingUTF32 = 0x0c000100,  // UTF-32 in the platform's byte order
  kCFStringEncodingUTF32BE = 0x18000100,
  kCFStringEncodingUTF32LE = 0x1c000100,
  kCFStringEncodingInvalidId = 0xffff,
};

typedef CFIndex CFStringNormalizationForm;
enum : CFIndex {
  kCFStringNormalizationFormD = 0,
  kCFStringNormalizationFormKD = 1,
  kCFStringNormalizationFormC = 2,
  kCFStringNormalizationFormKC = 3,
};

// The number of UTF-16 units of `string`.
FOUNDATION_EXPORT CFIndex CFStringGetLength(CFStringRef string);
// Writes the text and a terminating zero into `buffer` in `encoding`. False when `bufferSize`
// is below 1, when the text and its zero do not fit, or when a character has no form in the
// encoding; the buffer's first byte is then zero.
FOUNDATION_EXPORT Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                                             CFStringEncoding encoding);
// Converts the units in `range` into `encoding`. With `lossByte` 0 the conversion stops at the
// first character that has no form in the encoding; otherwise the loss byte stands for each such
// character: as itself in the one-byte encodings, and in UTF-8, UTF-16 and UTF-32 as the
// character U+00XX whose code it is (one UTF-16 or UTF-32 unit; in UTF-8 one byte below 0x80 and
// two from it, as a lone byte from 0x80 is no UTF-8). Writes the whole characters that fit in
// `maxBufLen` bytes into `buffer` (null: only measure, whatever `maxBufLen` says; a negative
// size holds nothing) and the bytes written (or needed) into `usedBufLen`; answers the number of
// units converted.
// `isExternalRepresentation` puts a byte-order mark before platform-order UTF-16 and UTF-32.
// A range outside the string raises NSRangeException.
FOUNDATION_EXPORT CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                                           UInt8 lossByte, Boolean isExternalRepresentation, UInt8* buffer,
                                           CFIndex maxBufLen, CFIndex* usedBufLen);
// A new string from the bytes up to the first zero byte, or null when they are not valid in
// `encoding` (Mac Roman maps all 256 bytes; UTF-8 refuses overlong forms, bytes F5 to FF,
// truncated sequences, encoded surrogates and values above U+10FFFF; a leading byte-order mark
// is dropped). The caller owns the result.
FOUNDATION_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cString,
                                                        CFStringEncoding encoding);
// A new string from `numBytes` bytes in `encoding`, or null when they are not valid in it (or
// the encoding is unknown). A leading byte-order mark of a Unicode encoding is dropped; with
// `isExternalRepresentation`, one before platform-order UTF-16 or UTF-32 also decides their
// byte order. The caller owns the result.
FOUNDATION_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex numBytes,
                                                      CFStringEncoding encoding, Boolean isExternalRepresentation);
// A new string of `numChars` UTF-16 units; `chars` may be unaligned. The caller owns it.
FOUNDATION_EXPORT CFStringRef CFStringCreateWithCharacters(CFAllocatorRef allocator, const UniChar* chars,
                                                           CFIndex numChars);
// A new mutable copy. `maxLength` (0: no limit) is a promise of the caller that the stand-in
// does not enforce. The caller owns it.
FOUNDATION_EXPORT CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef allocator, CFIndex maxLength,
                                                               CFStringRef string);
// Normalises the text in place to Unicode form C, D, KC or KD.
FOUNDATION_EXPORT void CFStringNormalize(CFMutableStringRef string, CFStringNormalizationForm form);
// YES when the stand-in can convert to and from `encoding`: the ones listed above.
FOUNDATION_EXPORT Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding);
