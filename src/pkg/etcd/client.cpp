/*
 * Turns key operations into POST requests with base64 and JSON bodies for an etcd cluster, and the
 * answers back into plain values. Gets, puts, deletes and prefix reads share one retry loop,
 * `call`; `parseRangeResponse` decodes its text where pairs are expected. A watch takes its own
 * path: one pass over the endpoints, a wait for the confirmation, then an open stream that
 * `streamWatcher` cuts into lines for `parseWatchMessage`. All stream state lives in the watcher,
 * none in the client.
 */
#include "pkg/etcd/client.h"

#include <fmt/format.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/json_detail.h"
#include "base/strings.h"
#include "base/http/handler.h"

namespace vorex::etcd {
namespace {

// Bound on an answer's body: values are small records, and the cluster's own
// request limit is far below this.
constexpr int64_t kMaxAnswerBytes = 64 << 20;

std::string b64(std::string_view s) { return Base64Encode(s); }

// A missing or null member reads as empty text, because the JSON form of protobuf leaves out empty
// fields; a pair fetched with keys_only has no value, for instance.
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
    opts.KeepAlive = cfg_.KeepAlive;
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

// Returns the body of the first answer with status 200. Only a transport error moves on to the
// next endpoint or round; an error status, any other client error, a failed read or an oversized
// body ends the call at once. The number of rounds has no limit, so the context alone bounds the
// wait for an unreachable cluster.
Result<std::string> Client::call(const Context& ctx, std::string_view path, const std::string& body) {
    for (;;) {
        for (const auto& ep : cfg_.Endpoints) {
            if (Error ce = ctx.Err()) return ce;
            // Each attempt gets a new reader over the same bytes, because a failed attempt may
            // have consumed part of the previous one.
            io::BytesReader rd(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
            http::ClientRequest req;
            req.Method = "POST";
            req.URL = ep + std::string(path);
            req.Header.Set("Content-Type", "application/json");
            req.Body = &rd;
            req.ContentLength = static_cast<int64_t>(body.size());
            auto resp = http_->Do(ctx, std::move(req));
            if (!resp.ok()) {
                // A context that ended during the request is reported as such, so that callers see
                // its error and not the connection failure it caused.
                if (Error ce = ctx.Err()) return ce;
                // A refused or broken connection: the next endpoint may answer.
                if (http::IsTransportError(resp.err())) {
                    continue;
                }
                return resp.err();
            }
            // The extra byte tells a body of exactly kMaxAnswerBytes, which is accepted, from a
            // longer one, which would otherwise be cut off unnoticed.
            io::LimitedReader limited(*resp->Body, kMaxAnswerBytes + 1);
            auto data = io::ReadAll(limited);
            ignoreError(resp->Body->Close(), "the body was read to its end or the read error is reported");
            if (!data.ok()) return data.err();
            if (static_cast<int64_t>(data->size()) > kMaxAnswerBytes) {
                return Error::New("etcd: answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes");
            }
            std::string text(data->begin(), data->end());
            if (resp->StatusCode != 200) {
                // The error body is only a source of text: "message" is preferred to "error", and
                // if neither holds non-empty text msg stays empty, so a 503 reads "etcd: status
                // 503".
                auto j = ParseJSON(text);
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
        // Reached only when every endpoint failed with a transport error. The pause is a wait on
        // the context, so a cancelled call does not sleep out the delay.
        if (ctx.Done().WaitFor(cfg_.RetryDelay)) return ctx.Err();
    }
}

// An object without count or kvs is a valid answer: `{}` gives Count 0 and no pairs. One malformed
// pair, however, fails the whole answer.
Result<GetResponse> parseRangeResponse(std::string_view text) {
    auto j = ParseJSON(text);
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

// The answer's body is not looked at, so a key that was absent is no failure.
Error Client::Delete(const Context& ctx, std::string_view key) {
    nlohmann::json req = {{"key", b64(key)}};
    auto text = call(ctx, "/v3/kv/deleterange", req.dump());
    return text.ok() ? Error() : text.err();
}

// Ranges are half-open, so the end must be the smallest key above every key with the prefix. "a/"
// gives "a0", since '/' is 0x2f and '0' is 0x30; "a\xff" first loses its last byte, which cannot
// be raised, and gives "b".
std::string prefixRangeEnd(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty()) {
        // The cast matters where char is signed: 0xff would read as -1, pass the test and wrap to
        // 0x00.
        auto last = static_cast<unsigned char>(end.back());
        if (last < 0xff) {
            end.back() = static_cast<char>(last + 1);
            return end;
        }
        end.pop_back();
    }
    // One zero byte, not an empty string: as a range_end, etcd reads it as no upper bound.
    return std::string(1, '\0');
}

Result<GetResponse> Client::GetPrefix(const Context& ctx, std::string_view prefix, bool keysOnly) {
    nlohmann::json req = {{"key", b64(prefix)}, {"range_end", b64(prefixRangeEnd(prefix))}};
    if (keysOnly) req["keys_only"] = true;
    auto text = call(ctx, "/v3/kv/range", req.dump());
    if (!text.ok()) return text.err();
    return parseRangeResponse(*text);
}

// The checks run from failure to content: a stream error, then a cancellation, then the
// confirmation and the events. A result with none of these is valid and gives an empty
// WatchResponse.
Result<WatchResponse> parseWatchMessage(std::string_view text) {
    auto j = ParseJSON(text);
    if (!j.is_object()) return Error::New("etcd: malformed watch message");
    if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
        std::string msg = "watch stream failed";
        if (e->is_object()) {
            auto m = e->find("message");
            if (m != e->end() && m->is_string()) msg = m->get<std::string>();
        }
        return EtcdError(0, msg);
    }
    auto r = j.find("result");
    if (r == j.end() || !r->is_object()) return Error::New("etcd: malformed watch message: no result");
    // Tested before created, so that a watch both created and cancelled in one message fails in
    // `awaitCreated` instead of looking open.
    if (auto c = r->find("canceled"); c != r->end() && c->is_boolean() && c->get<bool>()) {
        std::string reason = "watch canceled";
        if (auto cr = r->find("cancel_reason"); cr != r->end() && cr->is_string() && !cr->get_ref<const std::string&>().empty()) {
            reason = cr->get<std::string>();
        }
        return EtcdError(0, reason);
    }
    WatchResponse out;
    if (auto c = r->find("created"); c != r->end() && c->is_boolean()) out.Created = c->get<bool>();
    auto events = r->find("events");
    if (events == r->end() || events->is_null()) return out;
    if (!events->is_array()) return Error::New("etcd: malformed watch message: events is not a list");
    for (const auto& ev : *events) {
        if (!ev.is_object()) return Error::New("etcd: malformed watch message: an event is not an object");
        WatchEvent we;
        // The gateway leaves out the default type, which is a put.
        if (auto t = ev.find("type"); t != ev.end() && !t->is_null()) {
            if (!t->is_string()) return Error::New("etcd: malformed watch message: type is not text");
            const auto& ts = t->get_ref<const std::string&>();
            // PUT needs no assignment because a WatchEvent starts as a put.
            if (ts == "DELETE") {
                we.type = WatchEvent::Type::Delete;
            } else if (ts != "PUT") {
                return Error::New("etcd: malformed watch message: unknown event type " + quote(ts));
            }
        }
        auto kv = ev.find("kv");
        if (kv == ev.end() || !kv->is_object()) return Error::New("etcd: malformed watch message: an event has no pair");
        auto k = unb64(*kv, "key");
        if (!k.ok()) return k.err();
        we.Key = std::move(*k);
        out.Events.push_back(std::move(we));
    }
    return out;
}

namespace {

// Reads the gateway's stream: one JSON message per line.
class streamWatcher final : public Watcher {
public:
    // The request body stays here: the client may read it until the answer's
    // body is closed.
    explicit streamWatcher(std::string body)
        : body_(std::move(body)),
          rd_(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body_.data()), body_.size())) {}
    // The body is null until setResponse, as when the request failed. Closing it here, before the
    // members are destroyed, ends the client's use of body_ while it still exists.
    ~streamWatcher() override {
        if (resp_.Body) ignoreError(resp_.Body->Close(), "the watch is given up");
    }
    io::Reader& requestBody() { return rd_; }
    int64_t requestLength() const { return static_cast<int64_t>(body_.size()); }
    void setResponse(http::ClientResponse resp) { resp_ = std::move(resp); }

    Result<WatchResponse> Next() override {
        if (pending_) {
            WatchResponse r = std::move(*pending_);
            pending_.reset();
            return r;
        }
        for (;;) {
            auto msg = readMessage();
            if (!msg.ok()) return msg.err();
            // The creation notice and progress notices carry no change.
            if (msg->Events.empty()) continue;
            return msg;
        }
    }

    // Reads the cluster's first message, which confirms the watch; events
    // that came with it are kept for Next.
    Error awaitCreated() {
        auto msg = readMessage();
        if (!msg.ok()) return msg.err();
        if (!msg->Created) return Error::New("etcd: the watch was not confirmed");
        if (!msg->Events.empty()) pending_ = std::move(*msg);
        return {};
    }

private:
    // Returns the next non-blank line, parsed. A read may bring part of a line or several lines;
    // buf_ keeps the rest for the next call. An unfinished last line is not parsed when the stream
    // ends.
    Result<WatchResponse> readMessage() {
        for (;;) {
            auto nl = buf_.find('\n', scanned_);
            if (nl == std::string::npos) {
                scanned_ = buf_.size();
                if (buf_.size() > static_cast<size_t>(kMaxAnswerBytes)) {
                    return Error::New("etcd: watch message exceeds " + std::to_string(kMaxAnswerBytes) + " bytes");
                }
                uint8_t chunk[16 << 10];
                auto rr = resp_.Body->Read(chunk);
                buf_.append(reinterpret_cast<const char*>(chunk), rr.n);
                // Bytes that came with an error are used first; the error counts only once a read
                // brings none.
                if (rr.err && rr.n == 0) return rr.err;
                continue;
            }
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            // The rest has moved to the front and may already hold a full line; an old offset
            // could skip its line end.
            scanned_ = 0;
            if (TrimSpace(line).empty()) continue;
            return parseWatchMessage(line);
        }
    }

    // Declared before rd_, which is built from a view of it. The view also means that a watcher
    // must stay where it was created, so `Watch` holds it by unique_ptr.
    const std::string body_;
    io::BytesReader rd_;
    http::ClientResponse resp_;
    std::string buf_;
    size_t scanned_ = 0;  // bytes of buf_ known to hold no line end
    std::optional<WatchResponse> pending_;
};

}  // namespace

// Unlike `call`, makes a single pass and returns the last transport error, so retrying is up to
// the caller. An endpoint that answers without confirming the watch ends the attempt; the next one
// is not tried.
Result<std::unique_ptr<Watcher>> Client::Watch(const Context& ctx, std::string_view prefix) {
    nlohmann::json req = {
        {"create_request", {{"key", b64(prefix)}, {"range_end", b64(prefixRangeEnd(prefix))}}}};
    const std::string body = req.dump();
    Error last = Error::New("etcd: no endpoint answered");
    for (const auto& ep : cfg_.Endpoints) {
        if (Error ce = ctx.Err()) return ce;
        auto w = std::make_unique<streamWatcher>(body);
        http::ClientRequest hreq;
        hreq.Method = "POST";
        hreq.URL = ep + "/v3/watch";
        hreq.Header.Set("Content-Type", "application/json");
        hreq.Body = &w->requestBody();
        hreq.ContentLength = w->requestLength();
        auto resp = http_->Do(ctx, std::move(hreq));
        if (!resp.ok()) {
            if (Error ce = ctx.Err()) return ce;
            last = resp.err();
            if (http::IsTransportError(resp.err())) continue;
            return resp.err();
        }
        if (resp->StatusCode != 200) {
            http::DrainBody(resp->Body.get());
            return EtcdError(resp->StatusCode, "");
        }
        // The response must be in place first, as `awaitCreated` reads from its body. If that
        // fails, destroying w closes the stream.
        w->setResponse(std::move(*resp));
        if (Error err = w->awaitCreated()) return err;
        return std::unique_ptr<Watcher>(std::move(w));
    }
    return last;
}

// The deadline may show in the context or only in the error, so both are asked. A plain
// cancellation is not a deadline and takes the second text.
Error describeFailure(const Context& ctx, const Error& err, const Client& clnt) {
    if (ctx.Err() == errDeadlineExceeded || Is(err, errDeadlineExceeded)) {
        return Error::New(fmt::format("etcd setup is unreachable, please check your endpoints {}", clnt.EndpointsText()));
    }
    return Error::New(fmt::format("unexpected error {} returned by etcd setup, please check your endpoints {}",
                                  err.Message(), clnt.EndpointsText()));
}

}  // namespace vorex::etcd
