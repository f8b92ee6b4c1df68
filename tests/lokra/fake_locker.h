// Test double: an in-process lock server that behaves like a lock table
// (one writer or many readers per name) unless a script says otherwise.
// Scripted answers grant, refuse or fail the next lock calls; a closed gate
// holds lock calls until the test opens it. Every call is recorded.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/sync.h"
#include "lokra/net_locker.h"

namespace vorex::lokra {

enum class Answer { Table, Grant, Refuse, Fail, GrantWithError };

struct Call {
    std::string method;  // "Lock", "RLock", "Unlock", "RUnlock", "ForceUnlock"
    LockArgs args;
};

class FakeLocker final : public NetLocker {
public:
    explicit FakeLocker(std::string addr = "node:9000") : addr_(std::move(addr)) {}

    // The next lock calls (Lock and RLock) answer these, in order; then the table decides.
    void Script(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> l(mu_);
        for (Answer a : answers) script_.push_back(a);
    }
    // Lock calls wait until Open() (or the hard limit of 20 s).
    void CloseGate() {
        std::lock_guard<std::mutex> l(mu_);
        gate_ = std::make_shared<Signal>();
    }
    void Open() {
        std::shared_ptr<Signal> g;
        {
            std::lock_guard<std::mutex> l(mu_);
            g = gate_;
        }
        if (g) g->Close();
    }
    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> l(mu_);
        return calls_;
    }
    size_t Count(const std::string& method) const {
        std::lock_guard<std::mutex> l(mu_);
        size_t n = 0;
        for (const auto& c : calls_) n += c.method == method ? 1 : 0;
        return n;
    }
    // Waits (real time, at most 20 s) until `n` calls of `method` were made.
    bool WaitCount(const std::string& method, size_t n) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Count(method) < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // Names currently granted by the table.
    size_t Held() const {
        std::lock_guard<std::mutex> l(mu_);
        return table_.size();
    }

    LockReply Lock(const LockArgs& a) override { return lockCall("Lock", a, true); }
    LockReply RLock(const LockArgs& a) override { return lockCall("RLock", a, false); }
    LockReply Unlock(const LockArgs& a) override { return release("Unlock", a, true); }
    LockReply RUnlock(const LockArgs& a) override { return release("RUnlock", a, false); }
    LockReply ForceUnlock(const LockArgs& a) override {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back({"ForceUnlock", a});
        table_.erase(a.Resource);
        return {true, {}};
    }
    std::string ServerAddr() const override { return addr_; }
    std::string ServiceEndpoint() const override { return "/vorex/lock"; }

private:
    struct Entry {
        bool writer = false;
        std::vector<std::string> uids;
        std::vector<std::string> nodes;  // the requesting node of each grant
    };

    LockReply lockCall(const char* method, const LockArgs& a, bool write) {
        std::shared_ptr<Signal> g;
        {
            std::lock_guard<std::mutex> l(mu_);
            g = gate_;
        }
        if (g) (void)g->WaitFor(std::chrono::seconds(20));
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back({method, a});
        Answer ans = Answer::Table;
        if (!script_.empty()) {
            ans = script_.front();
            script_.pop_front();
        }
        switch (ans) {
        case Answer::Grant:
            return {true, {}};
        case Answer::Refuse:
            return {false, {}};
        case Answer::Fail:
            return {false, Error::New("lock server unreachable")};
        case Answer::GrantWithError:
            return {true, Error::New("granted, then the connection broke")};
        case Answer::Table:
            break;
        }
        auto it = table_.find(a.Resource);
        if (it == table_.end()) {
            table_[a.Resource] = Entry{write, {a.UID}, {a.ServerAddr}};
            return {true, {}};
        }
        if (write || it->second.writer) {
            // Like the node's table, a refusal names the holders in its way.
            LockReply r;
            for (const auto& n : it->second.nodes) {
                if (std::find(r.holders.begin(), r.holders.end(), n) == r.holders.end()) r.holders.push_back(n);
            }
            return r;
        }
        it->second.uids.push_back(a.UID);
        it->second.nodes.push_back(a.ServerAddr);
        return {true, {}};
    }

    LockReply release(const char* method, const LockArgs& a, bool write) {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back({method, a});
        auto it = table_.find(a.Resource);
        if (it == table_.end() || it->second.writer != write) return {false, Error::New("not held")};
        auto& uids = it->second.uids;
        for (auto u = uids.begin(); u != uids.end(); ++u) {
            if (*u == a.UID) {
                it->second.nodes.erase(it->second.nodes.begin() + (u - uids.begin()));
                uids.erase(u);
                if (uids.empty()) table_.erase(it);
                return {true, {}};
            }
        }
        return {false, Error::New("no grant for uid")};
    }

    const std::string addr_;
    mutable std::mutex mu_;
    std::deque<Answer> script_;
    std::shared_ptr<Signal> gate_;
    std::vector<Call> calls_;
    std::map<std::string, Entry> table_;
};

// N fake servers named node0:9000, node1:9000, ...
inline std::vector<std::shared_ptr<FakeLocker>> MakeFakes(int n) {
    std::vector<std::shared_ptr<FakeLocker>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_shared<FakeLocker>("node" + std::to_string(i) + ":9000"));
    return v;
}

inline std::vector<std::shared_ptr<NetLocker>> AsLockers(const std::vector<std::shared_ptr<FakeLocker>>& fakes) {
    return {fakes.begin(), fakes.end()};
}

}  // namespace vorex::lokra
