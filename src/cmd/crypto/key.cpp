/*
 * Creates object keys, seals them under an external key, opens them again, and derives part and
 * ETag keys from them. Seal and Unseal both compute a sealing key from the external key and the
 * IV, then go through sealBytes and openBytes, which run the strela stream over memory buffers. A
 * failure while generating or sealing a key aborts the request by exception; a failure while
 * opening is returned to the caller.
 */
#include "cmd/crypto/key.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "cmd/crypto/error.h"
#include "cmd/logger/logger.h"
#include "strela/strela.h"

namespace vorex::crypto {

namespace {

[[noreturn]] void abortRequest(std::string_view message) {
    logger::CriticalIf(vorex::Context::Background(), vorex::Error::New(std::string(message)));
    throw CriticalError(vorex::Error::New(std::string(message)));  // CriticalIf always throws
}

// HMAC-SHA256 keyed with the external key over the IV, domain, label and joined path. The order
// and content of these writes are part of the stored format: change one and keys sealed earlier no
// longer open.
std::array<uint8_t, 32> sealingKey(ExternalKey extKey, std::span<const uint8_t, 32> iv, std::string_view domain,
                                   std::string_view bucket, std::string_view object) {
    auto mac = NewHMAC(*NewSHA256(), extKey);
    mac->Write(iv);
    mac->Write(domain);
    mac->Write(SealAlgorithm);
    mac->Write(PathJoin(bucket, object));
    std::array<uint8_t, 32> out;
    mac->SumInto(out);
    return out;
}

// Hashes only the external key and the IV, so the domain, bucket and object given to Unseal have
// no effect for the legacy label.
std::array<uint8_t, 32> legacySealingKey(ExternalKey extKey, std::span<const uint8_t, 32> iv) {
    auto h = NewSHA256();
    h->Write(extKey);
    h->Write(iv);
    std::array<uint8_t, 32> out;
    h->SumInto(out);
    return out;
}

// Derives a key for ETags alone, so the object key itself is not used to encrypt them.
std::array<uint8_t, 32> etagKey(const ObjectKey& key) {
    return HMACSHA256(key, AsBytes(ETagLabel));
}

}  // namespace

std::array<uint8_t, 32> mustReadRandom(io::Reader* random) {
    std::array<uint8_t, 32> out;
    vorex::Error err;
    if (random) {
        err = io::ReadFull(*random, out).err;
    } else {
        err = CryptoRandom(out);
    }
    if (err) {
        logger::CriticalIf(vorex::Context::Background(), errNotEnoughRandomness);
        throw CriticalError(errNotEnoughRandomness);
    }
    return out;
}

Result<std::vector<uint8_t>> sealBytes(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain) {
    strela::Config cfg;
    cfg.Key.assign(key.begin(), key.end());
    io::BytesReader src(plain);
    io::BytesBuffer dst;
    if (auto r = strela::Encrypt(dst, src, std::move(cfg)); r.err) return r.err;
    return std::vector<uint8_t>(dst.Bytes().begin(), dst.Bytes().end());
}

Result<std::vector<uint8_t>> openBytes(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                                       uint8_t minVersion) {
    strela::Config cfg;
    cfg.Key.assign(key.begin(), key.end());
    cfg.MinVersion = minVersion;
    io::BytesReader src(sealed);
    io::BytesBuffer dst;
    if (auto r = strela::Decrypt(dst, src, std::move(cfg)); r.err) return r.err;
    return std::vector<uint8_t>(dst.Bytes().begin(), dst.Bytes().end());
}

// The random nonce is hashed together with the external key, so two calls with the same external
// key still give different object keys.
ObjectKey GenerateKey(ExternalKey extKey, io::Reader* random) {
    auto nonce = mustReadRandom(random);
    auto h = NewSHA256();
    h->Write(extKey);
    h->Write(nonce);
    ObjectKey key;
    h->SumInto(key);
    return key;
}

std::array<uint8_t, 32> GenerateIV(io::Reader* random) {
    return mustReadRandom(random);
}

SealedKey ObjectKey::Seal(ExternalKey extKey, std::span<const uint8_t, 32> iv, std::string_view domain,
                          std::string_view bucket, std::string_view object) const {
    auto k = sealingKey(extKey, iv, domain, bucket, object);
    auto sealed = sealBytes(k, *this);
    // The 32 key bytes must seal to exactly 64, the size of SealedKey::Key; the test guards the
    // copy below.
    if (!sealed.ok() || sealed->size() != 64) abortRequest("Unable to generate sealed key");
    SealedKey out;
    std::copy(sealed->begin(), sealed->end(), out.Key.begin());
    // The IV travels with the sealed key because Unseal needs it to compute the same sealing key.
    std::copy(iv.begin(), iv.end(), out.IV.begin());
    out.Algorithm = std::string(SealAlgorithm);
    return out;
}

vorex::Error ObjectKey::Unseal(ExternalKey extKey, const SealedKey& sealed, std::string_view domain,
                               std::string_view bucket, std::string_view object) {
    Result<std::vector<uint8_t>> opened = errSecretKeyNotUploadKey;
    if (sealed.Algorithm == InsecureSealAlgorithm) {
        opened = openBytes(legacySealingKey(extKey, sealed.IV), sealed.Key, strela::Version10);
    } else if (sealed.Algorithm == SealAlgorithm) {
        // The current label requires at least version 2.0, which is what sealBytes writes; the
        // legacy branch sets a lower minimum.
        opened = openBytes(sealingKey(extKey, sealed.IV, domain, bucket, object), sealed.Key, strela::Version20);
    } else {
        return crypto::Error(fmt::format("The sealing algorithm '{}' is not supported", sealed.Algorithm));
    }
    // The stream's own error is replaced by one fixed value, and an opened key of the wrong length
    // is treated the same way.
    if (!opened.ok() || opened->size() != size()) return errSecretKeyNotUploadKey;
    std::copy(opened->begin(), opened->end(), begin());
    return {};
}

std::array<uint8_t, 32> ObjectKey::DerivePartKey(uint32_t id) const {
    // Little-endian whatever the host: part 258 (0x102) gives the bytes 02 01 00 00.
    const uint8_t le[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
    return HMACSHA256(*this, le);
}

std::vector<uint8_t> ObjectKey::SealETag(std::span<const uint8_t> etag) const {
    if (etag.empty()) return {};
    auto sealed = sealBytes(etagKey(*this), etag);
    if (!sealed.ok()) abortRequest("Unable to encrypt ETag using object key");
    return std::move(*sealed);
}

Result<std::vector<uint8_t>> ObjectKey::UnsealETag(std::span<const uint8_t> etag) const {
    // Length alone decides: 16 bytes are taken as a plain ETag, 17 or more go to openBytes, where
    // the default minVersion accepts every version.
    if (etag.size() <= 16) return std::vector<uint8_t>(etag.begin(), etag.end());
    return openBytes(etagKey(*this), etag);
}

}  // namespace vorex::crypto
