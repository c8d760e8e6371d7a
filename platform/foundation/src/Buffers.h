// The byte buffers behind NSData and the hash tables: those of the common allocator (every one
// 64-byte aligned, big ones backed by huge pages), raising when there is no room.
#pragma once

#include <common/Allocation.h>

#include <cstddef>

namespace foundation {

// A new buffer of `size` bytes (more than 0), contents undefined. Raises NSMallocException
// when the system has no room for it.
void* AllocateBuffer(std::size_t size);
using dare::common::FreeBuffer;

}  // namespace foundation
