// The seed check and the decoder of chunk-signed upload bodies.
#include "cmd/auth/streaming_signature_v4.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/strings.h"
#include "cmd/util/server_values.h"
#include "sha256accel/sha256accel.h"

namespace vorex {

namespace {

// The leading ';' is part of the match, so cutting "400;chunk-signature=ab" leaves exactly "400"
// for parseHexUint and "ab" as the signature.
constexpr std::string_view chunkSignaturePrefix = ";chunk-signature=";
// Reads that return neither bytes nor an error before we give up on a body.
constexpr int maxEmptyReads = 100;

// The string to sign of a chunk or of a trailer: the algorithm line, the
// date, the scope, the previous signature, then the hash lines (a chunk's:
// the empty payload's hash and its data's; a trailer's: its fields' hash).
std::string streamStringToSign(std::string_view algorithm, std::string_view previousSignature,
                               std::string_view scope, Time date, std::string_view hashLines) {
    std::string s(algorithm);
    s += '\n';
    s += FormatISO8601Basic(date);
    s += '\n';
    s.append(scope);
    s += '\n';
    s.append(previousSignature);
    s += '\n';
    s.append(hashLines);
    return s;
}

std::string chunkStringToSign(std::string_view seedSignature, std::string_view scope, Time date,
                              std::string_view hashedChunk) {
    std::string hashes(emptySHA256);
    hashes += '\n';
    hashes.append(hashedChunk);
    return streamStringToSign(streamingPayloadAlgorithm, seedSignature, scope, date, hashes);
}

std::string trailerStringToSign(std::string_view previousSignature, std::string_view scope, Time date,
                                std::string_view hashedTrailer) {
    return streamStringToSign(streamingTrailerAlgorithm, previousSignature, scope, date, hashedTrailer);
}

// Drops the line end together with blanks, so a line of just "\r\n" comes back empty, which is how
// readTrailer sees the end of the trailer. A bare "\n" ends a line as well.
std::string_view trimTrailingWhitespace(std::string_view s) {
    while (!s.empty()) {
        const char c = s.back();
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        s.remove_suffix(1);
    }
    return s;
}

struct hexSize {
    uint64_t n = 0;
    Error err;
};

// Builds the value digit by digit: "1f" gives 1, then 1 * 16 + 15 = 31. Blanks, signs and a "0x"
// prefix are refused like other non-digits, and empty input gives 0.
hexSize parseHexUint(std::string_view v) {
    uint64_t n = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const char b = v[i];
        int d;
        if (b >= '0' && b <= '9') {
            d = b - '0';
        } else if (b >= 'a' && b <= 'f') {
            d = b - 'a' + 10;
        } else if (b >= 'A' && b <= 'F') {
            d = b - 'A' + 10;
        } else {
            return {0, errInvalidChunkLengthByte};
        }
        // Sixteen digits fill the 64 bits exactly, so refusing the seventeenth keeps the shift
        // below from pushing bits out. Leading zeros count as digits too.
        if (i == 16) return {0, errChunkLengthTooLarge};
        n = (n << 4) | static_cast<uint64_t>(d);
    }
    return {n, {}};
}

}  // namespace

std::string_view String(chunkState s) {
    switch (s) {
        case chunkState::readChunkHeader: return "readChunkHeader";
        case chunkState::readChunkTrailer: return "readChunkTrailer";
        case chunkState::readChunk: return "readChunk";
        case chunkState::verifyChunk: return "verifyChunk";
        case chunkState::eofChunk: return "eofChunk";
    }
    return "";
}

std::string getChunkSignature(const auth::Credentials& cred, std::string_view seedSignature,
                              std::string_view region, Time date, std::string_view hashedChunk) {
    const auto key = getSigningKey(cred.SecretKey, date, region, serviceS3);
    return getSignature(key, chunkStringToSign(seedSignature, getScope(date, region), date, hashedChunk));
}

std::string getTrailerSignature(const auth::Credentials& cred, std::string_view previousSignature,
                                std::string_view region, Time date, std::string_view trailerFields) {
    const auto key = getSigningKey(cred.SecretKey, date, region, serviceS3);
    return getSignature(key, trailerStringToSign(previousSignature, getScope(date, region), date,
                                                 getSHA256Hash(trailerFields)));
}

