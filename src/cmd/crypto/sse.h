// The kinds of server-side encryption a request can ask for, as the shared
// handler values `s3` (SSE-S3), `s3KMS` (SSE-KMS), `ssec` (SSE-C) and
// `ssecCopy` (SSE-C of a copy source): their request-header tests and
// parsers, and the internal metadata entries in which an encrypted object
// keeps its sealed key.
//
// A client key (`ClientKey`) can only be made by the SSE-C header parsers:
// nothing can seal or unseal with a key that was not parsed from a request,
// so a missing key can never turn into a key of zeros.
//
// Thread safety: the handler values hold no state; everything here is a pure
// function of its arguments (the create operations change only the map they
// are given).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/crypto/key.h"

namespace vorex::http {
class Header;
}

namespace vorex::crypto {

using Metadata = std::map<std::string, std::string>;

// Header names of the three kinds.
inline constexpr std::string_view SSEHeader = "X-Amz-Server-Side-Encryption";
inline constexpr std::string_view SSEKmsID = "X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id";
inline constexpr std::string_view SSEKmsContext = "X-Amz-Server-Side-Encryption-Context";
inline constexpr std::string_view SSECAlgorithm = "X-Amz-Server-Side-Encryption-Customer-Algorithm";
inline constexpr std::string_view SSECKey = "X-Amz-Server-Side-Encryption-Customer-Key";
inline constexpr std::string_view SSECKeyMD5 = "X-Amz-Server-Side-Encryption-Customer-Key-Md5";
inline constexpr std::string_view SSECopyAlgorithm = "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm";
inline constexpr std::string_view SSECopyKey = "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key";
inline constexpr std::string_view SSECopyKeyMD5 = "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key-Md5";

struct ssecType;
struct ssecCopyType;

// A client's 32-byte SSE-C key, checked against its MD5. Copyable; never
// stored, never logged.
class ClientKey {
public:
    ExternalKey Bytes() const { return key_; }
    operator ExternalKey() const { return key_; }  // NOLINT(google-explicit-constructor)

private:
    ClientKey() = default;
    static Result<ClientKey> parse(const http::Header& h, std::string_view algorithm, std::string_view key,
                                   std::string_view keyMD5);
    friend struct ssecType;
    friend struct ssecCopyType;

    std::array<uint8_t, 32> key_{};
};

// Deletes both customer-key headers (their MD5 headers stay).
void RemoveSensitiveHeaders(http::Header& h);

// What the internal metadata of an SSE-S3 object holds.
struct S3SealedKey {
    std::string KeyID;                  // the key-management key id
    std::vector<uint8_t> SealedDataKey; // the data key as the key-management service sealed it
    SealedKey Sealed;                   // the object key sealed under that data key
};

struct s3Type {
    // "X-Amz-Server-Side-Encryption" present and, lower-cased, not "aws:kms".
    bool IsRequested(const http::Header& h) const;
    // The metadata with the five SSE-S3 entries set (a new map for null). A
    // label other than the current one is a fault of the caller: logged,
    // request aborted.
    Metadata CreateMetadata(const Metadata* metadata, std::string_view keyID, std::span<const uint8_t> kmsKey,
                            const SealedKey& sealed) const;
    // The SSE-S3 entries; a crypto::Error naming the first that is missing
    // or malformed.
    Result<S3SealedKey> ParseMetadata(const Metadata& metadata) const;
    std::string_view String() const { return DomainSSES3; }
};

// What an SSE-KMS request names: the key id (empty when not given) and the
// context, each member's value kept as its compact JSON text ({"a":"b"}
// gives a -> "b" with its quotes); no context without the context header.
struct KMSRequest {
    std::string KeyID;
    std::optional<std::map<std::string, std::string>> Context;
};

struct s3KMSType {
    // The key-id or the context header present; else
    // "X-Amz-Server-Side-Encryption" present and, upper-cased, not "AES256".
    bool IsRequested(const http::Header& h) const;
    // errEncryptionMethodNotSupported unless "X-Amz-Server-Side-Encryption"
    // is exactly "aws:kms"; the JSON reader's error for a context that is no
    // JSON object.
    Result<KMSRequest> ParseHTTP(const http::Header& h) const;
};

struct ssecType {
    // Any of the three SSE-C headers present.
    bool IsRequested(const http::Header& h) const;
    // The client key of the request; the first failing check's fixed error.
    Result<ClientKey> ParseHTTP(const http::Header& h) const;
    // The SSE-C sealed-key entry present.
    bool IsEncrypted(const Metadata& metadata) const;
    // The metadata with the three SSE-C entries set (a new map for null);
    // a label other than the current one is logged and aborts the request.
    Metadata CreateMetadata(const Metadata* metadata, const SealedKey& sealed) const;
    // The SSE-C entries (the legacy label accepted); a crypto::Error naming
    // the first that is missing or malformed.
    Result<SealedKey> ParseMetadata(const Metadata& metadata) const;
    // The object key of an SSE-C object from the request's client key.
    Result<ObjectKey> UnsealObjectKey(const http::Header& h, const Metadata& metadata, std::string_view bucket,
                                      std::string_view object) const;
    std::string_view String() const { return DomainSSEC; }
};

struct ssecCopyType {
    bool IsRequested(const http::Header& h) const;
    // As ssec.ParseHTTP, on the copy-source headers.
    Result<ClientKey> ParseHTTP(const http::Header& h) const;
};

inline constexpr s3Type s3{};
inline constexpr s3KMSType s3KMS{};
inline constexpr ssecType ssec{};
inline constexpr ssecCopyType ssecCopy{};

// The object key of an SSE-C object: its sealed key from the metadata,
// unsealed with `clientKey` in the "SSE-C" domain.
Result<ObjectKey> unsealObjectKey(const ClientKey& clientKey, const Metadata& metadata, std::string_view bucket,
                                  std::string_view object);

}  // namespace vorex::crypto
