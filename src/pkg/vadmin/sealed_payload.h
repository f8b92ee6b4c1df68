// Sealed admin payloads: what the admin API sends and takes in place of the
// configuration document, configuration values and user records, which carry
// credentials and must never travel in the clear.
//
// A payload is a 32-byte random salt followed by the plaintext as one sealed
// stream (strela, version 2.0) under a key derived from a password (the
// owner's secret key) and the salt with Argon2id: 1 pass, 64 MiB, 4 lanes,
// 32 bytes. There is no length field or marker of its own; the payload ends
// where the sealed stream ends. Admin clients produce and read exactly these
// bytes.
//
// Every derivation holds 64 MiB for its duration, and a payload can be sent
// by anyone who reaches the admin port before the signature is known to be
// the owner's (the body is opened while it is read), so at most
// maxConcurrentKeyDerivations derivations run at once in a process; the
// others wait their turn.
//
// Thread safety: both functions are safe from any task; nothing is shared
// between calls but the derivation gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace vorex::vadmin {

inline constexpr size_t sealedSaltSize = 32;

// The key derivation's settings.
inline constexpr uint32_t argon2idTime = 1;
inline constexpr uint32_t argon2idMemoryKiB = 64 * 1024;
inline constexpr uint32_t argon2idLanes = 4;
inline constexpr size_t argon2idKeyLen = 32;

// How many derivations may hold their memory at once.
inline constexpr int maxConcurrentKeyDerivations = 3;

// The 32-byte stream key for `password` and `salt`, through the gate.
Result<std::vector<uint8_t>> deriveSealingKey(std::string_view password, std::span<const uint8_t> salt);

// The salt (fresh from the cryptographic source) and the sealed stream of `data`.
Result<std::vector<uint8_t>> EncryptData(std::string_view password, std::span<const uint8_t> data);

// The plaintext of a payload read from `payload` to its end. A payload shorter
// than its salt fails with the reader's end error (io::ErrEOF or
// io::ErrUnexpectedEOF), one that ends with its salt with io::ErrUnexpectedEOF; another password, a damaged
// or cut stream fail with the sealed stream's error. No partial plaintext is handed out.
Result<std::vector<uint8_t>> DecryptData(std::string_view password, io::Reader& payload);

}  // namespace vorex::vadmin
