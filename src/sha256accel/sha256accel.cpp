/*
 * Picks a SHA-256 block routine for the processor and hashes byte streams through it. CPUID and
 * XCR0 bits become feature flags, a fixed preference order turns these into a routine, and
 * function-local statics keep the result for later calls. A digest carries the chaining words, a
 * partial block and the byte count: writes pass whole blocks to the routine, and the checksum pads
 * and finishes a copy. New hands out a heap state, or the platform's own hasher when no
 * accelerated routine fits, while Sum256 runs a digest on the stack.
 */
#include "sha256accel/sha256accel.h"

#include <cpuid.h>

#include <cstring>

#include "sha256accel/internal.h"

namespace vorex::sha256accel {

namespace {

// The running state. Whole blocks are hashed straight from the caller's
// memory; only a block completed from buffered bytes and the tail are copied.
class digest final : public Hasher {
  public:
    // Reset sets everything but x_, which may stay uninitialized because only its first nx_ bytes
    // are ever read.
    explicit digest(blockFunc block) : block_(block) { Reset(); }

    void Reset() override {
        std::memcpy(h_, initialState.data(), sizeof h_);
        nx_ = 0;
        len_ = 0;
    }
    size_t Size() const override { return sha256accel::Size; }
    size_t BlockSize() const override { return sha256accel::BlockSize; }
    std::unique_ptr<Hasher> Clone() const override { return std::make_unique<digest>(*this); }

    // Leaves nx_ below 64 on return. With 60 bytes buffered and 200 written, 4 complete the
    // buffered block, 192 are hashed in place and 4 are kept.
    void writeBytes(const uint8_t* p, size_t n) {
        len_ += n;
        if (nx_ > 0) {
            size_t take = std::min(n, sizeof x_ - nx_);
            std::memcpy(x_ + nx_, p, take);
            nx_ += take;
            p += take;
            n -= take;
            if (nx_ == sizeof x_) {
                block_(h_, x_, sizeof x_);
                nx_ = 0;
            }
        }
        size_t whole = n & ~size_t(63);
        // Block routines require a positive length, so a short write must not reach them.
        if (whole > 0) {
            block_(h_, p, whole);
            p += whole;
            n -= whole;
        }
        // Copying to the start of x_ loses nothing: if the buffer is still partly filled, the step
        // above took all the input and n is 0.
        if (n > 0) {
            std::memcpy(x_, p, n);
            nx_ = n;
        }
    }

    // The finishing step, on a copy so that writing may go on.
    void checkSum(uint8_t* out) const {
        uint32_t h[8];
        std::memcpy(h, h_, sizeof h);
        uint8_t last[128] = {};
        std::memcpy(last, x_, nx_);
        last[nx_] = 0x80;
        // The 0x80 byte and the 8-byte length need 9 bytes: 55 buffered bytes still fit in one
        // block, 56 need a second.
        const size_t total = nx_ < 56 ? 64 : 128;
        const uint64_t bits = len_ * 8;
        // The bit count is stored big-endian at the very end. For a 3-byte message it is 24, so
        // last[63] is 0x18.
        for (int i = 0; i < 8; i++) last[total - 1 - i] = uint8_t(bits >> (8 * i));
        block_(h, last, total);
        for (int i = 0; i < 8; i++) {
            out[4 * i] = uint8_t(h[i] >> 24);
            out[4 * i + 1] = uint8_t(h[i] >> 16);
            out[4 * i + 2] = uint8_t(h[i] >> 8);
            out[4 * i + 3] = uint8_t(h[i]);
        }
    }

  protected:
    void write(std::span<const uint8_t> p) override { writeBytes(p.data(), p.size()); }
    void sum(std::span<uint8_t> out) const override { checkSum(out.data()); }

