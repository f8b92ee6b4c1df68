#include "cmd/server/globals.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "cmd/logger/logger.h"

namespace vorex {

EndpointList serverEndpoints;
uint64_t erasureSetDriveCount = 0;
std::atomic<bool> isErasureMode{false};
Chan<int> osSignals(1);
set::StringSet bucketDomainIPs;

bool IsDocker() {
    struct stat st {};
    if (::stat("/.dockerenv", &st) == 0) return true;
    const int e = errno;
    if (e != ENOENT) logger::LogIf(Context::Background(), SysError("stat", "/.dockerenv", e));
    return false;
}

}  // namespace vorex
