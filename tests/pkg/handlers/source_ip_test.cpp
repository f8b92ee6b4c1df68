#include "pkg/handlers/source_ip.h"

#include <gtest/gtest.h>

#include "base/http/handler.h"

namespace vorex::handlers {
namespace {

TEST(GetSourceIP, ProxyHeadersThenTheConnection) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> headers;
        const char* remote;
        const char* want;
    } cases[] = {
        {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1, 10.0.0.2"}}, "10.0.0.9:1", "203.0.113.7"},
        {{{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-Ip", "198.51.100.1"}}, "10.0.0.9:1", "203.0.113.7"},
        {{{"X-Real-Ip", "198.51.100.1"}, {"Forwarded", "for=192.0.2.60"}}, "10.0.0.9:1", "198.51.100.1"},
        {{{"Forwarded", "for=192.0.2.60;proto=http;by=203.0.113.43"}}, "10.0.0.9:1", "192.0.2.60"},
        {{{"Forwarded", "By=a; FOR=\"[2001:db8:cafe::17]:4711\""}}, "10.0.0.9:1", "[2001:db8:cafe::17]:4711"},
        {{{"Forwarded", "for=192.0.2.43, for=198.51.100.17"}}, "10.0.0.9:1", "192.0.2.43"},
        {{{"Forwarded", "proto=https"}}, "10.0.0.9:1", "10.0.0.9"},
        {{}, "[::1]:9000", "::1"},
        {{}, "10.0.0.9:51000", "10.0.0.9"},
        {{}, "no-port", ""},
    };
    for (const auto& c : cases) {
        http::Request r;
        for (auto [k, v] : c.headers) r.Header.Add(k, v);
        r.RemoteAddr = c.remote;
        EXPECT_EQ(GetSourceIP(r), c.want)
            << c.remote << " " << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST(GetSourceScheme, ProxyHeadersInOrder) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> headers;
        const char* want;
    } cases[] = {
        {{{"X-Forwarded-Proto", "HTTPS"}, {"X-Forwarded-Scheme", "http"}}, "https"},
        {{{"X-Forwarded-Scheme", "Http"}, {"Forwarded", "for=a;proto=https"}}, "http"},
        {{{"Forwarded", "for=192.0.2.60;proto=https;by=203.0.113.43"}}, "https"},
        {{{"Forwarded", "For=192.0.2.60, PROTO=HTTP"}}, "http"},
        {{{"Forwarded", "for=;for=192.0.2.60 proto=https"}}, "https"},
        {{{"Forwarded", "proto=https;for=192.0.2.60"}}, ""},
        {{{"Forwarded", "for=192.0.2.60;by=x;proto=https"}}, ""},
        {{{"Forwarded", "for=192.0.2.60;proto=ftp"}}, ""},
        {{{"Forwarded", "for=192.0.2.60"}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        http::Request r;
        for (auto [k, v] : c.headers) r.Header.Add(k, v);
        EXPECT_EQ(GetSourceScheme(r), c.want) << (c.headers.empty() ? "" : c.headers.back().second);
    }
}

}  // namespace
}  // namespace vorex::handlers
