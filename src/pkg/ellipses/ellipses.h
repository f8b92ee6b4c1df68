// Endpoint ranges: "{N...M}" inside a drive argument, and their expansion.
//
// An argument such as "http://node{1...4}/export{01...16}" holds one or more
// ranges; `FindEllipsesPatterns` splits it into `Pattern`s (right-most range
// first) and `ArgPattern::Expand` lists every drive it stands for, the
// left-most range varying fastest. Bounds are decimal, or hexadecimal when
// either bound needs it; leading zeros of the bounds are kept in the values.
//
// Thread safety: pure functions over values; the regular expression is
// compiled once on first use and only read afterwards.
#pragma once

#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vorex::ellipses {

// The most values one argument may expand to. Far above any real layout
// (32 servers of 16 drives each is 512); it only stops a typo from exhausting memory.
inline constexpr uint64_t kMaxExpandedArgs = 1u << 16;
// The most text one argument may expand to, all its expanded arguments
// together. Zero-padded bounds make values wide: a short argument could
// otherwise ask for gigabytes.
inline constexpr uint64_t kMaxExpandedBytes = 16u << 20;

// One range of an argument with the literal text around it.
struct Pattern {
    std::string Prefix;            // literal text before the range; only the left-most range has one
    std::string Suffix;            // literal text up to the next range on the right, or the end
    std::vector<std::string> Seq;  // the range's values, ascending, already formatted

    // Prefix + value + Suffix for every value, in Seq order.
    std::vector<std::string> Expand() const;

    friend bool operator==(const Pattern&, const Pattern&) = default;
};

// The patterns of one argument, right-most range first: element 0 is the
// range nearest the end of the argument, the last element the left-most.
class ArgPattern : public std::vector<Pattern> {
public:
    using vector::vector;

    // Every combination as a list of texts that, joined without a separator,
    // form one expanded argument. The left-most range varies fastest and the
    // right-most slowest: "/r{1...2}/s{1...2}" gives /r1/s1, /r2/s1, /r1/s2, /r2/s2.
    std::vector<std::vector<std::string>> Expand() const;
};

// True when every text contains "..." or contains both "{" and "}"; true for no texts.
bool HasEllipses(const std::vector<std::string>& args);
template <class... Texts>
bool HasEllipses(const Texts&... args) {
    return HasEllipses(std::vector<std::string>{std::string(std::string_view(args))...});
}

// The error for an argument whose ranges cannot be recognised.
Error ErrInvalidEllipsesFormatFn(std::string_view arg);

// The patterns of one argument. Errors: the format error when the argument
// has no complete range or braces are left outside its ranges; "Invalid
// argument", the number reader's error or "Incorrect range start ..." for a
// bad range; the range error when the expansion would exceed
// kMaxExpandedArgs values or kMaxExpandedBytes of text.
Result<ArgPattern> FindEllipsesPatterns(std::string_view arg);

}  // namespace vorex::ellipses
