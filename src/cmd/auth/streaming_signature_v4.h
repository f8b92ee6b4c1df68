// aws-chunked upload bodies: the seed check of the request's own V4
// signature and the decoder of the chunked body, in three framings chosen by
// "X-Amz-Content-Sha256":
//   "STREAMING-AWS4-HMAC-SHA256-PAYLOAD": a chunk is
//     "<hex size>;chunk-signature=<64 hex>\r\n", the data, "\r\n"; the size-0
//     chunk ends the body. Each chunk's signature chains to the previous one,
//     the first to the request's header signature (the seed).
//   "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER": the same chunks, but the
//     size-0 chunk's header line is followed by the trailer instead of its
//     "\r\n": the announced "<field>:<value>\r\n", then
//     "x-amz-trailer-signature:<64 hex>\r\n" chained to the final chunk's
//     signature, then "\r\n".
//   "STREAMING-UNSIGNED-PAYLOAD-TRAILER": chunks "<hex size>\r\n", the data,
//     "\r\n", without signatures (the request's header signature covers the
//     marker), then "0\r\n", the announced "<field>:<value>\r\n" and "\r\n".
// A trailer holds exactly the field that "X-Amz-Trailer" announced, an
// x-amz-checksum field, whose value the checksum reader above verifies.
//
// The decoder hands out a signed chunk's bytes only after that chunk's
// signature has been verified, so it holds one chunk (at most maxChunkSize
// bytes, larger ones are refused) at a time; unsigned chunks pass straight
// through. After the declared decoded length it requires the final chunk, the
// trailer and the end of the body before the last bytes are handed out: no
// unverified or trailing byte ever reaches the caller. A final chunk before
// the declared length ends the stream with the unexpected-end error, not a
// clean end.
//
// Thread safety: a reader belongs to one request and one caller at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/http/handler.h"
#include "base/io.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/util/body_budget.h"

namespace vorex {

inline const Error errHeaderLineTooLong = Error::New("header line too long");
inline const Error errMalformedChunkedEncoding = Error::New("malformed chunked encoding");
inline const Error errSignatureDoesNotMatch = Error::New("Signature does not match");
inline const Error errInvalidChunkLengthByte = Error::New("invalid byte in chunk length");
// A size field of 17 digits, or a chunk larger than maxChunkSize.
inline const Error errChunkLengthTooLarge = Error::New("http chunk length too large");

// The read buffer, and so the bound of a chunk header line (LF included).
inline constexpr size_t maxLineLength = 4096;
// The largest chunk the decoder holds back until it is verified.
inline constexpr uint64_t maxChunkSize = 16 << 20;
// What the chunk buffers of all streaming uploads of the process may hold
// at once: room for 16 uploads with chunks of the largest size.
inline constexpr int64_t streamingUploadMaxInFlightChunkBytes = int64_t{256} << 20;
// The process-wide budget of those buffers.
BodyBudget& streamingChunkBudget();

inline constexpr std::string_view streamingPayloadAlgorithm = "AWS4-HMAC-SHA256-PAYLOAD";
// The first line of a trailer's string to sign, and the trailer field that
// carries its signature.
inline constexpr std::string_view streamingTrailerAlgorithm = "AWS4-HMAC-SHA256-TRAILER";
inline constexpr std::string_view trailerSignatureField = "x-amz-trailer-signature";

enum class chunkState { readChunkHeader = 0, readChunkTrailer = 1, readChunk = 2, verifyChunk = 3, eofChunk = 4 };
// "readChunkHeader" ... "eofChunk"; "" for any other value.
std::string_view String(chunkState s);

// What the seed check finds; the other fields are meaningful only when code
// is ErrNone.
struct seedSignatureResult {
    auth::Credentials cred;
    std::string signature;  // the seed of the chain
    std::string region;     // of the credential, as sent
    Time date;              // the request time
    APIErrorCode code = ErrNone;
};

// Verifies the request's header signature over the streaming payload marker.
// `region` is the server's; the request date must lie within
// globalMaxSkewTime of ctx.now and on the credential's day.
seedSignatureResult calculateSeedSignature(const http::Request& r, std::string_view region,
                                           const TokenContext& ctx = currentTokenContext());

// The signature of one chunk, given the previous one and the lower-case hex
// SHA-256 of the chunk's data.
std::string getChunkSignature(const auth::Credentials& cred, std::string_view seedSignature,
                              std::string_view region, Time date, std::string_view hashedChunk);
// The signature of a trailer, given the final chunk's signature and the
// trailer's fields as "<field>:<value>\n" each.
std::string getTrailerSignature(const auth::Credentials& cred, std::string_view previousSignature,
                                std::string_view region, Time date, std::string_view trailerFields);

class s3ChunkedReader final : public io::ReadCloser {
public:
    // A chunk-signed body read from `body` (borrowed; it must outlive the
    // reader). A negative `decodedLength` means none was declared: only the
    // final chunk and the end of the body are then required. The chunk buffer
    // is drawn from `budget` (null: streamingChunkBudget(), which must outlive
    // the reader) and given back when the reader goes. A non-empty `trailer`
    // (a field name, any letter case) is the signed trailer framing.
    s3ChunkedReader(io::Reader& body, auth::Credentials cred, std::string seedSignature, Time seedDate,
                    std::string region, int64_t decodedLength, BodyBudget* budget = nullptr,
                    std::string trailer = {});
    // An unsigned body whose trailer holds the field `trailer`.
    s3ChunkedReader(io::Reader& body, int64_t decodedLength, std::string trailer);
    ~s3ChunkedReader() override;
    s3ChunkedReader(const s3ChunkedReader&) = delete;
    s3ChunkedReader& operator=(const s3ChunkedReader&) = delete;

