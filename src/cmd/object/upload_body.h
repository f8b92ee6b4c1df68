// The body of an object or part upload as its handler reads it: the size to
// read, the aws-chunked framing that "X-Amz-Content-Sha256" announces (signed
// chunks, signed chunks with a trailer, unsigned chunks with a trailer), and
// the checksums announced for the bytes ("x-amz-checksum-*" headers, or the
// field that "X-Amz-Trailer" announces), which are verified while the object
// layer reads.
//
// Thread safety: an uploadBody belongs to its request's task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/io.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/response/api_errors.h"
#include "pkg/hash/checksum.h"

namespace vorex {

class s3ChunkedReader;

struct uploadBody {
    uploadBody();
    ~uploadBody();
    uploadBody(const uploadBody&) = delete;
    uploadBody& operator=(const uploadBody&) = delete;

    // Set by parseUploadBody.
    authType kind = authType::authUnknown;
    // The decoded size: Content-Length, or "X-Amz-Decoded-Content-Length" of
    // an aws-chunked body (its Content-Length, when a chunk-signed body
    // declares none).
    int64_t size = -1;
    // Any of the three aws-chunked framings: "aws-chunked" is then no content
    // encoding of the object.
    bool awsChunked = false;
    bool unsignedTrailer = false;
    std::vector<hash::ExpectedChecksum> headerChecksums;
    std::optional<hash::ChecksumAlgorithm> trailerChecksum;

    // Set by openUploadBody: what the verifying hash reader reads from, and
    // the payload SHA-256 it checks (lower-case hex, empty for none).
    io::Reader* source = nullptr;
    std::string sha256Hex;

private:
    friend APIError openUploadBody(const Context& ctx, http::Request& r, uploadBody& b);
    std::unique_ptr<s3ChunkedReader> chunked_;
    std::unique_ptr<hash::ChecksumReader> checksums_;
};

// Reads the request's kind, size and announced checksums, before anything of
// the body is read. The answer for a request that cannot be an upload:
// MissingContentLength (no length at all, or an empty decoded length),
// InvalidArgument (a decoded length that is no non-negative number),
// the invalid-checksum row (a checksum header that is no digest in base64),
// NotImplemented (a trailer that is no known checksum field).
APIError parseUploadBody(const http::Request& r, uploadBody& b);

// Builds the readers over the request body, after the request's signature
// and permission were checked: the aws-chunked decoder (verifying the seed
// signature of a chunk-signed body: its failure is the answer) and the
// checksum reader. `r` must outlive `b`'s readers.
APIError openUploadBody(const Context& ctx, http::Request& r, uploadBody& b);

// For a body of size 0, which the size limit of the hash reader never reads:
// reads it to its end so that its framing, trailer and checksums are checked
// before anything is stored. Errors as the object layer would report them
// (IncompleteBody for an early end).
Error verifyEmptyUploadBody(uploadBody& b);

}  // namespace vorex
