// Bytes between host memory blocks and Cocoa's NSData. Each direction copies, so neither side
// ever points into the other's storage; each answers null or nil for null or nil.
#pragma once

#include "family/Cocoa.h"

#include <DarePluginSDK.h>

// A new host memory block holding a copy of `length` bytes, with one lock for the caller; null
// for null bytes, a length of 0 or less, or a host that gives no block or no bytes.
REALmemoryBlockStruct* DAREBuildMemoryblock(const void* bytes, RBInteger length);
// A new host memory block holding a copy of the bytes of `data`; null for nil or empty data.
REALmemoryBlockStruct* NSDataRB(NSData* data);
// A new autoreleased NSData holding a copy of the bytes of `block` (empty for an empty block);
// nil for a null block and for a size the host reports as negative.
NSData* NewNSData(REALmemoryBlockStruct* block);
