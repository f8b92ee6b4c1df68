// The process's resource limits as the operating system reports them.
//
// Thread safety: safe from any task.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace vorex::sys {

struct Limits {
    uint64_t Current = 0;  // the soft limit
    uint64_t Maximum = 0;  // the hard limit
    Error Err;             // the query's failure; both limits are 0 then
};

// The open-file limit (RLIMIT_NOFILE); an unlimited value reads as the
// largest uint64_t.
Limits GetMaxOpenFileLimit();

}  // namespace vorex::sys
