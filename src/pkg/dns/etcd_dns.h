// The bucket DNS store of federation on etcd: every bucket is published as
// one record per public address of this cluster and per federation domain,
// under keys a DNS server with an etcd back end answers from. The store
// keeps only its settings; every record lives in etcd.
//
// Thread safety: the store never changes after construction; its operations
// may run from any number of tasks at once (the etcd client is shared).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/dns/config.h"
#include "pkg/dns/srv_record.h"
#include "pkg/etcd/client.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex::dns {

// Every request to etcd is bounded by this deadline.
inline constexpr Duration kDNSRequestTimeout = std::chrono::minutes(5);
// The time to live written into every record.
inline constexpr uint32_t kDefaultTTL = 30;

// The domain names and the address set are the caller's and must outlive the
// store unchanged. Fails with "invalid argument" for no domain, no address or
// a port outside 1..65535, and with the parse error for a port that is not a
// decimal number.
Result<std::shared_ptr<Config>> NewCoreDNS(const std::vector<std::string>& domainNames,
                                           const set::StringSet& domainIPs, const std::string& domainPort,
                                           std::shared_ptr<etcd::Client> etcdClient);

// The key path of a DNS name: its labels reversed under "/skydns"
// (alpha.beta gives /skydns/beta/alpha; a backslash-escaped dot does not split).
std::string msgPath(std::string_view name);
// A relative key path back to a dotted name: /b/a/ gives a.b.
std::string msgUnPath(std::string_view path);

// The JSON value of a record, keys in field order, empty fields left out
// (creationDate always written).
std::string encodeSrvRecord(const SrvRecord& rec);
// A record's JSON value; unknown keys are ignored, a wrong type or a value
// that is not a JSON object is an error.
Result<SrvRecord> decodeSrvRecord(std::string_view text);
// Whether a record read from the store may be used: its host is an IP
// address or a domain name and its port lies in 1..65535.
bool usableSrvRecord(const SrvRecord& rec);

}  // namespace vorex::dns
