// V4 helpers around the signature itself: the access-key check, the
// credential a request names, the payload hash it covers and the values of
// its signed headers.
#include <algorithm>
#include <memory>
#include <vector>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "cmd/auth/signature_v4.h"
#include "sha256accel/sha256accel.h"

namespace vorex {

namespace {

// This one parameter decides, even when the other five are absent. Both the payload hash and the
// skip decision rely on it, so they classify a request alike.
bool isPresigned(const Values& query) {
    return query.Has("X-Amz-Credential");
}

// The announced payload hash: the query first for presigned requests, else
// the header; nullopt when neither exists.
std::optional<std::string> announcedSha256(const http::Request& r) {
    const Values query = r.Query();
    // The query parameter counts only for a presigned request; otherwise it is ignored and the
    // header alone is consulted.
    if (isPresigned(query) && query.Has("X-Amz-Content-Sha256")) return query.Get("X-Amz-Content-Sha256");
    if (r.Header.Has("X-Amz-Content-Sha256")) return r.Header.Get("X-Amz-Content-Sha256");
    return std::nullopt;
}

}  // namespace

namespace {

class memoryBody final : public io::ReadCloser {
public:
    memoryBody(std::vector<uint8_t> data, std::unique_ptr<io::ReadCloser> original)
        : original_(std::move(original)), data_(std::move(data)), reader_(std::span<const uint8_t>(data_)) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return reader_.Read(p); }
    Error Close() override { return {}; }

private:
    std::unique_ptr<io::ReadCloser> original_;
    // Must stay declared before reader_: members are initialised in declaration order, and reader_
    // is built over the bytes data_ already owns.
    std::vector<uint8_t> data_;
    io::BytesReader reader_;
};

}  // namespace

std::unique_ptr<io::ReadCloser> newMemoryBody(std::vector<uint8_t> data, std::unique_ptr<io::ReadCloser> original) {
    return std::make_unique<memoryBody>(std::move(data), std::move(original));
}

keyLookup checkKeyValid(std::string_view accessKey, const TokenContext& ctx) {
    // Before any owner credential is known the empty key is nobody's.
    if (!ctx.owner.AccessKey.empty() && accessKey == ctx.owner.AccessKey) return {ctx.owner, true, ErrNone};
    // The owner was tried first, so the owner's key works without a store and wins over a stored
    // user with the same key.
    if (!ctx.users) return {{}, false, ErrInvalidAccessKeyId};
    auto [cred, ok] = ctx.users->GetUser(std::string(accessKey));
    if (!ok) return {{}, false, ErrInvalidAccessKeyId};
    return {std::move(cred), false, ErrNone};
}

keyLookup getReqAccessKeyV4(const http::Request& r, std::string_view region, serviceType stype,
                            const TokenContext& ctx) {
    // Without the parameter the element is just "Credential=", which fails to parse and leads to
    // the header. A present but unacceptable query credential takes the same path, so the code
    // finally returned is the header's: with no Authorization header, ErrMissingFields.
    auto cred = parseCredentialHeader("Credential=" + r.Query().Get("X-Amz-Credential"), region, stype);
    if (!cred.ok()) {
        const std::string v4Auth = r.Header.Get("Authorization");
        // Only the first of the three elements is parsed; the other two are merely counted. Spaces
        // around the elements are left to the trimming in parseCredentialHeader.
        auto fields = Split(TrimSpace(TrimPrefix(v4Auth, signV4Algorithm)), ",");
        if (fields.size() != 3) return {{}, false, ErrMissingFields};
        cred = parseCredentialHeader(fields[0], region, stype);
        if (!cred.ok()) return {{}, false, cred.code};
    }
    return checkKeyValid(cred.value.accessKey, ctx);
}

