// Streaming V4 signatures ("STREAMING-AWS4-HMAC-SHA256-PAYLOAD"): the
// request's headers carry a seed signature and the body is re-framed into
// chunks of at most 64 KiB, each with its own signature chained to the one
// before, the last chunk empty.
//
// `StreamingSignV4` prepares the headers, signs them and replaces the body
// by a `StreamingReader` that encodes while it is read. The reader holds one
// chunk's data and its encoded form, never the whole body.
//
// Thread safety: a reader is read by one task at a time; it cannot be
// rewound, so a retried request is signed again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/handler.h"
#include "base/io.h"
#include "base/time.h"

namespace vorex::s3signer {

inline constexpr std::string_view streamingSignAlgorithm = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view streamingPayloadHdr = "AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view emptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr int64_t payloadChunkSize = 64 * 1024;
inline constexpr int64_t chunkSigConstLen = 17;  // ";chunk-signature="
inline constexpr int64_t signatureStrLen = 64;
inline constexpr int64_t crlfLen = 2;

// The length of the encoded body for `dataLen` data bytes in chunks of
// `chunkSize`; for no data the final chunk alone, 0 for a negative length.
int64_t getStreamLength(int64_t dataLen, int64_t chunkSize);

// Sets "X-Amz-Content-Sha256", "X-Amz-Security-Token" (when given),
// "X-Amz-Date", "X-Amz-Decoded-Content-Length" and the content length.
void prepareStreamingRequest(http::Request& req, std::string_view sessionToken, int64_t dataLen, Time timestamp);

std::string buildChunkStringToSign(Time t, std::string_view region, std::string_view previousSig,
                                   std::span<const uint8_t> chunkData);
std::string buildChunkSignature(std::span<const uint8_t> chunkData, Time reqTime, std::string_view region,
                                std::string_view previousSignature, std::string_view secretAccessKey);

class StreamingReader final : public io::ReadCloser {
public:
    StreamingReader(std::string accessKeyID, std::string secretAccessKey, std::string sessionToken,
                    std::string region, int64_t dataLen, Time reqTime, std::unique_ptr<io::ReadCloser> body);

    // Encoded bytes; a call gathers at most one chunk, so it may return fewer
    // than asked while more are to come. io::ErrEOF after the final chunk;
    // io::ErrUnexpectedEOF (and no final chunk) when the body's length is not
    // the declared one; the body's own error otherwise.
    io::ReadResult Read(std::span<uint8_t> p) override;
    // Closes the wrapped body.
    Error Close() override;

    // Signs the request's headers; the seed also starts the chunk chain.
    void setSeedSignature(http::Request& req);
    void setStreamingAuthHeader(http::Request& req);
    const std::string& seedSignature() const { return seedSignature_; }

private:
    void signChunk(size_t chunkLen);

    const std::string accessKeyID_;
    const std::string secretAccessKey_;
    const std::string sessionToken_;
    const std::string region_;
    std::string prevSignature_;
    std::string seedSignature_;
    const int64_t contentLen_;
    std::unique_ptr<io::ReadCloser> baseReadCloser_;
    int64_t bytesRead_ = 0;
    std::vector<uint8_t> buf_;  // encoded bytes not yet handed out: buf_[bufOff_, end)
    size_t bufOff_ = 0;
    std::vector<uint8_t> chunkBuf_;
    size_t chunkBufLen_ = 0;
    bool done_ = false;
    const Time reqTime_;
    // Depends only on the secret, the region and the request time.
    const std::array<uint8_t, 32> signingKey_;
    int64_t chunkNum_ = 1;
    const int64_t totalChunks_;
    const int64_t lastChunkSize_;
};

// Prepares and signs `req` for a streamed body of `dataLen` bytes (its
// present body, or an empty one) at `reqTime`, and makes the reader its body.
http::Request& StreamingSignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                               std::string_view sessionToken, std::string_view region, int64_t dataLen,
                               Time reqTime);

}  // namespace vorex::s3signer
