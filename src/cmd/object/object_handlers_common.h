// What every S3 object handler shares: the read handlers' encryption gate,
// the version-id rule, the anonymous-listing rule of the reads, and the
// conditional-request checks of reads (304/412) and copies (412).
//
// Thread safety: no state of its own; each function runs in its request's
// task and reads only the request and the object information given.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/time.h"
#include "base/url.h"
#include "cmd/response/api_errors.h"

namespace vorex {

struct ObjectInfo;
class ObjectLayer;
struct objectAPIHandlers;

// True when `objTime` is later than `givenTime` plus one second.
bool ifModifiedSince(Time objTime, Time givenTime);
// True when the two ETags are equal once the double quotes around each are gone.
bool isETagEqual(std::string_view left, std::string_view right);

// GET and HEAD conditions. True when the answer (304 or 412) has been
// written and the caller must stop.
bool checkPreconditions(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                        const ObjectInfo& objInfo);
// Copy conditions ("x-amz-copy-source-if-..."); always 412. `encETag` is the
// ETag as stored, "" when objInfo.ETag stands for it.
bool checkCopyObjectPreconditions(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                  const ObjectInfo& objInfo, std::string encETag);

// The encryption gate of GET and HEAD: ErrBadRequest when SSE-S3 or SSE-KMS
// is asked for, or any SSE header while encryption is disabled; ErrNone else.
APIErrorCode readEncryptionGate(const objectAPIHandlers& api, const http::Request& r);
// ErrNoSuchVersion unless "versionId" is absent, empty or exactly "null".
APIErrorCode checkVersionID(const http::Request& r);
// checkRequestAuthType for a read; an anonymous request that may list the
// bucket learns NoSuchKey for a missing object instead of the refusal.
APIErrorCode authorizeObjectRead(const Context& ctx, http::Request& r, ObjectLayer& layer,
                                 const std::string& bucket, const std::string& object);

// Every query parameter named, byte for byte, "response-expires",
// "response-content-type", "response-cache-control",
// "response-content-encoding", "response-content-language" or
// "response-content-disposition" replaces its header with all its values.
void setHeadGetRespHeaders(http::ResponseWriter& w, const Values& reqParams);

}  // namespace vorex
