// A small admin client for the tests: requests signed V4 by a credential
// (the owner's, as admin tools sign) sent over loopback to a server that
// runs the real router and middleware over a four-drive erasure set with a
// stored configuration; and the sealed-payload format made independently
// of the server's code: the Argon2id key from the reference library, the
// stream through the sealed-stream library (OpenSSL's AEADs).
#pragma once

#include <gtest/gtest.h>

#include <argon2.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/http/test_util.h"
#include "base/random.h"
#include "cmd/api/auth_test_env.h"
#include "cmd/config/config_load.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/server/http_middleware.h"
#include "cmd/server/routers.h"
#include "cmd/sets/xl_sets_test_util.h"
#include "strela/strela.h"

namespace vorex::admintest {

inline std::vector<uint8_t> clientKey(const std::string& password, const uint8_t* salt) {
    std::vector<uint8_t> key(32);
    EXPECT_EQ(
        argon2id_hash_raw(1, 65536, 4, password.data(), password.size(), salt, 32, key.data(), key.size()),
        ARGON2_OK);
    return key;
}

inline std::string seal(const std::string& password, const std::string& plain) {
    std::vector<uint8_t> out(32);
    EXPECT_FALSE(CryptoRandom(out));
    strela::Config cfg;
    cfg.Key = clientKey(password, out.data());
    io::BytesReader src(io::AsBytes(plain));
    auto enc = strela::EncryptReader(src, cfg);
    EXPECT_TRUE(enc.ok());
    if (enc.ok()) {
        EXPECT_FALSE(io::ReadAllInto(**enc, out));
    }
    return std::string(out.begin(), out.end());
}

// The plaintext, or "<unsealable>".
inline std::string unseal(const std::string& password, const std::string& payload) {
    if (payload.size() <= 32) return "<unsealable>";
    strela::Config cfg;
    cfg.Key = clientKey(password, reinterpret_cast<const uint8_t*>(payload.data()));
    io::BytesReader src(io::AsBytes(std::string_view(payload).substr(32)));
    auto dec = strela::DecryptReader(src, cfg);
    if (!dec.ok()) return "<unsealable>";
    auto all = io::ReadAll(**dec);
    if (!all.ok()) return "<unsealable>";
    return std::string(all->begin(), all->end());
}

struct answer {
    int status = 0;
    std::string body;
    http::Header header;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    std::string code() const {
        auto j = json();
        return j.is_object() && j.contains("Code") ? j["Code"].get<std::string>() : "";
    }
};

struct sendOpts {
    std::string body;
    bool sign = true;
    bool chunked = false;
    auth::Credentials cred = sigtest::kOwner;
    std::string payload;  // announced payload hash; empty: the body's
    std::vector<std::pair<std::string, std::string>> headers;

    sendOpts Body(std::string b) && {
        body = std::move(b);
        return std::move(*this);
    }
    sendOpts Unsigned() && {
        sign = false;
        return std::move(*this);
    }
    sendOpts Chunked() && {
        chunked = true;
        return std::move(*this);
    }
    sendOpts Cred(auth::Credentials c) && {
        cred = std::move(c);
        return std::move(*this);
    }
    sendOpts Payload(std::string p) && {
        payload = std::move(p);
        return std::move(*this);
    }
};

// The server: the whole router and middleware chain on loopback, the owner
// and identity store of authEnv, a four-drive erasure set published as the
// object layer with the bucket "photos" and a stored configuration.
class AdminServer : public ::testing::Test {
protected:
    void SetUp() override {
        sets = drives.make();
        ASSERT_TRUE(sets);
        setObjectLayer(sets);
        ASSERT_FALSE(sets->MakeBucketWithLocation(Context::Background(), "photos", ""));
        serverConfigV33 cfg = newServerConfig();
        cfg.Credential = sigtest::kOwner;
        cfg.Region = sigtest::kRegion;
        ASSERT_FALSE(saveServerConfig(Context::Background(), *sets, cfg));
        auto h = configureServerHandler(EndpointList{});
        ASSERT_TRUE(h.ok());
        handler = criticalErrorHandler(*h);
        server = http::testing::startServer(handler);
        ASSERT_TRUE(server);
        host = server->URL().substr(std::string("http://").size());
    }
    void TearDown() override {
        if (server) server->Close();
        setObjectLayer(nullptr);
    }

    answer Do(const std::string& method, const std::string& target, sendOpts o = {}) {
        http::ClientRequest req;
        req.Method = method;
        req.URL = server->URL() + target;
        if (o.sign) {
            authtest::signOpts so;
            so.body = o.body;
            so.payload = o.payload;
            so.host = host;
            so.headers = o.headers;
            http::Request signedReq = authtest::signedV4(method, target, o.cred, so);
            req.Header = signedReq.Header;
        } else {
            for (const auto& [k, v] : o.headers) req.Header.Add(k, v);
        }
        io::BytesReader body(io::AsBytes(o.body));
        req.Body = &body;
        req.ContentLength = o.chunked ? -1 : int64_t(o.body.size());
        auto resp = client.Do(Context::Background(), std::move(req));
        EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.err().Message());
        if (!resp.ok()) return {};
        answer a{resp->StatusCode, "", resp->Header};
        auto all = io::ReadAll(*resp->Body);
        if (all.ok()) a.body.assign(all->begin(), all->end());
        ignoreError(resp->Body->Close(), "read whole");
        return a;
    }
    std::string storedText(const std::string& name) {
        auto data = readConfig(Context::Background(), *sets, name);
        return data.ok() ? std::string(data->begin(), data->end()) : "<" + data.err().Message() + ">";
    }
    nlohmann::json stored(const std::string& name = std::string(configFile)) {
        return nlohmann::json::parse(storedText(name), nullptr, false);
    }

    authtest::authEnv env;
    testing::SetsDrives drives{1, 4};
    std::shared_ptr<xlSets> sets;
    http::Handler handler;  // also served in process, for requests made whole by a helper
    std::unique_ptr<http::SimpleServer> server;
    http::Client client;
    std::string host;
    const std::string ownerSecret = sigtest::kOwner.SecretKey;
};

}  // namespace vorex::admintest
