// The checksum kinds of shard files.
//
// One fixed table gives each algorithm its value, name and digest size;
// `String`, `BitrotAlgorithmFromString`, `Available` and `New` all read it.
// The names are stored in xl.json and sent between nodes, so they never change.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorex {

class Hasher;

enum class BitrotAlgorithm : uint32_t {
    SHA256 = 1,
    HighwayHash256 = 2,
    HighwayHash256S = 3,  // streaming: one digest per shard block, stored inside the shard file
    BLAKE2b512 = 4,
};

inline constexpr BitrotAlgorithm BitrotSHA256 = BitrotAlgorithm::SHA256;
inline constexpr BitrotAlgorithm BitrotHighwayHash256 = BitrotAlgorithm::HighwayHash256;
inline constexpr BitrotAlgorithm BitrotHighwayHash256S = BitrotAlgorithm::HighwayHash256S;
inline constexpr BitrotAlgorithm BitrotBLAKE2b512 = BitrotAlgorithm::BLAKE2b512;
// What everything the system writes uses.
inline constexpr BitrotAlgorithm defaultBitrotAlgorithm = BitrotHighwayHash256S;

// The key of both HighwayHash-256 kinds. It is part of the stored format, not
// a secret: every node and every version must use these exact bytes, since
// digests stored on drives are verified against new computations later. It
// guards against corruption only and must never be used to authenticate
// anything. (The bytes are the SHA-256 of "vorex shard bitrot checksum key v1".)
inline constexpr std::array<uint8_t, 32> bitrotHighwayHashKey = {
    0xaa, 0x71, 0xc8, 0x0f, 0x11, 0xb8, 0xd1, 0xdd, 0x76, 0x02, 0xdc, 0x7c, 0x3b, 0x1e, 0x8b, 0xbf,
    0x3a, 0x9f, 0xda, 0xe5, 0x97, 0x02, 0x5f, 0xd7, 0xe8, 0x35, 0xe0, 0x78, 0x44, 0x50, 0x6b, 0x11,
};

// A fresh digest state for the algorithm: SHA-256 (the accelerated one),
// HighwayHash-256 under bitrotHighwayHashKey, or BLAKE2b-512. An unknown value
// is a programming error that aborts the request: it throws CriticalError
// ("Unsupported bitrot algorithm").
std::unique_ptr<Hasher> New(BitrotAlgorithm a);
// The length of a shard key (below).
inline constexpr size_t shardKeySize = 32;
// The digest state of a streaming shard file (BitrotHighwayHash256S). A file
// written with a shard key, the 32 random bytes its drive's copy of xl.json
// keeps as the part's "hash", has every block digest keyed with it: a shard
// file moved to another drive, or copied from another object, then fails
// every block where it lies, while its own digests stay intact. An empty key
// is the fixed bitrotHighwayHashKey (files written before shard keys, whose
// copies keep no hash). A key of another length is errBitrotKeyInvalid.
Result<std::unique_ptr<Hasher>> NewStreamingHash(std::span<const uint8_t> shardKey);
inline const Error errBitrotKeyInvalid = Error::New("shard key of a streaming shard file has the wrong length");
// The algorithm's name; an unknown value aborts the request like New.
std::string String(BitrotAlgorithm a);
// The algorithm named exactly (case matters) by `name`; 0 (no algorithm) for
// any other text, the empty one included.
BitrotAlgorithm BitrotAlgorithmFromString(std::string_view name);
// Whether `a` names a known algorithm.
bool Available(BitrotAlgorithm a);
// The digest length of a known algorithm (32, or 64 for BLAKE2b-512); aborts
// the request like New for an unknown value.
size_t DigestSize(BitrotAlgorithm a);

}  // namespace vorex
