// The internal metadata keys under which an encrypted object records how it
// was encrypted, and the test for them. The object key lives in key.h.
//
// Thread safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "cmd/crypto/key.h"

namespace vorex::crypto {

inline constexpr std::string_view MetaIV = "X-Vorex-Internal-Server-Side-Encryption-Iv";
inline constexpr std::string_view MetaAlgorithm = "X-Vorex-Internal-Server-Side-Encryption-Seal-Algorithm";
inline constexpr std::string_view MetaMultipart = "X-Vorex-Internal-Encrypted-Multipart";
inline constexpr std::string_view MetaSealedKeyS3 = "X-Vorex-Internal-Server-Side-Encryption-S3-Sealed-Key";
inline constexpr std::string_view MetaKeyID = "X-Vorex-Internal-Server-Side-Encryption-S3-Kms-Key-Id";
inline constexpr std::string_view MetaDataEncryptionKey =
    "X-Vorex-Internal-Server-Side-Encryption-S3-Kms-Sealed-Key";
inline constexpr std::string_view MetaSealedKeySSEC = "X-Vorex-Internal-Server-Side-Encryption-Sealed-Key";

// True when the metadata holds any of the keys above.
bool IsEncrypted(const std::map<std::string, std::string>& metadata);

}  // namespace vorex::crypto
