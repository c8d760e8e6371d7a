/*
 * Checks the text that NSString::stringWithFormat builds. A table pairs small formatting functions
 * with the exact UTF-8 text each should give, and one loop runs them and compares the results. The
 * description of a plain object is checked apart from the table, because it holds an address known
 * only at run time. A second test passes a nil format and looks at the name and reason of the
 * exception.
 */
#include <Foundation/NSException.h>
#include <Foundation/NSNumber.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "FoundationScenario.h"

namespace {

class StringFormat : public PooledFoundationScenario {};

// A nil string becomes the text <nil>, so a wrong nil result shows up as a failed comparison and
// not as a call through a null pointer.
std::string UTF8(NSString* string) { return string == nullptr ? "<nil>" : string->UTF8String(); }

// One row of the table: a label for failure messages, a call put off until the loop runs it, and
// the text it should give.
struct FormatCase {
  const char* what;
  std::function<NSString*()> format;
  std::string expected;
};

TEST_F(StringFormat, EveryDirectiveFillsAsDocumented) {
  NSString* word = NSString::stringWithUTF8String("caf\xC3\xA9");
  NSObject* plainObject = NSObject::alloc()->init();
  // Integers are cut to the size their length modifier names: %hhd keeps the low byte of 0x1FF,
  // which is 0xFF or -1 when signed, and %hu keeps 0x2345 of 0x12345, which is 9029. 2.25 lies
  // halfway between 2.2 and 2.3 and goes to the even digit. Literals such as "a\xFF" "b" are split
  // because the hex escape would otherwise take in the b as another digit.
  const FormatCase cases[] = {
      {"%@ of a string", [&] { return NSString::stringWithFormat(CFSTR("[%@]"), word); }, "[caf\xC3\xA9]"},
      {"%@ of nil", [] { return NSString::stringWithFormat(CFSTR("[%@]"), static_cast<NSObject*>(nullptr)); },
       "[(null)]"},
      {"%@ width", [&] { return NSString::stringWithFormat(CFSTR("[%8@|%-6@]"), CFSTR("ab"), CFSTR("cd")); },
       "[      ab|cd    ]"},
      {"%s", [] { return NSString::stringWithFormat(CFSTR("<%s>"), "plain"); }, "<plain>"},
      {"%s of null", [] { return NSString::stringWithFormat(CFSTR("<%s>"), static_cast<const char*>(nullptr)); },
       "<(null)>"},
      {"%s precision", [] { return NSString::stringWithFormat(CFSTR("<%.3s>"), "abcdef"); }, "<abc>"},
      {"%s bytes that are not UTF-8", [] { return NSString::stringWithFormat(CFSTR("<%s>"), "a\xFF" "b"); },
       "<a\xEF\xBF\xBD" "b>"},
      {"%d %i", [] { return NSString::stringWithFormat(CFSTR("%d %i %d"), -42, 7, INT_MIN); }, "-42 7 -2147483648"},
      {"%ld %lld", [] { return NSString::stringWithFormat(CFSTR("%ld %lld"), LONG_MIN, LLONG_MAX); },
       sizeof(long) == 8 ? "-9223372036854775808 9223372036854775807" : "-2147483648 9223372036854775807"},
      {"%u %lu %llu",
       [] { return NSString::stringWithFormat(CFSTR("%u %lu %llu"), UINT_MAX, 5ul, ULLONG_MAX); },
       "4294967295 5 18446744073709551615"},
      {"%hhd %hu", [] { return NSString::stringWithFormat(CFSTR("%hhd %hu"), 0x1FF, 0x12345); }, "-1 9029"},
      {"%zu %zd", [] { return NSString::stringWithFormat(CFSTR("%zu %zd"), size_t(12), ssize_t(-3)); }, "12 -3"},
      {"%x %lx %X %#x %o",
       [] { return NSString::stringWithFormat(CFSTR("%x %lx %X %#x %o"), 255u, 0xABCDEFul, 0xbeefu, 16u, 8u); },
       "ff abcdef BEEF 0x10 10"},
      {"flags and width", [] { return NSString::stringWithFormat(CFSTR("[%05d|%-4d|%+d|% d]"), 42, 7, 3, 4); },
       "[00042|7   |+3| 4]"},
      {"* width and precision",
       [] { return NSString::stringWithFormat(CFSTR("[%*d|%-*d|%.*f]"), 4, 1, 3, 2, 2, 3.14159); },
       "[   1|2  |3.14]"},
      {"negative * width left-justifies", [] { return NSString::stringWithFormat(CFSTR("[%*d]"), -3, 5); }, "[5  ]"},
      {"%c", [] { return NSString::stringWithFormat(CFSTR("%c%c"), 'o', 'k'); }, "ok"},
      {"%f %e %g", [] { return NSString::stringWithFormat(CFSTR("%f %.2e %g"), 1.5, 12345.0, 0.0001); },
       "1.500000 1.23e+04 0.0001"},
      {"%Lf", [] { return NSString::stringWithFormat(CFSTR("%.1Lf"), 2.25L); }, "2.2"},
      {"%p", [] { return NSString::stringWithFormat(CFSTR("%p %p"), reinterpret_cast<void*>(0x1234), nullptr); },
       "0x1234 0x0"},
      {"%%", [] { return NSString::stringWithFormat(CFSTR("100%% %d%%"), 5); }, "100% 5%"},
      {"an unknown directive stays as written", [] { return NSString::stringWithFormat(CFSTR("%k %d"), 9); },
       "%k 9"},
      {"a lone % at the end", [] { return NSString::stringWithFormat(CFSTR("50%")); }, "50%"},
      {"%@ of a number", [] { return NSString::stringWithFormat(CFSTR("%@"), NSNumber::numberWithInt(-12)); },
       "-12"},
      {"text beyond the first buffer",
       [] { return NSString::stringWithFormat(CFSTR("%300d|"), 1); },
       std::string(299, ' ') + "1|"},
  };
  for (const FormatCase& c : cases) {
    // The formatting call runs inside the trace, so a failure names the row it came from.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UTF8(c.format()), c.expected);
  }
  const std::string described = UTF8(NSString::stringWithFormat(CFSTR("%@"), plainObject));
  char expectedDescription[64];
  std::snprintf(expectedDescription, sizeof expectedDescription, "<NSObject: %p>", static_cast<void*>(plainObject));
  EXPECT_EQ(described, expectedDescription);
  // alloc gave the test its own reference, which it gives up only after the address has gone into
  // both texts.
  plainObject->release();
}

TEST_F(StringFormat, NilFormatRaisesInvalidArgument) {
  try {
    NSString::stringWithFormat(nullptr);
    // Reached only when nothing was thrown; FAIL records the failure and returns from the test.
    FAIL() << "no exception";
  } catch (NSException* exception) {
    EXPECT_EQ(UTF8(exception->name()), "NSInvalidArgumentException");
    EXPECT_EQ(UTF8(exception->reason()), "*** -[NSString initWithFormat:arguments:]: nil argument");
  }
}

}  // namespace
