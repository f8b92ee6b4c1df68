// A small loopback S3 stand-in for the client's tests: it records every
// request it receives and answers from a script, so that tests can ask for
// the answers a real server does not give on demand (503 SlowDown, region
// refusals, redirects). Also a clock whose waits end at once and a writer
// that collects text.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/io.h"
#include "base/retry_timer.h"
#include "base/http/test_certs.h"
#include "s3client/api.h"
#include "s3client/transport.h"

namespace vorex::s3client::testing {

struct Seen {
    std::string method;
    std::string target;  // the request target as received
    std::string host;
    http::Header header;
    std::string body;
    std::string proto;  // "HTTP/1.1" or "HTTP/2.0"
};

struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> header;
};

inline const std::string kLocationUSEast =
    R"(<?xml version="1.0" encoding="UTF-8"?><LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/"></LocationConstraint>)";

inline std::string errorDoc(const std::string& code, const std::string& region = "") {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>m</Message>";
    if (!region.empty()) s += "<Region>" + region + "</Region>";
    return s + "<RequestId>r1</RequestId></Error>";
}

class FakeS3 {
public:
    using Script = std::function<Answer(const Seen&, int index)>;

    explicit FakeS3(Script script, std::shared_ptr<const http::ServerTLS> tls = nullptr)
        : script_(std::move(script)) {
        http::ServerOptions o;
        o.TLS = std::move(tls);
        o.Handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
        auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(o));
        EXPECT_TRUE(s.ok()) << s.err().Message();
        if (s.ok()) server_ = std::move(*s);
    }
    ~FakeS3() {
        if (server_) server_->Close();
    }

    std::string addr() const { return server_->Addr(); }
    std::vector<Seen> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // Requests other than location lookups.
    std::vector<Seen> operations() const {
        std::vector<Seen> out;
        for (auto& s : seen()) {
            if (s.target.find("?location=") == std::string::npos) out.push_back(s);
        }
        return out;
    }

private:
    void serve(http::ResponseWriter& w, http::Request& r) {
        Seen s{r.Method, r.RequestURI, r.Host, r.Header, "", r.Proto};
        auto all = io::ReadAll(*r.Body);
        if (all.ok()) s.body.assign(all->begin(), all->end());
        int index;
        {
            std::lock_guard lk(mu_);
            index = static_cast<int>(seen_.size());
            seen_.push_back(s);
        }
        Answer a = script_(s, index);
        for (auto& [k, v] : a.header) w.Header().Add(k, v);
        w.WriteHeader(a.status);
        if (!a.body.empty()) (void)w.WriteString(a.body);
    }

    Script script_;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    std::unique_ptr<http::SimpleServer> server_;
};

// Waits of no time; counts them.
class InstantClock final : public Clock {
public:
    Time Now() const override { return realClock().Now(); }
    Monotime Monotonic() const override { return realClock().Monotonic(); }
    int sleeps() const { return sleeps_; }

protected:
    uint64_t schedule(Monotime, std::function<void()> fn) override {
        fn();
        return 1;
    }
    bool cancel(uint64_t) override { return false; }
    bool sleepImpl(Duration, const Signal* cancel) override {
        sleeps_++;
        return !(cancel && cancel->IsClosed());
    }

private:
    std::atomic<int> sleeps_{0};
};

class StringWriter final : public io::Writer {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override {
        text.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    std::string text;
};

// A reader that cannot seek.
class OnceReader final : public io::Reader {
public:
    explicit OnceReader(std::string s) : s_(std::move(s)) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (off_ >= s_.size()) return {0, io::ErrEOF};
        size_t n = std::min(p.size(), s_.size() - off_);
        std::memcpy(p.data(), s_.data() + off_, n);
        off_ += n;
        return {n, {}};
    }

private:
    std::string s_;
    size_t off_ = 0;
};

inline constexpr const char* kAccess = "AKIATESTKEY0123";
inline constexpr const char* kSecret = "test-secret-key-0123456789";

// A V4 client of the fake whose retries do not wait.
inline std::shared_ptr<Client> clientOf(const std::string& addr, bool secure, InstantClock& clock) {
    auto c = NewV4(addr, kAccess, kSecret, secure);
    EXPECT_TRUE(c.ok()) << c.err().Message();
    if (!c.ok()) return nullptr;
    (*c)->setRetryTimerOptions({.clock = &clock, .random = [] { return 0.5; }});
    if (!secure) {
        http::ClientOptions o;
        o.ProxyFromEnvironment = false;
        (*c)->SetCustomTransport(std::make_shared<http::Client>(o));
    }
    return *c;
}

// A TLS set-up for 127.0.0.1 made by a test CA, and a transport that trusts it
// and offers the protocols the default transport offers. The server accepts
// `protos` in that order of preference.
struct LoopbackTLS {
    http::testing::TestCA ca;
    std::shared_ptr<const http::ServerTLS> server;
    std::shared_ptr<http::Client> transport;

    explicit LoopbackTLS(std::vector<std::string> protos = {"http/1.1"}) {
        auto pair = ca.Issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost");
        auto cert = http::TLSCertificate::FromPEM(pair.cert, pair.key);
        EXPECT_TRUE(cert.ok());
        http::ServerTLSConfig cfg;
        cfg.Certificate = *cert;
        cfg.NextProtos = std::move(protos);
        auto tls = http::ServerTLS::New(cfg);
        EXPECT_TRUE(tls.ok());
        server = *tls;
        http::ClientOptions o;
        o.HTTP2 = defaultTransportOptions(true).HTTP2;
        o.TLS.RootCAsPEM = ca.CertPEM();
        o.ProxyFromEnvironment = false;
        transport = std::make_shared<http::Client>(o);
    }
};

inline std::string bodyOf(http::ClientResponse& r) {
    auto all = io::ReadAll(*r.Body);
    return all.ok() ? std::string(all->begin(), all->end()) : std::string("<read error>");
}

}  // namespace vorex::s3client::testing
