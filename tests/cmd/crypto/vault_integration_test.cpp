// The Vault service against a transit server of our own: Vault is not a
// Debian package, so these tests run a small HTTP server on loopback that
// answers the AppRole login, the token renewal, data-key generation and
// decryption the way the service relies on.
#include "cmd/crypto/vault.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/http/server.h"
#include "base/random.h"
#include "cmd/crypto/error.h"
#include "testutil/openssl_certs.h"

namespace vorex::crypto {
namespace {

using nlohmann::json;
namespace vh = vorex::http;

// Real time, unlike the ManualClock the tests advance by hand: a request that never arrives fails
// its test after 20 seconds, whatever the manual clock says.
constexpr auto waitLimit = std::chrono::seconds(20);

// The test transit server. Its state is guarded by `mu`; tests wait on `cv`
// for the renewal task's requests.
class transitServer {
public:
    // Over TLS when `tls` is given.
    explicit transitServer(std::shared_ptr<const vh::ServerTLS> tls = nullptr) {
        vh::ServerOptions o;
        // The handler captures `this`, so the object must stay at one address while the server
        // runs; its mutex member already rules out copying and moving.
        o.Handler = [this](vh::ResponseWriter& w, vh::Request& r) { serve(w, r); };
        o.TLS = std::move(tls);
        // Port 0 lets the system choose a free port, so parallel runs do not collide. Tests have
        // to take the address from URL().
        auto s = vh::SimpleServer::Start("127.0.0.1:0", std::move(o));
        // A gtest ASSERT cannot be used in a constructor, and going on would leave server_ null
        // for URL() and the destructor.
        if (!s.ok()) std::abort();
        server_ = std::move(*s);
    }
    // Closes the server while mu, keys_ and seen_ still exist, since the handler works on them.
    ~transitServer() { server_->Close(); }

    std::string URL() const { return server_->URL(); }

    // Settings of the answers.
    std::string roleID = "role-1";
    std::string secretID = "s3cr3t-approle";
    // Sent as lease_duration, in seconds, by both the login and the renewal answer. The renewal
    // tests derive their delays from it: 60 means a renewal after 30.
    int64_t ttl = 60;
    // Used by the renewal answer alone; the login answer says true whatever this holds.
    bool renewable = true;
    bool loginWithoutAuth = false;
    std::optional<std::string> plaintextOverride;  // served instead of the data key when set
    // Wins over plaintextOverride: the answer then has a ciphertext but no plaintext field.
    bool omitPlaintext = false;
    // A request outside this prefix gets a 404, so a test that changes it proves that the service
    // puts the same prefix on its paths.
    std::string prefix = "/v1";

    // One request as it arrived: the path still has its prefix, and a body that was not a JSON
    // object is kept as an empty object.
    struct Seen {
        std::string path, authorization;
        json body;
    };

    // Counts login attempts, refused ones included, because serve() adds to it before it looks at
    // the credentials.
    int logins() {
        std::lock_guard lk(mu);
        return logins_;
    }
    // Counts renewals made with a valid token. A refused one stops at the token check and shows up
    // in requests() alone.
    int renewals() {
        std::lock_guard lk(mu);
        return renewals_;
    }
    // Returns a copy, so a test can walk through it while the handler goes on appending.
    std::vector<Seen> requests() {
        std::lock_guard lk(mu);
        return seen_;
    }
    // Forgets every token, as a Vault whose tokens expired does.
    void revokeTokens() {
        // logins_ keeps its value, so the next login issues a new name and a forgotten token
        // cannot become valid again.
        std::lock_guard lk(mu);
        tokens_.clear();
    }
    void setRenewable(bool r) {
        // Takes the lock because the renewal task may have a request in service at this moment.
        std::lock_guard lk(mu);
        renewable = r;
    }
    // Waits until `pred` holds (a hard limit keeps a broken task from hanging the test).
    bool waitFor(const std::function<bool()>& pred) {
        // The predicate runs with mu held, so it has to use the ...Locked getters; logins() or
        // renewals() would lock the same mutex a second time. It is tested before the first wait,
        // so a request that came earlier counts too.
        std::unique_lock lk(mu);
        return cv.wait_for(lk, waitLimit, [&] { return pred(); });
    }
    int loginsLocked() const { return logins_; }
    int renewalsLocked() const { return renewals_; }
    size_t requestsLocked() const { return seen_.size(); }

