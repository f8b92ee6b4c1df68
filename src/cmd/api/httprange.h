// HTTPRangeSpec: one parsed byte range of a request, resolved against the
// size of an object into an offset and a length.
//
// No range is the absence of a range value (a null pointer), not a value; the
// free functions below accept an absent range.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/result.h"

namespace vorex {

// A range that cannot be satisfied for the resource.
inline const Error errInvalidRange = Error::New("Invalid range");

// The three shapes: bytes=first-last {false, first, last}; bytes=first-
// {false, first, -1}; bytes=-n {true, -n, -1}.
struct HTTPRangeSpec {
    bool IsSuffixLength = false;
    int64_t Start = 0;  // for a suffix range, minus the number of last bytes asked for
    int64_t End = -1;   // inclusive; -1 for an open end and for every suffix range

    // The number of bytes of the range for a resource of `resourceSize`
    // bytes. Errors: "Resource size cannot be negative", errInvalidRange for a
    // start at or beyond the size, "Unexpected range specification case" for
    // an end below -1.
    Result<int64_t> GetLength(int64_t resourceSize) const;
};

struct [[nodiscard]] OffsetLength {
    int64_t offset = 0;
    int64_t length = 0;
    Error err;
};

// GetLength of an absent range: the whole size (a negative size still fails).
Result<int64_t> GetLength(const HTTPRangeSpec* rs, int64_t resourceSize);
// The start offset and length of the range. An absent range gives (0, size)
// without any check; otherwise GetLength's error comes with (0, 0), and the
// offset of a suffix range is the size minus its length, never below 0.
OffsetLength GetOffsetLength(const HTTPRangeSpec* rs, int64_t resourceSize);

}  // namespace vorex
