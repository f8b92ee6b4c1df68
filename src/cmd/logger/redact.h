// The one list of secrets that never reach a log entry, an audit entry or a
// trace record: request headers and query parameters whose values are
// credentials or keys. Whoever records a request (the audit log, the trace
// records) keeps such a key but writes the empty text as its value.
//
// Header names and query parameter names are matched without regard to
// letter case: a client that sends "x-amz-signature" in lower case must not
// slip past the list.
//
// Thread safety: constants and pure functions.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vorex::logger {

// Headers that carry credentials or encryption keys.
inline constexpr std::array<std::string_view, 4> secretHeaders = {
    "Authorization",
    "X-Amz-Security-Token",
    "X-Amz-Server-Side-Encryption-Customer-Key",
    "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key",
};

// Query parameters that carry credentials: the session token, the signatures
// of pre-signed URLs (both signature versions), the browser's download token
// and the identity tokens of the security token service ("Token" is
// "token" in another case).
inline constexpr std::array<std::string_view, 5> secretQueryParams = {
    "X-Amz-Security-Token", "X-Amz-Signature", "Signature", "token", "WebIdentityToken",
};

// The server's own metadata keys (sealed keys, IVs): never accepted from a
// client, never recorded either.
inline constexpr std::string_view internalHeaderPrefix = "X-Vorex-Internal-";

// True when the header's value must not be recorded: one of secretHeaders,
// or a name beginning with internalHeaderPrefix.
bool IsSecretHeader(std::string_view name);
// True when the query parameter's value must not be recorded.
bool IsSecretQueryParam(std::string_view name);

// A raw (still encoded) query with the value of every secret parameter
// emptied ("a=1&Signature=&b=2"); everything else is kept byte for byte,
// including the order of the pairs.
std::string RedactRawQuery(std::string_view rawQuery);

}  // namespace vorex::logger