    std::mutex mu;
    std::condition_variable cv;

private:
    void answer(vh::ResponseWriter& w, int status, const json& j) {
        // A null value gives an answer without a body; that is what `{}` passed for the JSON turns
        // into.
        std::string body = j.is_null() ? std::string() : j.dump();
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(status);
        if (!body.empty()) (void)w.WriteString(body);
    }

    void serve(vh::ResponseWriter& w, vh::Request& r) {
        auto raw = io::ReadAll(*r.Body);
        // With exceptions turned off, bad JSON yields a discarded value instead of a throw. The
        // next line makes that, and any non-object, an empty object, so the body.value() calls
        // below can fall back to their defaults.
        json body = json::parse(raw.ok() ? std::string(raw->begin(), raw->end()) : std::string(), nullptr, false);
        if (!body.is_object()) body = json::object();
        // Held until the answer is written. A test woken by waitFor gets the mutex only after
        // that, and so sees the counter, the token list and the request list in step.
        std::unique_lock lk(mu);
        // Recorded before routing and before the token check, so refused requests are counted as
        // well; the lost-token test waits for exactly such a request.
        seen_.push_back({r.URL.Path, r.Header.Get("Authorization"), body});
        std::string path = r.URL.Path;
        cv.notify_all();
        if (r.Method != "PUT" || path.rfind(prefix + "/", 0) != 0) return answer(w, 404, {{"errors", {"no route"}}});
        // Cuts the prefix but keeps the slash after it: "/v1/auth/approle/login" becomes
        // "/auth/approle/login".
        path = path.substr(prefix.size());

        if (path == "/auth/approle/login") {
            logins_++;
            cv.notify_all();
            if (body.value("role_id", "") != roleID || body.value("secret_id", "") != secretID) {
                return answer(w, 400, {{"errors", {"invalid role or secret ID"}}});
            }
            if (loginWithoutAuth) return answer(w, 200, {{"data", json::object()}});
            // Numbered by attempt, not by success: after two failed logins the first good token is
            // "tok-3".
            std::string token = "tok-" + std::to_string(logins_);
            tokens_.push_back(token);
            return answer(w, 200, {{"auth", {{"client_token", token}, {"lease_duration", ttl}, {"renewable", true}}}});
        }
        // Stands after the login route, which has no token to show yet, and before all the others.
        if (!tokenValid(r.Header.Get("Authorization"))) return answer(w, 403, {{"errors", {"permission denied"}}});
        if (path == "/auth/token/renew-self") {
            renewals_++;
            cv.notify_all();
            // Hands back the token it was called with. The 7 skips "Bearer ", which tokenValid has
            // just matched.
            return answer(w, 200, {{"auth", {{"client_token", r.Header.Get("Authorization").substr(7)},
                                             {"lease_duration", ttl},
                                             {"renewable", renewable}}}});
        }
        const std::string gen = "/transit/datakey/plaintext/", dec = "/transit/decrypt/";
        if (path.rfind(gen, 0) == 0) {
            std::array<uint8_t, 32> key;
            if (CryptoRandom(key)) return answer(w, 500, {});
            // The ciphertext is just the index of the key in keys_, so the first key issued by a
            // server is "vault:v1:0" and decryption finds it by number.
            std::string ct = "vault:v1:" + std::to_string(keys_.size());
            keys_.push_back({path.substr(gen.size()), body.value("context", ""), key});
            json data = {{"ciphertext", ct}};
            if (!omitPlaintext) data["plaintext"] = plaintextOverride ? *plaintextOverride : Base64Encode(key);
            return answer(w, 200, {{"data", data}});
        }
        if (path.rfind(dec, 0) == 0) {
            std::string ct = body.value("ciphertext", "");
            const std::string tag = "vault:v1:";
            if (ct.rfind(tag, 0) != 0) return answer(w, 400, {{"errors", {"invalid ciphertext"}}});
            size_t i = std::stoul(ct.substr(tag.size()));
            // The index is checked first, as the other two tests read keys_[i]. Key name and
            // context must both equal those given at generation, which is how this server stands
            // in for Vault's binding of a data key to its context.
            if (i >= keys_.size() || keys_[i].name != path.substr(dec.size()) ||
                keys_[i].context != body.value("context", "")) {
                return answer(w, 400, {{"errors", {"cipher: message authentication failed"}}});
            }
            return answer(w, 200, {{"data", {{"plaintext", Base64Encode(keys_[i].key)}}}});
        }
        answer(w, 404, {{"errors", {"no route"}}});
    }

