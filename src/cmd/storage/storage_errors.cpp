#include "cmd/storage/storage_errors.h"

#include <algorithm>

namespace vorex {

bool IsOfflineDiskError(const Error& err) {
    return std::any_of(offlineDiskErrors.begin(), offlineDiskErrors.end(),
                       [&](const Error& e) { return err == e; });
}

}  // namespace vorex
