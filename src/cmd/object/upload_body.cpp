// The framing, size and checksums of an upload's body, and the readers that
// decode and verify it.
#include "cmd/object/upload_body.h"

#include "base/strings.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_utils.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {

namespace {

const APIError errInvalidDecodedLength{
    "InvalidArgument", "X-Amz-Decoded-Content-Length must be a non-negative decimal integer", 400};

}  // namespace

// Defined here because the header only forward-declares s3ChunkedReader, and destroying its
// unique_ptr needs the complete type.
uploadBody::uploadBody() = default;
uploadBody::~uploadBody() = default;

// Works from the headers alone. After an error `b` may be partly filled and must not be passed on
// to openUploadBody.
APIError parseUploadBody(const http::Request& r, uploadBody& b) {
    b.kind = getRequestAuthType(r);
    const std::string marker = r.Header.Get("X-Amz-Content-Sha256");
    b.unsignedTrailer = b.kind != authType::authStreamingSignedV4 && marker == streamingUnsignedPayloadTrailer;
    b.awsChunked = b.kind == authType::authStreamingSignedV4 || b.unsignedTrailer;

    b.size = r.ContentLength;
    if (b.awsChunked && r.Header.Has("X-Amz-Decoded-Content-Length")) {
        const std::string v = r.Header.Get("X-Amz-Decoded-Content-Length");
        if (v.empty()) return ToAPIErr(ErrMissingContentLength);
        // A negative length would read as "unknown" further down.
        Result<int64_t> n = ParseInt(v, 10, 64);
        if (!n.ok() || *n < 0) return errInvalidDecodedLength;
        // The decoded length leaves out the chunk framing: with a Content-Length of 150 and a
        // decoded length of 100, the size is 100.
        b.size = *n;
    }
    if (b.size < 0) return ToAPIErr(ErrMissingContentLength);

    auto announced = announcedChecksums(r.Header);
    if (!announced.ok()) return ToAPIErr(ErrInvalidChecksum);
    b.headerChecksums = std::move(*announced);
    if (b.unsignedTrailer || marker == streamingContentSHA256Trailer) {
        // Held in a named string because `field` is a view into it.
        const std::string announced = r.Header.Get("X-Amz-Trailer");
        const std::string_view field = TrimSpace(announced);
        if (field.empty()) return ToAPIErr(ErrMissingFields);
        // A trailer we cannot verify is refused rather than taken unchecked.
        b.trailerChecksum = hash::checksumAlgorithmOf(field);
        if (!b.trailerChecksum) return ToAPIErr(ErrNotImplemented);
    }
    return apiErrorNone;
}

// Needs a `b` that parseUploadBody accepted. The readers are stacked from the inside out, request
// body, then chunk decoder, then checksum reader, and `source` is moved to the outermost one
// present.
APIError openUploadBody(const Context& ctx, http::Request& r, uploadBody& b) {
    b.source = r.Body.get();
    switch (b.kind) {
        case authType::authPresignedV4:
        case authType::authSignedV4:
            // An unsigned chunked body has no payload hash: its marker stands in for one.
            if (!b.unsignedTrailer && !skipContentSha256Cksum(r)) {
                Result<std::string> sum = getContentSha256Cksum(r, serviceS3);
                if (!sum.ok()) return toAPIError(ctx, sum.err());
                b.sha256Hex = *sum;
            }
            break;
        case authType::authStreamingSignedV4: {
            chunkedReaderResult cr = newSignV4ChunkedReader(r);
            if (cr.code != ErrNone) return ToAPIErr(cr.code);
            b.chunked_ = std::move(cr.reader);
            break;
        }
        default:
            break;
    }
    // Cannot replace the decoder made above: parseUploadBody leaves unsignedTrailer false for a
    // chunk-signed body.
    if (b.unsignedTrailer) {
        chunkedReaderResult cr = newUnsignedChunkedReader(r);
        if (cr.code != ErrNone) return ToAPIErr(cr.code);
        b.chunked_ = std::move(cr.reader);
    }
    if (b.chunked_) b.source = b.chunked_.get();

    std::vector<hash::ExpectedChecksum> want = b.headerChecksums;
    if (b.trailerChecksum && b.chunked_) {
        // Read by the decoder before it hands out the body's last bytes.
        const s3ChunkedReader* decoder = b.chunked_.get();
        // The trailer follows the data, so its value is not known yet; the callback fetches it
        // from the decoder when the checksum is compared. The plain pointer stays valid because
        // `b` owns the decoder and, by member order, destroys the checksum reader first.
        want.push_back({*b.trailerChecksum, [decoder] { return decoder->TrailerValue(); }});
    }
    // With nothing to verify, `source` stays the decoder or the plain request body.
    if (!want.empty() && b.source) {
        b.checksums_ = std::make_unique<hash::ChecksumReader>(*b.source, b.size, std::move(want));
        b.source = b.checksums_.get();
    }
    return apiErrorNone;
}

// Does nothing for a body of another size or without a source. Otherwise it must follow
// openUploadBody, since reading through `source` is what triggers the checks.
Error verifyEmptyUploadBody(uploadBody& b) {
    if (b.size != 0 || !b.source) return {};
    uint8_t one[1];
    // A read may return neither bytes nor an error. After 64 of those the loop gives up with
    // ErrNoProgress instead of spinning forever.
    for (int i = 0; i < 64; i++) {
        io::ReadResult rr = b.source->Read(one);
        // Tested before the error, so a byte that arrives together with the end of the body still
        // counts as too much data.
        if (rr.n > 0) return errDataLargerThanExpected;
        if (rr.err == io::ErrEOF) return {};
        if (rr.err) return toObjectErr(rr.err);
    }
    return io::ErrNoProgress;
}

}  // namespace vorex
