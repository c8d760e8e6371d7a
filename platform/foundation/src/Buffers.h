// The byte buffers behind NSData: every one 64-byte aligned, big ones backed by huge pages.
#pragma once

#include <cstddef>

namespace foundation {

// A new buffer of `size` bytes (more than 0), contents undefined. Raises NSMallocException
// when the system has no room for it.
void* AllocateBuffer(std::size_t size);
void FreeBuffer(void* buffer);

}  // namespace foundation
