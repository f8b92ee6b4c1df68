// Config: the bucket DNS store of federation, as the S3 handlers and the
// start-up see it. The etcd-backed store implements it; a server without
// federation has none.
//
// Thread safety: an implementation guards its own state; every operation may
// be called from any task at once.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/dns/dns_errors.h"
#include "pkg/dns/srv_record.h"

namespace vorex::dns {

class Config {
public:
    virtual ~Config() = default;

    // The bucket's own records in every domain (Key empty);
    // errNoEntriesFound when it has none, or the store's error.
    virtual Result<std::vector<SrvRecord>> Get(const std::string& bucket) = 0;
    // One record per published address of this cluster and per domain; a
    // failed write removes that record again and returns the error.
    virtual Error Put(const std::string& bucket) = 0;
    // The records of every bucket in every domain, Key set to the bucket,
    // sorted by Key within a domain; errNoEntriesFound for a domain without
    // records, or the store's error.
    virtual Result<std::vector<SrvRecord>> List() = 0;
    // Removes the bucket's records in every domain; the first failure
    // (errNoEntriesFound for a domain without records for it).
    virtual Error Delete(const std::string& bucket) = 0;
};

}  // namespace vorex::dns
