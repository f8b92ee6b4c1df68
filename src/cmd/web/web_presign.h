// Presigned download links of the browser's share dialog: an S3 GET URL
// signed with the caller's own credential (AWS signature V4 in the query),
// which the S3 API checks when the link is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "pkg/auth/credentials.h"

namespace vorex {

namespace jsonrpc {
class Server;
}
class webAPIHandlers;

// The default and longest lifetime of a link.
inline constexpr int64_t presignedGetMaxExpiry = 604800;

// The link: the host text as given (no scheme), the cleaned path, the
// signed query. An expiry outside 1..604799 seconds gives 604800.
std::string presignedGet(std::string_view host, std::string_view bucket, std::string_view object, int64_t expiry,
                         const auth::Credentials& cred, std::string_view region, Time now = UTCNow());

// Registers "Web.PresignedGet" of `h` on `server`.
Error registerPresignedGet(jsonrpc::Server& server, std::shared_ptr<webAPIHandlers> h);

}  // namespace vorex
