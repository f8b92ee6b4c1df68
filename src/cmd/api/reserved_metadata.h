// The refusal of client metadata that would read as the server's own: a
// user-metadata key (header or query parameter) whose name after its
// "X-Amz-Meta-" or "X-Vorex-Meta-" prefix begins with "X-Vorex-Internal-".
// Reads turn "X-Amz-Meta-X-Vorex-Internal-..." back into an internal key, so
// such a key could forge encryption markers or the stored actual size.
// Every write path (PUT, copy, multipart, browser uploads) asks this before
// it stores metadata.
//
// Thread safety: a pure function of the request.
#pragma once

#include <string_view>

#include "base/http/handler.h"
#include "cmd/response/api_errors.h"

namespace vorex {

// True for such a key, letter case ignored.
bool isReservedUserMetadataKey(std::string_view key);
// The first header or query parameter of the request with such a key; "" when none.
std::string findReservedUserMetadata(const http::Request& r);
// The answer to a request that carries one: InvalidArgument (400) naming the key.
APIError reservedMetadataError(std::string_view key);

}  // namespace vorex
