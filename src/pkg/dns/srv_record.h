// A federation DNS record: where one bucket of the federation is served.
// The object layer reads the host and port when it picks a server for a
// bucket; the bucket DNS store also fills the bucket name (in a listing of
// every bucket) and when the record was written.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"

namespace vorex::dns {

// Fields in the order in which they are written as JSON.
struct SrvRecord {
    std::string Host;  // a name, an IPv4 address or a bare IPv6 address
    int64_t Port = 0;
    int64_t Priority = 0;
    int64_t Weight = 0;
    std::string Text;
    bool Mail = false;
    uint32_t TTL = 0;  // seconds
    Time CreationDate;
    int64_t TargetStrip = 0;
    std::string Group;
    std::string Key;  // the bucket in a listing of every bucket; empty in a bucket's own records
};

}  // namespace vorex::dns
