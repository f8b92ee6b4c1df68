// The lock REST protocol's constants and records, shared by its server and
// its client: the route prefix, the method names, and the records of a call
// in the node-to-node encoding.
#pragma once

#include <cstdint>
#include <string_view>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "cmd/rest/codec.h"
#include "cmd/storage/storage_errors.h"
#include "lokra/net_locker.h"

namespace vorex {

// Every route lies under this prefix; a client reports it as its service path.
inline constexpr std::string_view lockRESTPrefix = "/vorex/lock/v1";
// The service path the node's own table reports.
inline constexpr std::string_view lockServicePath = "/vorex/lock";

inline constexpr std::string_view lockRESTMethodLock = "lock";
inline constexpr std::string_view lockRESTMethodRLock = "rlock";
inline constexpr std::string_view lockRESTMethodUnlock = "unlock";
inline constexpr std::string_view lockRESTMethodRUnlock = "runlock";
inline constexpr std::string_view lockRESTMethodForceUnlock = "forceunlock";
inline constexpr std::string_view lockRESTMethodExpired = "expired";

// A LockArgs record is a few names and identities; a request body beyond
// this is refused before it is read.
inline constexpr int64_t lockRESTMaxBodySize = 64 << 10;
// The largest answer a client reads: a lockResponse is a few bytes, an error
// text a line.
inline constexpr int64_t lockRESTMaxReplySize = 4 << 10;

inline const Error errLockNodeDown = Error::New("Lock rest server node is down");

// The answer of every call: granted or released, or expired for "expired".
// A refused lock or read lock names the nodes whose grants refused it
// (lokra::LockReply::holders); a receiver that does not know the field skips it.
struct lockResponse {
    bool Success = false;
    std::vector<std::string> Holders;
};

}  // namespace vorex

namespace vorex::rest {

template <>
struct RecordFields<lokra::LockArgs> {
    static constexpr auto fields = std::make_tuple(
        Field("UID", &lokra::LockArgs::UID), Field("Resource", &lokra::LockArgs::Resource),
        Field("ServerAddr", &lokra::LockArgs::ServerAddr),
        Field("ServiceEndpoint", &lokra::LockArgs::ServiceEndpoint), Field("Source", &lokra::LockArgs::Source));
};

template <>
struct RecordFields<lockResponse> {
    static constexpr auto fields =
        std::make_tuple(Field("Success", &lockResponse::Success), Field("Holders", &lockResponse::Holders));
};

}  // namespace vorex::rest
