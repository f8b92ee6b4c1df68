// HTTPRangeSpec: one byte range of a request ("Range" or
// "X-Amz-Copy-Source-Range"), parsed from its header and resolved against the
// size of an object into an offset and a length. Only a single range is
// understood.
//
// No range is the absence of a range value (a null pointer), not a value; the
// free functions below accept an absent range.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string_view>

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

// The range of a header "bytes=first-last", "bytes=first-" or "bytes=-n".
// Never throws; the first failing check gives a plain error with the header
// text in it, except first > last and "bytes=-0", which give errInvalidRange.
Result<HTTPRangeSpec> parseRequestRangeSpec(std::string_view rangeString);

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
