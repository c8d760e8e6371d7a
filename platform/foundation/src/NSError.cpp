/*
 * Builds autoreleased errors from a domain, a code and a dictionary, and words them for people and
 * for logs. The log text embeds the localized one, which comes from the dictionary when it holds
 * one and is otherwise composed from domain and code.
 */
#include <Foundation/NSDictionary.h>
#include <Foundation/NSError.h>
#include <Foundation/NSString.h>

NSString* const NSCocoaErrorDomain = CFSTR("NSCocoaErrorDomain");
NSString* const NSPOSIXErrorDomain = CFSTR("NSPOSIXErrorDomain");
// The key texts lack the Key or ErrorKey ending of their constants, so look entries up by
// constant.
NSString* const NSUnderlyingErrorKey = CFSTR("NSUnderlyingError");
NSString* const NSLocalizedDescriptionKey = CFSTR("NSLocalizedDescription");
NSString* const NSFilePathErrorKey = CFSTR("NSFilePath");
NSString* const NSURLErrorKey = CFSTR("NSURL");

NSError::NSError() = default;

NSError::~NSError() { releaseEach(domain_, userInfo_); }

NSError* NSError::errorWithDomain_code_userInfo(NSString* domain, NSInteger code, NSDictionary* userInfo) {
  NSError* error = new NSError();
  error->domain_ = static_cast<NSString*>(objc_msgSend(domain, &NSObject::retain));
  error->code_ = code;
  // userInfo may be null, as raising a direct member call on it would be undefined.
  error->userInfo_ = static_cast<NSDictionary*>(objc_msgSend(userInfo, &NSObject::retain));
  return static_cast<NSError*>(error->autorelease());
}

NSString* NSError::domain() { return domain_; }
NSInteger NSError::code() { return code_; }
NSDictionary* NSError::userInfo() { return userInfo_; }

NSString* NSError::localizedDescription() {
  // The cast also yields null for an entry that is not a string, which then falls through to the
  // composed text.
  auto* given =
      dynamic_cast<NSString*>(objc_msgSend(userInfo_, &NSDictionary::objectForKey, NSLocalizedDescriptionKey));
  if (given != nullptr) {
    return given;
  }
  // Code 4 in NSCocoaErrorDomain ends in "(NSCocoaErrorDomain error 4.)".
  return NSString::stringWithFormat(CFSTR("The operation couldn’t be completed. (%@ error %ld.)"), domain_,
                                    static_cast<long>(code_));
}

NSString* NSError::description() {
  return NSString::stringWithFormat(CFSTR("Error Domain=%@ Code=%ld \"%@\""), domain_, static_cast<long>(code_),
                                    localizedDescription());
}
