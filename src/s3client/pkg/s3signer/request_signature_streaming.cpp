/*
 * Turns a request and its body into a signed chunk stream. StreamingSignV4 sets the headers,
 * including an encoded length computed in advance, then has a StreamingReader sign them and take
 * the body's place. Later reads gather body bytes into chunks, frame and sign them, and hand out
 * the encoded form. Each signature enters the next chunk's string to sign, starting from the seed,
 * so the signed headers must be final before the seed is made and chunks must be signed in order.
 * The length formula and the reader's framing must agree byte for byte.
 */
#include "s3client/pkg/s3signer/request_signature_streaming.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "s3client/pkg/s3signer/request_signature_v4.h"

namespace vorex::s3signer {

namespace {

// Lower-case hex without leading zeros, so 65536 gives "10000". Zero is handled apart because the
// loop would produce no digit for it.
std::string streamingHexLen(int64_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (n == 0) return "0";
    std::string out;
    for (uint64_t v = static_cast<uint64_t>(n); v > 0; v >>= 4) out.insert(out.begin(), kHex[v & 0xF]);
    return out;
}

// Mirrors the framing in signChunk. A full chunk of 65536 bytes takes 5 + 17 + 64 + 2 + 65536 + 2
// = 65626, the empty final one 1 + 17 + 64 + 2 + 0 + 2 = 86.
int64_t streamingSignedChunkLength(int64_t chunkDataSize) {
    return static_cast<int64_t>(streamingHexLen(chunkDataSize).size()) + chunkSigConstLen + signatureStrLen +
           crlfLen + chunkDataSize + crlfLen;
}

void streamingAppend(std::vector<uint8_t>& buf, std::string_view s) { buf.insert(buf.end(), s.begin(), s.end()); }

}  // namespace

// Assumes every data chunk but the last is full, and needs a positive chunkSize because it divides
// by it. For 65537 bytes in 64 KiB chunks the sum is 65626 + 87 + 86 = 65799.
int64_t getStreamLength(int64_t dataLen, int64_t chunkSize) {
    // No data still takes the final chunk: a body that ends without it is an
    // incomplete upload to the server.
    if (dataLen < 0) return 0;
    const int64_t chunksCount = dataLen / chunkSize;
    const int64_t remainingBytes = dataLen % chunkSize;
    int64_t streamLen = chunksCount * streamingSignedChunkLength(chunkSize);
    if (remainingBytes > 0) streamLen += streamingSignedChunkLength(remainingBytes);
    streamLen += streamingSignedChunkLength(0);
    return streamLen;
}

void prepareStreamingRequest(http::Request& req, std::string_view sessionToken, int64_t dataLen, Time timestamp) {
    req.Header.Set("X-Amz-Content-Sha256", std::string(streamingSignAlgorithm));
    if (!sessionToken.empty()) req.Header.Set("X-Amz-Security-Token", std::string(sessionToken));
    req.Header.Set("X-Amz-Date", FormatISO8601Basic(timestamp));
    req.ContentLength = getStreamLength(dataLen, payloadChunkSize);
    req.Header.Set("X-Amz-Decoded-Content-Length", std::to_string(dataLen));
}

// Six lines with no newline after the last. Within one request only the previous signature and the
// data hash change from chunk to chunk.
std::string buildChunkStringToSign(Time t, std::string_view region, std::string_view previousSig,
                                   std::span<const uint8_t> chunkData) {
    const auto sum = SHA256Sum(chunkData);
    std::string out(streamingPayloadHdr);
    out += '\n';
    out += FormatISO8601Basic(t);
    out += '\n';
    out += getScope(region, t);
    out += '\n';
    out += previousSig;
    out += '\n';
    out += emptySHA256;
    out += '\n';
    out += HexEncode(std::span<const uint8_t>(sum));
    return out;
}

// Derives the signing key on each call, whereas the reader keeps one for all its chunks; equal
// inputs give the same signature either way.
std::string buildChunkSignature(std::span<const uint8_t> chunkData, Time reqTime, std::string_view region,
                                std::string_view previousSignature, std::string_view secretAccessKey) {
    const std::string stringToSign = buildChunkStringToSign(reqTime, region, previousSignature, chunkData);
    return getSignature(getSigningKey(secretAccessKey, region, reqTime), stringToSign);
}

// The key is derived from the members, not the parameters, which have been moved from by then;
// this relies on those members being declared before signingKey_. totalChunks_ rounds up and adds
// the final empty chunk, so 65537 bytes give 3.
StreamingReader::StreamingReader(std::string accessKeyID, std::string secretAccessKey, std::string sessionToken,
                                 std::string region, int64_t dataLen, Time reqTime,
                                 std::unique_ptr<io::ReadCloser> body)
    : accessKeyID_(std::move(accessKeyID)),
      secretAccessKey_(std::move(secretAccessKey)),
      sessionToken_(std::move(sessionToken)),
      region_(std::move(region)),
      contentLen_(dataLen),
      baseReadCloser_(std::move(body)),
      chunkBuf_(static_cast<size_t>(payloadChunkSize)),
      reqTime_(reqTime),
      signingKey_(getSigningKey(secretAccessKey_, region_, reqTime_)),
      totalChunks_((dataLen + payloadChunkSize - 1) / payloadChunkSize + 1),
      lastChunkSize_(dataLen % payloadChunkSize) {}

void StreamingReader::setSeedSignature(http::Request& req) {
    const std::string canonicalRequest = getCanonicalRequest(req, streamingSkippedHeaders());
    const std::string stringToSign = getStringToSignV4(reqTime_, region_, canonicalRequest);
    seedSignature_ = getSignature(signingKey_, stringToSign);
    prevSignature_ = seedSignature_;
}

// Writes the stored seed, so setSeedSignature must have run first, with the same headers.
void StreamingReader::setStreamingAuthHeader(http::Request& req) {
    const std::string credential = getCredential(accessKeyID_, region_, reqTime_);
    req.Header.Set("Authorization", std::string(signV4Algorithm) + " Credential=" + credential +
                                        ",SignedHeaders=" + getSignedHeaders(req, streamingSkippedHeaders()) +
                                        ",Signature=" + seedSignature_);
}

void StreamingReader::signChunk(size_t chunkLen) {
    const std::span<const uint8_t> data(chunkBuf_.data(), chunkLen);
    const std::string stringToSign = buildChunkStringToSign(reqTime_, region_, prevSignature_, data);
    // Replaced before the header is written: the chunk carries its own signature, and the next
    // chunk is chained to it.
    prevSignature_ = getSignature(signingKey_, stringToSign);

    streamingAppend(buf_, streamingHexLen(static_cast<int64_t>(chunkLen)));
    streamingAppend(buf_, ";chunk-signature=");
    streamingAppend(buf_, prevSignature_);
    streamingAppend(buf_, "\r\n");
    buf_.insert(buf_.end(), data.begin(), data.end());
    streamingAppend(buf_, "\r\n");

    chunkBufLen_ = 0;
    ++chunkNum_;
}

io::ReadResult StreamingReader::Read(std::span<uint8_t> p) {
    // Refills only when the buffered bytes cannot satisfy the caller, and never for an empty p.
    if (!done_ && buf_.size() - bufOff_ < p.size()) {
        chunkBufLen_ = 0;
        // Short reads from the body are joined until a chunk is complete, since smaller chunks
        // would add framing that the announced content length does not include.
        for (;;) {
            auto r = baseReadCloser_->Read(std::span<uint8_t>(chunkBuf_).subspan(chunkBufLen_));
            if (r.n > 0) {
                chunkBufLen_ += r.n;
                bytesRead_ += static_cast<int64_t>(r.n);
                // Completes a short last chunk by count, without waiting for the body to report
                // its end. With 65537 bytes, chunkNum_ is 2 after the first chunk and
                // lastChunkSize_ is 1, so one byte suffices. For exact multiples of 64 KiB
                // lastChunkSize_ is 0 and the full-buffer test applies instead.
                const bool lastDataChunk = chunkNum_ == totalChunks_ - 1 &&
                                           static_cast<int64_t>(chunkBufLen_) == lastChunkSize_;
                if (chunkBufLen_ == chunkBuf_.size() || lastDataChunk) {
                    signChunk(chunkBufLen_);
                    break;
                }
            }
            if (r.err) {
                if (r.err == io::ErrEOF) {
                    done_ = true;
                    if (bytesRead_ != contentLen_) return {0, io::ErrUnexpectedEOF};
                    // Data gathered but not yet signed is never dropped.
                    if (chunkBufLen_ > 0) signChunk(chunkBufLen_);
                    signChunk(0);
                    break;
                }
                return {0, r.err};
            }
        }
    }
    const size_t avail = buf_.size() - bufOff_;
    if (avail == 0) {
        buf_.clear();
        bufOff_ = 0;
        // An empty p skipped the refill, so an empty buffer does not prove the stream has ended.
        if (p.empty()) return {0, {}};
        return {0, io::ErrEOF};
    }
    const size_t n = std::min(avail, p.size());
    std::memcpy(p.data(), buf_.data() + bufOff_, n);
    bufOff_ += n;
    if (bufOff_ == buf_.size()) {
        buf_.clear();
        bufOff_ = 0;
    }
    return {n, {}};
}

Error StreamingReader::Close() { return baseReadCloser_->Close(); }

http::Request& StreamingSignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                               std::string_view sessionToken, std::string_view region, int64_t dataLen,
                               Time reqTime) {
    // Cut to whole seconds once, so the date header, the scope and every chunk signature use the
    // same time.
    reqTime = Time::FromUnix(reqTime.Unix());
    prepareStreamingRequest(req, sessionToken, dataLen, reqTime);
    if (!req.Body) req.Body = io::NopCloser(std::make_unique<io::BytesReader>(std::vector<uint8_t>{}));
    auto reader = std::make_unique<StreamingReader>(std::string(accessKeyID), std::string(secretAccessKey),
                                                    std::string(sessionToken), std::string(region), dataLen,
                                                    reqTime, std::move(req.Body));
    // Must follow prepareStreamingRequest, whose headers go into the canonical request.
    reader->setSeedSignature(req);
    reader->setStreamingAuthHeader(req);
    req.Body = std::move(reader);
    return req;
}

}  // namespace vorex::s3signer