    bool tokenValid(const std::string& authorization) const {
        // Each token issued stays valid until revokeTokens, even after a later login.
        for (const auto& t : tokens_) {
            if (authorization == "Bearer " + t) return true;
        }
        return false;
    }

    struct issued {
        std::string name, context;
        std::array<uint8_t, 32> key;
    };
    int logins_ = 0;
    int renewals_ = 0;
    std::vector<std::string> tokens_;
    std::vector<issued> keys_;
    std::vector<Seen> seen_;
    std::unique_ptr<vh::SimpleServer> server_;
};

// Copies the server's current credentials, so a test can spoil the config without changing what
// the server accepts. Namespace and CAPath keep their defaults.
VaultConfig configFor(const transitServer& t) {
    VaultConfig v;
    v.Endpoint = t.URL();
    v.Auth.Type = "approle";
    v.Auth.AppRole.ID = t.roleID;
    v.Auth.AppRole.Secret = t.secretID;
    v.Key.Name = "my-key";
    return v;
}

TEST(VaultService, DataKeysRoundTripBoundToTheirContext) {
    // The server and the clock are declared before the service and so outlive it; its renewal task
    // uses both.
    transitServer t;
    ManualClock clock;
    VaultOptions o{.RenewalClock = &clock};
    auto kms = NewVault(configFor(t), o);
    ASSERT_TRUE(kms.ok()) << kms.err().Message();

    Context ctx{{"bucket", "photos/2020"}};
    auto key = (*kms)->GenerateKey("my-key", ctx);
    ASSERT_TRUE(key.ok()) << key.err().Message();
    EXPECT_EQ(std::string(key->Sealed.begin(), key->Sealed.end()), "vault:v1:0");
    auto opened = (*kms)->UnsealKey("my-key", key->Sealed, ctx);
    ASSERT_TRUE(opened.ok()) << opened.err().Message();
    EXPECT_EQ(*opened, key->Plaintext);
    // Both calls reuse a genuine ciphertext, so the refusals come from the context and the key
    // name, not from a broken sealed key.
    EXPECT_TRUE((*kms)->UnsealKey("my-key", key->Sealed, Context{{"bucket", "other"}}).err());
    EXPECT_TRUE((*kms)->UnsealKey("other-key", key->Sealed, ctx).err());

    // What went on the wire: the paths under /v1, the bearer token of the
    // login, the context as base64 of its canonical text.
    bool found = false;
    for (const auto& s : t.requests()) {
        if (s.path != "/v1/transit/datakey/plaintext/my-key") continue;
        found = true;
        EXPECT_EQ(s.authorization, "Bearer tok-1");
        EXPECT_EQ(s.body["context"], Base64Encode(std::string_view(R"({"bucket":"photos/2020"})")));
    }
    EXPECT_TRUE(found);
    // The login has to come first, since any other route needs its token. `auto` copies the entry;
    // a reference would dangle once the temporary list is gone.
    auto login = t.requests().front();
    EXPECT_EQ(login.path, "/v1/auth/approle/login");
    EXPECT_EQ(login.body, (json{{"role_id", "role-1"}, {"secret_id", "s3cr3t-approle"}}));
}

// Without a CA path of its own the service trusts the roots it is given (the
// server passes its pool: the system's roots and its CAs folder).
TEST(VaultService, TrustsTheGivenRootsWithoutACAPath) {
    testutil::OpenSSLCerts fx;
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx.leaf("vault", "P-256"));
    auto pair = vh::TLSCertificate::FromPEM(fx.read("vault.crt"), fx.read("vault.key"));
    ASSERT_TRUE(pair.ok()) << pair.err().Message();
    vh::ServerTLSConfig tc;
    tc.Certificate = *pair;
    auto tls = vh::ServerTLS::New(std::move(tc));
    ASSERT_TRUE(tls.ok()) << tls.err().Message();
    transitServer t(*tls);
    // Over plain http no certificate would be checked and the trust tests below would mean
    // nothing.
    ASSERT_TRUE(t.URL().starts_with("https://"));
    ManualClock clock;

