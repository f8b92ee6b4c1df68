// Object encryption glue between the S3 handlers and the encryption
// primitives: which options and metadata an encrypted request carries, the
// sealing of an upload with a fresh object key, key rotation by copy, and the
// reading side: unsealing an object's key, its plain size and client-visible
// ETag, the mapping of a plain range onto sealed packages (and parts), and
// the decrypting reader that switches part keys at part boundaries.
//
// A client key can only come from the SSE-C header parsers: every function
// that takes one takes a pointer, and an SSE-C object met without one is an
// internal error, never a key of zeros.
//
// Thread safety: the functions are stateless apart from the process-wide KMS
// settings, which are read without a lock; the metadata map given belongs to
// the calling request. A DecryptBlocksReader serves one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cmd/crypto/kms.h"
#include "cmd/crypto/sse.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/objectlayer/object_decryption.h"
#include "strela/strela.h"

namespace vorex::http {
class Header;
}

namespace vorex {

struct ObjectOptions;
struct HTTPRangeSpec;

// An SSE-C object key wanted while no client key was parsed from the request:
// a fault of the caller, answered as an internal error.
inline const Error errSSENoClientKey = Error::New("SSE-C object key requested without a parsed client key");

// ---- the encrypting side ---------------------------------------------------

// True when the object was uploaded encrypted in parts: parts, the marker,
// every part size a valid sealed size, and not an erasure object whose ETag
// is a plain 32-character MD5.
bool isEncryptedMultipart(const ObjectInfo& oi);

// The SSE-C client key of the request; errSSECWithSSES3 when SSE-S3 is asked
// for as well.
Result<crypto::ClientKey> ParseSSECustomerHeader(const http::Header& h);
// The copy-source client key; errSSECWithSSES3 when the source is SSE-S3.
Result<crypto::ClientKey> ParseSSECopyCustomerRequest(const http::Header& h, const crypto::Metadata& metadata);

// The key-management context of an object: {bucket: clean(bucket/object)}.
crypto::Context objectKMSContext(std::string_view bucket, std::string_view object);

// A fresh object key, sealed into `metadata` (SSE-S3 under a fresh KMS data
// key, else under `clientKey`). The map changes only on success.
Result<crypto::ObjectKey> newEncryptMetadata(const crypto::ClientKey* clientKey, std::string_view bucket,
                                             std::string_view object, crypto::Metadata& metadata, bool sseS3);

struct EncryptedStream {
    std::unique_ptr<io::Reader> reader;  // the sealed stream
    crypto::ObjectKey key;               // seals the ETag
};

// newEncryptMetadata, then the sealing reader over `src` (borrowed; must
// outlive the result).
Result<EncryptedStream> newEncryptReader(io::Reader& src, const crypto::ClientKey* clientKey,
                                         std::string_view bucket, std::string_view object,
                                         crypto::Metadata& metadata, bool sseS3);

// The sealing reader of part `partID` of an upload whose object key is
// `objectKey`: keyed with the part key; `key` of the result is the object
// key, which seals the part's ETag.
Result<EncryptedStream> newPartEncryptReader(io::Reader& src, const crypto::ObjectKey& objectKey, int partID);

// The sealed-key entries of a new multipart upload; no data is wrapped.
[[nodiscard]] Error setEncryptionMetadata(const http::Header& h, std::string_view bucket, std::string_view object,
                                          crypto::Metadata& metadata);

// The sealing reader of an upload request.
Result<EncryptedStream> EncryptRequest(io::Reader& src, const http::Header& h, std::string_view bucket,
                                       std::string_view object, crypto::Metadata& metadata);

// Re-seals the object key held in `metadata` (in place, only on success):
// SSE-C from `oldKey` to `newKey`, SSE-S3 under a fresh data key. Legacy
// sealed keys are upgraded even when the key stays the same.
[[nodiscard]] Error rotateKey(const crypto::ClientKey* oldKey, const crypto::ClientKey* newKey,
                              std::string_view bucket, std::string_view object, crypto::Metadata& metadata);

// The options of a read, a write and a copy source. `metadata` may be null.
Result<ObjectOptions> getDefaultOpts(const http::Header& h, bool copySource, const crypto::Metadata* metadata);
Result<ObjectOptions> getOpts(const http::Header& h);
Result<ObjectOptions> putOpts(const http::Header& h, const crypto::Metadata* metadata);
Result<ObjectOptions> copySrcOpts(const http::Header& h);

// The auto-encryption switch of the key-management settings.
bool autoEncryptionOn();

// True when the metadata marks an SSE-S3 object.
bool isSSES3Metadata(const crypto::Metadata& metadata);

// ---- the decrypting side ---------------------------------------------------

// The object key of an encrypted object (SSE-S3 through the KMS; SSE-C with
// `clientKey`, which must then be given).
Result<crypto::ObjectKey> decryptObjectInfo(const crypto::ClientKey* clientKey, std::string_view bucket,
                                            std::string_view object, const crypto::Metadata& metadata);

struct [[nodiscard]] DecryptInfoResult {
    bool encrypted = false;
    Error err;
};
// Checks the read's headers against the object and sets its client-visible
// ETag.
DecryptInfoResult DecryptObjectInfo(ObjectInfo& info, const http::Header& h);

// The plain size of an encrypted object; errObjectModifiedCompromised for a
// stored size no sealed stream can have.
Result<int64_t> DecryptedSize(const ObjectInfo& oi);
// The sealed size of `oi.Size` plain bytes (above 2^48 aborts the request).
int64_t EncryptedSize(const ObjectInfo& oi);

std::string getDecryptedETag(const http::Header& h, const ObjectInfo& oi, bool copySource);
std::string tryDecryptETag(const crypto::ObjectKey& key, const std::string& etag, bool ssec);

// The stored window of a plain range (null: the whole object).
DecryptedRange GetDecryptedRange(const ObjectInfo& oi, const HTTPRangeSpec* rs);

// The plain stream of the stored window `in` starting at package `seq` of
// part `partStart`. When the window reaches the end of a stream (object or
// part), that stream's final package is required.
Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(std::shared_ptr<io::Reader> in, const http::Header& h,
                                                          uint32_t seq, int partStart, const ObjectInfo& oi,
                                                          bool copySource);

// The decrypting writers: sealed bytes written into them come out as plain
// bytes into `client` (borrowed; closed by the writer's Close when it can be
// closed). Each deletes the internal encryption entries from the metadata
// map it is given, so that they never reach the client.

// One stream keyed with `key`, from package `seq` on.
Result<std::unique_ptr<strela::DecWriteCloser>> newDecryptWriterWithObjectKey(io::Writer& client,
                                                                              std::span<const uint8_t> key,
                                                                              uint32_t seq,
                                                                              crypto::Metadata& metadata);
// The object key unsealed (SSE-S3 through the KMS, SSE-C with `clientKey`).
Result<std::unique_ptr<strela::DecWriteCloser>> newDecryptWriter(io::Writer& client,
                                                                 const crypto::ClientKey* clientKey,
                                                                 std::string_view bucket, std::string_view object,
                                                                 uint32_t seq, crypto::Metadata& metadata);
// The client key taken from the request's SSE-C headers (none for SSE-S3).
Result<std::unique_ptr<strela::DecWriteCloser>> DecryptRequestWithSequenceNumber(
    io::Writer& client, const http::Header& h, std::string_view bucket, std::string_view object, uint32_t seq,
    crypto::Metadata& metadata);

// The decrypting writer of the plain window [offset, offset + length) of the
// object `info` (whose Size is read as the plain size of a single stream),
// and the stored window the caller reads and writes into it. An object
// uploaded in parts switches to each part's key and sequence numbers at its
// boundaries; a part written to its end must deliver its final package.
struct [[nodiscard]] DecryptBlocksResult {
    std::unique_ptr<io::WriteCloser> writer;
    int64_t encOff = 0;
    int64_t encLength = 0;
    Error err;
};
DecryptBlocksResult DecryptBlocksRequest(io::Writer& client, const http::Header& h, std::string_view bucket,
                                         std::string_view object, int64_t offset, int64_t length,
                                         ObjectInfo& info);

// The decryption that the object readers use; installed at process start.
std::shared_ptr<const ObjectDecryption> newObjectDecryption();
void installObjectEncryption();

}  // namespace vorex
