// Randomness: cryptographic bytes and UUIDs, and a cheap jitter source.
//
// Anything secret or unique (keys, credentials, tokens, UUIDs) comes from
// `CryptoRandom` (the crypto library's generator). The jitter functions are a
// non-cryptographic generator for back-off delays, random choices among peers
// and filler identifiers; their output must never be used as a secret.
// The process-wide jitter generator is seeded once, from `CryptoRandom`, on
// first use; callers cannot reseed it, so no caller can make the choices of
// other callers predictable or correlated. Whoever needs a reproducible or
// private sequence owns a `JitterSource`.
//
// Thread safety: the free functions are safe from any task (the jitter
// generator is behind a mutex). A `JitterSource` belongs to one task at a time.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorex {

// Fills `out` with cryptographically secure random bytes; an error when the
// generator could not deliver them (the content of `out` is then unspecified).
Error CryptoRandom(std::span<uint8_t> out);

using UUID = std::array<uint8_t, 16>;

// A new random (version 4, RFC 4122 variant) UUID as 36 lower-case
// characters in the 8-4-4-4-12 form; an error when the random source fails.
// Its bytes come from `CryptoRandom`, drawn a block at a time per thread.
Result<std::string> NewUUID();
// The 36-character lower-case 8-4-4-4-12 text of a UUID.
std::string FormatUUID(const UUID& u);
// Parses the 36-character 8-4-4-4-12 form or 32 hexadecimal digits, letters
// in either case, optionally enclosed in one pair of double quotes. Version
// and variant are not checked. Anything else is an error naming the text.
Result<UUID> ParseUUID(std::string_view s);

// NewUUID for callers that cannot go on without one: a failing random source
// throws CriticalError, so the request is aborted through the critical-error
// guard, which logs the cause.
std::string mustGetUUID();

// Process-wide jitter: uniform in [0, 1), a full 64-bit value, and uniform
// in [0, n) (0 when n is 0).
double JitterFloat();
uint64_t JitterUint64();
uint64_t JitterUint64n(uint64_t n);
// Fills `out` from the jitter generator (not for secrets).
void JitterFill(std::span<uint8_t> out);

// A private jitter generator. Default-constructed it is seeded from
// `CryptoRandom` (falling back to the clock and std::random_device when that
// fails); with a seed it gives a reproducible sequence, for tests and for
// callers that log their seed.
class JitterSource {
public:
    JitterSource();
    explicit JitterSource(uint64_t seed) : gen_(seed) {}

    uint64_t Uint64() { return gen_(); }
    // Uniform in [0, 1): the top 53 bits scaled, so 1.0 is never returned.
    double Float() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }
    // Uniform in [0, n) without modulo bias; 0 when n is 0.
    uint64_t Uint64n(uint64_t n);
    void Fill(std::span<uint8_t> out);

private:
    std::mt19937_64 gen_;
};

}  // namespace vorex
