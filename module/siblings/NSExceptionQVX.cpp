// NSExceptionQVX: a RuntimeException (so it has Message) with the Cocoa exception's Name and
// Reason, which the exception guard sets before it raises the object.
#include "SiblingClasses.h"

#include <DareClassRecords.h>

#include <cstddef>

namespace {

struct ExceptionData {
  REALstringStruct* Name;
  REALstringStruct* Reason;
};

const REALproperty kExceptionProperties[] = {
    dare_records::StandardProperty("Name", "String", offsetof(ExceptionData, Name)),
    dare_records::StandardProperty("Reason", "String", offsetof(ExceptionData, Reason)),
};

}  // namespace

REALclassDefinition NSExceptionClass = dare_records::ClassRecord({.name = "NSExceptionQVX",
                                                                  .superName = "RuntimeException",
                                                                  .dataSize = sizeof(ExceptionData),
                                                                  .properties = kExceptionProperties});
