#include "family/MemoryBlockConversion.h"

#include "family/HostEntries.h"

#include <cstring>

REALmemoryBlockStruct* DAREBuildMemoryblock(const void* bytes, RBInteger length) {
  if (bytes == nullptr || length <= 0) {
    return nullptr;
  }
  REALmemoryBlockStruct* block = DARENewMemoryBlock(length);
  if (block == nullptr) {
    return nullptr;
  }
  void* destination = DAREMemoryBlockGetPtr(block);
  if (destination == nullptr) {
    DAREUnlockObject(block);
    return nullptr;
  }
  std::memcpy(destination, bytes, static_cast<size_t>(length));
  return block;
}

REALmemoryBlockStruct* NSDataRB(NSData* data) {
  if (data == nullptr) {
    return nullptr;
  }
  // Both messages go before the host is asked for a block, so that one that raises leaves none.
  const void* bytes = objc_msgSend(data, &NSData::bytes);
  const NSUInteger length = objc_msgSend(data, &NSData::length);
  return DAREBuildMemoryblock(bytes, static_cast<RBInteger>(length));
}

NSData* NewNSData(REALmemoryBlockStruct* block) {
  if (block == nullptr) {
    return nullptr;
  }
  const void* bytes = DAREMemoryBlockGetPtr(block);
  const RBInteger size = DAREMemoryBlockGetSize(block);
  // Taken as unsigned, a negative size would ask Cocoa to copy nearly the whole address space.
  if (size < 0) {
    return nullptr;
  }
  return NSData::dataWithBytes_length(bytes, static_cast<NSUInteger>(size));
}
