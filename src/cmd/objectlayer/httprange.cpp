/*
 * Turns a range header into a HTTPRangeSpec, and that into an offset and a length for an object.
 * Parsing does not know the size, so it refuses only what is wrong for every size; whether a range
 * fits is decided in GetLength, on which GetOffsetLength builds. Which of the two positions is
 * present tells the three shapes apart.
 */
#include "cmd/objectlayer/httprange.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "base/strings.h"

namespace vorex {

namespace {

constexpr std::string_view byteRangePrefix = "bytes=";

// One byte position of a range: absent when empty; a leading "+" and text that
// is no decimal 64-bit integer are refused with the caller's message.
struct bytePosition {
    std::optional<int64_t> value;
    Error err;
};

bytePosition parseBytePosition(std::string_view part, std::string_view header, const char* invalidFormat) {
    if (part.empty()) return {};
    if (part.front() == '+') return {{}, Error::New(fmt::format("Byte position ('{}') must not have a sign", part))};
    auto v = ParseInt(part, 10, 64);
    // fmt checks literal formats while compiling; this one is a parameter and needs fmt::runtime,
    // so each caller's message must itself fit the one argument.
    if (!v.ok()) return {{}, Error::New(fmt::format(fmt::runtime(invalidFormat), header))};
    return {*v, {}};
}

}  // namespace

Result<HTTPRangeSpec> parseRequestRangeSpec(std::string_view rangeString) {
    if (!HasPrefix(rangeString, byteRangePrefix)) {
        return Error::New(fmt::format("'{}' does not start with '{}'", rangeString, byteRangePrefix));
    }
    std::string_view byteRange = rangeString.substr(byteRangePrefix.size());
    // The first "-" separates, so the first position can never be negative, while "bytes=5--3"
    // leaves "-3" as the last one, refused below.
    size_t sep = byteRange.find('-');
    if (sep == std::string_view::npos) {
        return Error::New(fmt::format("'{}' does not have a valid range value", rangeString));
    }
    auto first = parseBytePosition(byteRange.substr(0, sep), rangeString,
                                   "'{}' does not have a valid first byte position value");
    if (first.err) return first.err;
    auto last = parseBytePosition(byteRange.substr(sep + 1), rangeString,
                                  "'{}' does not have a valid last byte position value");
    if (last.err) return last.err;
    if (last.value && *last.value < 0) {
        return Error::New(fmt::format("Last byte position is negative ('{}')", *last.value));
    }
    if (first.value && last.value) {
        if (*first.value > *last.value) return errInvalidRange;
        return HTTPRangeSpec{false, *first.value, *last.value};
    }
    if (first.value) return HTTPRangeSpec{false, *first.value, -1};
    if (last.value) {
        if (*last.value == 0) return errInvalidRange;
        return HTTPRangeSpec{true, -*last.value, -1};
    }
    // Only "bytes=-", with both positions absent, gets here.
    return Error::New(fmt::format("'{}' does not have valid range value", rangeString));
}

Result<int64_t> HTTPRangeSpec::GetLength(int64_t resourceSize) const {
    // Qualified because a plain GetLength would find the member itself.
    return ::vorex::GetLength(this, resourceSize);
}

Result<int64_t> GetLength(const HTTPRangeSpec* rs, int64_t resourceSize) {
    if (resourceSize < 0) return Error::New("Resource size cannot be negative");
    if (rs == nullptr) return resourceSize;
    if (rs->IsSuffixLength) {
        // Start holds minus the suffix length; a range value made by hand with
        // INT64_MIN must not overflow the negation.
        const int64_t suffix = rs->Start == INT64_MIN ? INT64_MAX : -rs->Start;
        // A suffix longer than the resource means all of it: bytes=-500 of 200 bytes gives 200. An
        // empty resource gives 0 and no error, unlike bytes=0-, which fails the next check.
        return std::min(suffix, resourceSize);
    }
    if (rs->Start >= resourceSize) return errInvalidRange;
    // An end past the resource is cut to its last byte: bytes=90-199 of 100 gives 99 - 90 + 1 =
    // 10. The check above keeps the result at 1 or more.
    if (rs->End >= 0) return std::min(rs->End, resourceSize - 1) - rs->Start + 1;
    if (rs->End == -1) return resourceSize - rs->Start;
    return Error::New("Unexpected range specification case");
}

OffsetLength GetOffsetLength(const HTTPRangeSpec* rs, int64_t resourceSize) {
    if (rs == nullptr) return {0, resourceSize, {}};
    auto length = GetLength(rs, resourceSize);
    if (!length.ok()) return {0, 0, length.err()};
    int64_t start = rs->Start;
    // Uses the length already cut to the size: the last 50 bytes of 200 start at 150.
    if (rs->IsSuffixLength) start = std::max<int64_t>(resourceSize - *length, 0);
    return {start, *length, {}};
}

}  // namespace vorex
