#include "pkg/mem/allocator.h"

#include <malloc.h>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"

namespace vorex::mem {

void TuneAllocator() {
    // A threshold set by hand also stops the allocator from moving it up
    // when a mapped buffer is freed; the trim threshold keeps the top of the
    // main heap from holding more than one such buffer.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(allocatorMapThreshold));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * allocatorMapThreshold));
}

void StartAllocatorTrim() {
    static Signal never;
    go([] { RunEveryTick(realClock(), allocatorTrimInterval, never, [] { ::malloc_trim(0); }); });
}

}  // namespace vorex::mem
