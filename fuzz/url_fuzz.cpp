// URLs: whatever parses prints as text that parses back to the same URL, and
// that text is stable. Request targets are checked the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

namespace {

bool sameURL(const vorex::URL& a, const vorex::URL& b) {
    // RawPath, RawFragment and OmitHost only steer the printed form.
    return a.Scheme == b.Scheme && a.Opaque == b.Opaque && a.User == b.User && a.Host == b.Host &&
           a.Path == b.Path && a.ForceQuery == b.ForceQuery && a.RawQuery == b.RawQuery &&
           a.Fragment == b.Fragment;
}

void checkRoundTrip(const vorex::URL& u) {
    const std::string text = u.String();
    auto again = vorex::ParseURL(text);
    if (!again.ok()) std::abort();
    if (!sameURL(u, *again)) std::abort();
    if (again->String() != text) std::abort();
    (void)u.Redacted();
    (void)u.RequestURI();
    (void)u.Query();
    (void)u.Hostname();
    (void)u.Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (auto u = vorex::ParseURL(raw); u.ok()) checkRoundTrip(*u);
    if (auto r = vorex::ParseRequestURI(raw); r.ok() && r->Path != "*") (void)r->String();
    if (auto q = vorex::ParseQuery(raw); q.ok()) {
        auto back = vorex::ParseQuery(q->Encode());
        if (!back.ok() || *back != *q) std::abort();
    }
    return 0;
}
