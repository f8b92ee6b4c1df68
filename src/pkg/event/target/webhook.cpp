/*
 * Posts bucket events as JSON to an HTTP endpoint, directly from Save or from the stored queue
 * through Send. Each delivery first opens and closes a bare TCP connection, which shows a refusing
 * endpoint before an event is posted, and then posts through one client kept for the target's
 * life. Both steps share a single deadline. With a queue directory, NewWebhookTarget also starts
 * the tasks that feed stored keys to Send.
 */
#include "pkg/event/target/webhook.h"

#include <algorithm>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/conn.h"
#include "base/bytes_reader.h"
#include "base/io.h"
#include "pkg/event/target/common.h"
#include "pkg/event/target/queue_args.h"
#include "pkg/event/target/store_loops.h"
#include "base/host_port.h"

namespace vorex::target {
namespace {

http::ClientOptions clientOptions(const WebhookArgs& args, const WebhookOptions& opts) {
    http::ClientOptions o;
    o.ConnectTimeout = std::chrono::seconds(5);
    o.KeepAlive = std::chrono::seconds(5);
    o.TLSHandshakeTimeout = std::chrono::seconds(3);
    o.ResponseHeaderTimeout = opts.responseHeaderTimeout;
    o.ExpectContinueTimeout = std::chrono::seconds(2);
    // A redirect therefore comes back to send as a 3xx status and counts as a failed delivery.
    o.FollowRedirects = false;
    o.ProxyFromEnvironment = false;
    o.TLS.RootCAsPEM = args.RootCAs;
    return o;
}

Duration remaining(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    // An exhausted bound still gives the call a moment, which then times out.
    return std::max<Duration>(std::chrono::duration_cast<Duration>(left), std::chrono::milliseconds(1));
}

// The client's error, with the endpoint's user information hidden.
Error redactTransportError(const Error& err, const net::URL& endpoint) {
    // Only the URL is replaced; the operation, text, time-out flag and cause carry over, so
    // callers can still tell failures apart. Errors of another type pass unchanged.
    const auto* te = err.As<http::TransportError>();
    if (!te) return err;
    return http::TransportError(te->Op, redactedURL(endpoint), te->Text, te->IsTimeout, te->Cause);
}

}  // namespace

Error WebhookArgs::Validate() const {
    if (!Enable) return {};
    if (Endpoint.String().empty()) return Error::New("endpoint empty");
    if (Error err = checkQueueDir(QueueDir)) return err;
    return checkQueueLimit(QueueLimit);
}

// The client is built from the members because the parameters have been moved from by then. This
// needs args_ and opts_ to be declared before httpClient_.
WebhookTarget::WebhookTarget(std::string id, WebhookArgs args, std::shared_ptr<Store> store, WebhookOptions opts)
    : id_{std::move(id), "webhook"},
      args_(std::move(args)),
      store_(std::move(store)),
      opts_(std::move(opts)),
      httpClient_(std::make_unique<http::Client>(clientOptions(args_, opts_))) {}

WebhookTarget::~WebhookTarget() = default;

Error WebhookTarget::probe(Deadline deadline) const {
    auto u = net::ParseURL(args_.Endpoint.String());
    // The parser's own error is dropped and the endpoint is shown in its redacted form.
    if (!u.ok()) return Error::New("invalid webhook endpoint " + redactedURL(args_.Endpoint));
    // The text form leaves a scheme's default port out; the probe needs one.
    std::string port = u->Port();
    // Without an explicit port, "https" gives 443 and any other scheme 80.
    if (port.empty()) port = u->Scheme == "https" ? "443" : "80";
    auto conn = http::DialTCPTimeout(net::JoinHostPort(u->Hostname(), port), remaining(deadline));
    if (!conn.ok()) {
        // The sender loop knows this value: it waits and offers the same key again without
        // logging.
        if (IsConnRefusedErr(conn.err())) return errTargetNotConnected;
        return conn.err();
    }
    ignoreError((*conn)->Close(), "the probe connection carried nothing");
    return {};
}

Error WebhookTarget::send(const event::Event& e, Deadline deadline) const {
    auto key = eventKey(e);
    if (!key.ok()) return key.err();
    std::string body = event::MarshalLog(event::Log{e.EventName, *key, {e}});

    // The post gets what the probe left over: with a bound of 5 s and a probe that took 1 s, 4 s
    // remain.
    auto [ctx, cancel] = WithTimeout(Context::Background(), remaining(deadline));
    // The reader refers to `body`, which therefore has to outlive the request.
    io::BytesReader reader(io::AsBytes(body));
    http::ClientRequest req;
    req.Method = "POST";
    req.URL = args_.Endpoint.String();
    req.Header.Set("Content-Type", "application/json");
    req.Body = &reader;
    req.ContentLength = static_cast<int64_t>(body.size());
    auto resp = httpClient_->Do(ctx, std::move(req));
    if (!resp.ok()) {
        cancel();
        return redactTransportError(resp.err(), args_.Endpoint);
    }
    // The answer's body means nothing here; reading it whole lets the
    // connection be reused, and the deadline bounds an endless one.
    auto drained = io::Copy(io::Discard, *resp->Body);
    ignoreError(resp->Body->Close(), "the answer was read or is abandoned");
    // Not cancelled earlier, because the context also covers reading the body.
    cancel();
    // The status is judged before the read error, so a rejected event is reported by its status
    // even when the body broke off.
    if (resp->StatusCode < 200 || resp->StatusCode > 299) {
        return Error::New("sending event failed with " + resp->Status);
    }
    // A 2xx answer whose body could not be read to its end still counts as a failure, so a queued
    // event stays stored and is posted again.
    if (drained.err) return redactTransportError(drained.err, args_.Endpoint);
    return {};
}

Error WebhookTarget::Save(const event::Event& e) {
    // With a queue the caller does not wait for the endpoint; the sender task posts later.
    if (store_) return store_->Put(e);
    // One bound for the probe and the post together: the request that
    // raised the event waits at most that long.
    const Deadline deadline = std::chrono::steady_clock::now() + opts_.timeout;
    if (Error err = probe(deadline)) return err;
    return send(e, deadline);
}

Error WebhookTarget::Send(const std::string& key) {
    const Deadline deadline = std::chrono::steady_clock::now() + opts_.timeout;
    // Comes before the store is read, so an unreachable endpoint costs no load and leaves the
    // entry in place.
    if (Error err = probe(deadline)) return err;
    auto e = store_->Get(key);
    if (!e.ok()) {
        // Delivered and removed by an earlier offer of the same key.
        if (errnoOf(e.err()) == ENOENT) return {};
        return e.err();
    }
    if (Error err = send(*e, deadline)) return err;
    // Reached only after a 2xx answer. If the deletion fails, the entry remains and may be posted
    // a second time.
    return store_->Del(key);
}

Result<std::shared_ptr<WebhookTarget>> NewWebhookTarget(const std::string& id, const WebhookArgs& args,
                                                        std::shared_ptr<Signal> done, WebhookOptions opts) {
    std::shared_ptr<QueueStore> store;
    // Without a queue directory `store` stays null: Save then posts directly and no tasks are
    // started.
    if (!args.QueueDir.empty()) {
        // The identity becomes one element of the queue's path.
        if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos) {
            return Error::New("invalid webhook target id '" + id + "'");
        }
        store = NewQueueStore(args.QueueDir + "/vorex-webhook-" + id, args.QueueLimit);
        if (Error err = store->Open()) return err;
    }
    auto t = std::make_shared<WebhookTarget>(id, args, store, opts);
    // The endpoint is not contacted during construction, so one that is down does not make it
    // fail.
    if (store) {
        storeLoopOptions lo{opts.clock, opts.retryInterval, opts.logError};
        // The sender task keeps its own reference to `t`, so the target lives at least as long as
        // that task.
        sendEvents(t, replayEvents(store, done, lo), done, lo);
    }
    return t;
}

}  // namespace vorex::target
