/*
 * Turns a sealed object key into base64 entries of an object's metadata and reads those entries
 * back. The SSE-S3 and SSE-C types each pair a CreateMetadata with a ParseMetadata; both share the
 * IV and seal algorithm entries, while the sealed key has an entry of its own for each scheme.
 * Writing an unexpected label aborts the request by exception, whereas bad stored entries come
 * back as crypto::Error values.
 */
#include "cmd/crypto/crypto_metadata.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/encoding.h"
#include "cmd/crypto/error.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/logger.h"

namespace vorex::crypto {

namespace {

// The pointer refers into the map, so it holds only while the entry stays there. Null means
// absent; an empty value counts as present, so an empty IV is reported as malformed, not as
// missing.
const std::string* entry(const Metadata& metadata, std::string_view key) {
    auto it = metadata.find(std::string(key));
    return it == metadata.end() ? nullptr : &it->second;
}

// The base64 text decoded into exactly N bytes, or false.
template <size_t N>
bool decodeExactly(const std::string& text, std::array<uint8_t, N>& out) {
    auto raw = Base64Decode(text);
    // The length is checked before the copy because out has room for N bytes only; a 31-byte IV is
    // refused and out stays untouched.
    if (!raw.ok() || raw->size() != N) return false;
    std::copy(raw->begin(), raw->end(), out.begin());
    return true;
}

[[noreturn]] void invalidLabel(std::string_view format, std::string_view label) {
    // The format arrives as a parameter, so fmt::runtime is needed in place of the compile-time
    // format check.
    auto err = vorex::Error::New(fmt::format(fmt::runtime(format), label));
    logger::CriticalIf(vorex::Context::Background(), err);
    throw CriticalError(err);  // CriticalIf always throws
}

vorex::Error missing(std::string_view what) {
    return crypto::Error(fmt::format("The object metadata is missing the internal {}", what));
}

}  // namespace

bool IsEncrypted(const std::map<std::string, std::string>& metadata) {
    static constexpr std::string_view keys[] = {MetaIV,           MetaAlgorithm, MetaMultipart,
                                                MetaSealedKeyS3,  MetaKeyID,     MetaDataEncryptionKey,
                                                MetaSealedKeySSEC};
    // One entry is enough and its value is not read, so the multipart marker alone makes the
    // object count as encrypted.
    for (std::string_view k : keys) {
        if (metadata.find(std::string(k)) != metadata.end()) return true;
    }
    return false;
}

// Looks at the SSE-C sealed key alone, since the IV and algorithm entries are written for SSE-S3
// too.
bool ssecType::IsEncrypted(const Metadata& metadata) const {
    return entry(metadata, MetaSealedKeySSEC) != nullptr;
}

Metadata s3Type::CreateMetadata(const Metadata* metadata, std::string_view keyID, std::span<const uint8_t> kmsKey,
                                const SealedKey& sealed) const {
    if (sealed.Algorithm != SealAlgorithm) invalidLabel("The seal algorithm '{}' is invalid for SSE-S3", sealed.Algorithm);
    // Works on a copy, so the caller's map is unchanged; entries already under these keys are
    // overwritten and the rest are carried over.
    Metadata out = metadata ? *metadata : Metadata{};
    out[std::string(MetaKeyID)] = std::string(keyID);
    out[std::string(MetaAlgorithm)] = sealed.Algorithm;
    out[std::string(MetaIV)] = Base64Encode(sealed.IV);
    out[std::string(MetaSealedKeyS3)] = Base64Encode(sealed.Key);
    out[std::string(MetaDataEncryptionKey)] = Base64Encode(kmsKey);
    return out;
}

Result<S3SealedKey> s3Type::ParseMetadata(const Metadata& metadata) const {
    // All five entries are looked up before any is decoded, so a missing entry is reported ahead
    // of a malformed one.
    const std::string* iv = entry(metadata, MetaIV);
    if (!iv) return missing("encryption IV");
    const std::string* label = entry(metadata, MetaAlgorithm);
    if (!label) return missing("seal algorithm");
    const std::string* sealedKey = entry(metadata, MetaSealedKeyS3);
    if (!sealedKey) return missing("sealed key for SSE-S3");
    const std::string* keyID = entry(metadata, MetaKeyID);
    if (!keyID) return missing("KMS key-ID for SSE-S3");
    const std::string* dataKey = entry(metadata, MetaDataEncryptionKey);
    if (!dataKey) return missing("sealed KMS data key for SSE-S3");

    S3SealedKey out;
    if (!decodeExactly(*iv, out.Sealed.IV)) return crypto::Error("The internal encryption IV is malformed");
    if (*label != SealAlgorithm) return crypto::Error("The internal seal algorithm is invalid and not supported");
    if (!decodeExactly(*sealedKey, out.Sealed.Key)) {
        return crypto::Error("The internal sealed key for SSE-S3 is invalid");
    }
    // No length is required here, unlike for the IV (32 bytes) and the sealed key (64), because
    // the form of a sealed data key belongs to the KMS.
    auto kms = Base64Decode(*dataKey);
    if (!kms.ok()) return crypto::Error("The internal sealed KMS data key for SSE-S3 is invalid");
    out.KeyID = *keyID;
    out.SealedDataKey = std::move(*kms);
    out.Sealed.Algorithm = *label;
    return out;
}

Metadata ssecType::CreateMetadata(const Metadata* metadata, const SealedKey& sealed) const {
    if (sealed.Algorithm != SealAlgorithm) invalidLabel("The seal algorithm '{}' is invalid for SSE-C", sealed.Algorithm);
    Metadata out = metadata ? *metadata : Metadata{};
    out[std::string(MetaAlgorithm)] = sealed.Algorithm;
    out[std::string(MetaIV)] = Base64Encode(sealed.IV);
    out[std::string(MetaSealedKeySSEC)] = Base64Encode(sealed.Key);
    return out;
}

Result<SealedKey> ssecType::ParseMetadata(const Metadata& metadata) const {
    const std::string* iv = entry(metadata, MetaIV);
    if (!iv) return missing("encryption IV");
    const std::string* label = entry(metadata, MetaAlgorithm);
    if (!label) return missing("seal algorithm");
    const std::string* sealedKey = entry(metadata, MetaSealedKeySSEC);
    if (!sealedKey) return missing("sealed key for SSE-C");

    SealedKey out;
    if (!decodeExactly(*iv, out.IV)) return crypto::Error("The internal encryption IV is malformed");
    // The legacy label is accepted for reading although CreateMetadata refuses it. The label is
    // handed on in the result because ObjectKey::Unseal picks the key derivation by it.
    if (*label != SealAlgorithm && *label != InsecureSealAlgorithm) {
        return crypto::Error("The internal seal algorithm is invalid and not supported");
    }
    if (!decodeExactly(*sealedKey, out.Key)) return crypto::Error("The internal sealed key for SSE-C is invalid");
    out.Algorithm = *label;
    return out;
}

}  // namespace vorex::crypto
