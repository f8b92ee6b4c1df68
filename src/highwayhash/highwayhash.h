// HighwayHash-256: the keyed hash behind the bitrot checksums of shard files
// and the anonymisation of names in log entries.
//
// The digest is a pure function of key and data, identical under the
// portable, SSE4.1 and AVX2 routines, so checksums stored on one node verify on
// any other. Keys here are integrity constants, not secrets: this hash never
// authenticates anything.
//
// Thread safety: `New` may be called from any task; a state from it has no
// lock and belongs to one task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/hash.h"
#include "base/result.h"

namespace vorex::highwayhash {

// Digest length and block (packet) length in bytes.
inline constexpr size_t Size = 32;
inline constexpr size_t BlockSize = 32;
// The only accepted key length.
inline constexpr size_t KeySize = 32;

inline const Error errInvalidKeySize = Error::New("highwayhash: invalid key size");

// A HighwayHash-256 state keyed with `key`, using the fastest routine this
// processor offers. Fails with errInvalidKeySize unless `key` is 32 bytes.
Result<std::unique_ptr<Hasher>> New(std::span<const uint8_t> key);

// The 32-byte digest of `data` under `key` (32 bytes, else errInvalidKeySize).
Result<std::array<uint8_t, Size>> Sum256(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace vorex::highwayhash
