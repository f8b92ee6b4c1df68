// Federation hooks of the request handlers: whether a bucket is held by
// another cluster of the federation, and a client that reaches that cluster
// with the requester's own credentials.
//
// Thread safety: no state of their own; safe from any task.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/result.h"
#include "s3client/api.h"

namespace vorex {

class ObjectLayer;

// True exactly when the bucket DNS store exists and the object layer's
// look-up of `bucket` fails with BucketNotFound for that bucket.
bool needsRemoteCall(const Context& ctx, const std::string& bucket, ObjectLayer& obj);

// A client for the cluster at `host` ("address:port") that signs with the
// requester's verified credentials (those of its V4 or V2 signature, or of
// its verified web token; none: anonymous requests), over TLS when this
// server serves TLS, on a transport of the server's own settings. The
// client's construction error.
Result<s3client::Core> remoteClusterClient(const http::Request& r, std::string_view host);

}  // namespace vorex
