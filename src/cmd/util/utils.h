// Small general functions shared by every subsystem of the server: the
// request's log context, bucket and object names from request paths, header
// copies, the XML body decoder, the Content-MD5 check, request dumps for log
// tags, error and list helpers, ETags, JSON files and the outbound HTTP
// transport.
//
// Thread safety: pure functions of their arguments, apart from the
// process-wide values of cmd/util/server_values.h that some of them read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/http/header.h"
#include "base/io.h"
#include "base/result.h"

namespace pugi {
class xml_node;
}

namespace vorex::crypto {
struct VaultOptions;
}

namespace vorex {

// ---- request context and names ----------------------------------------------------

// The request's log context: a new ReqInfo (deployment identifier, the
// "x-amz-request-id" response header, the proxy-aware client address, the
// User-Agent, `api`, the route variables "bucket" and "prefix" or "object")
// attached to the request's own context, which is returned.
Context newContext(const http::Request& r, http::ResponseWriter& w, std::string_view api);

struct BucketObject {
    std::string bucket;
    std::string object;
    bool operator==(const BucketObject&) const = default;
};

// "" and "/" give two empty names. Otherwise one leading "/" is removed and
// the rest split at the first "/": the object keeps any further slashes.
BucketObject urlPath2BucketObjectName(std::string_view path);
// The names of a request, virtual-host buckets included (getResource). A
// Host header that cannot be split is logged and aborts the request with a
// CriticalError.
BucketObject request2BucketObjectName(const http::Request& r);

// A header map of its own (no value list shared with `h`).
http::Header cloneHeader(const http::Header& h);

// ---- addressing ---------------------------------------------------------------------

// The resource path of a request: with a bucket domain that the Host name
// ends in ("photos.example.com" for "example.com"), "/" + bucket + path;
// otherwise the path unchanged. A bucket taken from the Host must be a valid
// bucket name; a Host that is not, is treated as no match. A Host that
// cannot be split into name and port is logged and returned as the error.
Result<std::string> getResource(std::string_view path, std::string_view host,
                                const std::vector<std::string>& domains);

// This server's own endpoint "host:port" in distributed mode, else the
// request's Host. When the own endpoint does not parse: the Host and the error.
struct HostName {
    std::string host;
    Error err;
};
HostName getHostName(const http::Request& r);

// ---- bodies and checks ---------------------------------------------------------------

// Bodies of unknown length are decoded from at most this many bytes.
inline constexpr int64_t xmlDecoderMaxBytes = 64 << 20;

// Parses one XML document from `body` and hands its root element to
// `decode`. With `size` > 0 at most that many bytes are read (a longer body
// ends the document there); otherwise at most xmlDecoderMaxBytes. The
// declared character encoding is ignored: the bytes are used unchanged.
// Errors: io::ErrEOF for an empty body, a parse error naming the offset, the
// reader's error, or `decode`'s.
Error xmlDecoder(io::Reader& body, const std::function<Error(const pugi::xml_node& root)>& decode,
                 int64_t size);

inline const Error errContentMD5Empty = Error::New("Content-Md5 header set to empty value");

// The decoded "Content-Md5" header: empty without the header,
// errContentMD5Empty for an empty first value, the base64 decoder's error
// for a malformed one. The length is not checked here.
Result<std::vector<uint8_t>> checkValidMD5(const http::Header& h);

// One line of JSON describing the request for log tags: {"method", "reqURI"
// (every "%" doubled), "header" (with "Host")}. Secret headers keep their
// key with an empty value and secret query parameters an empty value.
std::string dumpRequest(const http::Request& r);

// True when `path` (links followed) is a regular file; false on any error.
bool isFile(const std::string& path);

// True when `err` equals one of `errs`: the same error, or a typed error of
// the same type with the same text. Plain fixed errors compare by identity.
bool IsErr(const Error& err, std::initializer_list<Error> errs);
bool IsErr(const Error& err, const std::vector<Error>& errs);

template <class T>
bool contains(const std::vector<T>& list, const T& elem) {
    return std::find(list.begin(), list.end(), elem) != list.end();
}

void reverseStringSlice(std::vector<std::string>& s);

// For every key, the key and "{key:.*}": router query matchers that accept any value.
std::vector<std::string> restQueries(const std::vector<std::string>& keys);

// ---- ETags ---------------------------------------------------------------------------

// Without surrounding quotes, "-1" appended unless it ends in "-1" already.
std::string ToS3ETag(std::string_view etag);
// A random S3 ETag: 32 hexadecimal characters and "-1".
std::string GenETag();

// ---- JSON files ----------------------------------------------------------------------

// Decodes the JSON file at `path` into `out`. Errors: the file's (a
// SysError), or the parse error.
Error jsonLoad(const std::string& path, nlohmann::json& out);
// Writes `value` as compact JSON to `path` so that a crash leaves either the
// old file or the whole new one: a temporary file beside it is written and
// synced, renamed over `path`, and the directory synced. The new file has
// mode `perm` (0600 suits files with secrets).
Error jsonSave(const std::string& path, const nlohmann::json& value, unsigned perm = 0644);

// ---- outbound HTTP -------------------------------------------------------------------

// The settings of the server's outbound transports: proxy from the
// environment, 30 s dial time-out and TCP keep-alive, 1024 idle connections
// per host closed after 30 s idle, 10 s TLS handshake, 1 s wait for
// "100 Continue", the trusted roots of `rootCAPool` (read now), no response
// compression.
http::ClientOptions NewCustomHTTPTransportOptions();
// A transport (connection pool) of its own with those settings.
std::shared_ptr<http::Client> NewCustomHTTPTransport();
// The Vault client's settings: the defaults with the trusted roots of
// `rootCAPool` (read now) for a Vault without a CA path of its own.
crypto::VaultOptions newVaultOptions();

}  // namespace vorex
