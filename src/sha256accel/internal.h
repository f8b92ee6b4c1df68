// Block routines of the SHA-256 package, processor detection and the choice
// between routines. Used by the package itself, and by its tests and
// benchmarks to run each routine on purpose.
//
// A block routine takes the eight chaining words and a positive whole number
// of 64-byte blocks and leaves the updated words.
//
// Thread safety: the choice is made once, on first use, and only read after;
// the routines are pure functions of their arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/hash.h"

namespace vorex::sha256accel {

enum class blockfuncType { blockfuncGeneric, blockfuncSsse, blockfuncAvx, blockfuncAvx2, blockfuncSha };

using blockFunc = void (*)(uint32_t* h, const uint8_t* p, size_t len);

void blockGeneric(uint32_t* h, const uint8_t* p, size_t len);
void blockSsse(uint32_t* h, const uint8_t* p, size_t len);
void blockAvx(uint32_t* h, const uint8_t* p, size_t len);
void blockAvx2(uint32_t* h, const uint8_t* p, size_t len);
void blockSha(uint32_t* h, const uint8_t* p, size_t len);
// The SHA-extension routine with each of its three instructions computed in
// scalar code: the same round and schedule structure, runnable (with SSE4.1)
// on processors without the extensions, so that structure is checked everywhere.
void blockShaEmulated(uint32_t* h, const uint8_t* p, size_t len);

inline constexpr std::array<uint32_t, 8> initialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
extern const uint32_t roundConstants[64];

// Processor identification: leaf with sub-leaf 0; extended control register.
struct cpuidResult {
    uint32_t eax, ebx, ecx, edx;
};
struct xgetbvResult {
    uint32_t lo, hi;
};
cpuidResult cpuid(uint32_t leaf);
xgetbvResult xgetbv(uint32_t index);
// No ARM routine exists on x86-64.
inline constexpr bool haveArmSha = false;

struct cpuFeatures {
    bool sha = false, ssse3 = false, sse41 = false, avx = false, avx2 = false, bmi1 = false, bmi2 = false;
};

// Reads the features through the given identification functions (the real
// ones by default): SSE and AVX register state must be enabled in XCR0.
cpuFeatures detectFeatures(cpuidResult (*cpuidFn)(uint32_t) = cpuid,
                           xgetbvResult (*xgetbvFn)(uint32_t) = xgetbv);
// First match wins: SHA (with SSSE3 and SSE4.1), AVX2 (with BMI1 and BMI2,
// whose ANDN and RORX the AVX2 routine executes), AVX, SSSE3, portable.
blockfuncType chooseBlockfunc(const cpuFeatures& f);

const cpuFeatures& processorFeatures();
blockfuncType blockChoice();
bool blockfuncSupported(blockfuncType t);
blockFunc blockFor(blockfuncType t);

// A state of this package on the given block routine, whatever the
// processor's choice; the processor must be able to run `block`.
std::unique_ptr<Hasher> newDigest(blockFunc block);

}  // namespace vorex::sha256accel