  private:
    blockFunc block_;
    uint32_t h_[8];
    uint8_t x_[64];
    size_t nx_;
    uint64_t len_;
};

}  // namespace

cpuidResult cpuid(uint32_t leaf) {
    cpuidResult r{};
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// XGETBV faults unless the OS has enabled it, so the OSXSAVE bit must be checked before calling
// this.
xgetbvResult xgetbv(uint32_t index) {
    uint32_t lo, hi;
    // Encoded by hand so the whole file keeps baseline flags.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(index));
    return {lo, hi};
}

cpuFeatures detectFeatures(cpuidResult (*cpuidFn)(uint32_t), xgetbvResult (*xgetbvFn)(uint32_t)) {
    cpuFeatures f;
    const uint32_t maxLeaf = cpuidFn(0).eax;
    bool xsave = false, osxsave = false;
    // A leaf above the maximum can return another leaf's data, so its flags stay false instead.
    if (maxLeaf >= 1) {
        const uint32_t ecx = cpuidFn(1).ecx;
        f.ssse3 = ecx & (1u << 9);
        f.sse41 = ecx & (1u << 19);
        xsave = ecx & (1u << 26);
        osxsave = ecx & (1u << 27);
        f.avx = ecx & (1u << 28);
    }
    if (maxLeaf >= 7) {
        const uint32_t ebx = cpuidFn(7).ebx;
        f.bmi1 = ebx & (1u << 3);
        f.avx2 = ebx & (1u << 5);
        f.bmi2 = ebx & (1u << 8);
        f.sha = ebx & (1u << 29);
    }
    if (xsave && osxsave) {
        const uint32_t xcr0 = xgetbvFn(0).lo;
        // Clearing these also rules out the SHA routine, which needs both, although f.sha stays
        // set.
        if (!(xcr0 & (1u << 1))) f.ssse3 = f.sse41 = false;  // SSE state not saved by the OS
        if (!(xcr0 & (1u << 2))) f.avx = f.avx2 = false;     // nor the AVX state
    } else {
        // Without XGETBV there is no way to confirm that the OS saves the AVX registers, so AVX
        // counts as absent.
        f.avx = f.avx2 = false;
    }
    return f;
}

blockfuncType chooseBlockfunc(const cpuFeatures& f) {
    if (f.sha && f.ssse3 && f.sse41) return blockfuncType::blockfuncSha;
    if (f.avx2 && f.bmi1 && f.bmi2) return blockfuncType::blockfuncAvx2;
    if (f.avx) return blockfuncType::blockfuncAvx;
    if (f.ssse3) return blockfuncType::blockfuncSsse;
    return blockfuncType::blockfuncGeneric;
}

const cpuFeatures& processorFeatures() {
    static const cpuFeatures f = detectFeatures();
    return f;
}

blockfuncType blockChoice() {
    static const blockfuncType choice =
        haveArmSha ? blockfuncType::blockfuncGeneric : chooseBlockfunc(processorFeatures());
    return choice;
}

// The conditions must match those in chooseBlockfunc, or a chosen routine could be reported as
// unsupported.
bool blockfuncSupported(blockfuncType t) {
    const cpuFeatures& f = processorFeatures();
    switch (t) {
        case blockfuncType::blockfuncSha:
            return f.sha && f.ssse3 && f.sse41;
        case blockfuncType::blockfuncAvx2:
            return f.avx2 && f.bmi1 && f.bmi2;
        case blockfuncType::blockfuncAvx:
            return f.avx;
        case blockfuncType::blockfuncSsse:
            return f.ssse3;
        case blockfuncType::blockfuncGeneric:
            return true;
    }
    return false;
}

// Does not check the processor: running a routine it lacks raises an illegal instruction, so ask
// blockfuncSupported first unless t comes from blockChoice.
blockFunc blockFor(blockfuncType t) {
    switch (t) {
        case blockfuncType::blockfuncSha:
            return blockSha;
        case blockfuncType::blockfuncAvx2:
            return blockAvx2;
        case blockfuncType::blockfuncAvx:
            return blockAvx;
        case blockfuncType::blockfuncSsse:
            return blockSsse;
        case blockfuncType::blockfuncGeneric:
            break;
    }
    return blockGeneric;
}

std::unique_ptr<Hasher> newDigest(blockFunc block) {
    return std::make_unique<digest>(block);
}

std::unique_ptr<Hasher> New() {
    static const blockFunc block = blockFor(blockChoice());
    if (blockChoice() == blockfuncType::blockfuncGeneric) return NewSHA256();
    return newDigest(block);
}

std::array<uint8_t, Size> Sum256(std::span<const uint8_t> data) {
    // Unlike New, this keeps to the package's own digest even when the choice is blockGeneric,
    // which avoids a heap allocation.
    static const blockFunc block = blockFor(blockChoice());
    digest d(block);
    d.writeBytes(data.data(), data.size());
    std::array<uint8_t, Size> out;
    d.checkSum(out.data());
    return out;
}

}  // namespace vorex::sha256accel