    // Payload bytes, only of verified chunks. io::ErrEOF after the final
    // chunk; io::ErrUnexpectedEOF when the body ends early;
    // errSignatureDoesNotMatch, errMalformedChunkedEncoding (also for data
    // past the declared length or after the final chunk),
    // errHeaderLineTooLong, errInvalidChunkLengthByte, errChunkLengthTooLarge,
    // errServerBusy when the budget has no room for the chunk's buffer.
    // An error ends the call with a count of 0, and every later call repeats it.
    io::ReadResult Read(std::span<uint8_t> p) override;
    // Does nothing: the request body stays open.
    Error Close() override { return {}; }

    chunkState state() const { return state_; }
    // The value of the announced trailer field; empty until the trailer has
    // been read (it has, before the last bytes are handed out).
    const std::string& TrailerValue() const { return trailerValue_; }

private:
    // One header line into n_ and chunkSignature_.
    Error readS3ChunkHeader();
    Result<std::string_view> readChunkLine();
    Error readCRLF();
    // Fills the line buffer with at least `want` bytes (or what the body has).
    Error fill(size_t want);
    // Reads, verifies and stages the next chunk; for the final chunk also
    // checks that the body ends.
    Error nextChunk();
    Error verify(std::span<const uint8_t> data);
    Error requireEndOfBody();
    // The trailer's fields up to its empty line, after the final chunk's
    // header line (and, when signed, its verified signature); the announced
    // field's value into `out`.
    Error readTrailer(std::string& out);
    // The final chunk's rest, the trailer and the end of the body.
    Error finish();
    io::ReadResult readUnsigned(std::span<uint8_t> p);
    Error nextUnsignedChunk();

    io::Reader& reader_;
    const auth::Credentials cred_;
    std::string seedSignature_;
    const Time seedDate_;
    const std::string region_;
    const int64_t decodedLength_;
    const bool signed_;
    const std::string trailer_;  // lower case; empty: no trailer
    // The signing key depends only on the fixed fields above; derived once.
    const std::array<uint8_t, 32> signingKey_;
    const std::string scope_;

    chunkState state_ = chunkState::readChunkHeader;
    bool lastChunk_ = false;
    std::string chunkSignature_;
    std::unique_ptr<Hasher> chunkSHA256Writer_;
    uint64_t n_ = 0;
    Error err_;  // sticky once set
    int64_t verifiedTotal_ = 0;
    std::string trailerValue_;

    std::array<uint8_t, maxLineLength> line_{};
    size_t lineStart_ = 0;
    size_t lineEnd_ = 0;

    // The verified chunk being handed out: chunk_[chunkOff_, chunkLen_).
    // chunkCap_ bytes of the budget are taken for it.
    BodyBudget& budget_;
    std::unique_ptr<uint8_t[]> chunk_;
    size_t chunkCap_ = 0;
    size_t chunkLen_ = 0;
    size_t chunkOff_ = 0;
};

// The reader of a chunk-signed upload's body (either signed framing, by the
// request's marker), or the seed check's code (and no reader). The declared
// length is "X-Amz-Decoded-Content-Length" when it is a non-negative number;
// the trailer field is "X-Amz-Trailer".
struct chunkedReaderResult {
    std::unique_ptr<s3ChunkedReader> reader;
    APIErrorCode code = ErrNone;
};
chunkedReaderResult newSignV4ChunkedReader(const http::Request& r, const TokenContext& ctx = currentTokenContext());
// The reader of an unsigned aws-chunked body with a trailer, for a request
// whose signature (over its marker) has been checked already.
chunkedReaderResult newUnsignedChunkedReader(const http::Request& r);

}  // namespace vorex
