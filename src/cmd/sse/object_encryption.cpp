// The encrypting side of the object-encryption glue: request options, fresh
// object keys sealed into an upload's metadata, and key rotation.
#include "cmd/sse/object_encryption.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "base/hash.h"
#include "base/http/header.h"
#include "base/json_detail.h"
#include "base/strings.h"
#include "cmd/crypto/error.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/response/api_errors.h"
#include "s3client/pkg/encrypt/server_side.h"
#include "strela/strela.h"

namespace vorex {

namespace {

// The comparison is meant to take the same time wherever the keys first differ, so timing tells
// nothing about their bytes.
bool sseKeysEqual(const crypto::ClientKey& a, const crypto::ClientKey& b) {
    return ConstantTimeEqual(a.Bytes(), b.Bytes());
}

// The copy form wraps the key for reading a copy's source. Null metadata leaves UserDefined empty.
Result<ObjectOptions> sseOptsWith(const crypto::ClientKey& key, bool copySource, const crypto::Metadata* metadata) {
    auto sse = encrypt::NewSSEC(key.Bytes());
    if (!sse.ok()) return sse.err();
    ObjectOptions opts;
    opts.ServerSideEncryption = copySource ? encrypt::SSECopy(*sse) : *sse;
    if (metadata) opts.UserDefined = *metadata;
    return opts;
}

}  // namespace

bool autoEncryptionOn() {
    auto settings = crypto::serverKMSSettings();
    return settings && settings->AutoEncryption;
}

// Any one of the three entries is enough, so partly filled metadata still counts as SSE-S3.
bool isSSES3Metadata(const crypto::Metadata& m) {
    return m.contains(std::string(crypto::MetaSealedKeyS3)) || m.contains(std::string(crypto::MetaKeyID)) ||
           m.contains(std::string(crypto::MetaDataEncryptionKey));
}

// Decides how DecryptBlocksRequest reads the object: true means a run of separately keyed parts,
// false a single sealed stream. The marker entry alone is not enough, since every part must also
// have a size that a sealed stream can have.
bool isEncryptedMultipart(const ObjectInfo& oi) {
    if (oi.Parts.empty()) return false;
    if (!oi.UserDefined.contains(std::string(crypto::MetaMultipart))) return false;
    for (const ObjectPartInfo& p : oi.Parts) {
        if (p.Size < 0 || !strela::DecryptedSize(static_cast<uint64_t>(p.Size)).ok()) return false;
    }
    // 32 characters is the length of a bare hex MD5, without the part-count suffix of S3 multipart
    // ETags, so such an object on the Erasure backend is treated as a single stream.
    return !(oi.backendType == BackendType::Erasure && oi.ETag.size() == 32);
}

Result<crypto::ClientKey> ParseSSECustomerHeader(const http::Header& h) {
    // Asking for both kinds is refused before the key is parsed, so this error wins over a
    // malformed key.
    if (crypto::s3.IsRequested(h) && crypto::ssec.IsRequested(h)) return crypto::errSSECWithSSES3;
    return crypto::ssec.ParseHTTP(h);
}

Result<crypto::ClientKey> ParseSSECopyCustomerRequest(const http::Header& h, const crypto::Metadata& metadata) {
    // An SSE-S3 source has no client key, so copy-source key headers sent for it are an error and
    // are not ignored.
    if (isSSES3Metadata(metadata) && crypto::ssecCopy.IsRequested(h)) return crypto::errSSECWithSSES3;
    return crypto::ssecCopy.ParseHTTP(h);
}

// newEncryptMetadata generates the data key under this context and rotateKey unseals it under the
// same one. Changing its form would break the match for data keys already stored.
crypto::Context objectKMSContext(std::string_view bucket, std::string_view object) {
    std::string joined = std::string(bucket) + "/" + std::string(object);
    return crypto::Context{{std::string(bucket), PathClean(joined)}};
}

// Makes a fresh object key and stores it in metadata only in sealed form. Under SSE-S3 the KMS
// data key seals it and is itself kept sealed; otherwise the client key seals it and must be sent
// again to read the object. sseS3 wins if a client key is also given. Error returns come before
// metadata is assigned.
Result<crypto::ObjectKey> newEncryptMetadata(const crypto::ClientKey* clientKey, std::string_view bucket,
                                             std::string_view object, crypto::Metadata& metadata, bool sseS3) {
    if (sseS3) {
        auto settings = crypto::serverKMSSettings();
        if (!settings || !settings->Service) return errKMSNotConfiguredForObject;
        Result<crypto::DataKey> dk = settings->Service->GenerateKey(settings->KeyID, objectKMSContext(bucket, object));
        if (!dk.ok()) return dk.err();
        crypto::ObjectKey key = crypto::GenerateKey(dk->Plaintext);
        const auto iv = crypto::GenerateIV();
        // Domain, bucket and object go into the seal, and Unseal is given the same three. An
        // object stored under another name therefore needs its key sealed anew.
        const crypto::SealedKey sealed = key.Seal(dk->Plaintext, iv, crypto::DomainSSES3, bucket, object);
        metadata = crypto::s3.CreateMetadata(&metadata, settings->KeyID, dk->Sealed, sealed);
        return key;
    }
    if (!clientKey) return errSSENoClientKey;
    crypto::ObjectKey key = crypto::GenerateKey(*clientKey);
    const auto iv = crypto::GenerateIV();
    const crypto::SealedKey sealed = key.Seal(*clientKey, iv, crypto::DomainSSEC, bucket, object);
    metadata = crypto::ssec.CreateMetadata(&metadata, sealed);
    return key;
}

Result<EncryptedStream> newEncryptReader(io::Reader& src, const crypto::ClientKey* clientKey,
                                         std::string_view bucket, std::string_view object,
                                         crypto::Metadata& metadata, bool sseS3) {
    // The work is done on a copy, so a failure to build the stream does not leave metadata
    // describing a key that encrypted nothing.
    crypto::Metadata updated = metadata;
    Result<crypto::ObjectKey> key = newEncryptMetadata(clientKey, bucket, object, updated, sseS3);
    if (!key.ok()) return key.err();
    strela::Config cfg;
    cfg.Key.assign(key->begin(), key->end());
    cfg.MinVersion = strela::Version20;
    auto sealing = strela::EncryptReader(src, std::move(cfg));
    if (!sealing.ok()) return crypto::errSSECClientKeyInvalid;
    metadata = std::move(updated);
    return EncryptedStream{std::move(*sealing), *key};
}

// partID must equal the Number later stored for the part, because DecryptBlocksWriter derives the
// part key from that. The stream is returned with the object key, not the part key.
Result<EncryptedStream> newPartEncryptReader(io::Reader& src, const crypto::ObjectKey& objectKey, int partID) {
    const auto partKey = objectKey.DerivePartKey(static_cast<uint32_t>(partID));
    strela::Config cfg;
    cfg.Key.assign(partKey.begin(), partKey.end());
    auto sealing = strela::EncryptReader(src, std::move(cfg));
    if (!sealing.ok()) return sealing.err();
    return EncryptedStream{std::move(*sealing), objectKey};
}

// Seals a new object key into metadata without encrypting any data. The key itself is dropped, so
// later steps must unseal it from metadata. With neither kind of encryption requested, the result
// is errSSENoClientKey.
Error setEncryptionMetadata(const http::Header& h, std::string_view bucket, std::string_view object,
                            crypto::Metadata& metadata) {
    std::optional<crypto::ClientKey> key;
    if (crypto::ssec.IsRequested(h)) {
        auto parsed = ParseSSECustomerHeader(h);
        if (!parsed.ok()) return parsed.err();
        key = *parsed;
    }
    auto objectKey = newEncryptMetadata(key ? &*key : nullptr, bucket, object, metadata, crypto::s3.IsRequested(h));
    return objectKey.err();
}

Result<EncryptedStream> EncryptRequest(io::Reader& src, const http::Header& h, std::string_view bucket,
                                       std::string_view object, crypto::Metadata& metadata) {
    const bool sseS3 = crypto::s3.IsRequested(h);
    if (sseS3 && crypto::ssec.IsRequested(h)) return crypto::errSSECWithSSES3;
    std::optional<crypto::ClientKey> key;
    if (crypto::ssec.IsRequested(h)) {
        auto parsed = ParseSSECustomerHeader(h);
        if (!parsed.ok()) return parsed.err();
        key = *parsed;
    }
    // When the headers ask for neither kind, the key is null and sseS3 false, which ends in
    // errSSENoClientKey.
    return newEncryptReader(src, key ? &*key : nullptr, bucket, object, metadata, sseS3);
}

// Only the sealing of the object key changes; the key itself stays, so the stored data need not be
// encrypted again. Metadata is replaced as the last step, and every error leaves it as it was.
Error rotateKey(const crypto::ClientKey* oldKey, const crypto::ClientKey* newKey, std::string_view bucket,
                std::string_view object, crypto::Metadata& metadata) {
    if (crypto::ssec.IsEncrypted(metadata)) {
        Result<crypto::SealedKey> sealed = crypto::ssec.ParseMetadata(metadata);
        if (!sealed.ok()) return sealed.err();
        if (!oldKey || !newKey) return errSSENoClientKey;
        const bool same = sseKeysEqual(*oldKey, *newKey);
        crypto::ObjectKey key{};
        // Unsealing proves that the caller holds the current key, even when both keys are equal
        // and nothing may need changing. The error tells the two cases apart.
        if (key.Unseal(*oldKey, *sealed, crypto::DomainSSEC, bucket, object)) {
            return same ? errRotationKeyIncorrect : crypto::errSSECClientKeyInvalid;
        }
        if (same && sealed->Algorithm == crypto::SealAlgorithm) return {};
        // The legacy label is upgraded here even when the key stays.
        const crypto::SealedKey resealed = key.Seal(*newKey, sealed->IV, crypto::DomainSSEC, bucket, object);
        metadata = crypto::ssec.CreateMetadata(&metadata, resealed);
        return {};
    }
    if (isSSES3Metadata(metadata)) {
        auto settings = crypto::serverKMSSettings();
        if (!settings || !settings->Service) return errKMSNotConfiguredForObject;
        Result<crypto::S3SealedKey> s3key = crypto::s3.ParseMetadata(metadata);
        if (!s3key.ok()) return s3key.err();
        const crypto::Context ctx = objectKMSContext(bucket, object);
        // The old data key is opened with the key ID recorded in the metadata, while the new one
        // is made under the configured ID. Rotation thus also moves an object to a newly
        // configured KMS key. oldKey and newKey play no part in this branch.
        auto oldData = settings->Service->UnsealKey(s3key->KeyID, s3key->SealedDataKey, ctx);
        if (!oldData.ok()) return oldData.err();
        crypto::ObjectKey key{};
        if (Error err = key.Unseal(*oldData, s3key->Sealed, crypto::DomainSSES3, bucket, object)) return err;
        Result<crypto::DataKey> fresh = settings->Service->GenerateKey(settings->KeyID, ctx);
        if (!fresh.ok()) return fresh.err();
        const auto iv = crypto::GenerateIV();
        const crypto::SealedKey resealed = key.Seal(fresh->Plaintext, iv, crypto::DomainSSES3, bucket, object);
        metadata = crypto::s3.CreateMetadata(&metadata, settings->KeyID, fresh->Sealed, resealed);
        return {};
    }
    return errObjectModifiedCompromised;
}

Result<ObjectOptions> getDefaultOpts(const http::Header& h, bool copySource, const crypto::Metadata* metadata) {
    if (copySource) {
        // Without copy-source key headers the options come back empty, and the given metadata is
        // not carried over.
        if (!crypto::ssecCopy.IsRequested(h)) return ObjectOptions{};
        auto key = crypto::ssecCopy.ParseHTTP(h);
        if (!key.ok()) return key.err();
        return sseOptsWith(*key, true, metadata);
    }
    if (crypto::ssec.IsRequested(h)) {
        auto key = crypto::ssec.ParseHTTP(h);
        if (!key.ok()) return key.err();
        return sseOptsWith(*key, false, metadata);
    }
    ObjectOptions opts;
    if (metadata) opts.UserDefined = *metadata;
    // Metadata already marked as SSE-S3 selects it even when the request has no such header.
    if (crypto::s3.IsRequested(h) || (metadata && isSSES3Metadata(*metadata))) {
        opts.ServerSideEncryption = encrypt::NewSSE();
    }
    return opts;
}

Result<ObjectOptions> getOpts(const http::Header& h) {
    return getDefaultOpts(h, false, nullptr);
}

Result<ObjectOptions> copySrcOpts(const http::Header& h) {
    return getDefaultOpts(h, true, nullptr);
}

// A KMS request is tested first; everything else falls to getDefaultOpts, which does not look for
// KMS.
Result<ObjectOptions> putOpts(const http::Header& h, const crypto::Metadata* metadata) {
    if (crypto::s3KMS.IsRequested(h)) {
        auto req = crypto::s3KMS.ParseHTTP(h);
        if (!req.ok()) return req.err();
        // The optional keeps an absent context, passed as null, apart from one that is present but
        // empty.
        std::optional<nlohmann::json> ctx;
        if (req->Context) {
            // The members come as their JSON texts.
            ctx = nlohmann::json::object();
            // Parsing keeps the member types: the text 5 becomes a number, while "5" with its
            // quotes becomes a string.
            for (const auto& [k, v] : *req->Context) (*ctx)[k] = ParseJSON(v);
        }
        auto sse = encrypt::NewSSEKMS(req->KeyID, ctx ? &*ctx : nullptr);
        if (!sse.ok()) return sse.err();
        ObjectOptions opts;
        opts.ServerSideEncryption = *sse;
        if (metadata) opts.UserDefined = *metadata;
        return opts;
    }
    return getDefaultOpts(h, false, metadata);
}

}  // namespace vorex
