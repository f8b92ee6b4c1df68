// Client hang-up detection for the connection server.
//
// One process-wide thread waits on every served socket for the peer's
// hang-up (EPOLLRDHUP), so a handler that does not read learns that its
// client went away: the PeerWatch of the connection fires and cancels the
// request's context.
//
// Thread safety: PeerWatch and HangupMonitor are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/context.h"

namespace vorex::http {

// The hang-up state of one connection and the cancel function of its current request.
class PeerWatch {
public:
    // Marks the peer gone and cancels the current request.
    void Fire();
    // Installs the cancel function of the current request; cancels at once
    // when the peer is gone already.
    void SetCancel(CancelFunc c);
    bool Gone() const;

private:
    mutable std::mutex mu_;
    bool gone_ = false;  // guarded by mu_
    CancelFunc cancel_;  // guarded by mu_
};

class HangupMonitor {
public:
    // The process-wide monitor; its thread starts on first use.
    static HangupMonitor& Get();

    // Watches `fd` until Remove; false when it cannot be watched.
    bool Add(int fd, const std::shared_ptr<PeerWatch>& w, uint64_t& id);
    void Remove(int fd, uint64_t id);

private:
    HangupMonitor();
    void run();

    int epfd_ = -1;
    std::mutex mu_;
    uint64_t next_ = 0;                                                 // guarded by mu_
    std::unordered_map<uint64_t, std::shared_ptr<PeerWatch>> watches_;  // guarded by mu_
};

}  // namespace vorex::http
