// What the object readers and writers need of server-side encryption: the
// request-header test, and the steps that read an encrypted object and seal
// an ETag. The steps are an interface that the encryption subsystem installs
// at start-up; until it does, every step fails with errSSEUnavailable (or,
// for sealing, throws CriticalError: nothing may store an encrypted object
// then).
//
// Thread safety: the installed implementation is swapped whole and read
// without a lock; implementations must be safe to call from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cmd/crypto/crypto_metadata.h"

namespace vorex::http {
class Header;
}

namespace vorex {

struct ObjectInfo;
struct HTTPRangeSpec;

inline const Error errSSEUnavailable = Error::New("server-side encryption is not available");

// True when the request asks for SSE-S3 ("X-Amz-Server-Side-Encryption"
// present and, in lower case, not "aws:kms") or carries any SSE-C header.
bool hasServerSideEncryptionHeader(const http::Header& h);

// Where the stored bytes of a plain range of an encrypted object lie.
struct [[nodiscard]] DecryptedRange {
    int64_t encOff = 0;      // stored offset to read from
    int64_t encLength = 0;   // stored bytes to read
    int64_t skipLen = 0;     // plain bytes to drop at the start of the decrypted stream
    uint32_t seqNumber = 0;  // sequence number of the first package read
    int partStart = 0;       // index of the first part read
    Error err;
};

class ObjectDecryption {
public:
    virtual ~ObjectDecryption() = default;
    // The stored window for the plain range `rs` (null: the whole object).
    virtual DecryptedRange GetDecryptedRange(const ObjectInfo& oi, const HTTPRangeSpec* rs) const = 0;
    // The plain size; an error when the object is not encrypted or its stored
    // size is no valid sealed-stream size.
    virtual Result<int64_t> DecryptedSize(const ObjectInfo& oi) const = 0;
    // The ETag a client sees for the encrypted object.
    virtual std::string getDecryptedETag(const http::Header& h, const ObjectInfo& oi,
                                         bool copySource) const = 0;
    // The plain stream over `in` (stored bytes from `offset`, `length` long).
    // The result owns `in`.
    virtual Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(std::shared_ptr<io::Reader> in,
                                                                      const http::Header& h, int64_t offset,
                                                                      int64_t length, uint32_t seqNumber,
                                                                      int partStart, const ObjectInfo& oi,
                                                                      bool copySource) const = 0;
    // The sealed form of an ETag's bytes under the object key; empty stays empty.
    virtual std::vector<uint8_t> SealETag(const crypto::ObjectKey& key,
                                          std::span<const uint8_t> etag) const = 0;
};

// Installs the implementation (at start-up, or in tests); null restores the
// unavailable default.
void setObjectDecryption(std::shared_ptr<const ObjectDecryption> impl);
// The installed implementation; never null.
std::shared_ptr<const ObjectDecryption> objectDecryption();

}  // namespace vorex
