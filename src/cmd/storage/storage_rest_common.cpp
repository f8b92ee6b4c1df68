#include "cmd/storage/storage_rest_common.h"

#include "base/strings.h"

namespace vorex {

std::string storageRESTDrivePath(std::string_view endpointPath) {
    // Cleaned as a rooted path first, so that ".." elements cannot climb out
    // of the protocol's prefix into other routes.
    std::string drive = PathClean("/" + std::string(endpointPath));
    return PathClean(std::string(storageRESTPrefix) + std::string(storageRESTVersionPrefix) + drive);
}

}  // namespace vorex
