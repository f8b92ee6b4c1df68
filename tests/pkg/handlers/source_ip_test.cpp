/*
 * Checks how a request's client address and scheme are derived from proxy headers, which count
 * only when the connection comes from a trusted proxy. The trusted set lives outside the requests,
 * so a test that needs a proxy holds a trustScope for its duration. Requests are built by hand
 * from header pairs and a remote address, without a server or socket.
 */
#include "pkg/handlers/source_ip.h"

#include <gtest/gtest.h>

#include "base/http/handler.h"

namespace vorex::handlers {
namespace {

// Trusts the given proxies for one test, and nobody afterwards.
class trustScope {
public:
    explicit trustScope(std::vector<std::string> hosts) { SetTrustedProxies(std::move(hosts)); }
    // Without this reset a later test in the same process would inherit the proxies, and the check
    // that nobody is trusted by default would fail.
    ~trustScope() { SetTrustedProxies({}); }
};

// The remote address is stored as given, so a case can also pass one that has no port.
http::Request request(const std::vector<std::pair<const char*, const char*>>& headers, const char* remote) {
    http::Request r;
    for (auto [k, v] : headers) r.Header.Add(k, v);
    r.RemoteAddr = remote;
    return r;
}

// The cases fix the precedence X-Forwarded-For, X-Real-Ip, Forwarded, then the connection. A
// Forwarded value loses its quotes but keeps brackets and port, as in "[2001:db8:cafe::17]:4711",
// while the connection's "[::1]:9000" is reduced to "::1", the form in which the trusted host is
// listed.
TEST(GetSourceIP, ThroughATrustedProxyTheProxyHeadersThenTheConnection) {
    trustScope trust({"10.0.0.9", "::1"});
    struct Case {
        std::vector<std::pair<const char*, const char*>> headers;
        const char* remote;
        const char* want;
    } cases[] = {
        {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1, 10.0.0.2"}}, "10.0.0.9:1", "203.0.113.7"},
        // A comma without a blank is not the separator.
        {{{"X-Forwarded-For", "203.0.113.7,10.0.0.1"}}, "10.0.0.9:1", "203.0.113.7,10.0.0.1"},
        {{{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-Ip", "198.51.100.1"}}, "10.0.0.9:1", "203.0.113.7"},
        {{{"X-Real-Ip", "198.51.100.1"}, {"Forwarded", "for=192.0.2.60"}}, "10.0.0.9:1", "198.51.100.1"},
        {{{"Forwarded", "for=192.0.2.60;proto=http;by=203.0.113.43"}}, "10.0.0.9:1", "192.0.2.60"},
        {{{"Forwarded", "By=a; FOR=\"[2001:db8:cafe::17]:4711\""}}, "10.0.0.9:1", "[2001:db8:cafe::17]:4711"},
        {{{"Forwarded", "for=192.0.2.43, for=198.51.100.17"}}, "10.0.0.9:1", "192.0.2.43"},
        {{{"Forwarded", "for=192.0.2.43)x"}}, "10.0.0.9:1", "192.0.2.43"},
        // An empty for= value is passed over for the next one.
        {{{"Forwarded", "for=;for=192.0.2.44"}}, "10.0.0.9:1", "192.0.2.44"},
        {{{"Forwarded", "proto=https"}}, "10.0.0.9:1", "10.0.0.9"},
        {{{"X-Forwarded-For", "203.0.113.7"}}, "[::1]:9000", "203.0.113.7"},
        {{}, "[::1]:9000", "::1"},
    };
    for (const auto& c : cases) {
        // The last case has no headers, so the message must test for that before it reads the
        // first one.
        EXPECT_EQ(GetSourceIP(request(c.headers, c.remote)), c.want)
            << c.remote << " " << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST(GetSourceIP, AnyOtherClientIsKnownByItsConnection) {
    const std::vector<std::pair<const char*, const char*>> spoofed = {
        {"X-Forwarded-For", "203.0.113.7"}, {"X-Real-Ip", "198.51.100.1"}, {"Forwarded", "for=192.0.2.60"}};
    // The default: nobody is trusted.
    EXPECT_TRUE(TrustedProxies().empty());
    EXPECT_EQ(GetSourceIP(request(spoofed, "10.0.0.9:51000")), "10.0.0.9");
    EXPECT_EQ(GetSourceIP(request(spoofed, "[::1]:9000")), "::1");
    // With no port to split off there is no host, and the result is empty rather than a header's
    // address.
    EXPECT_EQ(GetSourceIP(request(spoofed, "no-port")), "");
    EXPECT_EQ(GetSourceIP(request({}, "10.0.0.9:51000")), "10.0.0.9");

    // With a proxy configured, a different client is still not believed.
    trustScope trust({"10.0.0.1"});
    EXPECT_EQ(GetSourceIP(request(spoofed, "10.0.0.9:51000")), "10.0.0.9");
    EXPECT_EQ(GetSourceIP(request(spoofed, "10.0.0.1:51000")), "203.0.113.7");
}

// The order kept is the sorted one, not the given one: b, a, b becomes a, b.
TEST(SetTrustedProxies, KeepsEachHostOnceInOrder) {
    trustScope trust({"b", "a", "b"});
    EXPECT_EQ(TrustedProxies(), (std::vector<std::string>{"a", "b"}));
}

TEST(GetSourceScheme, ProxyHeadersInOrder) {
    trustScope trust({"10.0.0.9"});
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
        // Only the two schemes the server answers by.
        {{{"X-Forwarded-Proto", "gopher"}}, ""},
        {{{"X-Forwarded-Scheme", "javascript"}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetSourceScheme(request(c.headers, "10.0.0.9:1")), c.want)
            << (c.headers.empty() ? "" : c.headers.back().second);
    }
}

TEST(GetSourceScheme, AnyOtherClientNamesNoScheme) {
    const std::vector<std::pair<const char*, const char*>> spoofed = {
        {"X-Forwarded-Proto", "gopher"}, {"X-Forwarded-Scheme", "https"}, {"Forwarded", "for=a;proto=https"}};
    EXPECT_EQ(GetSourceScheme(request(spoofed, "10.0.0.9:51000")), "");
    // A lone valid https shows that the untrusted peer is the reason for the empty result; the
    // "gopher" above would be turned down even from a trusted proxy.
    EXPECT_EQ(GetSourceScheme(request({{"X-Forwarded-Proto", "https"}}, "10.0.0.9:51000")), "");
    trustScope trust({"10.0.0.1"});
    EXPECT_EQ(GetSourceScheme(request({{"X-Forwarded-Proto", "https"}}, "10.0.0.9:51000")), "");
    EXPECT_EQ(GetSourceScheme(request({{"X-Forwarded-Proto", "https"}}, "10.0.0.1:51000")), "https");
}

}  // namespace
}  // namespace vorex::handlers
