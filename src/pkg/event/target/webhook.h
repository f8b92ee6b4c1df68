// The settings of a webhook target ("webhook" entries of the notify section)
// and their check.
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "pkg/net/url.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct WebhookArgs {
    bool Enable = false;
    net::URL Endpoint;
    // Trusted roots (PEM) for HTTPS endpoints; set by the caller, never stored.
    std::string RootCAs;
    std::string QueueDir;
    uint64_t QueueLimit = 0;

    // In order: "endpoint empty", the queue directory and limit.
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<WebhookArgs>(
            "WebhookArgs", quick::Field("Enable", "enable", &WebhookArgs::Enable),
            quick::Field("Endpoint", "endpoint", &WebhookArgs::Endpoint),
            quick::Field("QueueDir", "queueDir", &WebhookArgs::QueueDir),
            quick::Field("QueueLimit", "queueLimit", &WebhookArgs::QueueLimit));
    }
};

}  // namespace vorex::target
