// etcd::Client: get, put and delete of single keys, get of every key under a
// prefix, and a watch of a prefix on an etcd v3 cluster, through its JSON
// gateway (POST /v3/kv/range, /v3/kv/put, /v3/kv/deleterange, /v3/watch with
// base64 keys and values) over the shared HTTP client.
//
// Endpoints are tried in order; a request whose connection fails moves to the
// next endpoint and, after all were tried, waits briefly and starts over, until
// the caller's context is done. So an unreachable cluster fails with the
// context's own error (errDeadlineExceeded under a deadline), never with a
// hang; so does a call whose context ends while it waits for an answer. An
// answer with a status other than 200 is an EtcdError carrying the cluster's
// message; other failures are the HTTP client's.
//
// Thread safety: a Client may be used by any number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex::etcd {

// The time allowed to every configuration request to etcd.
inline constexpr Duration etcdRequestTimeout = std::chrono::seconds(30);

struct Config {
    // "http://host:port" or "https://host:port", tried in this order.
    std::vector<std::string> Endpoints;
    // Roots, client certificate and key for https endpoints.
    http::ClientTLSConfig TLS;
    // Connection set-up per attempt; the caller's context bounds the whole call.
    Duration DialTimeout = std::chrono::seconds(5);
    // TCP keep-alive period of the connections to the cluster; 0: none.
    Duration KeepAlive = std::chrono::seconds(30);
    // Pause between rounds over all endpoints while none can be reached.
    Duration RetryDelay = std::chrono::milliseconds(200);
    // The deadline that the configuration layer gives each of its requests.
    Duration RequestTimeout = etcdRequestTimeout;
};

struct KeyValue {
    std::string Key;
    std::string Value;
};

struct GetResponse {
    int64_t Count = 0;
    std::vector<KeyValue> Kvs;
};

// One change seen by a watch: the key, and whether it was put or deleted.
struct WatchEvent {
    enum class Type { Put, Delete };
    Type type = Type::Put;
    std::string Key;
};

// The events of one watch answer, in the cluster's order.
struct WatchResponse {
    bool Created = false;  // the cluster's notice that the watch is in place
    std::vector<WatchEvent> Events;
};

// An open watch. Next blocks until the cluster reports a change; it returns
// io::ErrEOF when the cluster ended the stream, the context's error once the
// watch's context is done, and any other error when the stream or an answer
// is broken or the cluster cancelled the watch. After an error the watch is
// spent: open a new one.
//
// Thread safety: one task at a time.
class Watcher {
public:
    virtual ~Watcher() = default;
    virtual Result<WatchResponse> Next() = 0;
};

// The cluster answered with an error status.
class EtcdError : public ErrorBase {
public:
    EtcdError(int status, std::string message) : Status(status), Text(std::move(message)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "etcd"; }
    const int Status;
    const std::string Text;
};

class Client {
public:
    // Fails when no endpoint is given or one is not an http(s) URL.
    static Result<std::shared_ptr<Client>> New(Config cfg);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The pairs stored under exactly `key` (none when it is absent).
    Result<GetResponse> Get(const Context& ctx, std::string_view key);
    Error Put(const Context& ctx, std::string_view key, std::string_view value);
    // Deletes exactly `key`; deleting an absent key succeeds.
    Error Delete(const Context& ctx, std::string_view key);
    // Every pair whose key starts with `prefix`, in ascending key order; with
    // `keysOnly` the values are not fetched (left empty).
    Result<GetResponse> GetPrefix(const Context& ctx, std::string_view prefix, bool keysOnly);
    // Opens a watch of every key under `prefix`; it sees every change made
    // after this call returns (the cluster confirmed the watch). The watch lives
    // until `ctx` is done (cancel it to close the watch) or the stream breaks;
    // `ctx` must outlive the returned watcher's last Next.
    Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, std::string_view prefix);

    const std::vector<std::string>& Endpoints() const { return cfg_.Endpoints; }
    // The endpoint list as "[a b c]".
    std::string EndpointsText() const;
    Duration RequestTimeout() const { return cfg_.RequestTimeout; }

private:
    explicit Client(Config cfg);
    Result<std::string> call(const Context& ctx, std::string_view path, const std::string& body);

    const Config cfg_;
    std::unique_ptr<http::Client> http_;
};

// The pairs of a range answer's JSON body; an error for anything malformed.
Result<GetResponse> parseRangeResponse(std::string_view text);

// One message of a watch stream ({"result": {...}} or {"error": {...}}): its
// events; an error for a malformed message, a stream error or a cancelled watch.
Result<WatchResponse> parseWatchMessage(std::string_view text);

// The end of the key range of every key that starts with `prefix` (the
// prefix with its last byte below 0xff raised by one); "\0" (every key) for
// a prefix of only 0xff bytes or none.
std::string prefixRangeEnd(std::string_view prefix);

// The configuration layer's texts for a failed request made under `ctx`:
// "etcd setup is unreachable, please check your endpoints %s" when `ctx`
// expired, else "unexpected error %s returned by etcd setup, please check your
// endpoints %s". Only the failure's text is kept.
Error describeFailure(const Context& ctx, const Error& err, const Client& clnt);

}  // namespace vorex::etcd
