// Handing memory that the process freed back to the system.
//
// malloc keeps freed blocks to reuse them, resident, until something
// allocates from them again. After a burst that frees much at once (an
// instance configuration of many devices parsed and dropped) the next large
// blocks still come from fresh mappings, so the freed pages stay resident
// beside them; ReleaseFreedMemory returns every whole free page of every
// malloc arena at once.
//
// It walks the allocator's free lists (a few milliseconds for tens of
// MiB): for moments like a Start, not for a hot path. Callable from any
// thread.
#pragma once

namespace rowcast {

void ReleaseFreedMemory();

}  // namespace rowcast
