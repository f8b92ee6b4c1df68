// The Redis target: writes each bucket event into one key of a Redis server,
// as a hash field per object ("namespace" format) or a list element per
// event ("access" format), directly or, with a queue directory, through the
// persistent event queue and its sender.
//
// Commands go out with their arguments as separate, binary-safe values, so
// no object name or setting can change a command. The password is sent with
// "AUTH" on each new connection and never appears in an error text.
//
// Thread safety: Save may run in several tasks at once (each borrows its own
// pooled connections); Send runs only in the target's sender task.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "pkg/event/target/queue_store.h"
#include "pkg/event/target_list.h"
#include "pkg/net/host.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct RedisArgs {
    bool Enable = false;
    std::string Format;
    net::Host Addr;
    std::string Password;
    std::string Key;
    std::string QueueDir;
    uint64_t QueueLimit = 0;

    // In order: "unrecognized format", "empty key", the queue directory and
    // limit. The address and password are not checked.
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<RedisArgs>("RedisArgs", quick::Field("Enable", "enable", &RedisArgs::Enable),
                                        quick::Field("Format", "format", &RedisArgs::Format),
                                        quick::Field("Addr", "address", &RedisArgs::Addr),
                                        quick::Field("Password", "password", &RedisArgs::Password),
                                        quick::Field("Key", "key", &RedisArgs::Key),
                                        quick::Field("QueueDir", "queueDir", &RedisArgs::QueueDir),
                                        quick::Field("QueueLimit", "queueLimit", &RedisArgs::QueueLimit));
    }
};

// What the settings leave to the server: the queue tasks' clock and
// interval, the bounds of the network calls, the pool's limits, and where
// the sender reports failures.
struct RedisOptions {
    Clock* clock = &realClock();
    Duration retryInterval = std::chrono::seconds(3);
    // Connecting (name lookup included), and each command's reply.
    Duration dialTimeout = std::chrono::seconds(5);
    Duration commandTimeout = std::chrono::seconds(5);
    // Idle connections kept, and how long one may stay idle.
    size_t maxIdle = 3;
    Duration idleTimeout = std::chrono::seconds(120);
    std::function<void(const Error&)> logError;
};

class redisConn;

class RedisTarget final : public event::Target {
public:
    RedisTarget(std::string id, RedisArgs args, std::shared_ptr<Store> store, RedisOptions opts);
    ~RedisTarget() override;

    // Always succeeds; the pool stays open for the target's life.
    Error Close() override { return {}; }
    event::TargetID ID() const override { return id_; }
    // With a queue: Put. Without: PING (refused: errTargetNotConnected),
    // then the format's command.
    Error Save(const event::Event& e) override;
    // PING, the key-type test until it once passed, Get (a missing entry was
    // delivered already: success), the command, Del. A refused connection
    // anywhere gives errTargetNotConnected.
    Error Send(const std::string& key) override;

private:
    friend Result<std::shared_ptr<RedisTarget>> NewRedisTarget(const std::string&, const RedisArgs&,
                                                               std::shared_ptr<Signal>, RedisOptions);
    struct idleConn {
        std::unique_ptr<redisConn> conn;
        std::chrono::steady_clock::time_point since;
    };

    // A pooled connection (PINGed when it was idle) or a new one (AUTH
    // first when a password is set); the caller gives it back.
    Result<std::unique_ptr<redisConn>> borrow();
    void giveBack(std::unique_ptr<redisConn> c);
    // Borrows a connection and PINGs it.
    Result<std::unique_ptr<redisConn>> ping();
    Error validateFormat(redisConn& c) const;
    Error send(const event::Event& e);

    const event::TargetID id_;
    const RedisArgs args_;
    const std::shared_ptr<Store> store_;  // null without a queue directory
    const RedisOptions opts_;
    // Set once the key's type was found to fit the format; written by the
    // constructor and then only by the sender task.
    std::atomic<bool> firstPing_{false};

    std::mutex poolMu_;
    std::deque<idleConn> idle_;  // guarded by poolMu_, newest at the back
};

// The target with identity (id, "redis"). With a queue directory, opens the
// store "<QueueDir>/vorex-redis-<id>" (its error fails the construction).
// PINGs the server: a failure fails the construction, except a refused
// connection when there is a queue; when it answers, a key of the wrong
// type fails it with "expected type <want> does not match with available
// type <have>". With a queue, starts the replay and sender tasks until
// `done` is raised.
Result<std::shared_ptr<RedisTarget>> NewRedisTarget(const std::string& id, const RedisArgs& args,
                                                    std::shared_ptr<Signal> done, RedisOptions opts = {});

}  // namespace vorex::target
