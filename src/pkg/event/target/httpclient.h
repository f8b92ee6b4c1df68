// HTTPClientTarget: the target of one listening client. It writes each
// event as one line {"Records":[event]} to the client's open response and a
// single space every half second, from one writer task that owns every
// write to the response while it runs.
//
// A client that stops reading holds up the deliveries to its stream, and
// with them the requests that raised the events: a delivery waits at most
// `sendTimeout` for the writer task, and a stream that cannot take an event
// in that time is ended.
//
// Thread safety: Save and Close may be called from any task; the response
// writer must outlive the writer task (wait for DoneCh).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/http/handler.h"
#include "base/result.h"
#include "base/sync.h"
#include "pkg/event/target_list.h"
#include "pkg/net/host.h"

namespace vorex::target {

struct HTTPClientOptions {
    Clock* clock = &realClock();
    Duration keepAliveInterval = std::chrono::milliseconds(500);
    Duration sendTimeout = std::chrono::seconds(10);
};

class HTTPClientTarget final : public event::Target {
public:
    HTTPClientTarget(event::TargetID id, http::ResponseWriter& w, HTTPClientOptions opts)
        : id(std::move(id)), w(w), opts_(opts) {}
    ~HTTPClientTarget() override = default;

    event::TargetID ID() const override { return id; }
    // Fails with "closed http connection" once the writer task has ended and
    // with "error in sending event" when it ends (or cannot take the line
    // in time) while the delivery waits.
    Error Save(const event::Event& e) override;
    Error Send(const std::string& /*key*/) override { return {}; }
    // Makes the writer task end; does not wait for it. Never fails.
    Error Close() override;

    const event::TargetID id;
    http::ResponseWriter& w;
    // Closed when the writer task has ended.
    Signal DoneCh;

private:
    friend Result<std::shared_ptr<HTTPClientTarget>> NewHTTPClientTarget(const net::Host&, http::ResponseWriter&,
                                                                         HTTPClientOptions);
    void start(const std::shared_ptr<HTTPClientTarget>& self);
    bool writeAndFlush(std::string_view s);

    const HTTPClientOptions opts_;
    const std::shared_ptr<Chan<std::string>> eventCh = MakeChan<std::string>();
    Signal stopCh;
    std::atomic<uint32_t> isStopped{0};
    std::atomic<uint32_t> isRunning{0};
};

// The target of a client at `host` writing to `w`; its identity is
// "httpclient+<uuid>+<host>" with the client's port as name (see
// httpclient_id.h). Starts the writer task. Error: the random source's.
Result<std::shared_ptr<HTTPClientTarget>> NewHTTPClientTarget(const net::Host& host, http::ResponseWriter& w,
                                                              HTTPClientOptions opts = {});

}  // namespace vorex::target
