// SHA-256 (FIPS 180-4) with the fastest block routine this processor offers:
// the SHA extensions, AVX2 (with BMI1/BMI2), AVX, SSSE3 or portable code,
// chosen once per process. Every routine gives the standard digest, so callers
// (signature checks, HMAC, bitrot checksums, key derivation) never depend on
// the choice.
//
// Thread safety: `New` and `Sum256` may be called from any task; a state from
// `New` has no lock and belongs to one task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/hash.h"

namespace vorex::sha256accel {

inline constexpr size_t Size = 32;
inline constexpr size_t BlockSize = 64;

// A fresh SHA-256 state. On a processor with none of the accelerated routines
// this is the platform's SHA-256 (which is as fast as portable code gets).
std::unique_ptr<Hasher> New();

// The SHA-256 of `data`, computed on the stack with this package's routines.
std::array<uint8_t, Size> Sum256(std::span<const uint8_t> data);
inline std::array<uint8_t, Size> Sum256(std::string_view s) {
    return Sum256(AsBytes(s));
}

}  // namespace vorex::sha256accel
