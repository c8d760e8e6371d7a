// NSErrorQVX: a wrapper like those of the family's other classes, whose Handle holds the
// NSError; host code reads the error's domain, code and localized description.
#include "SiblingClasses.h"
#include "family/ExceptionBridge.h"
#include "family/InstanceRegistry.h"
#include "family/StringConversion.h"

#include <iterator>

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

template <class Routine>
REALproc Proc(Routine* routine) {
  return reinterpret_cast<REALproc>(routine);
}

const REALproperty kErrorProperties[] = {
    {nullptr, "Handle", "Integer", REALpropRuntimeOnly | REALconsoleSafe, REALstandardGetter, REALstandardSetter, 0,
     nullptr, 0, nullptr, 0, nullptr},
};

const REALmethodDefinition kErrorMethods[] = {
    {Proc(&ErrorText<&NSError::domain>), nullptr, "domain as string", REALconsoleSafeMethod, 0, nullptr},
    {Proc(&ErrorCode), nullptr, "code as integer", REALconsoleSafeMethod, 0, nullptr},
    {Proc(&ErrorText<&NSError::localizedDescription>), nullptr, "localizedDescription as string",
     REALconsoleSafeMethod, 0, nullptr},
};

}  // namespace

// Fields in record order; the class declares nothing beyond its property and methods.
REALclassDefinition NSErrorClass = {
    kCurrentREALControlVersion, "NSErrorQVX", nullptr,
    8,  // instance data: Handle; 16 once registered
    0, WrapperConstructor, WrapperDestructor,
    kErrorProperties, std::size(kErrorProperties), kErrorMethods, std::size(kErrorMethods),
    nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,  // events, interfaces, bindings, constants
    REALconsoleSafeClass,
    nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,  // shared members, delegates, shared events, attributes
};
