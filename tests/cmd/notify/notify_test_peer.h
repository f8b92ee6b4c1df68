// A peer client that records its calls, for the notification tests: the
// node-to-node client is built elsewhere.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "cmd/notify/notification_peer.h"

namespace vorex::notifytest {

using namespace std::chrono_literals;

class notifyFakePeer final : public notificationPeerClient {
public:
    explicit notifyFakePeer(std::string host, Error err = {}) : host_(std::move(host)), err_(err), putErr_(err) {}
    // What the next rule installs answer (the peer comes back, or goes away).
    void setPutErr(Error err) {
        std::lock_guard<std::mutex> l(mu_);
        putErr_ = std::move(err);
    }
    std::string String() const override { return host_; }
    Error PutBucketNotification(const std::string& bucket, const event::RulesMap& rules) override {
        record("put " + bucket + " " + std::to_string(rules.names().size()));
        std::lock_guard<std::mutex> l(mu_);
        return putErr_;
    }
    Error ListenBucketNotification(const std::string& bucket, const std::vector<event::Name>& names,
                                   const std::string& pattern, const event::TargetID& id,
                                   const net::Host& addr) override {
        record("listen " + bucket + " " + std::to_string(names.size()) + " " + pattern + " " + id.String() + " " +
               addr.String());
        return err_;
    }
    Result<bool> RemoteTargetExist(const std::string& bucket, const event::TargetID& id) override {
        record("exist " + bucket + " " + id.String());
        if (err_) return err_;
        return exists;
    }
    Error SendEvent(const std::string& bucket, const event::TargetID& own, const event::TargetID& remote,
                    const event::Event& e) override {
        record("send " + bucket + " " + own.String() + " " + remote.String() + " " + e.EventName.String());
        return err_;
    }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(mu_);
        return calls_;
    }
    // Waits for the background fan-out (bounded so that a fault fails the test).
    bool waitCalls(size_t n) { return called_.WaitFor(10s) && calls().size() >= n; }
    bool exists = true;

private:
    void record(std::string c) {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back(std::move(c));
        called_.Close();
    }
    const std::string host_;
    const Error err_;
    std::mutex mu_;
    Error putErr_;  // guarded by mu_
    std::vector<std::string> calls_;
    Signal called_;
};

}  // namespace vorex::notifytest
