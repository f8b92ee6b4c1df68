// The HTTP log and audit target: posts every entry as JSON to a collector.
//
// Namespace `vorex::logger::target::http`.
//
// `Send` never waits: it puts the entry on a queue of 10000 and drops it with
// "log buffer full" when the queue is full. One sender task per target takes
// the entries off in order and posts each with Content-Type
// "application/json"; any answer counts as delivered, failures are dropped
// and not retried. Every post has a time-out, so a collector that accepts a
// connection and never answers delays its target by that much per entry but
// never silences it for good.
//
// Thread safety: `Send` may be called by any number of tasks at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "cmd/logger/target.h"

namespace vorex::http {
class Client;
}

namespace vorex::logger::target::http {

inline constexpr size_t kQueueCapacity = 10000;
// How long one post (connection, request, answer header and body) may take.
inline constexpr Duration kDefaultPostTimeout = std::chrono::seconds(10);

inline const Error errLogBufferFull = Error::New("log buffer full");

struct Options {
    Duration PostTimeout = kDefaultPostTimeout;
    // Measures the post time-out.
    Clock* clock = &realClock();
};

class Target final : public logger::Target {
public:
    Target(std::string endpoint, std::shared_ptr<vorex::http::Client> client, Options options);
    // Stops the sender task: the entry being posted is abandoned and the
    // queued ones are dropped. Targets of the server live as long as the process.
    ~Target() override;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // Queues the entry; errLogBufferFull when the queue is full.
    Error Send(const Record& entry) override;

    const std::string& Endpoint() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

// A target posting to `endpoint` through `client` (the start-up code gives each
// target a client of its own over the server's custom transport settings), with
// its sender task started.
std::shared_ptr<Target> New(std::string endpoint, std::shared_ptr<vorex::http::Client> client,
                            Options options = {});

}  // namespace vorex::logger::target::http
