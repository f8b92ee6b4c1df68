// The NSQ target: publishes each bucket event (the delivery envelope as
// JSON) to a topic of an NSQ daemon through one producer, waiting for the
// daemon's answer. No queue: an event that cannot be published is lost.
//
// The producer is ours: it connects on its first publish (the magic, an
// IDENTIFY, and the TLS upgrade when both sides ask for it), keeps the
// connection, answers the daemon's heartbeats, and replaces a failed
// connection on the next publish.
//
// The settings of an NSQ target ("nsq" entries of the notify section) and
// their check.
//
// Thread safety: NSQArgs is a plain record. NSQTarget's Save may run in
// several tasks at once; the producer's connection carries one publish at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/event/target_list.h"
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

// One frame from an NSQ daemon: its type and data.
struct nsqFrame {
    int32_t type = 0;
    std::string data;
};
inline constexpr int32_t nsqFrameResponse = 0;
inline constexpr int32_t nsqFrameError = 1;
inline constexpr int32_t nsqFrameMessage = 2;
// The largest frame read from a daemon; a larger size is refused before
// anything is allocated for it.
inline constexpr uint32_t nsqMaxFrameSize = 1 << 20;

// Reads one frame: a 4-byte big-endian size (of type and data), a 4-byte
// big-endian type, the data. Errors: the reader's, "nsq: frame size N out of
// range" for a size below 4 or above nsqMaxFrameSize.
Result<nsqFrame> readNSQFrame(io::Reader& r);

// Whether the daemon's answer to IDENTIFY agrees to the TLS upgrade: "OK"
// (no feature list) does not; a feature list does when its "tls_v1" is
// true. Errors: the daemon's error frame, an answer that is no response or
// no JSON object.
Result<bool> nsqIdentifyOffersTLS(const nsqFrame& f);

// A topic name the daemon accepts: 1 to 64 of the letters, digits, ".", "_"
// and "-", optionally followed by "#ephemeral". Any other name would change
// the command it is written into.
bool validNSQTopic(const std::string& topic);

struct NSQOptions {
    Duration dialTimeout = std::chrono::seconds(5);
    // Each read and write of the connection, the TLS handshake's included.
    Duration ioTimeout = std::chrono::seconds(10);
    // Trusted roots (PEM) for the daemon's certificate; empty: the system's.
    std::string rootCAs;
};

class nsqProducer;

class NSQTarget final : public event::Target {
public:
    NSQTarget(std::string id, NSQArgs args, std::unique_ptr<nsqProducer> producer);
    ~NSQTarget() override;

    // Stops the producer (closes its connection); always succeeds.
    Error Close() override;
    event::TargetID ID() const override { return id_; }
    // Publishes at once and waits for the daemon's answer; its error frame
    // or the connection's failure is the error.
    Error Save(const event::Event& e) override;
    // No queue: nothing to send.
    Error Send(const std::string& /*key*/) override { return {}; }

private:
    const event::TargetID id_;
    const NSQArgs args_;
    const std::unique_ptr<nsqProducer> producer_;
};

// Makes the target (id, "nsq") with a producer for NSQDAddress; nothing is
// connected yet, so a daemon that is down does not fail it.
Result<std::shared_ptr<NSQTarget>> NewNSQTarget(const std::string& id, const NSQArgs& args,
                                                NSQOptions opts = {});

}  // namespace vorex::target
