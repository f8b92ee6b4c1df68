// How the admin handlers tell the other nodes of a cluster about a change
// of the identity store: reload or drop one user or canned policy. The
// change is made on the receiving node first; each peer's error is only
// logged (tag "peerAddress") and never changes the answer.
//
// On a single node nothing is set and nothing is sent. The peer REST client
// plugs in here: start-up in distributed mode publishes an adminPeerNotifier
// over its peer clients (each peer up to 3 tries 1 s apart, in parallel,
// waited for) with setAdminPeerNotifier.
//
// Thread safety: the notifier is a snapshot swapped whole; an implementation
// must be safe from any task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorex {

// One peer's outcome: its host and port, and the error (none on success).
struct adminPeerErr {
    std::string Host;
    Error Err;
};

class adminPeerNotifier {
public:
    virtual ~adminPeerNotifier() = default;
    virtual std::vector<adminPeerErr> LoadUser(const std::string& accessKey, bool temp) = 0;
    virtual std::vector<adminPeerErr> DeleteUser(const std::string& accessKey) = 0;
    virtual std::vector<adminPeerErr> LoadPolicy(const std::string& policyName) = 0;
    virtual std::vector<adminPeerErr> DeletePolicy(const std::string& policyName) = 0;
};

// The published notifier; null (a single node) until start-up sets one.
std::shared_ptr<adminPeerNotifier> getAdminPeerNotifier();
void setAdminPeerNotifier(std::shared_ptr<adminPeerNotifier> n);

// Logs every failed entry under `ctx` with the tag "peerAddress".
void logAdminPeerErrs(const Context& ctx, const std::vector<adminPeerErr>& errs);

}  // namespace vorex
