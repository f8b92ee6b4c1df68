// The settings of a NATS target ("nats" entries of the notify section) and
// their check.
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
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
        return quick::Record<NATSArgs>(
            "NATSArgs", quick::Field("Enable", "enable", &NATSArgs::Enable),
            quick::Field("Address", "address", &NATSArgs::Address),
            quick::Field("Subject", "subject", &NATSArgs::Subject),
            quick::Field("Username", "username", &NATSArgs::Username),
            quick::Field("Password", "password", &NATSArgs::Password),
            quick::Field("Token", "token", &NATSArgs::Token), quick::Field("Secure", "secure", &NATSArgs::Secure),
            quick::Field("PingInterval", "pingInterval", &NATSArgs::PingInterval),
            quick::Field("Streaming", "streaming", &NATSArgs::Streaming));
    }
};

}  // namespace vorex::target
