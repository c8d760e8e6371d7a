#pragma once

#include <Foundation/NSObject.h>

class NSDictionary;

FOUNDATION_EXPORT extern NSString* const NSCocoaErrorDomain;
FOUNDATION_EXPORT extern NSString* const NSPOSIXErrorDomain;
FOUNDATION_EXPORT extern NSString* const NSUnderlyingErrorKey;
FOUNDATION_EXPORT extern NSString* const NSLocalizedDescriptionKey;
FOUNDATION_EXPORT extern NSString* const NSFilePathErrorKey;  // "NSFilePath"
FOUNDATION_EXPORT extern NSString* const NSURLErrorKey;       // "NSURL"

// An error: a domain, a code and a userInfo dictionary.
class FOUNDATION_EXPORT NSError : public NSObject {
 public:
  // A new autoreleased error; keeps references to `domain` and `userInfo` (either may be nil).
  static NSError* errorWithDomain_code_userInfo(NSString* domain, NSInteger code, NSDictionary* userInfo);
  NSString* domain();
  NSInteger code();
  NSDictionary* userInfo();
  // The userInfo's NSLocalizedDescriptionKey, or else a new autoreleased
  // "The operation couldn’t be completed. (DOMAIN error CODE.)"
  NSString* localizedDescription();
  // A new autoreleased "Error Domain=DOMAIN Code=CODE \"LOCALIZED DESCRIPTION\"".
  NSString* description() override;

 protected:
  NSError();
  ~NSError() override;

 private:
  NSString* domain_ = nullptr;
  NSInteger code_ = 0;
  NSDictionary* userInfo_ = nullptr;
};
