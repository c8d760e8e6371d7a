// NSErrorQVX: a wrapper like those of the family's other classes, whose Handle holds the
// NSError; host code reads the error's domain, code and localized description.
#include "SiblingClasses.h"
#include "family/ExceptionBridge.h"
#include "family/InstanceRegistry.h"
#include "family/StringConversion.h"

#include <DareClassRecords.h>

namespace {

NSError* ErrorOf(REALobjectStruct* instance) { return static_cast<NSError*>(WrapperHandle(instance)); }

// The error's text that `message` answers, as a new host string; null for nil or an empty text.
template <NSString* (NSError::*message)()>
REALstringStruct* ErrorText(REALobjectStruct* instance) {
  REALstringStruct* result = nullptr;
  NSError* error = ErrorOf(instance);
  ExceptionGuard([&] { result = NSStringRB(objc_msgSend(error, message)); });
  return result;
}

RBInteger ErrorCode(REALobjectStruct* instance) {
  RBInteger result = 0;
  NSError* error = ErrorOf(instance);
  ExceptionGuard([&] { result = objc_msgSend(error, &NSError::code); });
  return result;
}

using dare_records::MethodEntry;

const REALproperty kErrorProperties[] = {dare_records::StandardProperty("Handle", "Integer", 0)};

const REALmethodDefinition kErrorMethods[] = {
    MethodEntry(ErrorText<&NSError::domain>, "domain as string"),
    MethodEntry(ErrorCode, "code as integer"),
    MethodEntry(ErrorText<&NSError::localizedDescription>, "localizedDescription as string"),
};

}  // namespace

// 8 bytes of instance data (Handle), rounded up to 16 at registration.
REALclassDefinition NSErrorClass = dare_records::ClassRecord({.name = "NSErrorQVX",
                                                              .dataSize = 8,
                                                              .constructor = WrapperConstructor,
                                                              .destructor = WrapperDestructor,
                                                              .properties = kErrorProperties,
                                                              .methods = kErrorMethods});
