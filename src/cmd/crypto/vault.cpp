/*
 * Gets data keys from a Vault server over HTTP and keeps the login behind those calls alive.
 * NewVault checks the settings, builds the API base and the TLS roots, logs in once and only then
 * starts the renewal task. The service and that task share one vaultState: both send their
 * requests through its write method, which reads the current token under a mutex, while a fresh
 * login replaces it. Destroying the service closes the stop signal and waits for the task, so the
 * task never outlives the service.
 */
#include "cmd/crypto/vault.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/bytes_reader.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/json_detail.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/url.h"
#include "cmd/crypto/error.h"

namespace vorex::crypto {

namespace {

using nlohmann::json;

// Answers of the few calls made here are small; anything larger is refused
// before it is held.
constexpr size_t maxAnswerBytes = 1 << 20;

// A login or renewal answer: what the renewal task keeps of it.
struct secretInfo {
    // Half of this time, with a lower bound, is the wait before the next renewal.
    Duration TTL{0};
    bool Renewable = false;
};

bool isLoopbackHost(const std::string& host) {
    if (EqualFold(host, "localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// The API base "<endpoint>/v1[/<namespace>]", or why the endpoint is refused.
Result<std::string> apiBase(const VaultConfig& config) {
    auto u = ParseURL(config.Endpoint);
    if (!u.ok() || u->Host.empty()) {
        return vorex::Error::New(fmt::format("crypto: invalid hashicorp vault endpoint: {}", config.Endpoint));
    }
    std::string scheme = ToLower(u->Scheme);
    if (scheme != "https" && scheme != "http") {
        return vorex::Error::New(fmt::format("crypto: invalid hashicorp vault endpoint: {}", config.Endpoint));
    }
    if (scheme == "http" && !isLoopbackHost(u->Hostname())) {
        return vorex::Error::New(
            "crypto: the hashicorp vault endpoint must use https unless it is on a loopback address");
    }
    std::string base(TrimSuffix(config.Endpoint, "/"));
    base += "/v1";
    // Empty parts are dropped, so stray slashes in the namespace do no harm: "/a/b/" gives
    // "/v1/a/b". Each part is escaped by itself, which keeps the slashes between parts as
    // separators.
    for (const auto& part : Split(config.Namespace, "/")) {
        if (!part.empty()) base += "/" + PathEscape(part);
    }
    return base;
}

// Appends the PEM text of one file, or of each regular file directly inside a directory, to the
// roots in `tls`. The first file that cannot be opened ends the reading with an error.
vorex::Error readCAs(const std::string& path, http::ClientTLSConfig& tls) {
    std::error_code ec;
    auto readFile = [](const std::filesystem::path& p, std::string& out) {
        std::ifstream f(p, std::ios::binary);
        if (!f) return false;
        std::ostringstream ss;
        ss << f.rdbuf();
        out += ss.str();
        // The newline keeps the last line of one file and the first line of the next apart when a
        // file does not end in one; PEM markers must stand on lines of their own.
        out += '\n';
        return true;
    };
    if (std::filesystem::is_directory(path, ec)) {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
        // Directory iteration has no fixed order; sorting makes the joined text, and the file
        // named in an error, the same on every run.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            if (!readFile(f, tls.RootCAsPEM)) {
                return vorex::Error::New(fmt::format("crypto: unable to read the CA certificate {}", f.string()));
            }
        }
        if (ec || tls.RootCAsPEM.empty()) {
            return vorex::Error::New(fmt::format("crypto: no CA certificates found in {}", path));
        }
        return {};
    }
    // A path that does not exist is no directory either, so it ends up here and fails as an
    // unreadable file.
    if (!readFile(path, tls.RootCAsPEM)) {
        return vorex::Error::New(fmt::format("crypto: unable to read the CA certificates at {}", path));
    }
    return {};
}

// The answer's number of seconds as a duration, or none.
std::optional<Duration> seconds(const json& j) {
    // A fraction or a number in quotes gives none, as does a negative count. 3600 gives one hour
    // and 0 is accepted.
    if (!j.is_number_integer() && !j.is_number_unsigned()) return std::nullopt;
    int64_t n = j.get<int64_t>();
    if (n < 0) return std::nullopt;
    return std::chrono::seconds(n);
}

// The pointer leads into `obj` and is valid only while that JSON value lives unchanged. A value
// that is no object gives null, so callers may pass a member without checking its type first.
const std::string* textField(const json& obj, const char* name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// Everything the service and its renewal task share. The token is the only
// member both touch after start-up.
struct vaultState {
    vaultState(VaultConfig c, VaultOptions o, std::string base, http::ClientOptions co)
        : config(std::move(c)), options(o), apiBase(std::move(base)), client(std::move(co)) {}

    // These three are const, so the service and the renewal task read them without a lock.
    const VaultConfig config;
    const VaultOptions options;
    const std::string apiBase;
    http::Client client;

    // Held just long enough to copy or replace the token, never during a request, so a slow login
    // does not block data-key calls.
    std::mutex tokenMu;
    std::string token;  // guarded by tokenMu

    // Touched only by NewVault and then by the renewal task.
    std::optional<secretInfo> secret;
    // The time to live granted by the last login. Renewals leave it alone, because it is the
    // increment each of them asks for.
    Duration leaseDuration{0};

    // The destructor of the service closes this and then waits on `task`; the renewal loop checks
    // it between rounds and passes it to each sleep.
    Signal stop;
    WaitGroup task;

    // Returns a copy, since the renewal task may replace the token as soon as the lock is
    // released.
    std::string currentToken() {
        std::lock_guard lk(tokenMu);
        return token;
    }

    // One logical write: a PUT of `body` to `path` under the API base. None
    // for an answer without a body.
    Result<std::optional<json>> write(std::string_view path, const json& body) {
        // With the replacing handler, bytes that are not valid UTF-8 become replacement
        // characters; the default handler would throw.
        std::string payload = body.dump(-1, ' ', false, json::error_handler_t::replace);
        io::StringReader reader(payload);
        http::ClientRequest req;
        req.Method = "PUT";
        req.URL = apiBase + "/" + std::string(TrimPrefix(path, "/"));
        req.Header.Set("Content-Type", "application/json");
        // No token exists before the first login, so that request goes out without the header.
        if (auto t = currentToken(); !t.empty()) req.Header.Set("Authorization", "Bearer " + t);
        // The request holds a pointer to this local reader, which must stay in place until the
        // call has returned.
        req.Body = &reader;
        req.ContentLength = static_cast<int64_t>(payload.size());

        // The deadline also covers reading the body, because cancel is called only after the
        // answer has been read. The background context means that it is not tied to any caller's
        // request.
        auto [ctx, cancel] = WithTimeout(vorex::Context::Background(), options.RequestTimeout);
        auto resp = client.Do(ctx, std::move(req));
        if (!resp.ok()) {
            cancel();
            return resp.err();
        }
        // One byte more than the limit is allowed through, so that an answer of exactly 1048576
        // bytes can be told from a longer one, which is refused below.
        auto limited = io::LimitReader(*resp->Body, static_cast<int64_t>(maxAnswerBytes) + 1);
        auto data = io::ReadAll(limited);
        ignoreError(resp->Body->Close(), "the answer was read whole or has failed already");
        cancel();
        // The status only: an error text never carries what a server echoes.
        if (resp->StatusCode < 200 || resp->StatusCode > 299) {
            return vorex::Error::New(fmt::format("vault: PUT {}: {}", path, resp->Status));
        }
        if (!data.ok()) return data.err();
        if (data->size() > maxAnswerBytes) return vorex::Error::New(fmt::format("vault: PUT {}: answer too large", path));
        // An empty body is a success without a value; callers that need fields must check for it.
        if (data->empty()) return std::optional<json>();
        auto j = ParseJSON(*data);
        if (j.is_discarded() || !j.is_object()) {
            return vorex::Error::New(fmt::format("vault: PUT {}: the answer is not a JSON object", path));
        }
        return std::optional<json>(std::move(j));
    }

    // One AppRole login; the token becomes the one of every later request.
    vorex::Error authenticate() {
        // Runs in NewVault before the task exists and later only inside the task, so `secret` and
        // `leaseDuration` need no lock. Nothing is changed until the whole answer has been
        // checked: a failed login leaves the old token in place.
        json body = {{"role_id", config.Auth.AppRole.ID}, {"secret_id", config.Auth.AppRole.Secret}};
        auto answer = write("auth/approle/login", body);
        if (!answer.ok()) return answer.err();
        if (!answer->has_value()) return errVaultNoAuthInfo;
        const json& a = **answer;
        auto it = a.find("auth");
        if (it == a.end() || !it->is_object()) return errVaultNoAuthInfo;
        const std::string* tok = textField(*it, "client_token");
        // The object is const here, and indexing a const JSON object with a missing key is
        // undefined, hence the contains test first.
        auto ttl = it->contains("lease_duration") ? seconds((*it)["lease_duration"]) : std::nullopt;
        if (!tok || tok->empty() || !ttl) return errVaultNoAuthInfo;
        {
            std::lock_guard lk(tokenMu);
            token = *tok;
        }
        auto renewable = it->find("renewable");
        // A missing or non-boolean "renewable" counts as false and does not fail the login.
        secret = secretInfo{*ttl, renewable != it->end() && renewable->is_boolean() && renewable->get<bool>()};
        leaseDuration = *ttl;
        return {};
    }

    // One renew-self call. None when the call failed, the answer was empty,
    // the token is not renewable or its time to live is unreadable: the next
    // round logs in afresh.
    std::optional<secretInfo> renewToken() {
        // The increment is sent in whole seconds: a login lease of one hour asks for 3600.
        json body = {{"increment", std::chrono::duration_cast<std::chrono::seconds>(leaseDuration).count()}};
        auto answer = write("auth/token/renew-self", body);
        if (!answer.ok() || !answer->has_value()) return std::nullopt;
        const json& a = **answer;
        auto it = a.find("auth");
        if (it == a.end() || !it->is_object()) return std::nullopt;
        auto renewable = it->find("renewable");
        if (renewable == it->end() || !renewable->is_boolean() || !renewable->get<bool>()) return std::nullopt;
        auto ttl = it->contains("lease_duration") ? seconds((*it)["lease_duration"]) : std::nullopt;
        if (!ttl) return std::nullopt;
        return secretInfo{*ttl, true};
    }

    // A time to live of 3600 s gives a wait of 1800 s. With the default lower bound, 1 s or 0 s
    // gives 1 s, which keeps the renewal loop from spinning.
    Duration half(Duration ttl) const { return std::max<Duration>(ttl / 2, options.MinRetryDelay); }

    // The renewal task: renew at once, then at half of each new time to
    // live; after a failure forget the login and log in again next round.
    // Every round waits before the next request. Ends when `stop` closes.
    void renewLoop() {
        Clock& clock = options.RenewalClock ? *options.RenewalClock : realClock();
        // NewVault has logged in before the task starts, so the lease is known here. Later only a
        // successful renewal changes the wait.
        Duration delay = half(leaseDuration);
        while (!stop.IsClosed()) {
            if (!secret) {
                // An error converts to true, so this branch is the failed login. A successful one
                // goes straight on to the renewal below.
                if (authenticate()) {
                    if (!clock.Sleep(delay, stop)) return;
                    continue;
                }
            }
            auto renewed = renewToken();
            if (!renewed) {
                // Without a secret the next round starts with a login instead of another renewal.
                secret.reset();
                if (!clock.Sleep(delay, stop)) return;
                continue;
            }
            secret = renewed;
            delay = half(renewed->TTL);
            if (!clock.Sleep(delay, stop)) return;
        }
    }

    // Shared by key generation and unsealing. Success also tells the caller that the answer has a
    // value and that its "data" is an object, which GenerateKey relies on.
    Result<std::array<uint8_t, 32>> dataKeyOf(const std::optional<json>& answer) {
        if (!answer) return errKMSMalformedAnswer;
        auto it = answer->find("data");
        if (it == answer->end()) return errKMSMalformedAnswer;
        const std::string* plaintext = textField(*it, "plaintext");
        if (!plaintext) return errKMSMalformedAnswer;
        auto raw = Base64Decode(*plaintext);
        if (!raw.ok()) return raw.err();
        // The length must be exactly 32: the copy below fills a fixed array that is not
        // initialised, so a longer key would overrun it and a shorter one would leave bytes unset.
        if (raw->size() != 32) return errKMSInvalidDataKey;
        std::array<uint8_t, 32> key;
        std::copy(raw->begin(), raw->end(), key.begin());
        return key;
    }
};

class vaultService final : public KMS {
public:
    explicit vaultService(std::shared_ptr<vaultState> s) : s_(std::move(s)) {}
    ~vaultService() override {
        // The order matters: waiting before the signal is closed would block for as long as the
        // renewal loop runs. A request already in flight is finished first, so destruction can
        // take a moment.
        s_->stop.Close();
        s_->task.Wait();
    }
    // A copy would share the state, and destroying either one would stop the renewal task for
    // both.
    vaultService(const vaultService&) = delete;
    vaultService& operator=(const vaultService&) = delete;

    Result<DataKey> GenerateKey(std::string_view keyID, const Context& ctx) const override {
        // The canonical text has its keys in a fixed order, so equal contexts send equal bytes
        // here and in UnsealKey.
        json body = {{"context", Base64Encode(ctx.String())}};
        auto answer = s_->write("/transit/datakey/plaintext/" + PathEscape(keyID), body);
        if (!answer.ok()) return answer.err();
        auto key = s_->dataKeyOf(*answer);
        if (!key.ok()) return key.err();
        const std::string* ciphertext = textField((**answer)["data"], "ciphertext");
        if (!ciphertext) return errKMSMalformedAnswer;
        DataKey out;
        out.Plaintext = *key;
        // The ciphertext is stored as the server's text, byte for byte; UnsealKey turns the same
        // bytes back into the string it sends.
        out.Sealed.assign(ciphertext->begin(), ciphertext->end());
        return out;
    }

    Result<std::array<uint8_t, 32>> UnsealKey(std::string_view keyID, std::span<const uint8_t> sealedKey,
                                              const Context& ctx) const override {
        json body = {{"ciphertext", std::string(sealedKey.begin(), sealedKey.end())},
                     {"context", Base64Encode(ctx.String())}};
        auto answer = s_->write("/transit/decrypt/" + PathEscape(keyID), body);
        if (!answer.ok()) return answer.err();
        return s_->dataKeyOf(*answer);
    }

private:
    std::shared_ptr<vaultState> s_;
};

}  // namespace

Result<std::shared_ptr<const KMS>> NewVault(const VaultConfig& config, const VaultOptions& options) {
    if (config.IsEmpty()) return vorex::Error::New("crypto: the hashicorp vault configuration must not be empty");
    if (auto err = config.Verify()) return err;
    auto base = apiBase(config);
    if (!base.ok()) return base.err();
    http::ClientOptions co;
    co.ConnectTimeout = options.ConnectTimeout;
    co.ResponseHeaderTimeout = options.RequestTimeout;
    // A configured CA path replaces the roots from the options; the two are not merged.
    if (!config.CAPath.empty()) {
        if (auto err = readCAs(config.CAPath, co.TLS)) return err;
    } else {
        co.TLS.RootCAsPEM = options.RootCAsPEM;
    }
    auto state = std::make_shared<vaultState>(config, options, std::move(*base), std::move(co));
    // A failed login returns before the task is started, so nothing has to be stopped.
    if (auto err = state->authenticate()) return err;
    auto service = std::make_shared<vaultService>(state);
    // The task holds the state and not the service. Holding the service would keep its count above
    // zero, and the destructor that ends the task would never run.
    state->task.Go([state] { state->renewLoop(); });
    return std::shared_ptr<const KMS>(std::move(service));
}

}  // namespace vorex::crypto
