// Text: NSString is CFString (the same objects), held as UTF-16.
#pragma once

#include <Foundation/NSObject.h>

#include <cstdarg>
#include <string>

class FOUNDATION_EXPORT NSString : public NSObject {
 public:
  static NSString* alloc();
  // Answers the receiver holding a copy of `length` UTF-16 units (read with memcpy, so the
  // units may be unaligned).
  NSString* initWithCharacters_length(const UniChar* characters, NSUInteger length);
  // Answers the receiver holding `text` (the stand-in's direct form, see utf16).
  NSString* initWithUTF16(std::u16string text);
  // Answers the receiver holding `format` filled with `arguments` (see stringWithFormat). A nil
  // format frees the receiver and raises NSInvalidArgumentException.
  NSString* initWithFormat_arguments(NSString* format, va_list arguments);

  // New autoreleased strings.
  static NSString* string();
  // nil for a null pointer or bytes that are not UTF-8.
  static NSString* stringWithUTF8String(const char* bytes);
  static NSString* stringWithCharacters_length(const UniChar* characters, NSUInteger length);
  // `format` filled with the arguments. Directives: %@ (an object's description; nil gives
  // "(null)"), %s (UTF-8 bytes; a null pointer gives "(null)"), %d %i %u %o %x %X with the
  // length modifiers hh h l ll q z t j, %c, %f %F %e %E %g %G %a %A (L: long double), %p
  // ("0x" and hexadecimal digits) and %%, with the flags - + space # 0, a width and a precision
  // (either may be *). Width and precision of %@ and %s count UTF-8 bytes. Bytes that are not
  // UTF-8 become U+FFFD; a directive not listed here is copied as it stands. A nil format
  // raises NSInvalidArgumentException.
  static NSString* stringWithFormat(NSString* format, ...);

  // The number of UTF-16 units.
  NSUInteger length();
  UniChar characterAtIndex(NSUInteger index);
  // The text as UTF-8, valid as long as the string lives and is not changed; null when the
  // text holds an unpaired surrogate. Made once per string, so the first call on an ordinary
  // string must not race another (constant strings are ready from the start).
  const char* UTF8String();
  BOOL isEqualToString(NSString* other);

  // Equal texts are equal (unit by unit, with no normalisation) and hash alike.
  BOOL isEqual(NSObject* other) override;
  NSUInteger hash() override;
  // The receiver itself.
  NSString* description() override;

  // The stand-in's direct view of the text.
  const std::u16string& utf16() const { return text_; }

 protected:
  NSString();
  ~NSString() override;
  // The text, for changing it: forgets the UTF-8 form made from the old text.
  std::u16string& mutableText();
  std::u16string text_;

 private:
  std::string utf8_;
  friend NSString* NSConstantString(const char16_t* text);
};

class FOUNDATION_EXPORT NSMutableString : public NSString {
 public:
  static NSMutableString* alloc();
  static NSMutableString* string();
  // A nil `other` raises NSInvalidArgumentException.
  void appendString(NSString* other);
  // Replaces the whole text.
  void setUTF16(std::u16string text);

 protected:
  NSMutableString();
  ~NSMutableString() override;
};

// A string that lives for the whole process (retain and release do nothing), as the
// constants that Foundation exports are. Interned: the same text answers the same object.
FOUNDATION_EXPORT NSString* NSConstantString(const char16_t* text);

// A constant string from a literal, as Core Foundation's CFSTR. Each use looks its string up
// once and keeps it, so that a CFSTR on a busy path costs no lookup.
#define CFSTR(literal)                                                  \
  ([]() -> NSString* {                                                  \
    static NSString* const constantString = NSConstantString(u"" literal); \
    return constantString;                                              \
  }())
