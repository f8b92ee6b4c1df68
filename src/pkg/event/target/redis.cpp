/*
 * Writes bucket events into one Redis key over hiredis, keeping a small pool of idle connections
 * between commands. Each command runs through redisConn::command, which turns a missing reply or
 * an error reply into an Error. Save either puts the event into the store or pings and sends at
 * once. Send, called by the sender task with a stored key, pings, tests the Redis key's type until
 * it has fitted once, loads the event, writes it and then deletes the entry. A refused connection
 * is reported as errTargetNotConnected, on which the sender loop waits and tries the same key
 * again.
 */
#include "pkg/event/target/redis.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>
#include "base/http/conn.h"

#include "base/json.h"
#include "pkg/event/event.h"
#include "pkg/event/target/common.h"
#include "pkg/event/target/queue_args.h"
#include "pkg/event/target/store_loops.h"

namespace vorex::target {

// One connection to the server; the context is freed with it.
class redisConn {
public:
    // Takes ownership of `c`; redisFree in the destructor also closes the socket the context
    // holds.
    redisConn(redisContext* c, std::string addr) : c_(c), addr_(std::move(addr)) {}
    ~redisConn() { redisFree(c_); }
    redisConn(const redisConn&) = delete;
    redisConn& operator=(const redisConn&) = delete;

