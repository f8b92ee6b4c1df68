/*
 * Ties each checksum algorithm to its name and digest size through one table, and builds the
 * matching digest state. Lookups that need a known value go through entryOf, which throws
 * CriticalError for an unknown one, while the name parser and the availability check answer 0 or
 * false instead. Streaming shard files get their state from NewStreamingHash, which falls back to
 * New when no shard key is given.
 */
#include "cmd/storage/bitrot_algorithm.h"

#include "base/error.h"
#include "base/hash.h"
#include "highwayhash/highwayhash.h"
#include "sha256accel/sha256accel.h"

namespace vorex {

namespace {

struct BitrotEntry {
    BitrotAlgorithm algorithm;
    std::string_view name;
    size_t digestSize;
};

constexpr BitrotEntry bitrotAlgorithms[] = {
    {BitrotSHA256, "sha256", 32},
    {BitrotHighwayHash256, "highwayhash256", 32},
    {BitrotHighwayHash256S, "highwayhash256S", 32},
    {BitrotBLAKE2b512, "blake2b", 64},
};

const Error errUnsupportedBitrotAlgorithm = Error::New("Unsupported bitrot algorithm");

const BitrotEntry& entryOf(BitrotAlgorithm a) {
    for (const auto& e : bitrotAlgorithms)
        if (e.algorithm == a) return e;
    // The request is aborted through the critical-error guard, which logs it.
    throw CriticalError(errUnsupportedBitrotAlgorithm);
}

}  // namespace

std::unique_ptr<Hasher> New(BitrotAlgorithm a) {
    switch (entryOf(a).algorithm) {
        case BitrotAlgorithm::SHA256:
            return sha256accel::New();
        case BitrotAlgorithm::HighwayHash256:
        // Both kinds hash alike under the same fixed key, so only the enum value and the stored
        // name tell them apart.
        case BitrotAlgorithm::HighwayHash256S: {
            auto h = highwayhash::New(bitrotHighwayHashKey);
            if (!h.ok()) throw CriticalError(h.err());  // the key is 32 bytes; cannot happen
            return std::move(*h);
        }
        case BitrotAlgorithm::BLAKE2b512:
            return NewBLAKE2b512();
    }
    // Reached only if an algorithm has a table row but no case above; entryOf has already thrown
    // for a value without a row.
    throw CriticalError(errUnsupportedBitrotAlgorithm);
}

Result<std::unique_ptr<Hasher>> NewStreamingHash(std::span<const uint8_t> shardKey) {
    if (shardKey.empty()) return New(BitrotHighwayHash256S);
    // A key of, say, 31 bytes comes back as an error the caller can handle, unlike the throw for
    // an unknown algorithm.
    if (shardKey.size() != shardKeySize) return errBitrotKeyInvalid;
    return highwayhash::New(shardKey);
}

std::string String(BitrotAlgorithm a) {
    return std::string(entryOf(a).name);
}

BitrotAlgorithm BitrotAlgorithmFromString(std::string_view name) {
    for (const auto& e : bitrotAlgorithms)
        if (e.name == name) return e.algorithm;
    // 0 is no row of the table, so passing it on to New, String or DigestSize throws; Available
    // tells beforehand.
    return BitrotAlgorithm{0};
}

bool Available(BitrotAlgorithm a) {
    for (const auto& e : bitrotAlgorithms)
        if (e.algorithm == a) return true;
    return false;
}

size_t DigestSize(BitrotAlgorithm a) {
    return entryOf(a).digestSize;
}

}  // namespace vorex
