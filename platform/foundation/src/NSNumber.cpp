/*
 * Boxes an integer as a long long whichever factory made it, so equality and hash go by value and
 * not by the original type.
 */
#include <Foundation/NSNumber.h>
#include <Foundation/NSString.h>

NSNumber::NSNumber(long long value) : value_(value) {}
NSNumber::~NSNumber() = default;

NSNumber* NSNumber::numberWithInt(int value) { return numberWithLongLong(value); }
NSNumber* NSNumber::numberWithInteger(NSInteger value) { return numberWithLongLong(value); }
NSNumber* NSNumber::numberWithLongLong(long long value) {
  return static_cast<NSNumber*>((new NSNumber(value))->autorelease());
}

// Narrowing keeps the low bits: with a 32-bit int, 4294967298 comes back as 2.
int NSNumber::intValue() { return static_cast<int>(value_); }
NSInteger NSNumber::integerValue() { return static_cast<NSInteger>(value_); }
long long NSNumber::longLongValue() { return value_; }

BOOL NSNumber::isEqual(NSObject* other) {
  auto* number = dynamic_cast<NSNumber*>(other);
  return number != nullptr && number->value_ == value_ ? YES : NO;
}

// Numbers that are equal must hash alike, which using the value itself ensures.
NSUInteger NSNumber::hash() { return static_cast<NSUInteger>(value_); }

NSString* NSNumber::description() { return NSString::stringWithFormat(CFSTR("%lld"), value_); }
