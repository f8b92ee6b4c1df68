// Unsealing the object key of an SSE-C object.
#include "cmd/crypto/sse.h"

namespace vorex::crypto {

Result<ObjectKey> unsealObjectKey(const ClientKey& clientKey, const Metadata& metadata, std::string_view bucket,
                                  std::string_view object) {
    // The metadata is parsed before the client key is used, so a missing or malformed entry is
    // reported as such.
    auto sealed = ssec.ParseMetadata(metadata);
    if (!sealed.ok()) return sealed.err();
    ObjectKey key{};
    // A failed unseal returns here, so the zeroed key never reaches the caller.
    if (auto err = key.Unseal(clientKey, *sealed, DomainSSEC, bucket, object)) return err;
    return key;
}

Result<ObjectKey> ssecType::UnsealObjectKey(const http::Header& h, const Metadata& metadata,
                                            std::string_view bucket, std::string_view object) const {
    // The headers come first: a bad client key is reported before the metadata is looked at.
    auto clientKey = ParseHTTP(h);
    if (!clientKey.ok()) return clientKey.err();
    return unsealObjectKey(*clientKey, metadata, bucket, object);
}

}  // namespace vorex::crypto
