// The webhook target: posts each bucket event as JSON (the delivery envelope
// {"EventName", "Key", "Records"}) to a configured URL, directly or, with a
// queue directory, through the persistent event queue and its sender.
//
// Every delivery, probe and post together, is bounded (5 s by default), so
// an endpoint that accepts connections and never answers, or never accepts
// them, costs the request that raised the event at most that long. Redirects are not followed; user information
// in the endpoint is shown as "xxxxx" in every error text.
//
// Thread safety: Save may run in several tasks at once; Send runs only in
// the target's sender task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "pkg/event/target/queue_store.h"
#include "pkg/event/target_list.h"
#include "pkg/net/url.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::http {
class Client;
}

namespace vorex::target {

// The settings of a webhook target ("webhook" entries of the notify section).
struct WebhookArgs {
    bool Enable = false;
    net::URL Endpoint;
    // Trusted roots (PEM) for HTTPS endpoints; set by the caller, never stored.
    std::string RootCAs;
    std::string QueueDir;
    uint64_t QueueLimit = 0;

    // Nothing when disabled; else in order "endpoint empty", then the queue
    // directory and limit checks.
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<WebhookArgs>(
            "WebhookArgs", quick::Field("Enable", "enable", &WebhookArgs::Enable),
            quick::Field("Endpoint", "endpoint", &WebhookArgs::Endpoint),
            quick::Field("QueueDir", "queueDir", &WebhookArgs::QueueDir),
            quick::Field("QueueLimit", "queueLimit", &WebhookArgs::QueueLimit));
    }
};

// What the Part's settings leave to the server: the clock and interval of
// the queue's tasks, the bounds of the network calls, and where the sender
// reports failures.
struct WebhookOptions {
    Clock* clock = &realClock();
    Duration retryInterval = std::chrono::seconds(3);
    // Bound of one Save or Send: the probe and the post, from connection to
    // the end of the answer, together.
    Duration timeout = std::chrono::seconds(5);
    // From the end of the request to the answer's header.
    Duration responseHeaderTimeout = std::chrono::seconds(3);
    std::function<void(const Error&)> logError;
};

class WebhookTarget final : public event::Target {
public:
    WebhookTarget(std::string id, WebhookArgs args, std::shared_ptr<Store> store, WebhookOptions opts);
    ~WebhookTarget() override;

    // Always succeeds; the queue's tasks end with the stop signal.
    Error Close() override { return {}; }
    event::TargetID ID() const override { return id_; }
    // With a queue: Put. Without: probe, then post.
    Error Save(const event::Event& e) override;
    // Probe, Get (a missing entry was delivered already: success), post, Del.
    Error Send(const std::string& key) override;

private:
    using Deadline = std::chrono::steady_clock::time_point;
    Error probe(Deadline deadline) const;
    Error send(const event::Event& e, Deadline deadline) const;

    const event::TargetID id_;
    const WebhookArgs args_;
    const std::shared_ptr<Store> store_;  // null without a queue directory
    const WebhookOptions opts_;
    std::unique_ptr<http::Client> httpClient_;
};

// The target with identity (id, "webhook"). With a queue directory, opens
// the store "<QueueDir>/vorex-webhook-<id>" (its error, errStoreLimitReached
// among them, fails the construction) and starts the replay and sender
// tasks until `done` is raised. No connection is made here.
Result<std::shared_ptr<WebhookTarget>> NewWebhookTarget(const std::string& id, const WebhookArgs& args,
                                                        std::shared_ptr<Signal> done, WebhookOptions opts = {});

}  // namespace vorex::target
