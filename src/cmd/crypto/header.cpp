// The request-header side of server-side encryption.
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/header.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/crypto/error.h"
#include "cmd/crypto/sse.h"

namespace vorex::crypto {

// Deletes the two headers that carry key material and leaves the algorithm and MD5 headers, so
// IsRequested can still be true afterwards. A ParseHTTP for a client key has to run before this.
void RemoveSensitiveHeaders(http::Header& h) {
    h.Del(SSECKey);
    h.Del(SSECopyKey);
}

// Any value except aws:kms counts, whatever its letter case, so an unknown method is also taken as
// a request.
bool s3Type::IsRequested(const http::Header& h) const {
    return h.Has(SSEHeader) && ToLower(h.Get(SSEHeader)) != "aws:kms";
}

bool s3KMSType::IsRequested(const http::Header& h) const {
    if (h.Has(SSEKmsID) || h.Has(SSEKmsContext)) return true;
    if (!h.Has(SSEHeader)) return false;
    return ToUpper(h.Get(SSEHeader)) != "AES256";
}

Result<KMSRequest> s3KMSType::ParseHTTP(const http::Header& h) const {
    // An exact match: a request with only a KMS key ID or context header, which IsRequested
    // accepts, is refused here.
    if (h.Get(SSEHeader) != "aws:kms") return errEncryptionMethodNotSupported;
    KMSRequest req;
    if (h.Has(SSEKmsContext)) {
        nlohmann::json ctx;
        const std::string text = h.Get(SSEKmsContext);
        // The depth is checked on the raw text, before the parser builds nested values from it.
        if (JSONTooDeep(text)) return errJSONTooDeep;
        try {
            ctx = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& e) {
            return vorex::Error::New(e.what());  // the JSON reader's own error
        }
        // A JSON null leaves Context as it was, the same as an absent header.
        if (!ctx.is_null()) {
            if (!ctx.is_object()) return vorex::Error::New("the SSE-KMS context is not a JSON object");
            std::map<std::string, std::string> members;
            for (const auto& [k, v] : ctx.items()) members[k] = DumpJSON(v);
            req.Context = std::move(members);
        }
    }
    req.KeyID = h.Get(SSEKmsID);
    return req;
}

bool ssecType::IsRequested(const http::Header& h) const {
    return h.Has(SSECAlgorithm) || h.Has(SSECKey) || h.Has(SSECKeyMD5);
}

bool ssecCopyType::IsRequested(const http::Header& h) const {
    return h.Has(SSECopyAlgorithm) || h.Has(SSECopyKey) || h.Has(SSECopyKeyMD5);
}

Result<ClientKey> ClientKey::parse(const http::Header& h, std::string_view algorithm, std::string_view key,
                                   std::string_view keyMD5) {
    if (h.Get(algorithm) != "AES256") return errSSECAlgorithmNotSupported;
    std::string keyText = h.Get(key);
    if (keyText.empty()) return errSSECMissingCustomerKey;
    std::string md5Text = h.Get(keyMD5);
    if (md5Text.empty()) return errSSECMissingCustomerKeyMD5;
    auto raw = Base64Decode(keyText);
    if (!raw.ok() || raw->size() != 32) return errSSECClientKeyInvalid;
    auto md5 = Base64Decode(md5Text);
    // The digest is taken over the 32 decoded key bytes, not over their base64 text.
    auto sum = MD5Sum(*raw);
    // Testing ok first keeps a failed decode from being dereferenced; undecodable MD5 text and a
    // wrong digest give the same error.
    if (!md5.ok() || !ConstantTimeEqual(*md5, sum)) return errSSECKeyMD5Mismatch;
    ClientKey k;
    std::copy(raw->begin(), raw->end(), k.key_.begin());
    return k;
}

Result<ClientKey> ssecType::ParseHTTP(const http::Header& h) const {
    return ClientKey::parse(h, SSECAlgorithm, SSECKey, SSECKeyMD5);
}

Result<ClientKey> ssecCopyType::ParseHTTP(const http::Header& h) const {
    return ClientKey::parse(h, SSECopyAlgorithm, SSECopyKey, SSECopyKeyMD5);
}

}  // namespace vorex::crypto
