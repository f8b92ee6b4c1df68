// A loopback identity provider for the token tests: it publishes a key set
// made of OpenSSL-generated keys at "<URL>/jwks", and can be told to answer
// 404, a document that is not JSON, or a set with a symmetric ("oct") key.
// It counts the fetches it served.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/http/server.h"
#include "base/jwt_test_keys.h"
#include "pkg/net/url.h"

namespace vorex::jwttest {

// Keys made once per process: RSA generation is slow.
struct providerKeys {
    keyPair rsa = keyPair::RSA(2048);
    keyPair p256 = keyPair::EC("P-256");
    keyPair p384 = keyPair::EC("P-384");
};
inline const providerKeys& sharedKeys() {
    static const providerKeys k;
    return k;
}

class jwksServer {
public:
    enum class Mode { Serve, NotFound, BadJSON, Hang };

    jwksServer() {
        const providerKeys& k = sharedKeys();
        doc_ = {{"keys", {k.rsa.jwk("rsa1"), k.p256.jwk("ec256"), k.p384.jwk("ec384")}}};
        http::ServerOptions o;
        o.Handler = [this](http::ResponseWriter& w, http::Request&) {
            fetches++;
            std::string body;
            Mode mode;
            {
                std::lock_guard l(mu_);
                mode = mode_;
                body = doc_.dump();
            }
            switch (mode) {
                case Mode::NotFound: http::WriteText(w, 404, "404 page not found\n"); return;
                case Mode::BadJSON: body = "{\"keys\": [ not json"; break;
                case Mode::Hang: {
                    // Holds the answer until released (or the server closes).
                    std::unique_lock l(mu_);
                    cv_.wait_for(l, std::chrono::seconds(20), [this] { return released_; });
                    return;
                }
                case Mode::Serve: break;
            }
            w.Header().Set("Content-Type", "application/json");
            (void)w.WriteString(body);
        };
        auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(o));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.err().Message());
        if (s.ok()) server_ = std::move(*s);
    }

    std::string URL() const { return server_->URL() + "/jwks"; }
    net::URL url() const {
        auto u = net::ParseURL(URL());
        EXPECT_TRUE(u.ok());
        return *u;
    }
    void setMode(Mode m) {
        std::lock_guard l(mu_);
        mode_ = m;
    }
    void setDocument(nlohmann::json doc) {
        std::lock_guard l(mu_);
        doc_ = std::move(doc);
    }
    nlohmann::json document() {
        std::lock_guard l(mu_);
        return doc_;
    }

    // Lets answers held by Mode::Hang finish.
    void release() {
        {
            std::lock_guard l(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    ~jwksServer() {
        release();
        if (server_) server_->Close();
    }

    std::atomic<int> fetches{0};

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;     // guarded by mu_
    Mode mode_ = Mode::Serve;   // guarded by mu_
    nlohmann::json doc_;        // guarded by mu_
    std::unique_ptr<http::SimpleServer> server_;
};

}  // namespace vorex::jwttest
