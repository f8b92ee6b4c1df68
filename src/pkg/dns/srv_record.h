// A federation DNS record: where one bucket of the federation is served.
// The object layer reads the host and port when it picks a server for a
// bucket; the bucket DNS store also fills the bucket name (in a listing of
// every bucket) and when the record was written.
//
// Thread safety: a plain value.
#pragma once

#include <string>

#include "base/time.h"

namespace vorex::dns {

struct SrvRecord {
    std::string Host;  // a name, an IPv4 address or a bare IPv6 address
    int Port = 0;
    std::string Key;  // the bucket in a listing of every bucket; empty in a bucket's own records
    Time CreationDate;
};

}  // namespace vorex::dns