// The checks run in order and the first failure decides the code. The computed signature starts
// the chunk chain, and the credential, region and time let the reader extend it.
seedSignatureResult calculateSeedSignature(const http::Request& r, std::string_view region,
                                           const TokenContext& ctx) {
    auto fail = [](APIErrorCode code) {
        seedSignatureResult out;
        out.code = code;
        return out;
    };
    seedSignatureResult out;
    auto sv = parseSignV4(r.Header.Get("Authorization"), region, serviceS3);
    if (!sv.ok()) return fail(sv.code);
    if (auto code = checkPathUTF8(r.URL.Path); code != ErrNone) return fail(code);
    // The marker takes the place of a payload hash in the canonical request, so the signature
    // covers the choice of framing.
    const std::string marker = r.Header.Get("X-Amz-Content-Sha256");
    if (marker != streamingContentSHA256 && marker != streamingContentSHA256Trailer) {
        return fail(ErrXAmzContentSHA256Mismatch);
    }
    auto extracted = extractSignedHeaders(sv.value.SignedHeaders, r);
    if (!extracted.ok()) return fail(extracted.code);
    auto key = checkKeyValid(sv.value.Credential.accessKey, ctx);
    if (key.code != ErrNone) return fail(key.code);

    auto t = getSignedRequestTime(r, ctx.now);
    if (!t.ok()) return fail(t.code);
    // The key below is derived from the credential's day, while the reader derives its own from
    // the request time. Both must fall on the same day for the chunk signatures to match.
    if (!sameScopeDay(sv.value.Credential, t.value)) return fail(ErrAuthorizationHeaderMalformed);

    const std::string canonical = getCanonicalRequest(extracted.value, marker,
                                                      canonicalQueryText(r.Query()), r.URL.Path, r.Method);
    const std::string stringToSign = getStringToSign(canonical, t.value, sv.value.Credential.getScope());
    const auto& scope = sv.value.Credential.scope;
    const std::string seed =
        getSignature(getSigningKey(key.cred.SecretKey, scope.date, scope.region, serviceS3), stringToSign);
    if (!compareSignatureV4(seed, sv.value.Signature)) return fail(ErrSignatureDoesNotMatch);
    out.cred = std::move(key.cred);
    out.signature = seed;
    out.region = scope.region;
    out.date = t.value;
    return out;
}

namespace {

int64_t declaredDecodedLength(const http::Request& r) {
    if (auto n = ParseInt(r.Header.Get("X-Amz-Decoded-Content-Length")); n.ok() && *n >= 0) return *n;
    return -1;
}

}  // namespace

// Runs the seed check before looking at the body and reads nothing from it. The reader keeps a
// reference to *r.Body, so the body must outlive it.
chunkedReaderResult newSignV4ChunkedReader(const http::Request& r, const TokenContext& ctx) {
    auto seed = calculateSeedSignature(r, getServerRegion(), ctx);
    if (seed.code != ErrNone) return {nullptr, seed.code};
    // A chunk-signed upload is its body: a request without one has none to decode.
    if (!r.Body) return {nullptr, ErrIncompleteBody};
    // An empty name makes the reader expect the framing without a trailer, so a trailer marker
    // with no announced field has to be refused here and not passed on.
    std::string trailer;
    if (r.Header.Get("X-Amz-Content-Sha256") == streamingContentSHA256Trailer) {
        trailer = r.Header.Get("X-Amz-Trailer");
        // The signed trailer framing always ends with a trailer.
        if (trailer.empty()) return {nullptr, ErrMissingFields};
    }
    return {std::make_unique<s3ChunkedReader>(*r.Body, std::move(seed.cred), std::move(seed.signature), seed.date,
                                              std::move(seed.region), declaredDecodedLength(r), nullptr,
                                              std::move(trailer)),
            ErrNone};
}

chunkedReaderResult newUnsignedChunkedReader(const http::Request& r) {
    if (!r.Body) return {nullptr, ErrIncompleteBody};
    std::string trailer = r.Header.Get("X-Amz-Trailer");
    // finish() takes an empty name as the framing without a trailer and calls verify(), which
    // needs the hasher that the unsigned constructor leaves null. This check keeps unsigned
    // readers off that path.
    if (trailer.empty()) return {nullptr, ErrMissingFields};
    return {std::make_unique<s3ChunkedReader>(*r.Body, declaredDecodedLength(r), std::move(trailer)), ErrNone};
}

