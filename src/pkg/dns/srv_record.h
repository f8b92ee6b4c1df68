// A federation DNS record: where one bucket of the federation is served.
// The object layer reads the host and port when it picks a server for a
// bucket; the bucket-federation store adds the fields it keeps.
//
// Thread safety: a plain value.
#pragma once

#include <string>

namespace vorex::dns {

struct SrvRecord {
    std::string Host;  // a name, an IPv4 address or a bare IPv6 address
    int Port = 0;
};

}  // namespace vorex::dns
