// HTTPS on loopback with the server's own TLS material: the node's HTTP server
// serves the watched pair, a pair rewritten in place is seen by the next
// handshake without a restart, the protocol versions, suites and curves of
// the server's TLS settings, and outbound clients that trust the CAs folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/client.h"
#include "cmd/http/server.h"
#include "cmd/server/certs.h"
#include "testutil/eventually.h"
#include "testutil/openssl_certs.h"

namespace vorex {
namespace {

using namespace std::chrono_literals;

// The standard output of `cmd` (standard error dropped) and whether it exited 0.
std::pair<std::string, bool> capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return {"", false};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    return {out, rc == 0};
}

class HTTPSServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fx = new testutil::OpenSSLCerts();
        ASSERT_TRUE(fx->ok());
        ASSERT_TRUE(fx->leaf("a", "P-256"));
        ASSERT_TRUE(fx->leaf("b", "rsa"));
    }
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }

    void SetUp() override {
        put("public.crt", fx->read("a.crt"));
        put("private.key", fx->read("a.key"));
        certs::Options o;
        o.onReload = [this](const Error& err) { reloads->Send(err); };
        auto cfg = getTLSConfig(certs.path(), environment(), o);
        ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
        ASSERT_TRUE(cfg->tlsEnabled);
        watcher = cfg->watcher;
        auto tls = httpserver::NewServerTLS(watcher->Callback());
        ASSERT_TRUE(tls.ok()) << tls.err().Message();
        srv = httpserver::NewServer({"127.0.0.1:0"}, [](http::ResponseWriter& w, http::Request&) {
            ignoreError(w.WriteString("hello over tls").err, "the client may be gone");
        }, *tls);
        srv->ShutdownPollInterval = 5ms;
        thread = std::thread([this] { startErr = srv->Start(); });
        ASSERT_TRUE(testutil::eventually([&] { return !srv->ListenerAddrs().empty(); }));
        addr = srv->ListenerAddrs()[0];
        port = addr.substr(addr.rfind(':') + 1);
    }
    void TearDown() override {
        if (srv) ignoreError(srv->Shutdown(), "the test is over");
        if (thread.joinable()) thread.join();
        srv.reset();
    }

    void put(const std::string& name, const std::string& data) {
        std::ofstream out(certs / name, std::ios::binary | std::ios::trunc);
        out << data;
    }

    // The answer's status and body of a GET with the project's client.
    std::pair<int, std::string> get(const std::string& rootsPEM) {
        http::ClientOptions o;
        o.TLS.RootCAsPEM = rootsPEM;
        o.ConnectTimeout = 10s;
        http::Client c(o);
        http::ClientRequest req;
        req.URL = "https://localhost:" + port + "/";
        auto r = c.Do(Context::Background(), std::move(req));
        if (!r.ok()) return {0, r.err().Message()};
        auto body = io::ReadAll(*r->Body);
        return {r->StatusCode, body.ok() ? std::string(body->begin(), body->end()) : ""};
    }

    // s_client with `args`; its output and whether the handshake succeeded.
    std::pair<std::string, bool> sClient(const std::string& args) {
        return capture("echo | openssl s_client -connect 127.0.0.1:" + port + " -servername localhost " + args);
    }
    std::string servedFingerprint() {
        auto [out, ok] = capture("echo | openssl s_client -connect 127.0.0.1:" + port +
                                 " -servername localhost 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
        return ok ? out : "";
    }
    std::string fingerprintOf(const std::string& name) {
        return capture("openssl x509 -noout -fingerprint -sha256 -in " + fx->path(name)).first;
    }

    static testutil::OpenSSLCerts* fx;
    testutil::TempDir certs;
    std::shared_ptr<certs::Certs> watcher;
    std::unique_ptr<httpserver::Server> srv;
    std::thread thread;
    Error startErr;
    std::string addr, port;
    std::shared_ptr<Chan<Error>> reloads = std::make_shared<Chan<Error>>(16);
};
testutil::OpenSSLCerts* HTTPSServer::fx = nullptr;

TEST_F(HTTPSServer, AnswersAndPicksUpARewrittenPair) {
    auto [status, body] = get(fx->read("ca.crt"));
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(body, "hello over tls");
    EXPECT_EQ(servedFingerprint(), fingerprintOf("a.crt"));

    // Rewrite both files in place: the certificate first (no match with the
    // old key yet), then the key.
    put("public.crt", fx->read("b.crt"));
    auto first = reloads->RecvFor(10s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first) << "a certificate without its key must not load";
    EXPECT_EQ(servedFingerprint(), fingerprintOf("a.crt"));
    put("private.key", fx->read("b.key"));
    auto second = reloads->RecvFor(10s);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << second->Message();
    EXPECT_EQ(servedFingerprint(), fingerprintOf("b.crt"));
    std::tie(status, body) = get(fx->read("ca.crt"));
    EXPECT_EQ(status, 200) << body;

    // A client that does not trust the CA refuses the server.
    std::tie(status, body) = get("");
    EXPECT_EQ(status, 0);
}

TEST_F(HTTPSServer, ProtocolVersionsSuitesAndCurves) {
    struct Case {
        const char* name;
        std::string args;
        bool ok;
        const char* want;  // in the output when ok
    };
    const Case cases[] = {
        {"TLS 1.0", "-tls1 -cipher DEFAULT@SECLEVEL=0", false, nullptr},
        {"TLS 1.1", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, nullptr},
        {"TLS 1.2 takes the server's first suite", "-tls1_2", true, "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS 1.2 AES-GCM", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true, "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.2 without ECDHE", "-tls1_2 -cipher AES128-GCM-SHA256", false, nullptr},
        {"TLS 1.2 CBC suite", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", false, nullptr},
        {"TLS 1.3", "-tls1_3", true, "TLSv1.3"},
        {"curve X25519", "-tls1_3 -curves X25519", true, "Server Temp Key: X25519"},
        {"the server's curve order", "-tls1_2 -curves P-256:X25519", true, "Server Temp Key: X25519"},
        {"curve P-256", "-tls1_2 -curves P-256", true, "prime256v1"},
        {"curve P-384 only", "-tls1_2 -curves P-384", false, nullptr},
        {"ALPN", "-alpn h2,http/1.1", true, "ALPN protocol: http/1.1"},
    };
    for (const auto& c : cases) {
        auto [out, ok] = sClient(c.args);
        // s_client exits 0 also after some failed handshakes: a session
        // shows as a negotiated cipher.
        bool handshake = ok && out.find("Cipher is (NONE)") == std::string::npos &&
                         out.find("New, ") != std::string::npos;
        EXPECT_EQ(handshake, c.ok) << c.name << "\n" << out;
        if (c.ok && c.want) {
            EXPECT_NE(out.find(c.want), std::string::npos) << c.name << "\n" << out;
        }
    }
}

TEST_F(HTTPSServer, OutboundClientsTrustTheCAsFolder) {
    std::filesystem::create_directories(certs / "CAs");
    put("CAs/ca.crt", fx->read("ca.crt"));
    auto roots = getRootCAs(certs / "CAs");
    ASSERT_FALSE(roots.err) << roots.err.Message();
    ASSERT_FALSE(roots.pool.empty());
    auto [status, body] = get(roots.pool);
    EXPECT_EQ(status, 200) << body;
}

}  // namespace
}  // namespace vorex
