// Small services of the object-storage client shared by its request
// pipeline and operations: header copies and header classes, the redaction
// of signatures in traces, digests in their wire forms, and the draining of
// answers.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/header.h"
#include "base/result.h"
#include "base/url.h"

namespace vorex::http {
struct ClientResponse;
}
namespace vorex::io {
class Reader;
}
namespace pugi {
class xml_node;
}

namespace vorex::s3client {

// Public cloud region name to its S3 host (dual-stack, except in the China
// regions); built once, read-only.
const std::map<std::string, std::string, std::less<>>& regionEndpoints();

// The URL of the endpoint given to a client constructor: the host (and
// optional port) must be an IP address or a valid domain, else an
// InvalidArgument error; a host:port split or URL parse failure is passed on
// with its own text; then isValidEndpointURL.
Result<URL> getEndpointURL(std::string_view endpoint, bool secure);
// InvalidArgument for an empty URL, a path other than "" or "/", and public
// cloud hosts that are not their S3 endpoints; none otherwise.
Error isValidEndpointURL(const URL& endpointURL);

// The largest XML answer decoded: the longest listings (a thousand keys of a
// kilobyte, ten thousand parts) stay well below it, and a peer cannot make us
// hold more.
inline constexpr int64_t maxXMLDocumentSize = int64_t{64} << 20;

// Reads one XML document from `body` (to its end) and hands its root element
// to `decode`, which fills the caller's record. A read error, a document
// over maxXMLDocumentSize, a document that does not parse and the decoder's
// own error are returned.
Error xmlDecoder(io::Reader& body, const std::function<Error(const pugi::xml_node& root)>& decode);

// Lower-case hexadecimal SHA-256 (64 characters).
std::string sum256Hex(std::span<const uint8_t> data);
// MD5 in standard base64 with padding (24 characters).
std::string sumMD5Base64(std::span<const uint8_t> data);

// Reads the body of `resp` to its end and closes it, so that the connection
// can be reused; nothing for no answer or no body.
void closeResponse(http::ClientResponse* resp);

// The error of an exchange whose answer is not `okStatus` (the answer then
// drained and closed), or none with the answer left to the caller.
struct executeResult;
Error checkAnswer(executeResult& r, int okStatus, std::string_view bucketName, std::string_view objectName);

// A copy of `h` with every value list copied.
http::Header cloneHeader(const http::Header& h);
// cloneHeader without the listed names (matched case-insensitively).
http::Header filterHeader(const http::Header& h, std::initializer_list<std::string_view> names);

// The Authorization value with its secrets hidden: a V4 value keeps all but
// the access key and the signature; anything else becomes
// "AWS **REDACTED**:**REDACTED**".
std::string redactSignature(std::string_view authorization);

// An ETag without one leading and one trailing double quote (each only
// when present).
std::string trimEtag(std::string etag);
// An object description's Metadata: the answer's headers without the ones
// that have fields of their own or describe the exchange.
http::Header objectMetadataOf(const http::Header& answer);

bool isStandardHeader(std::string_view name);
bool isSSEHeader(std::string_view name);
bool isAmzHeader(std::string_view name);

}  // namespace vorex::s3client
