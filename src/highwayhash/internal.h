// Routines of the HighwayHash-256 package, one set per instruction set, and
// the choice between them. Used by the package itself, and by its tests and
// benchmarks to run each routine on purpose.
//
// State layout: 16 words, the four 4-lane vectors V0, V1, MUL0, MUL1 in that
// order. `update` and `updateCopy` are only ever given a positive whole
// number of packets.
//
// Thread safety: the feature flags are fixed on first use and only read after;
// the routines are pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/hash.h"

namespace vorex::highwayhash {

inline constexpr size_t stateWords = 16;

using initializeFunc = void (*)(uint64_t* state, const uint8_t* key);
using updateFunc = void (*)(uint64_t* state, const uint8_t* msg, size_t len);
using finalizeFunc = void (*)(uint8_t* out, const uint64_t* state);
// As update, and copies the `len` bytes of `msg` to `dst` on the way.
using updateCopyFunc = void (*)(uint64_t* state, const uint8_t* msg, uint8_t* dst, size_t len);

void initializeGeneric(uint64_t* state, const uint8_t* key);
void updateGeneric(uint64_t* state, const uint8_t* msg, size_t len);
void finalizeGeneric(uint8_t* out, const uint64_t* state);
void updateCopyGeneric(uint64_t* state, const uint8_t* msg, uint8_t* dst, size_t len);

void initializeSSE4(uint64_t* state, const uint8_t* key);
void updateSSE4(uint64_t* state, const uint8_t* msg, size_t len);
void finalizeSSE4(uint8_t* out, const uint64_t* state);
void updateCopySSE4(uint64_t* state, const uint8_t* msg, uint8_t* dst, size_t len);

void initializeAVX2(uint64_t* state, const uint8_t* key);
void updateAVX2(uint64_t* state, const uint8_t* msg, size_t len);
void finalizeAVX2(uint8_t* out, const uint64_t* state);
void updateCopyAVX2(uint64_t* state, const uint8_t* msg, uint8_t* dst, size_t len);

// The final partial packet of 1 to 31 bytes, hashed with `update`.
void hashBuffer(uint64_t* state, const uint8_t* msg, size_t n, updateFunc update);

// Scalar pieces shared by the routines.
inline constexpr uint64_t init0[4] = {0xdbe6d5d5fe4cce2full, 0xa4093822299f31d0ull, 0x13198a2e03707344ull,
                                      0x243f6a8885a308d3ull};
inline constexpr uint64_t init1[4] = {0x3bd39e10cb0ef593ull, 0xc0acf169b5f18a8cull, 0xbe5466cf34e90c6cull,
                                      0x452821e638d01377ull};
// The 256-bit output reduction of the lane sums; writes the 32 digest bytes.
void reduce256(uint8_t* out, const uint64_t* state);

enum class Impl { Generic, SSE4, AVX2 };

struct Routines {
    Impl impl;
    initializeFunc initialize;
    updateFunc update;
    finalizeFunc finalize;
    updateCopyFunc updateCopy;
};

// Processor features, detected once: AVX2 usable (also enabled by the
// operating system for 256-bit registers) and SSE4.1 present.
bool avx2Enabled();
bool sse41Enabled();

// Whether this processor can run `impl`, and its routines.
bool implSupported(Impl impl);
const Routines& routinesFor(Impl impl);
// The routines chosen for this processor: AVX2, else SSE4.1, else portable.
const Routines& chosenRoutines();

// A state on the given routines; `key` must be 32 bytes and `impl` supported.
std::unique_ptr<Hasher> newDigest(std::span<const uint8_t, 32> key, const Routines& routines);

}  // namespace vorex::highwayhash
