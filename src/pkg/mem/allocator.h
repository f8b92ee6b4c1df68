// How this process's memory allocator gives memory back to the system.
//
// Object data moves through buffers of 1 MiB and more (encode blocks, part
// and shard buffers), taken and freed by many request tasks at once. Left to
// itself the allocator keeps such a buffer, once freed, in the arena of the
// thread that freed it, so the resident size grows to the largest burst the
// process has seen and stays there. Big buffers therefore get mappings of
// their own, given back when freed, and what the arenas keep of smaller
// allocations is handed back on a timer.
//
// Thread safety: TuneAllocator runs once at start-up, before the first
// request task; the trim task runs beside everything else.
#pragma once

#include <cstddef>

#include "base/time.h"

namespace vorex::mem {

// Allocations of this size and more are mapped on their own.
inline constexpr size_t allocatorMapThreshold = size_t{1} << 20;
// How often the arenas' free memory is handed back.
inline constexpr Duration allocatorTrimInterval = std::chrono::seconds(10);

// Sets the allocator's mapping threshold (fixed, so that the allocator does
// not raise it again after the first big buffer is freed).
void TuneAllocator();

// Starts, on its own task for the life of the process, the hand-back of the
// arenas' free memory every allocatorTrimInterval.
void StartAllocatorTrim();

}  // namespace vorex::mem
