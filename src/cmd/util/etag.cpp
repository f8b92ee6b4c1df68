/*
 * Rewrites a copy of the ETag, so `"abc"` comes back as abc and the caller's text stays untouched.
 */
#include "cmd/util/etag.h"

#include <re2/re2.h>

namespace vorex {

const re2::RE2& etagQuotesPattern() {
    static const re2::RE2 pattern("\"*?([^\"]*?)\"*?$");
    return pattern;
}

std::string trimETagQuotes(std::string_view etag) {
    std::string s(etag);
    re2::RE2::GlobalReplace(&s, etagQuotesPattern(), "\\1");
    return s;
}

}  // namespace vorex
