/*
 * Turns a choice of server-side encryption into request headers. The factories build one of four
 * immutable descriptor classes, and a request later calls Marshal through the shared base pointer.
 * Two of the classes hold a customer key and differ in the header names they write, which is why
 * SSE and SSECopy can convert between them by carrying the key across.
 */
#include "s3client/pkg/encrypt/server_side.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/header.h"
#include "base/json.h"

namespace vorex::encrypt {
namespace {

using Key = std::array<uint8_t, kCustomerKeySize>;

class ssec final : public ServerSide {
public:
    explicit ssec(const Key& key) : key_(key) {}
    void Marshal(http::Header& h) const override {
        // The digest covers the 32 raw key bytes, not the Base64 text sent in the header above it.
        const auto md5 = MD5Sum(std::span<const uint8_t>(key_));
        h.Set("X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256");
        h.Set("X-Amz-Server-Side-Encryption-Customer-Key", Base64Encode(key_));
        h.Set("X-Amz-Server-Side-Encryption-Customer-Key-MD5", Base64Encode(md5));
    }
    encrypt::Type Type() const override { return SSEC; }
    const Key& key() const { return key_; }

private:
    const Key key_;
};

// Reports the same Type as ssec, so Type cannot tell the two apart; SSE and SSECopy test the
// concrete class instead.
class ssecCopy final : public ServerSide {
public:
    explicit ssecCopy(const Key& key) : key_(key) {}
    void Marshal(http::Header& h) const override {
        const auto md5 = MD5Sum(std::span<const uint8_t>(key_));
        h.Set("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm", "AES256");
        h.Set("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", Base64Encode(key_));
        h.Set("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key-MD5", Base64Encode(md5));
    }
    encrypt::Type Type() const override { return SSEC; }
    const Key& key() const { return key_; }

private:
    const Key key_;
};

class s3 final : public ServerSide {
public:
    void Marshal(http::Header& h) const override { h.Set("X-Amz-Server-Side-Encryption", "AES256"); }
    encrypt::Type Type() const override { return S3; }
};

class kms final : public ServerSide {
public:
    kms(std::string key, std::string context, bool hasContext)
        : key_(std::move(key)), context_(std::move(context)), hasContext_(hasContext) {}
    void Marshal(http::Header& h) const override {
        h.Set("X-Amz-Server-Side-Encryption", "aws:kms");
        h.Set("X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id", key_);
        // The flag separates no context from an empty one: a null pointer omits the header, while
        // an empty JSON object is still sent, as the Base64 form of "{}".
        if (hasContext_) h.Set("X-Amz-Server-Side-Encryption-Encryption-Context", Base64Encode(context_));
    }
    encrypt::Type Type() const override { return KMS; }

private:
    const std::string key_;
    const std::string context_;  // JSON text
    const bool hasContext_;
};

}  // namespace

Result<ServerSidePtr> NewSSEC(std::span<const uint8_t> key) {
    // This check must precede the copy, which reads a fixed 32 bytes whatever the length of the
    // span.
    if (key.size() != kCustomerKeySize) return Error::New("invalid customer key size");
    Key k;
    std::memcpy(k.data(), key.data(), k.size());
    return ServerSidePtr(std::make_shared<const ssec>(k));
}

ServerSidePtr NewSSE() {
    return std::make_shared<const s3>();
}

Result<ServerSidePtr> NewSSEKMS(std::string keyID, const nlohmann::json* context) {
    if (context == nullptr) return ServerSidePtr(std::make_shared<const kms>(std::move(keyID), "", false));
    // DumpJSON never throws: invalid UTF-8 in texts becomes U+FFFD.
    std::string text = DumpJSON(*context);
    return ServerSidePtr(std::make_shared<const kms>(std::move(keyID), std::move(text), true));
}

ServerSidePtr SSE(const ServerSidePtr& s) {
    // A dynamic_cast of a null pointer yields null, so an absent descriptor falls through to the
    // plain return.
    if (const auto* c = dynamic_cast<const ssecCopy*>(s.get())) return std::make_shared<const ssec>(c->key());
    return s;
}

ServerSidePtr SSECopy(const ServerSidePtr& s) {
    if (const auto* c = dynamic_cast<const ssec*>(s.get())) return std::make_shared<const ssecCopy>(c->key());
    return s;
}

}  // namespace vorex::encrypt
