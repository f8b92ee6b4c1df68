// NetLocker: one lock server as the distributed mutex sees it: the node's
// own lock table, called in process, or a client of another node's table.
// LockArgs is the record of every lock call; it also crosses the network.
//
// Thread safety: implementations are called by many lock tries at once and
// must be safe for concurrent use. A call may block (a network round trip);
// implementations bound it with their own time-out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorex::lokra {

struct LockArgs {
    std::string UID;              // the holder's identity
    std::string Resource;         // the lock name
    std::string ServerAddr;       // host:port of the requesting node's own lock server
    std::string ServiceEndpoint;  // service path of the requesting node's own lock server
    std::string Source;           // "[file:line:function()]" of the asking code; empty in releases
};

// A lock server's answer: granted (or released) or not, and the error that
// came with it, if any. A true reply with an error still counts as a grant.
// A refused lock or read lock may name the holders in its way: the network
// addresses (ServerAddr) of the nodes whose grants refused it.
struct [[nodiscard]] LockReply {
    LockReply(bool r = false, Error e = {}, std::vector<std::string> h = {})
        : reply(r), err(std::move(e)), holders(std::move(h)) {}
    bool reply = false;
    Error err;
    std::vector<std::string> holders;
};

class NetLocker;

// The operations of a lock server.
enum class LockOp { Lock, RLock, Unlock, RUnlock, ForceUnlock };

// Lockers of one kind that can make several calls at once from the calling
// thread (network clients), so that a lock try costs no thread hand-off.
class ConcurrentLockers {
public:
    struct Call {
        NetLocker* locker;  // a locker whose Concurrent() is this object
        LockOp op;
        const LockArgs* args;
    };
    virtual ~ConcurrentLockers() = default;
    // Sends every call at once; `onReply(i, reply)` runs on this thread as
    // call i is answered (in any order) and may make calls of its own;
    // `onDeadline`, when given, runs once if `deadline` passes before every
    // call is answered. Returns when all are answered.
    virtual void CallAll(std::span<const Call> calls, const std::function<void(size_t, LockReply)>& onReply,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                         const std::function<void()>& onDeadline = {}) = 0;
};

class NetLocker {
public:
    virtual ~NetLocker() = default;

    // The caller of several of this kind's calls at once; null when the
    // locker has none (each call then runs on a task of its own).
    virtual ConcurrentLockers* Concurrent() { return nullptr; }

    // Drops every grant of args.Resource.
    virtual LockReply ForceUnlock(const LockArgs& args) = 0;
    virtual LockReply Lock(const LockArgs& args) = 0;
    virtual LockReply RLock(const LockArgs& args) = 0;
    virtual LockReply RUnlock(const LockArgs& args) = 0;
    // The server's network address (host and port).
    virtual std::string ServerAddr() const = 0;
    // The server's service path.
    virtual std::string ServiceEndpoint() const = 0;
    virtual LockReply Unlock(const LockArgs& args) = 0;
};

}  // namespace vorex::lokra
