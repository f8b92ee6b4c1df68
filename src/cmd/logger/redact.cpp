/*
 * Decides which header and query parameter names are secret, and blanks such parameters in a raw
 * query. The query is rebuilt piece by piece from its original bytes; decoding serves only to
 * compare names.
 */
#include "cmd/logger/redact.h"

#include "base/strings.h"
#include "base/url.h"

namespace vorex::logger {

namespace {

template <size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view name) {
    for (auto s : list) {
        if (EqualFold(s, name)) return true;
    }
    return false;
}

}  // namespace

bool IsSecretHeader(std::string_view name) {
    return inList(secretHeaders, name) || (name.size() >= internalHeaderPrefix.size() &&
                                                EqualFold(name.substr(0, internalHeaderPrefix.size()), internalHeaderPrefix));
}

bool IsSecretQueryParam(std::string_view name) {
    return inList(secretQueryParams, name);
}

std::string RedactRawQuery(std::string_view rawQuery) {
    std::string out;
    out.reserve(rawQuery.size());
    size_t start = 0;
    while (start <= rawQuery.size()) {
        size_t end = rawQuery.find_first_of("&;", start);
        if (end == std::string_view::npos) end = rawQuery.size();
        std::string_view pair = rawQuery.substr(start, end - start);
        auto cut = Cut(pair, "=");
        // The name as a decoder would see it, so an escaped spelling is caught too.
        auto name = QueryUnescape(cut.before);
        // "X%2DAmz-Signature=abc&b=2" becomes "X%2DAmz-Signature=&b=2". A name with a malformed
        // escape is compared as written, and a pair without "=" has no value to blank.
        if (cut.found && IsSecretQueryParam(name.ok() ? std::string_view(*name) : cut.before)) {
            out.append(cut.before);
            out.push_back('=');
        } else {
            out.append(pair);
        }
        if (end == rawQuery.size()) break;
        // The separator found is copied as it stands, so a mix of "&" and ";" survives.
        out.push_back(rawQuery[end]);
        start = end + 1;
    }
    return out;
}

}  // namespace vorex::logger
