// The settings of an NSQ target ("nsq" entries of the notify section) and
// their check.
//
// Thread safety: a plain record.
#pragma once

#include <string>

#include "base/error.h"
#include "pkg/net/host.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct NSQTLS {
    bool Enable = false;
    bool SkipVerify = false;
    static constexpr auto quickRecord() {
        return quick::Record<NSQTLS>("NSQTLS", quick::Field("Enable", "enable", &NSQTLS::Enable),
                                     quick::Field("SkipVerify", "skipVerify", &NSQTLS::SkipVerify));
    }
};

struct NSQArgs {
    bool Enable = false;
    net::Host NSQDAddress;
    std::string Topic;
    NSQTLS TLS;

    // In order: "empty nsqdAddress", "empty topic".
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<NSQArgs>("NSQArgs", quick::Field("Enable", "enable", &NSQArgs::Enable),
                                      quick::Field("NSQDAddress", "nsqdAddress", &NSQArgs::NSQDAddress),
                                      quick::Field("Topic", "topic", &NSQArgs::Topic),
                                      quick::Field("TLS", "tls", &NSQArgs::TLS));
    }
};

}  // namespace vorex::target
