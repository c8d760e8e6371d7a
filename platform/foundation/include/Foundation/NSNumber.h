#pragma once

#include <Foundation/NSObject.h>

// An integer value (enough for error numbers and codes).
class FOUNDATION_EXPORT NSNumber : public NSObject {
 public:
  // New autoreleased numbers.
  static NSNumber* numberWithInt(int value);
  static NSNumber* numberWithInteger(NSInteger value);
  static NSNumber* numberWithLongLong(long long value);
  int intValue();
  NSInteger integerValue();
  long long longLongValue();
  // Equal values are equal and hash alike.
  BOOL isEqual(NSObject* other) override;
  NSUInteger hash() override;
  // A new autoreleased text of the value in decimal.
  NSString* description() override;

 protected:
  explicit NSNumber(long long value);
  ~NSNumber() override;

 private:
  long long value_;
};
