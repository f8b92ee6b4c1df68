/*
 * Carries the admin handlers' change notices to the peers through the cluster fan-out. Each call
 * passes straight to the fan-out method of the same name, and the results are then turned into the
 * admin side's own error type, so the handlers need not know the peer types.
 */
#include "cmd/admin/admin_peer_fanout.h"

#include <utility>

namespace vorex {

namespace {

// Keeps the fan-out's order and its successful entries, whose Err is empty. The list is taken by
// value so that the errors can be moved out.
std::vector<adminPeerErr> toAdminPeerErrs(std::vector<NotificationPeerErr> errs) {
    std::vector<adminPeerErr> out;
    out.reserve(errs.size());
    for (auto& e : errs) out.push_back({e.Host.String(), std::move(e.Err)});
    return out;
}

class adminPeerFanOut final : public adminPeerNotifier {
public:
    explicit adminPeerFanOut(std::shared_ptr<peerFanOut> fanOut) : fanOut_(std::move(fanOut)) {}

    std::vector<adminPeerErr> LoadUser(const std::string& accessKey, bool temp) override {
        return toAdminPeerErrs(fanOut_->LoadUser(accessKey, temp));
    }
    std::vector<adminPeerErr> DeleteUser(const std::string& accessKey) override {
        return toAdminPeerErrs(fanOut_->DeleteUser(accessKey));
    }
    std::vector<adminPeerErr> LoadPolicy(const std::string& policyName) override {
        return toAdminPeerErrs(fanOut_->LoadPolicy(policyName));
    }
    std::vector<adminPeerErr> DeletePolicy(const std::string& policyName) override {
        return toAdminPeerErrs(fanOut_->DeletePolicy(policyName));
    }

private:
    const std::shared_ptr<peerFanOut> fanOut_;
};

}  // namespace

std::shared_ptr<adminPeerNotifier> newAdminPeerNotifier(std::shared_ptr<peerFanOut> fanOut) {
    return std::make_shared<adminPeerFanOut>(std::move(fanOut));
}

}  // namespace vorex
