/*
 * Checks strings, numbers, errors and the exported name constants as values: when they are equal,
 * how they hash, how they read as text and what misuse raises. The cases share no data. Objects
 * from the class factories are left to the pool of the fixture, while the one made with alloc is
 * released by hand. UTF8 copies a string's contents into a std::string, so that most checks
 * compare text; where identity is the point, as with interned constants, pointers are compared
 * instead.
 */
#include <Foundation/NSDictionary.h>
#include <Foundation/NSError.h>
#include <Foundation/NSException.h>
#include <Foundation/NSNumber.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <string>

#include "FoundationScenario.h"

namespace {

class ValueObjects : public PooledFoundationScenario {};

// A null UTF-8 pointer becomes "<null>", because building a std::string from null is undefined; a
// failed check then prints a readable difference.
std::string UTF8(NSString* string) {
  const char* utf8 = objc_msgSend(string, &NSString::UTF8String);
  return utf8 != nullptr ? utf8 : "<null>";
}

TEST_F(ValueObjects, StringsAreEqualAndHashAlikeByText) {
  // The same four UTF-16 units are reached in four ways. The last one, U+00E9, is a single unit
  // but two bytes in UTF-8, so length() is 4 while the UTF-8 form has 5 bytes.
  const UniChar units[] = {u'c', u'a', u'f', u'\u00E9'};
  NSString* strings[] = {
      NSString::stringWithUTF8String("caf\xC3\xA9"),
      NSString::stringWithCharacters_length(units, 4),
      NSString::stringWithFormat(CFSTR("caf%@"), CFSTR("é")),
      CFSTR("café"),
  };
  // All 16 ordered pairs are compared, which covers symmetry and a string against itself.
  for (NSString* a : strings) {
    for (NSString* b : strings) {
      EXPECT_TRUE(a->isEqual(b));
      EXPECT_TRUE(a->isEqualToString(b));
      EXPECT_EQ(a->hash(), b->hash());
    }
    EXPECT_EQ(a->length(), 4u);
    EXPECT_EQ(a->characterAtIndex(3), u'\u00E9');
    EXPECT_EQ(UTF8(a), "caf\xC3\xA9");
  }
  EXPECT_FALSE(strings[0]->isEqual(CFSTR("cafe")));
  EXPECT_FALSE(strings[0]->isEqualToString(nullptr));
  EXPECT_FALSE(strings[0]->isEqual(NSNumber::numberWithInt(1)));
  // The same letters in another order: a hash that merely added the units would give 97 + 98 = 195
  // for both.
  EXPECT_NE(CFSTR("ab")->hash(), CFSTR("ba")->hash());
  // Compares pointers: a string's description is the string itself, not a copy.
  EXPECT_EQ(strings[0]->description(), strings[0]);
  EXPECT_EQ(NSString::string()->length(), 0u);
  EXPECT_STREQ(NSString::string()->UTF8String(), "");
}

TEST_F(ValueObjects, UTF8InAndOut) {
  EXPECT_EQ(NSString::stringWithUTF8String(nullptr), nullptr);
  // C0 AF is an overlong form that UTF-8 forbids. The whole input is refused with null; the valid
  // part before it is not kept.
  EXPECT_EQ(NSString::stringWithUTF8String("bad \xC0\xAF"), nullptr);
  // U+1F600 lies above U+FFFF and takes a surrogate pair, so one character counts as length 2.
  EXPECT_EQ(NSString::stringWithUTF8String("\xF0\x9F\x98\x80")->length(), 2u);
  // An unpaired surrogate has no UTF-8 form.
  const UniChar lone[] = {u'a', 0xDC00};
  EXPECT_EQ(NSString::stringWithCharacters_length(lone, 2)->UTF8String(), nullptr);
  // The UTF-8 form follows changes of a mutable string.
  NSMutableString* text = NSMutableString::string();
  EXPECT_STREQ(text->UTF8String(), "");
  text->appendString(CFSTR("ab"));
  EXPECT_STREQ(text->UTF8String(), "ab");
  // Source and target are the same object, so the append must read "ab" as it was before the
  // growth and add it once.
  text->appendString(text);
  EXPECT_STREQ(text->UTF8String(), "abab");
  text->setUTF16(u"\u00E9");
  EXPECT_STREQ(text->UTF8String(), "\xC3\xA9");
  EXPECT_TRUE(text->isEqual(CFSTR("é")));
}

TEST_F(ValueObjects, StringMisuseRaises) {
  // The lambdas capture nothing and so convert to plain function pointers, which lets one table
  // hold unlike calls. Name and reason are compared in full, which makes the exact wording part of
  // the contract.
  struct Misuse {
    void (*call)();
    const char* name;
    const char* reason;
  };
  const Misuse cases[] = {
      {[] { CFSTR("abc")->characterAtIndex(3); }, "NSRangeException",
       "*** -[NSString characterAtIndex:]: Index 3 out of bounds; string length 3"},
      {[] { NSMutableString::string()->appendString(nullptr); }, "NSInvalidArgumentException",
       "*** -[NSMutableString appendString:]: nil argument"},
  };
  for (const Misuse& c : cases) {
    try {
      c.call();
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no exception: " << c.reason;
    } catch (NSException* exception) {
      EXPECT_EQ(UTF8(exception->name()), c.name);
      EXPECT_EQ(UTF8(exception->reason()), c.reason);
    }
  }
}

TEST_F(ValueObjects, NumbersCompareByValue) {
  // This value is below the 32-bit minimum of -2147483648, so a path through int would change it.
  NSNumber* number = NSNumber::numberWithLongLong(-5000000000ll);
  EXPECT_EQ(number->longLongValue(), -5000000000ll);
  EXPECT_EQ(NSNumber::numberWithInteger(42)->intValue(), 42);
  EXPECT_EQ(NSNumber::numberWithInt(-7)->integerValue(), -7);
  // The width a number was made with does not count. Equal numbers must also hash alike, or hashed
  // lookups would miss them.
  EXPECT_TRUE(NSNumber::numberWithInt(9)->isEqual(NSNumber::numberWithLongLong(9)));
  EXPECT_EQ(NSNumber::numberWithInt(9)->hash(), NSNumber::numberWithLongLong(9)->hash());
  EXPECT_FALSE(NSNumber::numberWithInt(9)->isEqual(CFSTR("9")));
  EXPECT_EQ(UTF8(number->description()), "-5000000000");
}

TEST_F(ValueObjects, ErrorsKeepTheirPartsAndDescribeThemselves) {
  NSError* plain = NSError::errorWithDomain_code_userInfo(NSPOSIXErrorDomain, 2, nullptr);
  EXPECT_EQ(plain->domain(), NSPOSIXErrorDomain);
  EXPECT_EQ(plain->code(), 2);
  EXPECT_EQ(plain->userInfo(), nullptr);
  // With no user info the text is composed from domain and code. E2 80 99 is the UTF-8 form of the
  // curly apostrophe.
  EXPECT_EQ(UTF8(plain->localizedDescription()),
            "The operation couldn\xE2\x80\x99t be completed. (NSPOSIXErrorDomain error 2.)");
  EXPECT_EQ(UTF8(plain->description()),
            "Error Domain=NSPOSIXErrorDomain Code=2 \"The operation couldn\xE2\x80\x99t be completed. "
            "(NSPOSIXErrorDomain error 2.)\"");

  NSString* domain = NSString::alloc()->initWithUTF16(u"TestDomain");
  NSDictionary* userInfo = NSDictionary::dictionaryWithPairs(
      {{NSLocalizedDescriptionKey, CFSTR("The file “notes.txt” couldn’t be opened.")},
       {NSUnderlyingErrorKey, plain}});
  NSError* described = NSError::errorWithDomain_code_userInfo(domain, -4, userInfo);
  // One reference is the error's own; the other is the one from alloc for the domain and the
  // factory's for the dictionary.
  EXPECT_EQ(domain->retainCount(), 2u);
  EXPECT_EQ(userInfo->retainCount(), 2u);
  EXPECT_EQ(described->userInfo()->objectForKey(NSUnderlyingErrorKey), plain);
  EXPECT_EQ(UTF8(described->localizedDescription()), "The file “notes.txt” couldn’t be opened.");
  EXPECT_EQ(UTF8(described->description()),
            "Error Domain=TestDomain Code=-4 \"The file “notes.txt” couldn’t be opened.\"");
  // Gives back the reference from alloc, leaving the error's.
  domain->release();

  // A null domain is accepted and printed as "(null)".
  NSError* nothing = NSError::errorWithDomain_code_userInfo(nullptr, 0, nullptr);
  EXPECT_EQ(UTF8(nothing->localizedDescription()), "The operation couldn\xE2\x80\x99t be completed. ((null) error 0.)");
}

TEST_F(ValueObjects, ConstantsAreTheirOwnNames) {
  // The text is not always the symbol's name: NSFilePathErrorKey holds "NSFilePath". Both are
  // therefore spelled out.
  struct Constant {
    NSString* value;
    const char* text;
  };
  const Constant constants[] = {
      {NSGenericException, "NSGenericException"},
      {NSInvalidArgumentException, "NSInvalidArgumentException"},
      {NSRangeException, "NSRangeException"},
      {NSMallocException, "NSMallocException"},
      {NSFileHandleOperationException, "NSFileHandleOperationException"},
      {NSCocoaErrorDomain, "NSCocoaErrorDomain"},
      {NSPOSIXErrorDomain, "NSPOSIXErrorDomain"},
      {NSUnderlyingErrorKey, "NSUnderlyingError"},
      {NSLocalizedDescriptionKey, "NSLocalizedDescription"},
      {NSFilePathErrorKey, "NSFilePath"},
      {NSURLErrorKey, "NSURL"},
  };
  for (const Constant& constant : constants) {
    // Stops the test on null, since the last check below calls through the pointer.
    ASSERT_NE(constant.value, nullptr) << constant.text;
    EXPECT_EQ(UTF8(constant.value), constant.text);
    // Interned: the literal of the same text is the same object.
    EXPECT_EQ(NSConstantString(constant.value->utf16().c_str()), constant.value);
  }
}

}  // namespace