Result<std::string> getContentSha256Cksum(http::Request& r, serviceType stype) {
    if (stype == serviceSTS) {
        // Read before anyone is authenticated: bounded, one byte past the
        // limit tells an over-long body.
        std::vector<uint8_t> body;
        // A null body hashes as zero bytes and is afterwards replaced by an empty, non-null one.
        if (r.Body) {
            auto limited = io::LimitReader(*r.Body, maxSTSPayloadSize + 1);
            if (Error err = io::ReadAllInto(limited, body)) return err;
        }
        // 1048576 bytes pass; reading 1048577 means too long. On this return, as on a read error,
        // r.Body is left consumed and not replaced.
        if (static_cast<int64_t>(body.size()) > maxSTSPayloadSize) return errSTSPayloadTooLarge;
        // The sum has to be taken before the next line, which moves the bytes out of `body`.
        std::string sum = HexEncode(sha256accel::Sum256(std::span<const uint8_t>(body)));
        // The old body is moved into the new one before r.Body is assigned, so the assignment does
        // not destroy it.
        r.Body = std::make_unique<memoryBody>(std::move(body), std::move(r.Body));
        return sum;
    }
    const Values query = r.Query();
    if (isPresigned(query)) {
        if (query.Has("X-Amz-Content-Sha256")) return query.Get("X-Amz-Content-Sha256");
        if (r.Header.Has("X-Amz-Content-Sha256")) return r.Header.Get("X-Amz-Content-Sha256");
        // From here on the body is not read: the result is what the request announces or a
        // default. The default differs by carrier, "UNSIGNED-PAYLOAD" for presigned requests and
        // the empty body's hash for the others.
        return std::string(unsignedPayload);
    }
    if (r.Header.Has("X-Amz-Content-Sha256")) return r.Header.Get("X-Amz-Content-Sha256");
    return std::string(emptySHA256);
}

bool skipContentSha256Cksum(const http::Request& r) {
    auto v = announcedSha256(r);
    // A header-signed request that announces nothing is skipped too, although
    // getContentSha256Cksum gives it the empty body's hash. An announced empty string is not
    // skipped.
    return !v || *v == unsignedPayload;
}

authResult<http::Header> extractSignedHeaders(const std::vector<std::string>& signedHeaders,
                                              const http::Request& r) {
    // This search is case-sensitive: a list with "Host" instead of "host" is refused, while the
    // "x-amz-*" comparison below ignores case.
    if (std::find(signedHeaders.begin(), signedHeaders.end(), "host") == signedHeaders.end()) {
        return {{}, ErrUnsignedHeadersPresent};
    }
    for (const auto& f : r.Header) {
        if (!HasPrefix(ToLower(f.Key), "x-amz-") || EqualFold(f.Key, "X-Amz-Content-Sha256")) continue;
        const bool isSigned = std::any_of(signedHeaders.begin(), signedHeaders.end(),
                                          [&](const std::string& name) { return EqualFold(name, f.Key); });
        // An "x-amz-acl" header that the list does not name ends the check here, before a value is
        // collected, so such a header cannot ride along outside the signature.
        if (!isSigned) return {{}, ErrUnsignedHeadersPresent};
    }
    const Values query = r.Query();
    http::Header out;
    for (const std::string& name : signedHeaders) {
        if (r.Header.Has(name)) {
            // All values are added, in their order, because the canonical form joins them with
            // commas. A name listed twice adds its values twice.
            for (const std::string& v : r.Header.Values(name)) out.Add(name, v);
            continue;
        }
        // Reached only when no header has the name, so a header hides a query parameter of the
        // same name, and both hide the request record.
        if (auto it = query.find(name); it != query.end()) {
            for (const std::string& v : it->second) out.Add(name, v);
            continue;
        }
        // What the HTTP server keeps in the request record, not in the header map.
        if (name == "expect") {
            // The value is a constant, not text taken from the request.
            out.Add(name, "100-continue");
        } else if (name == "host") {
            out.Add(name, r.Host);
        } else if (name == "content-length") {
            out.Add(name, std::to_string(r.ContentLength));
        } else if (name == "transfer-encoding") {
            // No codings: the name is signed with an empty value list.
            if (r.TransferEncoding.empty()) out.Add(name, "");
            for (const std::string& v : r.TransferEncoding) out.Add(name, v);
        } else {
            // Leaving the name out instead would make the signed header list, which is rebuilt
            // from this map, differ from the one the client signed.
            return {{}, ErrUnsignedHeadersPresent};
        }
    }
    return {std::move(out), ErrNone};
}

}  // namespace vorex