BodyBudget& streamingChunkBudget() {
    static BodyBudget* budget = new BodyBudget(streamingUploadMaxInFlightChunkBytes);  // lives as long as the process
    return *budget;
}

// Members are initialised in the order the class declares them, not the order written here.
// signingKey_ and scope_ read cred_, seedDate_ and region_, so they must stay declared after
// those.
s3ChunkedReader::s3ChunkedReader(io::Reader& body, auth::Credentials cred, std::string seedSignature,
                                 Time seedDate, std::string region, int64_t decodedLength, BodyBudget* budget,
                                 std::string trailer)
    : reader_(body),
      cred_(std::move(cred)),
      seedSignature_(std::move(seedSignature)),
      seedDate_(seedDate),
      region_(std::move(region)),
      decodedLength_(decodedLength),
      signed_(true),
      trailer_(ToLower(trailer)),
      signingKey_(getSigningKey(cred_.SecretKey, seedDate_, region_, serviceS3)),
      scope_(getScope(seedDate_, region_)),
      chunkSHA256Writer_(sha256accel::New()),
      budget_(budget ? *budget : streamingChunkBudget()) {}

// Leaves the hasher null and the key unset, so no path of an unsigned body may call verify().
// Nothing is taken from the budget, since no chunk is held back.
s3ChunkedReader::s3ChunkedReader(io::Reader& body, int64_t decodedLength, std::string trailer)
    : reader_(body),
      seedDate_(),
      decodedLength_(decodedLength),
      signed_(false),
      trailer_(ToLower(trailer)),
      signingKey_{},
      budget_(streamingChunkBudget()) {}

// chunkCap_ is the sum of what nextChunk() took: chunks of 64 KiB and then 1 MiB take 65536 and
// then 983040 bytes, and 1048576 go back here.
s3ChunkedReader::~s3ChunkedReader() { budget_.Give(static_cast<int64_t>(chunkCap_)); }

// Hands out the staged chunk and calls nextChunk() when it is used up, so one call may span
// several chunks. With a 5-byte body and room for 3, the first call returns 3 bytes and the second
// returns 2 together with ErrEOF.
io::ReadResult s3ChunkedReader::Read(std::span<uint8_t> p) {
    if (err_) return {0, err_};
    if (p.empty()) return {0, {}};
    if (!signed_) return readUnsigned(p);
    size_t count = 0;
    while (true) {
        // Staged bytes go out before the state is looked at: with a declared length, nextChunk()
        // has already reached eofChunk while the last chunk still waits here.
        if (chunkOff_ < chunkLen_) {
            const size_t k = std::min(p.size() - count, chunkLen_ - chunkOff_);
            std::memcpy(p.data() + count, chunk_.get() + chunkOff_, k);
            chunkOff_ += k;
            count += k;
            if (count == p.size()) return {count, {}};
        }
        if (state_ == chunkState::eofChunk) return {count, io::ErrEOF};
        // Bytes copied earlier in this call are not reported. The error is kept because decoding
        // cannot resume from the middle of a failed chunk.
        if (Error e = nextChunk()) {
            err_ = e;
            return {0, e};
        }
    }
}

// Pending bytes move to the front only when the buffer's end is reached, so pointers and views
// into line_ from before the call may be stale afterwards. If the move frees no room, the pending
// bytes already fill the buffer and the call fails.
Error s3ChunkedReader::fill(size_t want) {
    int empty = 0;
    while (lineEnd_ - lineStart_ < want) {
        if (lineEnd_ == line_.size()) {
            std::memmove(line_.data(), line_.data() + lineStart_, lineEnd_ - lineStart_);
            lineEnd_ -= lineStart_;
            lineStart_ = 0;
            if (lineEnd_ == line_.size()) return errHeaderLineTooLong;
        }
        auto r = reader_.Read(std::span<uint8_t>(line_.data() + lineEnd_, line_.size() - lineEnd_));
        lineEnd_ += r.n;
        if (r.n > 0) {
            empty = 0;
            continue;
        }
        if (r.err) return r.err == io::ErrEOF ? io::ErrUnexpectedEOF : r.err;
        if (++empty >= maxEmptyReads) return io::ErrNoProgress;
    }
    return {};
}

