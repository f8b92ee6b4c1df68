// Small services of the object-storage client shared by its request
// pipeline and operations: header copies and header classes, the redaction
// of signatures in traces, digests in their wire forms, and the draining of
// answers.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/http/header.h"

namespace vorex::http {
struct ClientResponse;
}

namespace vorex::s3client {

// Lower-case hexadecimal SHA-256 (64 characters).
std::string sum256Hex(std::span<const uint8_t> data);
// MD5 in standard base64 with padding (24 characters).
std::string sumMD5Base64(std::span<const uint8_t> data);

// Reads the body of `resp` to its end and closes it, so that the connection
// can be reused; nothing for no answer or no body.
void closeResponse(http::ClientResponse* resp);

// A copy of `h` with every value list copied.
http::Header cloneHeader(const http::Header& h);
// cloneHeader without the listed names (matched case-insensitively).
http::Header filterHeader(const http::Header& h, std::initializer_list<std::string_view> names);

// The Authorization value with its secrets hidden: a V4 value keeps all but
// the access key and the signature; anything else becomes
// "AWS **REDACTED**:**REDACTED**".
std::string redactSignature(std::string_view authorization);

bool isStandardHeader(std::string_view name);
bool isSSEHeader(std::string_view name);
bool isAmzHeader(std::string_view name);

}  // namespace vorex::s3client
