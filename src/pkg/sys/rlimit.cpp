/*
 * Reads the open-file limits with getrlimit, widens both to 64 bits and returns a failure inside
 * the result.
 */
#include "pkg/sys/rlimit.h"

#include <sys/resource.h>

#include <cerrno>

namespace vorex::sys {

Limits GetMaxOpenFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Limits{0, 0, SysError("getrlimit", "RLIMIT_NOFILE", errno)};
    return Limits{static_cast<uint64_t>(rl.rlim_cur), static_cast<uint64_t>(rl.rlim_max), {}};
}

}  // namespace vorex::sys
