// The error values of server-side encryption: the fixed values of the header
// and key checks, and `crypto::Error`, the error kind that the metadata
// parsers and the key unsealing make on the spot.
//
// Thread safety: immutable values, safe to share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorex::crypto {

// An error holding one message text; two are equal when their texts are.
class Error final : public ErrorBase {
public:
    explicit Error(std::string msg) : msg_(std::move(msg)) {}
    std::string Message() const override { return msg_; }
    std::string_view Kind() const override { return "crypto.Error"; }
    friend bool operator==(const Error& a, const Error& b) { return a.msg_ == b.msg_; }

private:
    std::string msg_;
};

inline const vorex::Error errEncryptionMethodNotSupported =
    vorex::Error::New("The encryption method is not supported");
inline const vorex::Error errSSECAlgorithmNotSupported = vorex::Error::New("The SSE-C algorithm is not supported");
inline const vorex::Error errSSECMissingCustomerKey =
    vorex::Error::New("The SSE-C request is missing the customer key");
inline const vorex::Error errSSECMissingCustomerKeyMD5 =
    vorex::Error::New("The SSE-C request is missing the customer key MD5");
inline const vorex::Error errSSECClientKeyInvalid = vorex::Error::New("The SSE-C client key is invalid");
inline const vorex::Error errSecretKeyNotUploadKey =
    vorex::Error::New("The secret key does not match the secret key used during upload");
inline const vorex::Error errSSECKeyMD5Mismatch =
    vorex::Error::New("The provided SSE-C key MD5 does not match the computed MD5 of the SSE-C key");
inline const vorex::Error errSSECWithSSES3 =
    vorex::Error::New("Server side encryption specified with both SSE-C and SSE-S3 headers");
inline const vorex::Error errNotEnoughRandomness =
    vorex::Error::New("Unable to read enough randomness from the system");
inline const vorex::Error errVaultNoAuthInfo = vorex::Error::New("Vault service did not return auth info");

// A data key from a key-management service that is not exactly 32 bytes: it
// would otherwise be padded with zeros into a weak key.
inline const vorex::Error errKMSInvalidDataKey =
    vorex::Error::New("KMS: the data key is not a 32-byte key");
// A key-management answer without the fields it must carry.
inline const vorex::Error errKMSMalformedAnswer =
    vorex::Error::New("KMS: the key server's answer lacks its expected fields");

}  // namespace vorex::crypto