    // NewVault logs in before it returns, so a certificate it does not trust shows up here as a
    // failed result.
    EXPECT_FALSE(NewVault(configFor(t), {.RenewalClock = &clock}).ok()) << "the system roots do not know the CA";
    auto kms = NewVault(configFor(t), {.RenewalClock = &clock, .RootCAsPEM = fx.read("ca.crt")});
    ASSERT_TRUE(kms.ok()) << kms.err().Message();
    EXPECT_TRUE((*kms)->GenerateKey("my-key", Context{{"bucket", "b"}}).ok());

    // A CA path of its own wins over the given roots.
    VaultConfig own = configFor(t);
    // A self-signed certificate that has no part in the chain of vault.crt.
    ASSERT_TRUE(fx.run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key "
                       "-out other.crt -days 1 -subj /CN=other-ca"));
    own.CAPath = fx.path("other.crt");
    // The right CA is still among the given roots, so this failure shows that CAPath replaces them
    // and does not add to them.
    EXPECT_FALSE(NewVault(own, {.RenewalClock = &clock, .RootCAsPEM = fx.read("ca.crt")}).ok());
}

TEST(VaultService, NamespacePrefixesEveryPath) {
    transitServer t;
    // Login and data-key requests without the namespace would get a 404, so the two successes
    // below cover both paths.
    t.prefix = "/v1/team/a";
    ManualClock clock;
    VaultConfig v = configFor(t);
    v.Namespace = "team/a";
    auto kms = NewVault(v, {.RenewalClock = &clock});
    ASSERT_TRUE(kms.ok()) << kms.err().Message();
    EXPECT_TRUE((*kms)->GenerateKey("my-key", Context{}).ok());
}

TEST(VaultService, LoginFailuresAndMalformedAnswers) {
    transitServer t;
    ManualClock clock;
    VaultConfig wrong = configFor(t);
    wrong.Auth.AppRole.Secret = "not-the-secret";
    auto r = NewVault(wrong, {.RenewalClock = &clock});
    ASSERT_FALSE(r.ok());
    // The error may carry the server's status but must not leak the secret into logs.
    EXPECT_EQ(r.err().Message().find("not-the-secret"), std::string::npos) << r.err().Message();
    EXPECT_NE(r.err().Message().find("400"), std::string::npos) << r.err().Message();

    // Changed without mu: no NewVault has succeeded yet, so no renewal task is sending requests.
    t.loginWithoutAuth = true;
    EXPECT_EQ(NewVault(configFor(t), {.RenewalClock = &clock}).err(), errVaultNoAuthInfo);
    t.loginWithoutAuth = false;

    auto kms = NewVault(configFor(t), {.RenewalClock = &clock});
    ASSERT_TRUE(kms.ok()) << kms.err().Message();
    // Data keys must be exactly 32 bytes, so the lengths 16, 33 and 0 all have to fail. An empty
    // plaintext is still served as a field; leaving the field out takes `omit`.
    struct Case {
        const char* name;
        std::string plaintext;
        bool omit;
        vorex::Error want;  // empty: any error
    } cases[] = {
        {"16-byte data key is not padded", Base64Encode(std::array<uint8_t, 16>{}), false, errKMSInvalidDataKey},
        {"33-byte data key", Base64Encode(std::array<uint8_t, 33>{}), false, errKMSInvalidDataKey},
        {"empty data key", "", false, errKMSInvalidDataKey},
        {"no plaintext", "", true, errKMSMalformedAnswer},
        {"not base64", "***", false, {}},
    };
    for (const auto& c : cases) {
        {
            // The inner scope gives mu back before GenerateKey; the handler needs it, and the call
            // would otherwise wait for an answer that cannot come.
            std::lock_guard lk(t.mu);
            t.plaintextOverride = c.plaintext;
            t.omitPlaintext = c.omit;
        }
        auto k = (*kms)->GenerateKey("my-key", Context{});
        ASSERT_FALSE(k.ok()) << c.name;
        if (c.want) {
            EXPECT_EQ(k.err(), c.want) << c.name << ": " << k.err().Message();
        }
    }
}