    // A command whose arguments travel as they are, each one binary-safe.
    // The reply's error, or the connection's, is the result; the reply
    // itself is handed to `read` when given.
    Error command(const std::vector<std::string>& args,
                  const std::function<Error(const redisReply&)>& read = nullptr) {
        // argv points into the strings of `args`, which must stay unchanged until the call
        // returns. The separate lengths let a value hold spaces or zero bytes.
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        // Cleared so that connError cannot pick up a value left by some earlier call.
        errno = 0;
        auto* reply = static_cast<redisReply*>(
            redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
        // No reply means the connection itself failed. Only the command's name is passed on, so
        // the password after AUTH stays out of the error.
        if (!reply) return connError(args.front());
        Error err;
        if (reply->type == REDIS_REPLY_ERROR) {
            // An error reply leaves the context's own error unset, so broken() stays false and the
            // connection can go back to the pool.
            err = Error::New(std::string(reply->str, reply->len));
        } else if (read) {
            // `read` must copy what it wants to keep, since the reply is freed right after it.
            err = read(*reply);
        }
        freeReplyObject(reply);
        return err;
    }

    // A connection whose context saw an error cannot be reused.
    bool broken() const { return c_->err != 0; }

private:
    Error connError(const std::string& cmd) const {
        // Saved first, before another call can change errno.
        const int saved = errno;
        if (c_->err == REDIS_ERR_IO) {
            // The reply timer runs out as EAGAIN on a blocking socket.
            int code = saved == EAGAIN || saved == EWOULDBLOCK ? ETIMEDOUT : saved;
            if (code != 0) return SysError("redis " + cmd, addr_, code);
        }
        // Reached for errors other than I/O, and for an I/O error without an errno; hiredis's own
        // text is used then.
        return Error::New("redis " + cmd + " " + addr_ + ": " + std::string(c_->errstr));
    }

    redisContext* const c_;
    const std::string addr_;
};

namespace {

// Splits a duration into whole seconds and the remaining microseconds: 1500 ms is 1500000 us,
// which gives {1, 500000}.
timeval toTimeval(Duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Connects through the common dialer, hands hiredis a duplicate of the socket and authenticates.
// Until the context exists, each failure has to close the duplicate by hand.
Result<std::unique_ptr<redisConn>> dial(const RedisArgs& args, const RedisOptions& opts) {
    const std::string addr = args.Addr.String();
    auto tcp = http::DialTCPTimeout(addr, opts.dialTimeout);
    if (!tcp.ok()) return tcp.err();
    // The context takes a descriptor of its own, blocking, with the reply
    // bound set on the socket.
    int fd = ::fcntl((*tcp)->Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return SysError("dup", addr, errno);
    int flags = ::fcntl(fd, F_GETFL);
    // redisConnectFd makes a blocking context, which relies on reads waiting for the reply or for
    // the socket's time-out.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        // Kept because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return SysError("fcntl", addr, e);
    }
    redisContext* ctx = redisConnectFd(fd);
    if (!ctx) {
        ::close(fd);
        return Error::New("redis " + addr + ": cannot allocate a connection");
    }
    // From here on conn owns the context and with it fd, so the early returns below need no
    // clean-up.
    auto conn = std::make_unique<redisConn>(ctx, addr);
    if (ctx->err) return Error::New("redis " + addr + ": " + std::string(ctx->errstr));
    if (redisSetTimeout(ctx, toTimeval(opts.commandTimeout)) != REDIS_OK) {
        return Error::New("redis " + addr + ": cannot set the reply time-out");
    }
    // Done before the connection is handed out, so a pooled one need not authenticate again.
    if (!args.Password.empty()) {
        if (Error err = conn->command({"AUTH", args.Password})) return err;
    }
    return conn;
}

std::string recordsDocument(const event::Event& e) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["Records"] = nlohmann::ordered_json::array({event::EventToJSON(e)});
    return DumpJSON(doc);
}

// Builds [event time, [event record]], the list element of the "access" format.
std::string accessElement(const event::Event& e) {
    nlohmann::ordered_json el = nlohmann::ordered_json::array();
    el.push_back(e.EventTime);
    el.push_back(nlohmann::ordered_json::array({event::EventToJSON(e)}));
    return DumpJSON(el);
}

Error notConnectedIfRefused(const Error& err) {
    return IsConnRefusedErr(err) ? errTargetNotConnected : err;
}

}  // namespace

Error RedisArgs::Validate() const {
    if (!Enable) return {};
    if (Error err = checkFormat(Format, "unrecognized format")) return err;
    if (Key.empty()) return Error::New("empty key");
    if (Error err = checkQueueDir(QueueDir)) return err;
    return checkQueueLimit(QueueLimit);
}

RedisTarget::RedisTarget(std::string id, RedisArgs args, std::shared_ptr<Store> store, RedisOptions opts)
    : id_{std::move(id), "redis"}, args_(std::move(args)), store_(std::move(store)), opts_(std::move(opts)) {}

RedisTarget::~RedisTarget() = default;

// Tries idle connections from the newest to the oldest until one answers PING, and dials when none
// is left. Those idle too long or failing the PING are destroyed on the way, which closes them.
Result<std::unique_ptr<redisConn>> RedisTarget::borrow() {
    for (;;) {
        idleConn got;
        {
            // The lock covers only the removal; PING and dialing run without it, so a slow server
            // does not hold up other users of the pool.
            std::lock_guard<std::mutex> l(poolMu_);
            if (idle_.empty()) break;
            got = std::move(idle_.back());
            idle_.pop_back();
        }
        if (std::chrono::steady_clock::now() - got.since > opts_.idleTimeout) continue;
        if (!got.conn->command({"PING"})) return std::move(got.conn);
    }
    return dial(args_, opts_);
}

void RedisTarget::giveBack(std::unique_ptr<redisConn> c) {
    // A null or broken connection is not pooled; a broken one is closed as `c` goes out of scope.
    if (!c || c->broken()) return;
    const auto now = std::chrono::steady_clock::now();
    // Entries are added at the back, so expiry starts at the front and stops at the first one
    // still young enough.
    std::lock_guard<std::mutex> l(poolMu_);
    while (!idle_.empty() && now - idle_.front().since > opts_.idleTimeout) idle_.pop_front();
    // With the pool full, `c` is closed instead: at a maxIdle of 3, a fourth connection is not
    // kept.
    if (idle_.size() >= opts_.maxIdle) return;
    idle_.push_back({std::move(c), now});
}

Result<std::unique_ptr<redisConn>> RedisTarget::ping() {
    auto c = borrow();
    if (!c.ok()) return c.err();
    if (Error err = (*c)->command({"PING"})) return err;
    return c;
}

Error RedisTarget::validateFormat(redisConn& c) const {
    std::string have;
    Error err = c.command({"TYPE", args_.Key}, [&](const redisReply& r) -> Error {
        if (r.type != REDIS_REPLY_STATUS && r.type != REDIS_REPLY_STRING) {
            return Error::New("redis TYPE: unexpected reply");
        }
        have.assign(r.str, r.len);
        return {};
    });
    if (err) return err;
    // TYPE answers "none" for a missing key; the first HSET or RPUSH then creates it with the
    // right type.
    if (have == "none") return {};
    const std::string want = args_.Format == "access" ? "list" : "hash";
    if (have != want) {
        return Error::New("expected type " + want + " does not match with available type " + have);
    }
    return {};
}

// With "namespace", the event name decides between deleting the object's field and overwriting it,
// so the hash keeps the latest event per object. With "access", each event is appended. Another
// format writes nothing and succeeds.
Error RedisTarget::send(const event::Event& e) {
    std::vector<std::string> cmd;
    if (args_.Format == "namespace") {
        auto key = eventKey(e);
        if (!key.ok()) return key.err();
        if (e.EventName == event::ObjectRemovedDelete) {
            cmd = {"HDEL", args_.Key, *key};
        } else {
            cmd = {"HSET", args_.Key, *key, recordsDocument(e)};
        }
    } else if (args_.Format == "access") {
        cmd = {"RPUSH", args_.Key, accessElement(e)};
    } else {
        return {};
    }
    // Save still holds its pinged connection at this point, so a direct delivery uses two at once.
    auto c = borrow();
    if (!c.ok()) return c.err();
    Error err = (*c)->command(cmd);
    // Called whatever the outcome, because giveBack itself drops a connection that the command
    // broke.
    giveBack(std::move(*c));
    return err;
}

Error RedisTarget::Save(const event::Event& e) {
    // With a queue the server is not contacted here; the sender task delivers later.
    if (store_) return store_->Put(e);
    auto c = ping();
    if (!c.ok()) return notConnectedIfRefused(c.err());
    // The pinged connection is held until the delivery is done.
    Error err = send(e);
    giveBack(std::move(*c));
    return err;
}

// Needs a store, so it is for targets built with a queue directory.
Error RedisTarget::Send(const std::string& key) {
    auto c = ping();
    if (!c.ok()) return notConnectedIfRefused(c.err());
    if (!firstPing_.load()) {
        if (Error err = validateFormat(**c)) {
            giveBack(std::move(*c));
            return notConnectedIfRefused(err);
        }
        firstPing_.store(true);
    }
    giveBack(std::move(*c));
    auto e = store_->Get(key);
    if (!e.ok()) {
        // Delivered and removed by an earlier offer of the same key.
        if (errnoOf(e.err()) == ENOENT) return {};
        return e.err();
    }
    if (Error err = send(*e)) return notConnectedIfRefused(err);
    // Deleted only after the write succeeded. If the deletion fails, the entry stays and can be
    // delivered again, which with "access" appends a second element.
    return store_->Del(key);
}

Result<std::shared_ptr<RedisTarget>> NewRedisTarget(const std::string& id, const RedisArgs& args,
                                                    std::shared_ptr<Signal> done, RedisOptions opts) {
    std::shared_ptr<QueueStore> store;
    if (!args.QueueDir.empty()) {
        auto opened = openQueue("redis", id, args.QueueDir, args.QueueLimit);
        if (!opened.ok()) return opened.err();
        store = std::move(*opened);
    }
    auto t = std::make_shared<RedisTarget>(id, args, store, opts);
    auto c = t->ping();
    if (!c.ok()) {
        // With a queue, a refused connection is tolerated: events collect in the store, and
        // firstPing_ stays false so that Send tests the key's type later.
        if (!store || !IsConnRefusedErr(c.err())) return c.err();
    } else {
        Error err = t->validateFormat(**c);
        t->giveBack(std::move(*c));
        if (err) return err;
        t->firstPing_.store(true);
    }
    if (store) {
        storeLoopOptions lo{opts.clock, opts.retryInterval, opts.logError};
        // Started last, once the checks above have passed. The sender task holds its own reference
        // to `t`, which keeps the target alive while it runs.
        sendEvents(t, replayEvents(store, done, lo), done, lo);
    }
    return t;
}

}  // namespace vorex::target
