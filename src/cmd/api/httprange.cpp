/*
 * Turns a parsed byte range and an object size into a byte count and a start offset. For a range
 * that is present, GetOffsetLength runs GetLength first and derives the offset only from a
 * successful length.
 */
#include "cmd/api/httprange.h"

#include <algorithm>

namespace vorex {

Result<int64_t> HTTPRangeSpec::GetLength(int64_t resourceSize) const {
    return ::vorex::GetLength(this, resourceSize);
}

Result<int64_t> GetLength(const HTTPRangeSpec* rs, int64_t resourceSize) {
    if (resourceSize < 0) return Error::New("Resource size cannot be negative");
    if (rs == nullptr) return resourceSize;
    if (rs->IsSuffixLength) {
        // Start holds minus the suffix length; a range value made by hand with
        // INT64_MIN must not overflow the negation.
        const int64_t suffix = rs->Start == INT64_MIN ? INT64_MAX : -rs->Start;
        return std::min(suffix, resourceSize);
    }
    if (rs->Start >= resourceSize) return errInvalidRange;
    // An end past the last byte is clipped: bytes=5-20 of 10 bytes gives min(20, 9) - 5 + 1 = 5.
    if (rs->End >= 0) return std::min(rs->End, resourceSize - 1) - rs->Start + 1;
    if (rs->End == -1) return resourceSize - rs->Start;
    return Error::New("Unexpected range specification case");
}

OffsetLength GetOffsetLength(const HTTPRangeSpec* rs, int64_t resourceSize) {
    if (rs == nullptr) return {0, resourceSize, {}};
    auto length = GetLength(rs, resourceSize);
    if (!length.ok()) return {0, 0, length.err()};
    int64_t start = rs->Start;
    // bytes=-3 of 10 bytes has length 3, so it starts at 10 - 3 = 7.
    if (rs->IsSuffixLength) start = std::max<int64_t>(resourceSize - *length, 0);
    return {start, *length, {}};
}

}  // namespace vorex
