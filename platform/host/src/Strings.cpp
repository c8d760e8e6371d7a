// Host strings: the record and its storage in one allocation (a leading byte, the text, a zero
// byte, kept inside the record), locks, encodings, and conversion through Core Foundation.
#include "Runtime.h"

#include <CoreFoundation/CFString.h>
#include <common/Allocation.h>

#include <cstdlib>

namespace dare::host {
namespace runtime {
namespace {

// A string of unknown encoding is read as UTF-8: the host's own text is UTF-8, and a module
// that meets bytes that are not falls back on an encoding of its choice.
uint32_t sourceEncoding(const REALstringStruct* string) {
  return string->encoding == kCFStringEncodingInvalidId ? kCFStringEncodingUTF8 : string->encoding;
}

CFStringRef toCFString(const REALstringStruct* string) {
  std::string_view bytes = stringBytes(string);
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                 static_cast<CFIndex>(bytes.size()), sourceEncoding(string), false);
}

// A new string of `length` bytes whose text the caller fills; the zero byte after it is there.
REALstringStruct* allocateString(size_t length, uint32_t encoding) {
  constexpr size_t kTextAlignment = 1;
  auto* string = static_cast<REALstringStruct*>(
      std::malloc(sizeof(REALstringStruct) + common::RoomAfterObject(length + 2, kTextAlignment)));
  if (string == nullptr) {
    return nullptr;
  }
  string->lockCount = 1;
  string->encoding = encoding;
  string->storage = common::BytesAfterObject(string, sizeof(REALstringStruct), kTextAlignment);
  string->length = static_cast<RBInteger>(length);
  string->storage[0] = 0;  // unused
  string->storage[length + 1] = 0;
  liveStrings.add(1);
  lockSum.add(1);
  return string;
}

}  // namespace

REALstringStruct* newString(std::string_view bytes, uint32_t encoding) {
  REALstringStruct* string = allocateString(bytes.size(), encoding);
  if (string != nullptr && !bytes.empty()) {
    std::memcpy(string->storage + 1, bytes.data(), bytes.size());
  }
  return string;
}

REALstringStruct* buildString(const void* bytes, RBInteger byteCount) {
  if (byteCount < 0 || (bytes == nullptr && byteCount > 0)) {
    return nullptr;
  }
  return newString({static_cast<const char*>(bytes), static_cast<size_t>(byteCount)}, kCFStringEncodingInvalidId);
}

void freeString(REALstringStruct* string) {
  liveStrings.subtract(1);
  std::free(string);
}

uint32_t stringEncoding(REALstringStruct* string) {
  return string == nullptr ? kCFStringEncodingInvalidId : string->encoding;
}

void setStringEncoding(REALstringStruct* string, uint32_t encoding) {
  if (string != nullptr) {
    string->encoding = encoding;
  }
}

REALstringStruct* convertString(REALstringStruct* string, uint32_t encoding) {
  if (string == nullptr || !CFStringIsEncodingAvailable(encoding)) {
    return nullptr;
  }
  CFStringRef text = toCFString(string);
  if (text == nullptr) {
    return nullptr;
  }
  CFRange whole = CFRangeMake(0, CFStringGetLength(text));
  CFIndex needed = 0;
  REALstringStruct* converted = nullptr;
  if (CFStringGetBytes(text, whole, encoding, 0, false, nullptr, 0, &needed) == whole.length) {
    converted = allocateString(static_cast<size_t>(needed), encoding);
    if (converted != nullptr) {
      CFStringGetBytes(text, whole, encoding, 0, false, reinterpret_cast<UInt8*>(converted->storage + 1), needed,
                       &needed);
    }
  }
  CFRelease(text);
  return converted;
}

void* copyCFString(REALstringStruct* string, RBBoolean /*flag*/) {
  return string == nullptr ? nullptr : toCFString(string);
}

}  // namespace runtime
}  // namespace dare::host