TEST(VaultService, RenewalRenewsAtOnceThenAtHalfTheTimeToLive) {
    transitServer t;
    t.ttl = 60;
    ManualClock clock;
    auto kms = NewVault(configFor(t), {.RenewalClock = &clock});
    ASSERT_TRUE(kms.ok()) << kms.err().Message();

    // The clock has not moved yet, so this renewal came without any delay.
    ASSERT_TRUE(t.waitFor([&] { return t.renewalsLocked() == 1; }));
    // Waits until the task has set its next timer. Advancing earlier would let the timer start
    // from the later time and fire too late.
    clock.WaitForTimers(1);
    auto renew = t.requests().back();
    EXPECT_EQ(renew.path, "/v1/auth/token/renew-self");
    EXPECT_EQ(renew.body, (json{{"increment", 60}}));
    EXPECT_EQ(renew.authorization, "Bearer tok-1");

    // Half of 60 is 30: at 29 seconds nothing may be sent, and the one second after that brings
    // the second renewal.
    clock.Advance(std::chrono::seconds(29));
    EXPECT_EQ(t.renewals(), 1);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(t.waitFor([&] { return t.renewalsLocked() == 2; }));
    clock.WaitForTimers(1);
    EXPECT_EQ(t.logins(), 1);
}

TEST(VaultService, NotRenewableTokenLogsInAgainAfterOneRetryDelay) {
    transitServer t;
    // Half of 40 makes the retry delay 20 seconds, which the test splits into 19 and 1.
    t.ttl = 40;
    t.renewable = false;
    ManualClock clock;
    auto kms = NewVault(configFor(t), {.RenewalClock = &clock});
    ASSERT_TRUE(kms.ok()) << kms.err().Message();
    ASSERT_TRUE(t.waitFor([&] { return t.renewalsLocked() == 1; }));
    clock.WaitForTimers(1);
    EXPECT_EQ(t.logins(), 1) << "no immediate login";

    clock.Advance(std::chrono::seconds(19));
    EXPECT_EQ(t.logins(), 1);
    // Set before the last second, so the renewal that follows the new login is accepted and the
    // task does not drop its token again.
    t.setRenewable(true);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(t.waitFor([&] { return t.loginsLocked() == 2 && t.renewalsLocked() == 2; }));
    clock.WaitForTimers(1);
    EXPECT_EQ(t.requests().back().authorization, "Bearer tok-2");
}

TEST(VaultService, LostTokenIsReplacedByAFreshLogin) {
    transitServer t;
    t.ttl = 10;
    ManualClock clock;
    auto kms = NewVault(configFor(t), {.RenewalClock = &clock});
    ASSERT_TRUE(kms.ok()) << kms.err().Message();
    ASSERT_TRUE(t.waitFor([&] { return t.renewalsLocked() == 1; }));
    clock.WaitForTimers(1);

    t.revokeTokens();
    // Requests made while the token is lost fail at Vault.
    EXPECT_TRUE((*kms)->GenerateKey("my-key", Context{}).err());
    clock.Advance(std::chrono::seconds(5));  // the renewal fails: the login is forgotten
    // A refused renewal does not raise renewals_, so the test counts requests: login, renewal,
    // refused data key, refused renewal.
    ASSERT_TRUE(t.waitFor([&] { return t.requestsLocked() >= 4; }));
    clock.WaitForTimers(1);
    EXPECT_EQ(t.logins(), 1);
    clock.Advance(std::chrono::seconds(5));  // one retry delay later: a fresh login and renewal
    ASSERT_TRUE(t.waitFor([&] { return t.loginsLocked() == 2 && t.renewalsLocked() == 2; }));
    clock.WaitForTimers(1);
    auto k = (*kms)->GenerateKey("my-key", Context{});
    EXPECT_TRUE(k.ok()) << k.err().Message();
}

// Half of zero would make the task renew without pause; MinRetryDelay takes over, so nothing comes
// after 2 seconds and the second renewal comes after 3.
TEST(VaultService, ZeroTimeToLiveWaitsAtLeastTheMinimumDelay) {
    transitServer t;
    t.ttl = 0;
    ManualClock clock;
    auto kms = NewVault(configFor(t), {.RenewalClock = &clock, .MinRetryDelay = std::chrono::seconds(3)});
    ASSERT_TRUE(kms.ok()) << kms.err().Message();
    ASSERT_TRUE(t.waitFor([&] { return t.renewalsLocked() == 1; }));
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::seconds(2));
    EXPECT_EQ(t.renewals(), 1);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(t.waitFor([&] { return t.renewalsLocked() == 2; }));
    clock.WaitForTimers(1);
}

}  // namespace
}  // namespace vorex::crypto
