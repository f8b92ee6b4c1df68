// Server-side copies of the object-storage client: the source and
// destination records of a copy, and the split of a large source into part
// copies. No object data passes through the client.
//
// Thread safety: a SourceInfo's Headers map is shared by its copies and
// written by the operations; one source record serves one operation at a
// time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/header.h"
#include "base/time.h"
#include "s3client/pkg/encrypt/server_side.h"

namespace vorex::s3client {

// The copy part size: 5 TiB in 9999 parts.
inline constexpr int64_t copyPartSize = 549810794;
inline constexpr int64_t maxSinglePutObjectSize = int64_t{5} << 30;

class SourceInfo {
public:
    // "x-amz-copy-source" is set from the names; `sse` is how the source is
    // encrypted (for SSE-C, the key to read it).
    SourceInfo(std::string bucket, std::string object, encrypt::ServerSidePtr sse);

    Error SetRange(int64_t start, int64_t end);
    Error SetMatchETagCond(std::string_view etag);
    Error SetMatchETagExceptCond(std::string_view etag);
    Error SetModifiedSinceCond(Time t);
    Error SetUnmodifiedSinceCond(Time t);

    std::string bucket;
    std::string object;
    int64_t start = -1;
    int64_t end = 0;
    encrypt::ServerSidePtr encryption;
    std::shared_ptr<http::Header> Headers;
};

struct DestinationInfo {
    std::string bucket;
    std::string object;
    encrypt::ServerSidePtr encryption;
    std::map<std::string, std::string> userMetadata;

    // None (empty) without user metadata; else the metadata headers, with
    // the REPLACE directive when `withCopyDirective`.
    std::map<std::string, std::string> getUserMetaHeadersMap(bool withCopyDirective) const;
};

// Copy parts needed for `size` bytes.
int64_t partsRequired(int64_t size);
// Inclusive [start, end] offsets of the even parts of a source of `size`
// bytes, from its range start (or 0).
std::pair<std::vector<int64_t>, std::vector<int64_t>> calculateEvenSplits(int64_t size, const SourceInfo& src);

}  // namespace vorex::s3client