// Returns the line with its LF as a view into line_, valid only until the next fill(). `scanned`
// counts from lineStart_, so it stays right when fill() moves the bytes, and bytes already
// searched are not searched again.
Result<std::string_view> s3ChunkedReader::readChunkLine() {
    size_t scanned = 0;
    while (true) {
        const uint8_t* begin = line_.data() + lineStart_;
        const size_t have = lineEnd_ - lineStart_;
        if (const void* lf = std::memchr(begin + scanned, '\n', have - scanned)) {
            const size_t len = static_cast<const uint8_t*>(lf) - begin + 1;
            if (len >= maxLineLength) return errHeaderLineTooLong;
            lineStart_ += len;
            return std::string_view(reinterpret_cast<const char*>(begin), len);
        }
        scanned = have;
        if (have >= maxLineLength) return errHeaderLineTooLong;
        if (Error e = fill(have + 1)) return e;
    }
}

// For a signed "10000;chunk-signature=ab", n_ becomes 65536. Without the signature field the whole
// line is taken as the size, so another extension fails in parseHexUint, and a bare size leaves an
// empty signature that verify() refuses.
Error s3ChunkedReader::readS3ChunkHeader() {
    auto line = readChunkLine();
    if (!line.ok()) return line.err();
    const std::string_view trimmed = trimTrailingWhitespace(*line);
    std::string_view size = trimmed;
    std::string_view signature;
    if (!signed_) {
        // Extensions of an unsigned chunk carry nothing we use.
        size = Cut(trimmed, ";").before;
    } else if (auto cut = Cut(trimmed, chunkSignaturePrefix); cut.found) {
        size = cut.before;
        signature = cut.after;
    }
    auto hex = parseHexUint(size);
    if (hex.err) return hex.err;
    n_ = hex.n;
    // Copied, since the view points into line_ and later reads may overwrite it.
    chunkSignature_.assign(signature);
    lastChunk_ = n_ == 0;
    return {};
}

Error s3ChunkedReader::readCRLF() {
    if (Error e = fill(2)) return e;
    const uint8_t* b = line_.data() + lineStart_;
    if (b[0] != '\r' || b[1] != '\n') return errMalformedChunkedEncoding;
    lineStart_ += 2;
    return {};
}

// Hashes the data, signs that hash together with the previous signature and compares. An empty
// span stands for the final chunk. The hasher is reused from chunk to chunk, hence the reset.
Error s3ChunkedReader::verify(std::span<const uint8_t> data) {
    state_ = chunkState::verifyChunk;
    chunkSHA256Writer_->Reset();
    chunkSHA256Writer_->Write(data);
    std::array<uint8_t, 32> sum{};
    chunkSHA256Writer_->SumInto(sum);
    std::string computed =
        getSignature(signingKey_, chunkStringToSign(seedSignature_, scope_, seedDate_, HexEncode(sum)));
    if (!ConstantTimeEqual(computed, chunkSignature_)) return errSignatureDoesNotMatch;
    // The chain moves on only after a match; the next chunk or the trailer is signed over this
    // value.
    seedSignature_ = std::move(computed);
    return {};
}

// Bytes left in the line buffer lie past the expected end, so they count as trailing data too.
// With none left, the body itself must report its end, and a one-byte read is enough to tell.
Error s3ChunkedReader::requireEndOfBody() {
    if (lineEnd_ > lineStart_) return errMalformedChunkedEncoding;
    uint8_t b[1];
    for (int empty = 0; empty < maxEmptyReads; ++empty) {
        auto r = reader_.Read(b);
        if (r.n > 0) return errMalformedChunkedEncoding;
        if (r.err == io::ErrEOF) return {};
        if (r.err) return r.err;
    }
    return io::ErrNoProgress;
}

