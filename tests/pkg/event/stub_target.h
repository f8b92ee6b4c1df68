// A target that records what it is given, for the tests of the event model.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "pkg/event/target_list.h"

namespace vorex::event::testing {

class StubTarget final : public Target {
public:
    explicit StubTarget(TargetID id, Error saveErr = {}, Error closeErr = {})
        : id_(std::move(id)), saveErr_(std::move(saveErr)), closeErr_(std::move(closeErr)) {}
    Error Close() override {
        closed = true;
        return closeErr_;
    }
    TargetID ID() const override { return id_; }
    Error Save(const Event& e) override {
        std::lock_guard<std::mutex> l(mu_);
        saved_.push_back(e);
        return saveErr_;
    }
    Error Send(const std::string&) override { return {}; }

    std::vector<Event> saved() {
        std::lock_guard<std::mutex> l(mu_);
        return saved_;
    }
    std::atomic<bool> closed{false};

private:
    const TargetID id_;
    const Error saveErr_, closeErr_;
    std::mutex mu_;
    std::vector<Event> saved_;
};

}  // namespace vorex::event::testing
