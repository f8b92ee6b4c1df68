// The NATS target: publishes each bucket event (the delivery envelope as
// JSON) on a subject, over a plain NATS connection or, with streaming on,
// over a NATS Streaming connection to a streaming cluster. No queue: an
// event that cannot be published is lost. Reconnection is the client's own.
//
// The settings of a NATS target ("nats" entries of the notify section) and
// their check.
//
// Thread safety: NATSArgs is a plain record. NATSTarget's Save may run in
// several tasks at once; Close waits for the deliveries that run.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "pkg/event/target_list.h"
#include "pkg/net/host.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct NATSStreaming {
    bool Enable = false;
    std::string ClusterID;
    bool Async = false;
    int MaxPubAcksInflight = 0;
    static constexpr auto quickRecord() {
        return quick::Record<NATSStreaming>(
            "NATSStreaming", quick::Field("Enable", "enable", &NATSStreaming::Enable),
            quick::Field("ClusterID", "clusterID", &NATSStreaming::ClusterID),
            quick::Field("Async", "async", &NATSStreaming::Async),
            quick::Field("MaxPubAcksInflight", "maxPubAcksInflight", &NATSStreaming::MaxPubAcksInflight));
    }
};

struct NATSArgs {
    bool Enable = false;
    net::Host Address;
    std::string Subject;
    std::string Username;
    std::string Password;
    std::string Token;
    bool Secure = false;
    int64_t PingInterval = 0;
    NATSStreaming Streaming;

    // In order: "empty address", "empty subject", and with streaming
    // "empty cluster id".
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<NATSArgs>("NATSArgs", quick::Field("Enable", "enable", &NATSArgs::Enable),
                                       quick::Field("Address", "address", &NATSArgs::Address),
                                       quick::Field("Subject", "subject", &NATSArgs::Subject),
                                       quick::Field("Username", "username", &NATSArgs::Username),
                                       quick::Field("Password", "password", &NATSArgs::Password),
                                       quick::Field("Token", "token", &NATSArgs::Token),
                                       quick::Field("Secure", "secure", &NATSArgs::Secure),
                                       quick::Field("PingInterval", "pingInterval", &NATSArgs::PingInterval),
                                       quick::Field("Streaming", "streaming", &NATSArgs::Streaming));
    }
};

class natsConnections;

class NATSTarget final : public event::Target {
public:
    NATSTarget(std::string id, NATSArgs args, std::unique_ptr<natsConnections> conns);
    ~NATSTarget() override;

    // Closes the streaming connection (its error is the result) or the
    // plain one. A delivery after Close fails.
    Error Close() override;
    event::TargetID ID() const override { return id_; }
    // Publishes at once: plain, streaming and waiting for the
    // acknowledgement, or streaming without waiting (Async).
    Error Save(const event::Event& e) override;
    // No queue: nothing to send.
    Error Send(const std::string& /*key*/) override { return {}; }

private:
    const event::TargetID id_;
    const NATSArgs args_;
    std::shared_mutex mu_;  // deliveries share it, Close takes it alone
    std::unique_ptr<natsConnections> conns_;
};

// The streaming connection's server URL: "tls" with Secure, else "nats",
// then "://", the user name, ":", the password, "@" and the address, the
// credentials as written even when empty.
std::string natsStreamingURL(const NATSArgs& args);

// Connects (plain, or to the streaming cluster with a new random client
// identifier) and makes the target (id, "nats"); the connection's failure is
// the error. Nothing is retried here.
Result<std::shared_ptr<NATSTarget>> NewNATSTarget(const std::string& id, const NATSArgs& args);

}  // namespace vorex::target
