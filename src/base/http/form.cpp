/*
 * Merges a request's form body and URL query into one set of values. The body is read and parsed
 * first, and only when method and content type call for it; a failure there returns before the
 * query is parsed.
 */
#include "base/http/form.h"

#include "base/http/multipart.h"
#include "base/io.h"

namespace vorex::http {

namespace {

bool hasFormBody(const Request& r) {
    if (r.Method != "POST" && r.Method != "PUT" && r.Method != "PATCH") return false;
    auto mt = ParseMediaType(r.Header.Get("Content-Type"));
    return mt.ok() && mt->Type == "application/x-www-form-urlencoded";
}

}  // namespace

Result<Values> ParseForm(Request& r, int64_t maxBodyBytes) {
    Values out;
    if (hasFormBody(r) && r.Body) {
        std::vector<uint8_t> body;
        // With a bound of 10 up to 11 bytes come through: 11 proves the body too long, exactly 10
        // passes.
        auto limited = io::LimitReader(*r.Body, maxBodyBytes + 1);
        if (Error err = io::ReadAllInto(limited, body)) return err;
        if (static_cast<int64_t>(body.size()) > maxBodyBytes) return ErrFormBodyTooLarge;
        auto fields = ParseQuery(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (!fields.ok()) return fields.err();
        out = std::move(*fields);
    }
    auto query = ParseQuery(r.URL.RawQuery);
    if (!query.ok()) return query.err();
    for (auto& [k, vs] : *query) {
        for (auto& v : vs) out.Add(k, std::move(v));
    }
    return out;
}

}  // namespace vorex::http
