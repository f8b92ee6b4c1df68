/*
 * Turns lock operations into REST calls to another node and the answers into LockReply values. A
 * single operation goes through restCall; a try over several nodes goes through CallAll, which
 * makes the same requests but sends them together. Both paths ask isHostUp before sending and end
 * in replyOf, which marks the node down on a network error. That host-down state is shared by all
 * calls on a client, so one failure makes the following calls fail fast until the period has
 * passed.
 */
#include "cmd/nslock/lock_rest_client.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/handler.h"
#include "base/io.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/util/server_values.h"

namespace vorex {

using lokra::LockArgs;
using lokra::LockReply;

namespace {

// The answer body, read whole up to the reply limit, then drained and closed
// so the connection goes back to the pool.
Result<std::vector<uint8_t>> readReply(std::unique_ptr<io::ReadCloser>& body) {
    // One byte above the limit, so that too long an answer can be told from one that just fits:
    // 4096 bytes pass, while a longer body is cut at 4097 and refused below.
    io::LimitedReader limited(*body, lockRESTMaxReplySize + 1);
    std::vector<uint8_t> b;
    Error err = io::ReadAllInto(limited, b);
    // Done before the errors are looked at, so that a failed or oversized read gives up its
    // connection in the same way.
    http::DrainBody(body.get());
    body.reset();
    if (err) return err;
    if (static_cast<int64_t>(b.size()) > lockRESTMaxReplySize) return rest::errRecordTooLarge;
    return b;
}

// A lock call brings no request context, so the record's own fields become the log tags that tell
// which lock was concerned.
void logDecodeError(const LockArgs& args, const Error& err) {
    auto info = logger::NewReqInfo({}, {{"resource", args.Resource},
                                        {"serveraddress", args.ServerAddr},
                                        {"serviceendpoint", args.ServiceEndpoint},
                                        {"source", args.Source},
                                        {"uid", args.UID}});
    logger::LogIf(logger::SetReqInfo(Context::Background(), info), err);
}

}  // namespace

// Members are initialised in the order of their declaration: `opts_` is set before `clock_` reads
// it, and the parameter `opts` has been moved from by then.
lockRESTClient::lockRESTClient(net::Host h, URL u, std::unique_ptr<rest::Client> rc, LockRESTClientOptions opts)
    : host(std::move(h)),
      serverURL(std::move(u)),
      restClient(std::move(rc)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : realClock()) {}

LockRESTClientOptions newLockRESTClientOptions(OwnerCredentialsFunc credentials) {
    LockRESTClientOptions o;
    // The credentials are asked for at each token, not once here, so a change of them reaches the
    // next request.
    o.newAuthToken = [credentials = std::move(credentials)] { return newAuthToken(credentials(), UTCNow()); };
    if (tlsEnabled) {
        http::ClientTLSConfig tls;
        tls.RootCAsPEM = rootCAPool.Get();
        o.tls = std::move(tls);
    }
    return o;
}

std::shared_ptr<lockRESTClient> newlockRESTClient(const net::Host& host, LockRESTClientOptions opts) {
    URL u;
    u.Scheme = opts.tls ? "https" : "http";
    u.Host = host.String();
    u.Path = std::string(lockRESTPrefix);
    std::optional<http::ClientTLSConfig> tls = opts.tls;
    // Changed in a copy; `opts.tls` itself stays as the caller gave it.
    if (tls && tls->ServerName.empty()) tls->ServerName = host.Name;

    rest::ClientOptions ro;
    ro.answerTimeout = opts.answerTimeout;
    if (opts.suspectAfter > Duration::zero()) {
        // Any answer shows the node alive; the table answers this one at once.
        ro.probe = rest::LivenessProbe{std::string(lockRESTMethodExpired), rest::Encode(LockArgs{}),
                                       opts.suspectAfter, opts.livenessTimeout};
    }
    ro.clock = opts.clock;
    ro.proxyFromEnvironment = opts.proxyFromEnvironment;
    auto rc = rest::Client::NewClient(u, std::move(tls), opts.timeout, opts.newAuthToken, ro);
    std::unique_ptr<rest::Client> made;
    if (rc.ok()) {
        made = std::move(*rc);
    } else {
        logger::LogIf(Context::Background(), rc.err());
    }
    // The constructor is private, out of reach of std::make_shared. `opts` is moved only here,
    // after its last use above.
    std::shared_ptr<lockRESTClient> c(new lockRESTClient(host, u, std::move(made), std::move(opts)));
    if (c->restClient) {
        c->connected = true;
    } else {
        // No lock is needed while nobody else has the client. When this period ends isHostUp
        // reports the node up although `restClient` is still null, which is why the callers test
        // both.
        c->timer = c->clock_.Monotonic() + c->opts_.hostDownPeriod;
    }
    return c;
}

std::string lockRESTClient::ServerAddr() const {
    return serverURL.Host;
}

std::string lockRESTClient::ServiceEndpoint() const {
    return serverURL.Path;
}

std::string lockRESTClient::String() const {
    return host.String();
}

// Reports the stored state only. After a host-down period has run out it still says false until a
// call goes through isHostUp.
bool lockRESTClient::IsOnline() const {
    std::shared_lock<std::shared_mutex> l(lockSync);
    return connected;
}

void lockRESTClient::Close() {
    {
        // Down without a timer is the closed state: isHostUp has nothing that could bring the node
        // back, and markHostDown starts no timer for a node already down, so a call failing late
        // cannot reopen it.
        std::unique_lock<std::shared_mutex> l(lockSync);
        connected = false;
        timer.reset();
    }
    if (restClient) restClient->Close();
}

// Takes the lock exclusively because it may change the state: no task watches the timer, the first
// call at or after its time flips the node to up. With a failure at 10 s and a period of 5 s, a
// call at 14.9 s is refused and one at 15 s goes out.
bool lockRESTClient::isHostUp() {
    std::unique_lock<std::shared_mutex> l(lockSync);
    if (connected) return true;
    if (timer && clock_.Monotonic() >= *timer) {
        connected = true;
        timer.reset();
        return true;
    }
    return false;
}

void lockRESTClient::markHostDown() {
    std::unique_lock<std::shared_mutex> l(lockSync);
    // Only the first failure starts the period. If calls already under way fail at 10 s and 12 s,
    // the node is tried again at 15 s, not at 17 s.
    if (!connected) return;
    connected = false;
    timer = clock_.Monotonic() + opts_.hostDownPeriod;
}

LockReply lockRESTClient::restCall(std::string_view method, const LockArgs& args) {
    rest::Encoder e;
    rest::encodeValue(e, args);
    const std::vector<uint8_t>& buf = e.Bytes();

    if (!isHostUp() || !restClient) return {false, errLockNodeDown};
    // Reads the encoder's bytes in place, so `e` has to live until Call has returned.
    io::BytesReader body(std::span<const uint8_t>(buf.data(), buf.size()));
    return replyOf(args, restClient->Call(method, nullptr, &body, static_cast<int64_t>(buf.size())));
}

// Only a network error takes the node down. An error answer from the server, an oversized body or
// a record that does not decode fails this one call and leaves the node up.
LockReply lockRESTClient::replyOf(const LockArgs& args, Result<std::unique_ptr<io::ReadCloser>> reply) {
    if (!reply.ok()) {
        if (rest::isNetworkError(reply.err())) markHostDown();
        return {false, reply.err()};
    }
    auto bytes = readReply(*reply);
    lockResponse resp;
    Error err = bytes.ok() ? rest::Decode(*bytes, resp) : bytes.err();
    if (err) {
        logDecodeError(args, err);
        return {false, err};
    }
    return {resp.Success, {}, std::move(resp.Holders)};
}

namespace {

// A new LockOp needs its own case, as the return after the switch gives the method of a plain
// lock.
std::string_view lockRESTMethodOf(lokra::LockOp op) {
    switch (op) {
        case lokra::LockOp::Lock: return lockRESTMethodLock;
        case lokra::LockOp::RLock: return lockRESTMethodRLock;
        case lokra::LockOp::Unlock: return lockRESTMethodUnlock;
        case lokra::LockOp::RUnlock: return lockRESTMethodRUnlock;
        case lokra::LockOp::ForceUnlock: return lockRESTMethodForceUnlock;
    }
    return lockRESTMethodLock;
}

}  // namespace

// The calls of one lock try to the other nodes: every request is the one
// restCall would send, all sent at once and answered on the caller's thread.
class lockRESTConcurrent final : public lokra::ConcurrentLockers {
public:
    void CallAll(std::span<const Call> calls, const std::function<void(size_t, LockReply)>& onReply,
                 std::optional<std::chrono::steady_clock::time_point> deadline,
                 const std::function<void()>& onDeadline) override {
        const size_t n = calls.size();
        // A try sends one record to every node, so calls that share their
        // arguments share one encoding; each body reads it on its own.
        std::vector<std::vector<uint8_t>> bufs(n);
        // With calls whose arguments are A, A, B this becomes 0, 0, 2, and the second buffer stays
        // empty.
        std::vector<size_t> encodedAt(n);  // the call whose buffer holds call i's record
        std::vector<std::unique_ptr<io::BytesReader>> bodies(n);
        std::vector<rest::ConcurrentCall> sent;
        std::vector<size_t> position;  // of each sent call in `calls`
        std::vector<size_t> down;      // calls answered without a request
        sent.reserve(n);
        position.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            // Holds only when every locker in `calls` is a lockRESTClient, the class whose
            // Concurrent hands out this object.
            auto* c = static_cast<lockRESTClient*>(calls[i].locker);
            encodedAt[i] = i;
            for (size_t j = 0; j < i; ++j) {
                // Compares addresses, not contents: equal records at two addresses are encoded
                // twice, which costs time but changes nothing.
                if (calls[j].args == calls[i].args) {
                    encodedAt[i] = encodedAt[j];
                    break;
                }
            }
            // Comes before the host check, since a later call to a node that is up may share this
            // buffer even when this node is down.
            if (encodedAt[i] == i) {
                rest::Encoder e;
                rest::encodeValue(e, *calls[i].args);
                bufs[i] = e.Bytes();
            }
            if (!c->isHostUp() || !c->restClient) {
                down.push_back(i);
                continue;
            }
            const std::vector<uint8_t>& buf = bufs[encodedAt[i]];
            // A view into `bufs`, which got its full size at the start and is not resized, so the
            // bytes stay where they are.
            bodies[i] = std::make_unique<io::BytesReader>(std::span<const uint8_t>(buf.data(), buf.size()));
            sent.push_back(rest::ConcurrentCall{c->restClient.get(), lockRESTMethodOf(calls[i].op), nullptr,
                                                bodies[i].get(), static_cast<int64_t>(buf.size())});
            // `sent` leaves out the down nodes, so its indexes drift from those of `calls`: with
            // call 1 of 0 to 3 down, this holds 0, 2, 3, and the answer to sent call 1 belongs to
            // call 2.
            position.push_back(i);
        }
        // Answered first, so that the caller learns of these failures without waiting for the
        // network.
        for (size_t i : down) onReply(i, {false, errLockNodeDown});
        // The requests and the callback refer to locals of this method, so they must not be used
        // after CallConcurrently returns.
        rest::Client::CallConcurrently(
            sent,
            [&](size_t k, Result<std::unique_ptr<io::ReadCloser>> reply) {
                const size_t i = position[k];
                auto* c = static_cast<lockRESTClient*>(calls[i].locker);
                onReply(i, c->replyOf(*calls[i].args, std::move(reply)));
            },
            deadline, onDeadline);
    }
};

// The object has no state of its own, so one serves all clients and threads.
lokra::ConcurrentLockers* lockRESTClient::Concurrent() {
    static lockRESTConcurrent caller;
    return &caller;
}

LockReply lockRESTClient::Lock(const LockArgs& args) {
    return restCall(lockRESTMethodLock, args);
}

LockReply lockRESTClient::RLock(const LockArgs& args) {
    return restCall(lockRESTMethodRLock, args);
}

LockReply lockRESTClient::Unlock(const LockArgs& args) {
    return restCall(lockRESTMethodUnlock, args);
}

LockReply lockRESTClient::RUnlock(const LockArgs& args) {
    return restCall(lockRESTMethodRUnlock, args);
}

LockReply lockRESTClient::ForceUnlock(const LockArgs& args) {
    return restCall(lockRESTMethodForceUnlock, args);
}

LockReply lockRESTClient::Expired(const LockArgs& args) {
    return restCall(lockRESTMethodExpired, args);
}

}  // namespace vorex
