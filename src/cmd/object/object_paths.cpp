/*
 * Provides lexical slash-path cleaning and joining, fresh identifiers, hex digests and ETag
 * unquoting, without touching a file system. Both joins pass through one function, which skips
 * empty elements, cleans the joined text and restores a trailing slash. The hex digests build on
 * the raw ones. The ETag pattern is the one piece of shared state, built on first use.
 */
#include "cmd/object/object_paths.h"

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/random.h"
#include "sha256accel/sha256accel.h"

namespace vorex {

// Resolves "." and ".." by text alone. The empty path becomes ".", as does a relative path that
// cancels out, such as "a/..".
std::string cleanSlashPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." removes the part before it unless that is itself a kept "..". At the root it
            // is dropped: "/a/../../b" gives "/b", while "a/../../b" gives "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // a relative path keeps leading ".."
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string pathJoinElems(std::span<const std::string_view> elems) {
    std::string joined;
    bool any = false;
    for (std::string_view e : elems) {
        if (e.empty()) continue;
        if (any) joined += '/';
        joined += e;
        any = true;
    }
    if (!any) return std::string();
    std::string out = cleanSlashPath(joined);
    // Cleaning strips a final slash, so it is put back when the last element had one: "a" and "b/"
    // give "a/b/".
    if (!elems.empty() && !elems.back().empty() && elems.back().back() == '/') out += '/';
    return out;
}

std::string pathJoin(std::initializer_list<std::string_view> elems) {
    return pathJoinElems(std::span(elems.begin(), elems.size()));
}

std::string pathJoin(const std::vector<std::string>& elems) {
    std::vector<std::string_view> v(elems.begin(), elems.end());
    return pathJoinElems(v);
}

std::string mustGetUUID() {
    auto u = NewUUID();
    // No identifier can be made without randomness: the request is aborted
    // through the critical-error guard, which logs the cause.
    if (!u.ok()) throw CriticalError(u.err());
    return std::move(*u);
}

std::array<uint8_t, 16> getMD5Sum(std::span<const uint8_t> data) {
    return MD5Sum(data);
}

std::string getMD5Hash(std::span<const uint8_t> data) {
    return HexEncode(getMD5Sum(data));
}

std::array<uint8_t, 32> getSHA256Sum(std::span<const uint8_t> data) {
    return sha256accel::Sum256(data);
}

std::string getSHA256Hash(std::span<const uint8_t> data) {
    return HexEncode(getSHA256Sum(data));
}

const re2::RE2& etagQuotesPattern() {
    // Compiled once, on the first call. The `$` ties a match to the end of the text, and the group
    // keeps what stands between the quotes: "\"abc\"" becomes "abc".
    static const re2::RE2 pattern("\"*?([^\"]*?)\"*?$");
    return pattern;
}

std::string trimETagQuotes(std::string_view etag) {
    std::string s(etag);
    re2::RE2::GlobalReplace(&s, etagQuotesPattern(), "\\1");
    return s;
}

}  // namespace vorex
