// Object keys: the random 256-bit key of one encrypted object, its sealing
// under an external key bound to the object's name, the keys derived from it
// (part keys, the ETag key) and the sealing of the stored ETag.
//
// The object key is never stored. It is sealed under a key derived from an
// external key (a client's SSE-C key, or the data key of the key-management
// service) and the object's bucket and name, and only that sealed form goes
// into the object's metadata. Sealing always writes the current scheme; the
// legacy scheme is only ever opened, for objects stored long ago.
//
// Thread safety: values and pure functions (apart from the random source);
// safe from any task.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace vorex::crypto {

// The seal algorithm label of sealed keys written now; it is also part of the
// sealing-key derivation.
inline constexpr std::string_view SealAlgorithm = "QUVAv2-HMAC-SHA256";
// The legacy label: still unsealed, never written.
inline constexpr std::string_view InsecureSealAlgorithm = "QUVA-SHA256";
// Domain texts of the two kinds of object keys.
inline constexpr std::string_view DomainSSEC = "SSE-C";
inline constexpr std::string_view DomainSSES3 = "SSE-S3";
// Label of the ETag key derivation.
inline constexpr std::string_view ETagLabel = "SSE-etag";

// A 32-byte key given from outside the object: a parsed client key or a
// key-management data key.
using ExternalKey = std::span<const uint8_t, 32>;

// The sealed form of an object key as it travels between the metadata and
// the sealing below.
struct SealedKey {
    std::array<uint8_t, 64> Key{};  // one sealed-stream package
    std::array<uint8_t, 32> IV{};   // the random value that went into the sealing key
    std::string Algorithm;          // the seal algorithm label
};

// The 32 bytes of an object's data key. A value, copied freely; lives only
// in memory while a request runs.
struct ObjectKey : std::array<uint8_t, 32> {
    // The sealed form under `extKey`, bound to `domain`, bucket and object
    // (names that clean to the same slash path share one sealing key). A
    // failing sealing never returns: it is logged and the request aborted
    // (CriticalError).
    SealedKey Seal(ExternalKey extKey, std::span<const uint8_t, 32> iv, std::string_view domain,
                   std::string_view bucket, std::string_view object) const;

    // Fills this key from `sealed`. errSecretKeyNotUploadKey for a wrong
    // external key, domain, bucket or object or altered sealed bytes; a
    // crypto::Error for an unknown label. On failure the key is unchanged.
    [[nodiscard]] vorex::Error Unseal(ExternalKey extKey, const SealedKey& sealed, std::string_view domain,
                                      std::string_view bucket, std::string_view object);

    // The key of part `id`'s sealed stream.
    std::array<uint8_t, 32> DerivePartKey(uint32_t id) const;

    // The sealed form of an ETag's bytes (empty stays empty); two sealings
    // of one ETag differ. A failing sealing is logged and aborts the request.
    std::vector<uint8_t> SealETag(std::span<const uint8_t> etag) const;
    // The ETag from its stored bytes: 16 bytes or fewer are returned as they
    // are (never sealed); otherwise the sealed-stream error of a failed
    // opening.
    Result<std::vector<uint8_t>> UnsealETag(std::span<const uint8_t> etag) const;
};

// A new object key: SHA-256 of `extKey` and 32 random bytes from `random`
// (null: the system's cryptographic source). A failing source is logged as
// errNotEnoughRandomness and aborts the request (CriticalError).
ObjectKey GenerateKey(ExternalKey extKey, io::Reader* random = nullptr);
// The 32 random bytes of a new sealed key's IV; fails like GenerateKey.
std::array<uint8_t, 32> GenerateIV(io::Reader* random = nullptr);

// ---- in-memory sealed streams, shared with the key-management services ----

// `plain` sealed as a version 2.0 stream under `key` with all other settings
// at their defaults.
Result<std::vector<uint8_t>> sealBytes(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain);
// The plaintext of the sealed stream `sealed` under `key`, accepting versions
// from `minVersion` (0: every version) on; the sealed-stream error otherwise.
Result<std::vector<uint8_t>> openBytes(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                                       uint8_t minVersion = 0);

// 32 random bytes from `random` (null: the system's source); the request is
// aborted when they cannot be read.
std::array<uint8_t, 32> mustReadRandom(io::Reader* random);

}  // namespace vorex::crypto
