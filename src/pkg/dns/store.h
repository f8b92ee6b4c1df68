// The bucket DNS store of a federation: where each bucket of the federated
// deployments is served. The etcd-backed store implements it; the server
// holds none when no domain is configured.
//
// Thread safety: implementations may be called from any number of tasks at once.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/dns/srv_record.h"

namespace vorex::dns {

class Store {
public:
    virtual ~Store() = default;
    // The records of `bucket`; errNoEntriesFound when it has none.
    virtual Result<std::vector<SrvRecord>> Get(const std::string& bucket) = 0;
};

}  // namespace vorex::dns
