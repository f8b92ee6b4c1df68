// Text helpers: slash-path cleaning, quoting, splitting and trimming, and
// strict number and boolean parsing.
//
// The semantics are those every developer of this system expects from the
// usual systems-language libraries: `Split("a,b,,c", ",")` gives four items,
// `PathClean("a/../..")` gives "..", `ParseInt("0x1f", 0, 64)` gives 31. The
// parse errors name the offending text, in the form
// `strconv.ParseInt: parsing "abc": invalid syntax`, because command-line
// parsing shows them to users as they are.
//
// Case mapping, case folding and white space are ASCII only. All functions are
// pure; safe to call from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace vorex {

// ---- slash paths -------------------------------------------------------------

// The shortest path equivalent to `p` by purely lexical processing: repeated
// "/" collapsed, "." elements removed, ".." elements removed together with the
// element before them, ".." at the start of a rooted path dropped. The result
// never ends in "/" unless it is "/"; an empty path gives ".".
std::string PathClean(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when every element is
// empty (or there are none).
std::string PathJoin(std::initializer_list<std::string_view> elems);
std::string PathJoin(const std::vector<std::string>& elems);
template <class... A>
requires(std::is_convertible_v<const A&, std::string_view>&&...) std::string PathJoin(const A&... elems) {
    return PathJoin(std::initializer_list<std::string_view>{std::string_view(elems)...});
}

// The object layer's join: as PathJoin, and a "/" is appended when the last
// element ends in "/" (a directory object keeps its slash). Only "/"
// separates. Callers check outside input themselves.
std::string pathJoinElems(std::span<const std::string_view> elems);
std::string pathJoin(std::initializer_list<std::string_view> elems);
std::string pathJoin(const std::vector<std::string>& elems);
template <class... S>
std::string pathJoin(const S&... elems) {
    const std::string_view v[] = {std::string_view(elems)...};
    return pathJoinElems(v);
}
inline std::string pathJoin() {
    return std::string();
}

// The last element of `p` after trailing slashes are removed: "." for an empty
// path, "/" for a path of slashes only.
std::string PathBase(std::string_view p);
// All but the last element, cleaned: PathDir("a/b/c") is "a/b", PathDir("a") is ".".
std::string PathDir(std::string_view p);
// The suffix of the last element from its last "." on (".gz" of "a/b.tar.gz"); "" when none.
std::string PathExt(std::string_view p);

// ---- message texts -----------------------------------------------------------

// `s` in double quotes with \", \\, \a, \b, \f, \n, \r, \t, \v escaped, other
// control bytes and invalid UTF-8 bytes as \xNN, non-printable characters as
// \uNNNN or \UNNNNNNNN; printable UTF-8 is kept. Printability is decided from
// the Unicode categories that matter in practice (controls, separators, format
// characters, private use, non-characters); unassigned code points are kept.
std::string quote(std::string_view s);

// The list form of messages: "[a b c]"; "[]" when empty.
std::string listText(const std::vector<std::string>& items);

// ---- searching, trimming, splitting -------------------------------------------

inline bool HasPrefix(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
inline bool HasSuffix(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}
inline bool Contains(std::string_view s, std::string_view sub) {
    return s.find(sub) != std::string_view::npos;
}
// Sets `dst` to `src`, into the room `dst` has. A text of the same length
// is overwritten in place, a short one with a few fixed-size moves instead of
// a call, which is much cheaper than an assignment (records refilled from
// requests of one shape again and again hit this case). `src` may lie in `dst`.
inline void AssignText(std::string& dst, std::string_view src) {
    const size_t n = src.size();
    if (dst.size() != n) return (void)dst.assign(src);
    char* d = dst.data();
    const char* s = src.data();
    // Two moves that overlap cover any length from the move's size to twice
    // it; both loads come before the stores.
    auto pair = [&]<class W>(W) {
        W a, b;
        std::memcpy(&a, s, sizeof(W));
        std::memcpy(&b, s + n - sizeof(W), sizeof(W));
        std::memcpy(d, &a, sizeof(W));
        std::memcpy(d + n - sizeof(W), &b, sizeof(W));
    };
    if (n > 16) {
        std::memmove(d, s, n);
    } else if (n >= 8) {
        pair(uint64_t{});
    } else if (n >= 4) {
        pair(uint32_t{});
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
}
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// Without leading / trailing bytes contained in `cutset` (an ASCII set).
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);

// The pieces of `s` between the separators: Split("a,b,,c", ",") has four
// items, Split("", ",") is [""]. An empty separator splits after each UTF-8
// character (each invalid byte standing alone).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// As Split with at most n pieces, the last one holding the unsplit rest; n == 0
// gives no pieces and n < 0 all of them.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// The pieces of `s` around runs of ASCII white space; none for a blank text.
std::vector<std::string> Fields(std::string_view s);
// `s` split around the first `sep`: {before, after, found}; {s, "", false} when absent.
struct CutResult {
    std::string_view before;
    std::string_view after;
    bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);

std::string Join(const std::vector<std::string>& items, std::string_view sep);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under ASCII case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Every non-overlapping `from` replaced by `to`, left to right. An empty `from`
// matches at the start and after each UTF-8 character.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// ---- numbers and booleans ------------------------------------------------------

// The causes a NumError carries; compare with Is(err, ErrRange).
inline const Error ErrRange = Error::New("value out of range");
inline const Error ErrSyntax = Error::New("invalid syntax");

// A failed number or boolean parse: `strconv.<Func>: parsing "<Num>": <Err>`.
class NumError : public ErrorBase {
public:
    NumError(std::string func, std::string num, Error err)
        : Func(std::move(func)), Num(std::move(num)), Err(std::move(err)) {}
    std::string Message() const override;
    Error Unwrap() const override { return Err; }

    const std::string Func;  // "ParseInt", "ParseUint", "ParseFloat", "ParseBool"
    const std::string Num;   // the input as given
    const Error Err;         // ErrSyntax, ErrRange, or an invalid base / bit size
};

// An integer in `base` (2..36, or 0 to take it from the prefix: "0x" hex, "0o"
// or a leading "0" octal, "0b" binary, else decimal; with base 0 underscores
// may separate digits) that fits `bits` bits (0 means 64). ParseInt takes an
// optional sign, ParseUint none. Errors: NumError with ErrSyntax or ErrRange.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
// A decimal or hexadecimal ("0x1.8p3") floating-point number with optional
// sign and exponent, or "inf", "infinity", "nan" in any case, rounded to
// `bits` (32 or 64) bits. Too large a value is ErrRange; too small gives 0.
Result<double> ParseFloat(std::string_view s, int bits = 64);
// Exactly 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);

}  // namespace vorex
