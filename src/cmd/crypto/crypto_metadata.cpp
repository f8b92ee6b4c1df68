#include "cmd/crypto/crypto_metadata.h"

namespace vorex::crypto {

bool IsEncrypted(const std::map<std::string, std::string>& metadata) {
    static constexpr std::string_view keys[] = {MetaIV,           MetaAlgorithm, MetaMultipart,
                                                MetaSealedKeyS3,  MetaKeyID,     MetaDataEncryptionKey,
                                                MetaSealedKeySSEC};
    for (std::string_view k : keys) {
        if (metadata.find(std::string(k)) != metadata.end()) return true;
    }
    return false;
}

}  // namespace vorex::crypto