Error s3ChunkedReader::nextChunk() {
    chunkLen_ = 0;
    chunkOff_ = 0;
    state_ = chunkState::readChunkHeader;
    if (Error e = readS3ChunkHeader()) return e;

    if (!lastChunk_) {
        // Checked before anything is allocated or read for the chunk.
        if (n_ > maxChunkSize) return errChunkLengthTooLarge;
        // verifiedTotal_ never passes decodedLength_, so the difference is not negative and the
        // cast keeps its value. With 100 declared and 64 verified, a chunk of 40 exceeds the
        // remaining 36.
        if (decodedLength_ >= 0 && n_ > static_cast<uint64_t>(decodedLength_ - verifiedTotal_)) {
            return errMalformedChunkedEncoding;
        }
        state_ = chunkState::readChunk;
        if (n_ > chunkCap_) {
            // Grown to the largest chunk seen, the growth taken from the
            // shared budget first; left uninitialised, every byte is read into.
            if (!budget_.Take(static_cast<int64_t>(n_ - chunkCap_))) return errServerBusy;
            const size_t grown = n_;
            // The old buffer is freed before the new one is allocated, so the two never exist
            // together and the memory stays within what the budget granted. Its content has been
            // handed out already.
            chunk_.reset();
            chunk_.reset(new uint8_t[grown]);
            chunkCap_ = grown;
        }
        // The header read may have pulled in the start of the data; those bytes come first, and
        // the rest is read straight into the chunk buffer.
        const size_t buffered = std::min<size_t>(lineEnd_ - lineStart_, n_);
        std::memcpy(chunk_.get(), line_.data() + lineStart_, buffered);
        lineStart_ += buffered;
        size_t got = buffered;
        int empty = 0;
        while (got < n_) {
            auto r = reader_.Read(std::span<uint8_t>(chunk_.get() + got, n_ - got));
            got += r.n;
            if (r.n > 0) empty = 0;
            // Tested before the error, so an end reported along with the last data byte does not
            // fail the chunk here.
            if (got == n_) break;
            if (r.err) return r.err == io::ErrEOF ? io::ErrUnexpectedEOF : r.err;
            if (r.n == 0 && ++empty >= maxEmptyReads) return io::ErrNoProgress;
        }
        state_ = chunkState::readChunkTrailer;
        if (readCRLF()) return errMalformedChunkedEncoding;
        if (Error e = verify(std::span<const uint8_t>(chunk_.get(), n_))) return e;
        // Kept apart from n_, which the header read below overwrites.
        chunkLen_ = n_;
        verifiedTotal_ += static_cast<int64_t>(n_);
        state_ = chunkState::readChunkHeader;
        // With the declared length complete, the final chunk and the end of
        // the body must follow before any of this chunk is handed out.
        if (decodedLength_ < 0 || verifiedTotal_ < decodedLength_) return {};
        if (Error e = readS3ChunkHeader()) return e;
        if (!lastChunk_) return errMalformedChunkedEncoding;
    }

    // Reached by a size-0 header or by completing the declared length. In the second case the last
    // chunk stays staged, and Read hands it out only if this succeeds.
    return finish();
}

Error s3ChunkedReader::finish() {
    state_ = chunkState::readChunkTrailer;
    std::string value;
    if (trailer_.empty()) {
        if (readCRLF()) return errMalformedChunkedEncoding;
        if (Error e = verify({})) return e;
    } else {
        // The final chunk's signature covers no data; the trailer follows its
        // header line in place of the line end.
        if (signed_) {
            // Must run before readTrailer(): it moves the chain to the final chunk's signature,
            // which the trailer's signature is computed over.
            if (Error e = verify({})) return e;
        }
        if (Error e = readTrailer(value)) return e;
    }
    if (Error e = requireEndOfBody()) return e;
    // A body that ends cleanly short of the signed decoded length is an
    // incomplete upload, never a complete smaller object.
    if (decodedLength_ >= 0 && verifiedTotal_ != decodedLength_) return io::ErrUnexpectedEOF;
    // Published last, so TrailerValue() stays empty when a check of the body's end fails.
    trailerValue_ = std::move(value);
    state_ = chunkState::eofChunk;
    return {};
}

