// Start-up of the Cocoa environment, once per module, and the link to the map of wrappers
// that every module of the family shares in the process.
#pragma once

#include "family/Cocoa.h"

// The Gestalt selector under which the first module of the family publishes the address of
// the shared map.
constexpr OSType kInstancesSelector = FourCharCode("QVXi");

// Each module of the family has its own copy of these; they are set by its first CocoaInit.
extern bool Inited;
// The shared map from Cocoa object to wrapper, or null (before start-up, or when the module
// found 0 published or could not create one).
extern CFMutableDictionaryRef instances;
// True in the module that created and published the map.
extern bool FirstInstancesPlugin;
// The autorelease pool that the first module made because none was in place; never drained.
extern NSAutoreleasePool* pool;

// Brings up Cocoa and finds or creates the shared map; the first module also installs the
// uncaught-exception handler and, when no pool is in place, creates one. Every call after the
// first returns at once. Runs outside any exception guard: a Cocoa exception passes on.
void CocoaInit();
