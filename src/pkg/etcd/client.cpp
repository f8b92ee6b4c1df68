#include "pkg/etcd/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/strings.h"

namespace vorex::etcd {
namespace {

// Bound on an answer's body: values are small records, and the cluster's own
// request limit is far below this.
constexpr int64_t kMaxAnswerBytes = 64 << 20;

std::string b64(std::string_view s) { return Base64Encode(s); }

Result<std::string> unb64(const nlohmann::json& j, const char* member) {
    auto it = j.find(member);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Error::New(fmt::format("etcd: malformed answer: {} is not text", member));
    auto raw = Base64Decode(it->get_ref<const std::string&>());
    if (!raw.ok()) return Error::New(fmt::format("etcd: malformed answer: {}: {}", member, raw.err().Message()));
    return std::string(raw->begin(), raw->end());
}

// The gateway writes 64-bit integers as text.
Result<int64_t> int64Member(const nlohmann::json& j, const char* member) {
    auto it = j.find(member);
    if (it == j.end() || it->is_null()) return int64_t{0};
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        auto v = ParseInt(it->get_ref<const std::string&>());
        if (v.ok()) return *v;
    }
    return Error::New(fmt::format("etcd: malformed answer: {} is not an integer", member));
}

}  // namespace

std::string EtcdError::Message() const {
    if (Text.empty()) return fmt::format("etcd: status {}", Status);
    return fmt::format("etcd: {}", Text);
}

Client::Client(Config cfg) : cfg_(std::move(cfg)) {
    http::ClientOptions opts;
    opts.ConnectTimeout = cfg_.DialTimeout;
    opts.TLS = cfg_.TLS;
    // The cluster is addressed directly, never through a proxy of the environment.
    opts.ProxyFromEnvironment = false;
    http_ = std::make_unique<http::Client>(opts);
}

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::New(Config cfg) {
    if (cfg.Endpoints.empty()) return Error::New("etcd: no endpoints given");
    for (auto& ep : cfg.Endpoints) {
        if (!HasPrefix(ep, "http://") && !HasPrefix(ep, "https://")) {
            return Error::New(fmt::format("etcd: endpoint {} is not an http or https URL", quote(ep)));
        }
        while (HasSuffix(ep, "/")) ep.pop_back();
    }
    return std::shared_ptr<Client>(new Client(std::move(cfg)));
}

std::string Client::EndpointsText() const { return listText(cfg_.Endpoints); }

Result<std::string> Client::call(const Context& ctx, std::string_view path, const std::string& body) {
    for (;;) {
        for (const auto& ep : cfg_.Endpoints) {
            if (Error ce = ctx.Err()) return ce;
            io::BytesReader rd(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
            http::ClientRequest req;
            req.Method = "POST";
            req.URL = ep + std::string(path);
            req.Header.Set("Content-Type", "application/json");
            req.Body = &rd;
            req.ContentLength = static_cast<int64_t>(body.size());
            auto resp = http_->Do(ctx, std::move(req));
            if (!resp.ok()) {
                if (Error ce = ctx.Err()) return ce;
                // A refused or broken connection: the next endpoint may answer.
                if (http::IsTransportError(resp.err())) {
                    continue;
                }
                return resp.err();
            }
            io::LimitedReader limited(*resp->Body, kMaxAnswerBytes + 1);
            auto data = io::ReadAll(limited);
            ignoreError(resp->Body->Close(), "the body was read to its end or the read error is reported");
            if (!data.ok()) return data.err();
            if (static_cast<int64_t>(data->size()) > kMaxAnswerBytes) {
                return Error::New("etcd: answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes");
            }
            std::string text(data->begin(), data->end());
            if (resp->StatusCode != 200) {
                auto j = nlohmann::json::parse(text, nullptr, false);
                std::string msg;
                if (j.is_object()) {
                    for (const char* m : {"message", "error"}) {
                        auto it = j.find(m);
                        if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                            msg = it->get<std::string>();
                            break;
                        }
                    }
                }
                return EtcdError(resp->StatusCode, msg);
            }
            return text;
        }
        if (ctx.Done().WaitFor(cfg_.RetryDelay)) return ctx.Err();
    }
}

Result<GetResponse> parseRangeResponse(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return Error::New("etcd: malformed answer to a range request");
    GetResponse out;
    auto count = int64Member(j, "count");
    if (!count.ok()) return count.err();
    out.Count = *count;
    auto kvs = j.find("kvs");
    if (kvs != j.end() && !kvs->is_null()) {
        if (!kvs->is_array()) return Error::New("etcd: malformed answer: kvs is not a list");
        for (const auto& kv : *kvs) {
            if (!kv.is_object()) return Error::New("etcd: malformed answer: a pair is not an object");
            auto k = unb64(kv, "key");
            if (!k.ok()) return k.err();
            auto v = unb64(kv, "value");
            if (!v.ok()) return v.err();
            out.Kvs.push_back({std::move(*k), std::move(*v)});
        }
    }
    return out;
}

Result<GetResponse> Client::Get(const Context& ctx, std::string_view key) {
    nlohmann::json req = {{"key", b64(key)}};
    auto text = call(ctx, "/v3/kv/range", req.dump());
    if (!text.ok()) return text.err();
    return parseRangeResponse(*text);
}

Error Client::Put(const Context& ctx, std::string_view key, std::string_view value) {
    nlohmann::json req = {{"key", b64(key)}, {"value", b64(value)}};
    auto text = call(ctx, "/v3/kv/put", req.dump());
    return text.ok() ? Error() : text.err();
}

Error Client::Delete(const Context& ctx, std::string_view key) {
    nlohmann::json req = {{"key", b64(key)}};
    auto text = call(ctx, "/v3/kv/deleterange", req.dump());
    return text.ok() ? Error() : text.err();
}

Error describeFailure(const Context& ctx, const Error& err, const Client& clnt) {
    if (ctx.Err() == errDeadlineExceeded || Is(err, errDeadlineExceeded)) {
        return Error::New(fmt::format("etcd setup is unreachable, please check your endpoints {}", clnt.EndpointsText()));
    }
    return Error::New(fmt::format("unexpected error {} returned by etcd setup, please check your endpoints {}",
                                  err.Message(), clnt.EndpointsText()));
}

}  // namespace vorex::etcd
