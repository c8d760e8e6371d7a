// NSExceptionQVX: a RuntimeException (so it has Message) with the Cocoa exception's Name and
// Reason, which the exception guard sets before it raises the object.
#include "SiblingClasses.h"

#include <cstddef>
#include <iterator>

namespace {

struct ExceptionData {
  REALstringStruct* Name;
  REALstringStruct* Reason;
};

const REALproperty kExceptionProperties[] = {
    {nullptr, "Name", "String", REALpropRuntimeOnly | REALconsoleSafe, REALstandardGetter, REALstandardSetter,
     offsetof(ExceptionData, Name), nullptr, 0, nullptr, 0, nullptr},
    {nullptr, "Reason", "String", REALpropRuntimeOnly | REALconsoleSafe, REALstandardGetter, REALstandardSetter,
     offsetof(ExceptionData, Reason), nullptr, 0, nullptr, 0, nullptr},
};

}  // namespace

// Fields in record order; the class declares nothing beyond its two properties.
REALclassDefinition NSExceptionClass = {
    kCurrentREALControlVersion, "NSExceptionQVX", "RuntimeException", sizeof(ExceptionData),
    0, nullptr, nullptr,
    kExceptionProperties, std::size(kExceptionProperties), nullptr, 0,
    nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,  // events, interfaces, bindings, constants
    REALconsoleSafeClass,
    nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,  // shared members, delegates, shared events, attributes
};