Error s3ChunkedReader::readTrailer(std::string& out) {
    // The announced field once, then (signed) its signature, then the empty
    // line: anything else is refused, so a trailer costs at most three lines.
    std::string fields;
    std::string signature;
    bool seen = false;
    bool signatureSeen = false;
    while (true) {
        auto line = readChunkLine();
        if (!line.ok()) return line.err() == io::ErrUnexpectedEOF ? line.err() : errMalformedChunkedEncoding;
        const std::string_view trimmed = trimTrailingWhitespace(*line);
        if (trimmed.empty()) break;
        auto cut = Cut(trimmed, ":");
        if (!cut.found || signatureSeen) return errMalformedChunkedEncoding;
        const std::string_view value = TrimLeft(cut.after, " \t");
        if (!seen && EqualFold(cut.before, trailer_) && !value.empty()) {
            seen = true;
            out.assign(value);
            // The signed text uses the lower-case name and the trimmed value, whatever the sender
            // wrote: "X-Amz-Checksum-Crc32: abc=" is hashed as "x-amz-checksum-crc32:abc=" plus a
            // line feed.
            fields += trailer_;
            fields += ':';
            fields.append(value);
            fields += '\n';
        } else if (signed_ && seen && EqualFold(cut.before, trailerSignatureField)) {
            signatureSeen = true;
            signature.assign(value);
        } else {
            return errMalformedChunkedEncoding;
        }
    }
    if (!seen || signed_ != signatureSeen) return errMalformedChunkedEncoding;
    if (signed_) {
        std::string computed = getSignature(
            signingKey_, trailerStringToSign(seedSignature_, scope_, seedDate_, getSHA256Hash(fields)));
        if (!ConstantTimeEqual(computed, signature)) return errSignatureDoesNotMatch;
        seedSignature_ = std::move(computed);
    }
    return {};
}

// Copies payload straight into p. n_ counts down what is left of the current chunk, and
// verifiedTotal_ counts bytes delivered, without any chunk signature behind them.
io::ReadResult s3ChunkedReader::readUnsigned(std::span<uint8_t> p) {
    size_t count = 0;
    int empty = 0;
    while (true) {
        if (state_ == chunkState::eofChunk) return {count, io::ErrEOF};
        if (state_ == chunkState::readChunk && n_ > 0) {
            if (count == p.size()) return {count, {}};
            // The limit of n_ keeps the read from taking the chunk's CRLF, which
            // nextUnsignedChunk() expects to find.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(p.size() - count, n_));
            size_t got = 0;
            if (lineEnd_ > lineStart_) {
                got = std::min(want, lineEnd_ - lineStart_);
                std::memcpy(p.data() + count, line_.data() + lineStart_, got);
                lineStart_ += got;
            } else {
                auto r = reader_.Read(p.subspan(count, want));
                got = r.n;
                if (got == 0) {
                    Error e = r.err == io::ErrEOF ? io::ErrUnexpectedEOF : r.err;
                    if (!e && ++empty >= maxEmptyReads) e = io::ErrNoProgress;
                    if (e) {
                        err_ = e;
                        return {0, e};
                    }
                    continue;
                }
            }
            empty = 0;
            n_ -= got;
            count += got;
            verifiedTotal_ += static_cast<int64_t>(got);
            continue;
        }
        // A full buffer goes back at a chunk's end, unless the declared
        // length is complete: then the end of the body is checked first.
        const bool complete = decodedLength_ >= 0 && verifiedTotal_ >= decodedLength_;
        // With 10 bytes declared, chunks of 6 and 4 and room for 10, the second chunk fills the
        // buffer, yet the loop goes on through the final chunk and the trailer and returns 10 with
        // ErrEOF. A failure there reports none of them.
        if (count == p.size() && !complete) return {count, {}};
        if (Error e = nextUnsignedChunk()) {
            err_ = e;
            return {0, e};
        }
    }
}

// A CRLF is due only after a chunk's data, so the first call, still in readChunkHeader, skips that
// step. maxChunkSize is not applied, because unsigned data is never held back as a chunk.
Error s3ChunkedReader::nextUnsignedChunk() {
    if (state_ == chunkState::readChunk) {
        state_ = chunkState::readChunkTrailer;
        if (readCRLF()) return errMalformedChunkedEncoding;
    }
    state_ = chunkState::readChunkHeader;
    if (Error e = readS3ChunkHeader()) return e;
    if (lastChunk_) return finish();
    if (decodedLength_ >= 0 && n_ > static_cast<uint64_t>(decodedLength_ - verifiedTotal_)) {
        return errMalformedChunkedEncoding;
    }
    state_ = chunkState::readChunk;
    return {};
}

}  // namespace vorex
