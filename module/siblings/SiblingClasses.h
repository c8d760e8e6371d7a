// The classes of the sibling module: NSErrorQVX, the wrapper of a Cocoa NSError that the
// family's NewNSErrorQVX creates, and NSExceptionQVX, the host exception that the family's
// exception guard raises for a Cocoa exception.
#pragma once

#include <DarePluginSDK.h>

extern REALclassDefinition NSErrorClass;
extern REALclassDefinition NSExceptionClass;
