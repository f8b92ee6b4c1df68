// The S3 routes against arbitrary requests: the input is a method, a Host, a
// request target and a header value, one per line. Whatever matches names a
// bucket (and an object on object routes); every request is then served, so
// that the 405 and not-found answers and the handlers' early errors run on
// any path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/router.h"
#include "base/url.h"
#include "cmd/api/api_router.h"
#include "cmd/util/server_values.h"

namespace {

class discardWriter final : public vorex::http::ResponseWriter {
public:
    vorex::http::Header& Header() override { return header_; }
    void WriteHeader(int) override { written_ = true; }
    vorex::io::WriteResult Write(std::span<const uint8_t> p) override {
        written_ = true;
        return {p.size(), {}};
    }
    vorex::Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override { return written_; }

private:
    vorex::http::Header header_;
    bool written_ = false;
};

const vorex::http::Router& routes() {
    static const auto* router = [] {
        vorex::bucketDomains.Store({"example.com"});
        auto* r = new vorex::http::Router();
        vorex::registerAPIRouter(*r, true, false);
        return r;
    }();
    return *router;
}

std::vector<std::string_view> lines(std::string_view s, size_t n) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < n) {
        auto nl = s.find('\n');
        if (nl == std::string_view::npos) break;
        out.push_back(s.substr(0, nl));
        s.remove_prefix(nl + 1);
    }
    out.push_back(s);
    out.resize(n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    auto parts = lines(std::string_view(reinterpret_cast<const char*>(data), size), 4);
    auto u = vorex::ParseRequestURI(parts[2]);
    if (!u.ok()) return 0;
    vorex::http::Request r;
    r.Method = std::string(parts[0]);
    r.Host = std::string(parts[1]);
    r.URL = *u;
    r.RequestURI = std::string(parts[2]);
    r.Header.Set("X-Amz-Copy-Source", std::string(parts[3]));
    r.Header.Set("Content-Type", std::string(parts[3]));

    vorex::http::RouteMatch m;
    if (routes().Match(r, m) && m.MatchedRoute) {
        const std::string& name = m.MatchedRoute->GetName();
        if (name != vorex::listBucketsAPIName && m.Vars["bucket"].empty()) std::abort();
        for (const auto& rt : vorex::bucketAPIRoutes()) {
            if (rt.apiName == name && rt.object && m.Vars["object"].empty()) std::abort();
        }
    }
    discardWriter w;
    routes().ServeHTTP(w, r);
    return 0;
}
