/*
 * Recognises client metadata keys that would pass for the server's own and builds the error that
 * refuses them, looking at the request's headers before its query parameters.
 */
#include "cmd/api/reserved_metadata.h"

#include <string>

#include "base/strings.h"
#include "cmd/api/handler_utils.h"

namespace vorex {

namespace {
constexpr std::string_view internalPrefixLower = "x-vorex-internal-";
}  // namespace

bool isReservedUserMetadataKey(std::string_view key) {
    const std::string lower = ToLower(key);
    for (std::string_view prefix : userMetadataKeyPrefixes) {
        const std::string p = ToLower(prefix);
        // Both parts have to follow each other directly: "x-amz-meta-x-vorex-internal-foo" is
        // reserved, while "x-amz-meta-foo-x-vorex-internal-" is ordinary metadata.
        if (HasPrefix(lower, p) && HasPrefix(std::string_view(lower).substr(p.size()), internalPrefixLower)) {
            return true;
        }
    }
    return false;
}

std::string findReservedUserMetadata(const http::Request& r) {
    for (const auto& f : r.Header) {
        if (isReservedUserMetadataKey(f.Key)) return f.Key;
    }
    for (const auto& [k, v] : r.Query()) {
        if (isReservedUserMetadataKey(k)) return k;
    }
    return "";
}

APIError reservedMetadataError(std::string_view key) {
    return APIError{"InvalidArgument", "The metadata key " + std::string(key) + " is reserved for internal use.",
                    400};
}

}  // namespace vorex
