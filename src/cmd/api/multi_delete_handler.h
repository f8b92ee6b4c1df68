// The documents of a multi-object delete: the request body that lists the
// keys and the answer that lists, per key, its deletion or its error.
//
// Thread safety: plain records and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace vorex {

class XMLWriter;

// The most of a multi-object delete body that is read (2048000, not 2 MiB).
inline constexpr int64_t maxDeleteObjectsBodySize = 2048000;

// The most keys one request may list, as S3 allows; more is malformed.
inline constexpr size_t maxDeleteList = 1000;

struct ObjectIdentifier {
    std::string ObjectName;
};

// The root element's name is not checked; unknown elements are ignored.
struct DeleteObjectsRequest {
    bool Quiet = false;
    std::vector<ObjectIdentifier> Objects;
};

// A well-formed document gives the request; a malformed one, a "Quiet" that
// is neither empty nor a boolean, or more than maxDeleteList objects gives
// the parse error.
Result<DeleteObjectsRequest> parseDeleteObjectsRequest(std::span<const uint8_t> body);

struct DeleteError {
    std::string Code;
    std::string Message;
    std::string Key;
};

// "DeleteResult"; each group is left out when empty.
struct DeleteObjectsResponse {
    std::vector<ObjectIdentifier> DeletedObjects;
    std::vector<DeleteError> Errors;
    void EncodeXML(XMLWriter& x) const;
};

}  // namespace vorex
