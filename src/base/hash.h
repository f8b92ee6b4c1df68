// Digest states: one `Hasher` interface for every hash of the server.
//
// Bitrot checks, ETags, HMAC and signature code are written against `Hasher`
// only, so MD5, SHA-1, SHA-256 (the platform's here; the processor-accelerated
// one plugs in beside it), BLAKE2b-512 and HighwayHash-256 are interchangeable.
// The OpenSSL-backed states fetch their algorithm once per process and reuse
// their contexts, so Reset/Write/Sum cycles allocate nothing.
//
// Thread safety: a Hasher has no lock and belongs to one task at a time (also
// for `Sum`, which uses scratch state). The free functions are safe to call
// from any task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace vorex {

// Bytes of a text, without copying.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A running digest. Implementations override the protected hooks `write` and
// `sum` plus the public virtuals; the public non-virtual calls give every
// hasher the same overloads and checks.
class Hasher {
public:
    virtual ~Hasher() = default;

    // Adds bytes to the running state. Never fails.
    void Write(std::span<const uint8_t> p) {
        if (!p.empty()) write(p);
    }
    void Write(std::string_view s) { Write(AsBytes(s)); }
    // As Write, and copies `p` to `dst` (p.size() bytes, not overlapping `p`)
    // on the way: for a hash that reads its input once, cheaper than a Write
    // and a copy apart.
    void WriteCopy(std::span<const uint8_t> p, uint8_t* dst) {
        if (!p.empty()) writeCopy(p, dst);
    }

    // The digest of everything written since the last Reset. The running
    // state is not changed, so writing may go on afterwards.
    std::vector<uint8_t> Sum() const;
    // As Sum, into the first Size() bytes of `out`; aborts when `out` is
    // shorter than Size() (a programming error).
    void SumInto(std::span<uint8_t> out) const;

    // Back to the state of a fresh hasher (keyed hashers keep their key).
    virtual void Reset() = 0;
    // Digest length in bytes.
    virtual size_t Size() const = 0;
    // The hash's block length in bytes (what HMAC pads the key to).
    virtual size_t BlockSize() const = 0;
    // An independent copy of the current state.
    virtual std::unique_ptr<Hasher> Clone() const = 0;

protected:
    Hasher() = default;
    Hasher(const Hasher&) = default;
    Hasher& operator=(const Hasher&) = default;

    // `p` is never empty.
    virtual void write(std::span<const uint8_t> p) = 0;
    // `p` is never empty. By default a write, then a copy, piece by piece
    // while each piece is still cached.
    virtual void writeCopy(std::span<const uint8_t> p, uint8_t* dst);
    // `out` is exactly Size() bytes; must leave the running state as it was.
    virtual void sum(std::span<uint8_t> out) const = 0;
};

using HasherFactory = std::function<std::unique_ptr<Hasher>()>;

// A stream writer that feeds what is written into a digest state (for
// io::Copy into a hash); it never fails.
class hashWriter final : public io::Writer {
public:
    explicit hashWriter(Hasher& h) : h_(h) {}
    io::WriteResult Write(std::span<const uint8_t> p) override {
        h_.Write(p);
        return {p.size(), {}};
    }

private:
    Hasher& h_;
};

// The platform's digests (OpenSSL). Each returns a fresh state. They abort
// only when the crypto library lacks the algorithm, which a supported
// installation never does.
std::unique_ptr<Hasher> NewMD5();
std::unique_ptr<Hasher> NewSHA1();
std::unique_ptr<Hasher> NewSHA256();
std::unique_ptr<Hasher> NewBLAKE2b512();

// One-shot digests.
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data);
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data);
std::array<uint8_t, 32> SHA256Sum(std::span<const uint8_t> data);
inline std::array<uint8_t, 16> MD5Sum(std::string_view s) {
    return MD5Sum(AsBytes(s));
}
inline std::array<uint8_t, 20> SHA1Sum(std::string_view s) {
    return SHA1Sum(AsBytes(s));
}
inline std::array<uint8_t, 32> SHA256Sum(std::string_view s) {
    return SHA256Sum(AsBytes(s));
}

// The digests the object layer names: binary and lower-case hexadecimal.
std::array<uint8_t, 16> getMD5Sum(std::span<const uint8_t> data);
std::string getMD5Hash(std::span<const uint8_t> data);
std::array<uint8_t, 32> getSHA256Sum(std::span<const uint8_t> data);
std::string getSHA256Hash(std::span<const uint8_t> data);
inline std::string getMD5Hash(std::string_view s) {
    return getMD5Hash(AsBytes(s));
}
inline std::string getSHA256Hash(std::string_view s) {
    return getSHA256Hash(AsBytes(s));
}

// HMAC (RFC 2104) over any hasher: the key is padded to the hasher's block
// size (hashed first when longer). The prototype's current state does not
// matter; it is cloned and reset. The returned state's Size and BlockSize are
// those of the underlying hash, and Reset keeps the key.
std::unique_ptr<Hasher> NewHMAC(const Hasher& prototype, std::span<const uint8_t> key);
std::unique_ptr<Hasher> NewHMAC(const HasherFactory& factory, std::span<const uint8_t> key);

// One-shot HMAC-SHA256.
std::array<uint8_t, 32> HMACSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data);
inline std::array<uint8_t, 32> HMACSHA256(std::string_view key, std::string_view data) {
    return HMACSHA256(AsBytes(key), AsBytes(data));
}

// Equality in time that depends only on the lengths, for comparing MACs and
// signatures with secret-derived values.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    return ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

}  // namespace vorex
