/*
 * Turns a key and a run of bytes into a 32-byte digest by driving one table of routines, picked
 * once from the processor's features. Input is fed to the update routine in 32-byte packets: a
 * streaming digest holds back an incomplete packet between writes, while Sum256 splits its input
 * in one pass. A leftover of 1 to 31 bytes goes through hashBuffer just before finalize, so both
 * ways agree on the same bytes.
 */
#include "highwayhash/highwayhash.h"

#include <algorithm>
#include <cstring>

#include "highwayhash/internal.h"

namespace vorex::highwayhash {

namespace {

inline void store64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// Zero is split off because shifting a 32-bit value by 32 is undefined; n must stay below 32.
inline uint32_t rotl32(uint32_t x, unsigned n) {
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

struct Features {
    bool avx2;
    bool sse41;
};

const Features& features() {
    // __builtin_cpu_supports("avx2") already requires the operating system to
    // save the 256-bit register state (XCR0), so a kernel without it gets SSE4.1.
    static const Features f = [] {
        __builtin_cpu_init();
        return Features{__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("sse4.1") != 0};
    }();
    return f;
}

constexpr Routines genericRoutines{Impl::Generic, initializeGeneric, updateGeneric, finalizeGeneric,
                                   updateCopyGeneric};
constexpr Routines sse4Routines{Impl::SSE4, initializeSSE4, updateSSE4, finalizeSSE4, updateCopySSE4};
constexpr Routines avx2Routines{Impl::AVX2, initializeAVX2, updateAVX2, finalizeAVX2, updateCopyAVX2};

class digest final : public Hasher {
  public:
    // Only the address of r is kept, so the table must outlive the digest and its clones; the key
    // is copied for Reset.
    digest(std::span<const uint8_t, 32> key, const Routines& r) : r_(&r) {
        std::memcpy(key_, key.data(), sizeof key_);
        Reset();
    }

    void Reset() override {
        r_->initialize(state_, key_);
        offset_ = 0;
    }
    size_t Size() const override { return size_; }
    size_t BlockSize() const override { return highwayhash::BlockSize; }
    std::unique_ptr<Hasher> Clone() const override { return std::make_unique<digest>(*this); }

  protected:
    void write(std::span<const uint8_t> p) override {
        const uint8_t* in = p.data();
        size_t n = p.size();
        if (offset_ > 0) {
            size_t room = BlockSize() - size_t(offset_);
            // With 10 bytes held, 21 more are only buffered, while 22 complete the packet and let
            // it be hashed.
            if (n < room) {
                std::memcpy(buffer_ + offset_, in, n);
                offset_ += ptrdiff_t(n);
                return;
            }
            std::memcpy(buffer_ + offset_, in, room);
            r_->update(state_, buffer_, BlockSize());
            in += room;
            n -= room;
            offset_ = 0;
        }
        // The mask rounds down to whole packets: n = 70 gives 64 and leaves 6 bytes in buffer_. So
        // offset_ stays between 0 and 31, as the room calculation and sum require.
        size_t whole = n & ~size_t(BlockSize() - 1);
        if (whole > 0) r_->update(state_, in, whole);
        std::memcpy(buffer_, in + whole, n - whole);
        offset_ = ptrdiff_t(n - whole);
    }

    void writeCopy(std::span<const uint8_t> p, uint8_t* dst) override {
        const uint8_t* in = p.data();
        size_t n = p.size();
        if (offset_ > 0) {
            // The packet begun by an earlier write is finished first, as in write.
            size_t lead = std::min(n, BlockSize() - size_t(offset_));
            write(p.first(lead));
            std::memcpy(dst, in, lead);
            in += lead;
            dst += lead;
            n -= lead;
        }
        // Here either the input is used up or offset_ is back to 0, so packets can be hashed
        // straight from the input. With 10 bytes held and 100 arriving, lead is 22, whole is 64
        // and 14 remain.
        size_t whole = n & ~size_t(BlockSize() - 1);
        if (whole > 0) r_->updateCopy(state_, in, dst, whole);
        if (n > whole) {
            write(std::span<const uint8_t>(in + whole, n - whole));
            std::memcpy(dst + whole, in + whole, n - whole);
        }
    }

    // Works on a copy of the state, so writing can go on afterwards. With no bytes pending,
    // hashBuffer is skipped.
    void sum(std::span<uint8_t> out) const override {
        uint64_t st[stateWords];
        std::memcpy(st, state_, sizeof st);
        if (offset_ > 0) hashBuffer(st, buffer_, size_t(offset_), r_->update);
        r_->finalize(out.data(), st);
    }

  private:
    const Routines* r_;
    uint64_t state_[stateWords];
    uint8_t key_[32];
    uint8_t buffer_[32] = {};
    ptrdiff_t offset_ = 0;
    ptrdiff_t size_ = highwayhash::Size;
};

}  // namespace

// Pads a final partial packet and hashes it, changing the caller's state in place. n must be 1 to
// 31, since both the rotation and the packet layout depend on it.
void hashBuffer(uint64_t* state, const uint8_t* msg, size_t n, updateFunc update) {
    uint64_t* v0 = state;
    uint64_t* v1 = state + 4;
    // Puts the length in both 32-bit halves: n = 5 gives 0x0000000500000005.
    const uint64_t add = (uint64_t(n) << 32) + n;
    for (int i = 0; i < 4; i++) {
        v0[i] += add;
        uint32_t lo = rotl32(uint32_t(v1[i]), unsigned(n));
        uint32_t hi = rotl32(uint32_t(v1[i] >> 32), unsigned(n));
        v1[i] = (uint64_t(hi) << 32) | lo;
    }
    uint8_t packet[32] = {};
    const size_t mod4 = n & 3;
    const size_t whole4 = n & ~size_t(3);
    std::memcpy(packet, msg, whole4);
    // From 16 bytes up, the last four input bytes go to the packet's end, even if already copied:
    // n = 18 copies bytes 0 to 15, then 14 to 17. whole4 is at most 28, so nothing is overwritten.
    if (n >= 16) {
        std::memcpy(packet + 28, msg + n - 4, 4);
    } else if (mod4 != 0) {
        // One to three odd bytes fill three slots, repeating where needed: n = 5 takes byte 4
        // three times, n = 6 takes 4, 5, 5 and n = 7 takes 4, 5, 6.
        packet[16] = msg[whole4];
        packet[17] = msg[whole4 + (mod4 >> 1)];
        packet[18] = msg[n - 1];
    }
    update(state, packet, sizeof packet);
}

void reduce256(uint8_t* out, const uint64_t* state) {
    const uint64_t* v0 = state;
    const uint64_t* v1 = state + 4;
    const uint64_t* mul0 = state + 8;
    const uint64_t* mul1 = state + 12;
    uint64_t h[4];
    for (int half = 0; half < 2; half++) {
        const int lo = 2 * half, hi = 2 * half + 1;
        const uint64_t a0 = v0[lo] + mul0[lo];
        const uint64_t a1 = v0[hi] + mul0[hi];
        const uint64_t a2 = v1[lo] + mul1[lo];
        // With the top two bits of the 128-bit number a3:a2 cleared, the shifts by 1 and 2 lose
        // nothing; bits leaving a2 are carried into the upper word.
        const uint64_t a3 = (v1[hi] + mul1[hi]) & 0x3fffffffffffffffull;
        h[hi] = a1 ^ ((a3 << 1) | (a2 >> 63)) ^ ((a3 << 2) | (a2 >> 62));
        h[lo] = a0 ^ (a2 << 1) ^ (a2 << 2);
    }
    for (int i = 0; i < 4; i++) store64(out + 8 * i, h[i]);
}

bool avx2Enabled() {
    return features().avx2;
}
bool sse41Enabled() {
    return features().sse41;
}

bool implSupported(Impl impl) {
    switch (impl) {
        case Impl::AVX2:
            return avx2Enabled();
        case Impl::SSE4:
            return sse41Enabled();
        case Impl::Generic:
            return true;
    }
    return false;
}

// Does not check the processor: ask implSupported before running a vector table, or its
// instructions may fault.
const Routines& routinesFor(Impl impl) {
    switch (impl) {
        case Impl::AVX2:
            return avx2Routines;
        case Impl::SSE4:
            return sse4Routines;
        case Impl::Generic:
            break;
    }
    return genericRoutines;
}

const Routines& chosenRoutines() {
    static const Routines& chosen = avx2Enabled()    ? avx2Routines
                                    : sse41Enabled() ? sse4Routines
                                                     : genericRoutines;
    return chosen;
}

std::unique_ptr<Hasher> newDigest(std::span<const uint8_t, 32> key, const Routines& routines) {
    return std::make_unique<digest>(key, routines);
}

Result<std::unique_ptr<Hasher>> New(std::span<const uint8_t> key) {
    if (key.size() != KeySize) return errInvalidKeySize;
    return newDigest(key.first<32>(), chosenRoutines());
}

Result<std::array<uint8_t, Size>> Sum256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    if (key.size() != KeySize) return errInvalidKeySize;
    const Routines& r = chosenRoutines();
    uint64_t st[stateWords];
    r.initialize(st, key.data());
    size_t whole = data.size() & ~size_t(BlockSize - 1);
    if (whole > 0) r.update(st, data.data(), whole);
    if (data.size() > whole) hashBuffer(st, data.data() + whole, data.size() - whole, r.update);
    std::array<uint8_t, Size> out;
    r.finalize(out.data(), st);
    return out;
}

}  // namespace vorex::highwayhash
