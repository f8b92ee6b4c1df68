/*
 * Computes digests and HMACs, either incrementally through Hasher objects or in one call.
 * EVPHasher adapts an OpenSSL digest context, and HMACHasher layers two hashers of the same kind,
 * so it works with whichever hash it is given. Taking a sum leaves the running state untouched, so
 * writing can continue afterwards. Digest descriptions are fetched on first use and then shared. A
 * digest call that fails ends the process, so callers have no error to handle.
 */
#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"

namespace vorex {

std::vector<uint8_t> Hasher::Sum() const {
    std::vector<uint8_t> out(Size());
    sum(out);
    return out;
}

// Aborts when out is shorter than the digest; in a longer buffer only the first Size() bytes are
// handed on to be filled.
void Hasher::SumInto(std::span<uint8_t> out) const {
    size_t n = Size();
    if (out.size() < n) std::abort();
    sum(out.first(n));
}

// Hashes and copies piece by piece; dst must have room for p.size() bytes. For 70,000 bytes the
// pieces are 32,768, 32,768 and 4,464; an empty p does nothing.
void Hasher::writeCopy(std::span<const uint8_t> p, uint8_t* dst) {
    // Small enough to stay in the first-level cache between the two passes.
    constexpr size_t piece = 32 * 1024;
    for (size_t off = 0; off < p.size(); off += piece) {
        auto part = p.subspan(off, std::min(piece, p.size() - off));
        write(part);
        std::memcpy(dst + off, part.data(), part.size());
    }
}

namespace {

struct MDCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;

[[noreturn]] void cryptoFailure(const char* what) {
    // Only reachable with a broken crypto installation or out of memory.
    std::fprintf(stderr, "fatal: crypto library: %s failed\n", what);
    std::abort();
}

MDCtx newCtx() {
    MDCtx c(EVP_MD_CTX_new());
    if (!c) cryptoFailure("EVP_MD_CTX_new");
    return c;
}

const EVP_MD* fetchMD(const char* name) {
    // Fetched once and kept for the life of the process: implicit fetching
    // on every init would take the provider lock each time.
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) cryptoFailure(name);
    return md;
}

const EVP_MD* mdMD5() {
    // A function-local static is initialised once even when threads race here, so the fetch runs a
    // single time; the getters below rely on the same rule.
    static const EVP_MD* md = fetchMD("MD5");
    return md;
}
const EVP_MD* mdSHA1() {
    static const EVP_MD* md = fetchMD("SHA1");
    return md;
}
const EVP_MD* mdSHA256() {
    static const EVP_MD* md = fetchMD("SHA2-256");
    return md;
}
const EVP_MD* mdBLAKE2b512() {
    static const EVP_MD* md = fetchMD("BLAKE2B-512");
    return md;
}

class EVPHasher final : public Hasher {
public:
    explicit EVPHasher(const EVP_MD* md)
        : md_(md),
          size_(static_cast<size_t>(EVP_MD_get_size(md))),
          blockSize_(static_cast<size_t>(EVP_MD_get_block_size(md))),
          ctx_(newCtx()) {
        if (EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) cryptoFailure("EVP_DigestInit_ex2");
    }

    void Reset() override {
        // A null digest type restarts the context with the digest it already has.
        if (EVP_DigestInit_ex2(ctx_.get(), nullptr, nullptr) != 1) cryptoFailure("EVP_DigestInit_ex2");
    }
    size_t Size() const override { return size_; }
    size_t BlockSize() const override { return blockSize_; }
    std::unique_ptr<Hasher> Clone() const override {
        // The private constructor leaves the new context uninitialised, because the copy below
        // fills it with both digest and running state. std::make_unique cannot reach that
        // constructor, hence the plain new.
        auto c = std::unique_ptr<EVPHasher>(new EVPHasher(md_, newCtx()));
        if (EVP_MD_CTX_copy_ex(c->ctx_.get(), ctx_.get()) != 1) cryptoFailure("EVP_MD_CTX_copy_ex");
        return c;
    }

protected:
    void write(std::span<const uint8_t> p) override {
        if (EVP_DigestUpdate(ctx_.get(), p.data(), p.size()) != 1) cryptoFailure("EVP_DigestUpdate");
    }
    void sum(std::span<uint8_t> out) const override {
        // Finish a copy so the running state stays usable; the scratch
        // context is kept for the next Sum.
        if (!scratch_) scratch_ = newCtx();
        if (EVP_MD_CTX_copy_ex(scratch_.get(), ctx_.get()) != 1) cryptoFailure("EVP_MD_CTX_copy_ex");
        unsigned int n = 0;
        // The library writes the full digest whatever the span's size, so out must be exactly
        // Size() bytes; Sum and SumInto see to this.
        if (EVP_DigestFinal_ex(scratch_.get(), out.data(), &n) != 1 || n != out.size()) {
            cryptoFailure("EVP_DigestFinal_ex");
        }
    }

private:
    EVPHasher(const EVP_MD* md, MDCtx ctx)
        : md_(md),
          size_(static_cast<size_t>(EVP_MD_get_size(md))),
          blockSize_(static_cast<size_t>(EVP_MD_get_block_size(md))),
          ctx_(std::move(ctx)) {}

    const EVP_MD* const md_;
    const size_t size_;
    const size_t blockSize_;
    MDCtx ctx_;
    mutable MDCtx scratch_;
};

template <size_t N>
std::array<uint8_t, N> oneShot(const EVP_MD* md, std::span<const uint8_t> data) {
    std::array<uint8_t, N> out{};
    unsigned int n = 0;
    // n is the length actually written, so each caller's N has to match its digest, such as 32 for
    // SHA-256.
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1 || n != N) {
        cryptoFailure("EVP_Digest");
    }
    return out;
}

constexpr uint8_t kIpad = 0x36;
constexpr uint8_t kOpad = 0x5c;

// Computes H(key^opad, H(key^ipad, data)). The inner hasher takes the data as it comes, and the
// outer pass runs only when a sum is taken. Both padded keys are kept so that Reset and repeated
// sums do not need the original key.
class HMACHasher final : public Hasher {
public:
    // `inner` and `outer` are fresh states of the same hash.
    HMACHasher(std::unique_ptr<Hasher> inner, std::unique_ptr<Hasher> outer, std::span<const uint8_t> key)
        : inner_(std::move(inner)), outer_(std::move(outer)) {
        size_t bs = inner_->BlockSize();
        std::vector<uint8_t> k;
        // A key longer than a block is replaced by its digest, and a short one is filled up with
        // zeros. For SHA-256, with 64-byte blocks, a 100-byte key becomes 32 digest bytes plus 32
        // zeros, while a 64-byte key is used as it is.
        if (key.size() > bs) {
            outer_->Write(key);
            k = outer_->Sum();
            outer_->Reset();
        } else {
            k.assign(key.begin(), key.end());
        }
        k.resize(bs, 0);
        ipad_.resize(bs);
        opad_.resize(bs);
        for (size_t i = 0; i < bs; ++i) {
            ipad_[i] = k[i] ^ kIpad;
            opad_[i] = k[i] ^ kOpad;
        }
        // k still holds key material here; an ordinary memset just before the vector dies could be
        // optimised away.
        OPENSSL_cleanse(k.data(), k.size());
        inner_->Write(ipad_);
    }
    HMACHasher(const HMACHasher& o)
        : Hasher(o), inner_(o.inner_->Clone()), outer_(o.outer_->Clone()), ipad_(o.ipad_), opad_(o.opad_) {}
    ~HMACHasher() override {
        OPENSSL_cleanse(ipad_.data(), ipad_.size());
        OPENSSL_cleanse(opad_.data(), opad_.size());
    }

    void Reset() override {
        inner_->Reset();
        inner_->Write(ipad_);
    }
    size_t Size() const override { return inner_->Size(); }
    size_t BlockSize() const override { return inner_->BlockSize(); }
    std::unique_ptr<Hasher> Clone() const override { return std::make_unique<HMACHasher>(*this); }

protected:
    void write(std::span<const uint8_t> p) override { inner_->Write(p); }
    void sum(std::span<uint8_t> out) const override {
        uint8_t innerSum[128];
        std::vector<uint8_t> big;
        // The stack buffer covers the digests made in this file, the longest being 64 bytes for
        // BLAKE2b-512; a longer one from a caller's hasher goes to the heap.
        std::span<uint8_t> is(innerSum, inner_->Size());
        if (inner_->Size() > sizeof innerSum) {
            big.resize(inner_->Size());
            is = big;
        }
        inner_->SumInto(is);
        // outer_ is scratch: it only ever holds state during this call.
        outer_->Reset();
        outer_->Write(opad_);
        outer_->Write(is);
        outer_->SumInto(out);
    }

private:
    std::unique_ptr<Hasher> inner_;
    std::unique_ptr<Hasher> outer_;
    std::vector<uint8_t> ipad_;
    std::vector<uint8_t> opad_;
};

}  // namespace

std::unique_ptr<Hasher> NewMD5() {
    return std::make_unique<EVPHasher>(mdMD5());
}
std::unique_ptr<Hasher> NewSHA1() {
    return std::make_unique<EVPHasher>(mdSHA1());
}
std::unique_ptr<Hasher> NewSHA256() {
    return std::make_unique<EVPHasher>(mdSHA256());
}
std::unique_ptr<Hasher> NewBLAKE2b512() {
    return std::make_unique<EVPHasher>(mdBLAKE2b512());
}

std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) {
    return oneShot<16>(mdMD5(), data);
}
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data) {
    return oneShot<20>(mdSHA1(), data);
}
std::array<uint8_t, 32> SHA256Sum(std::span<const uint8_t> data) {
    return oneShot<32>(mdSHA256(), data);
}

std::unique_ptr<Hasher> NewHMAC(const Hasher& prototype, std::span<const uint8_t> key) {
    auto inner = prototype.Clone();
    // The prototype may already have taken data; resetting the clone drops that and leaves the
    // prototype unchanged.
    inner->Reset();
    auto outer = inner->Clone();
    return std::make_unique<HMACHasher>(std::move(inner), std::move(outer), key);
}

std::unique_ptr<Hasher> NewHMAC(const HasherFactory& factory, std::span<const uint8_t> key) {
    return std::make_unique<HMACHasher>(factory(), factory(), key);
}

std::array<uint8_t, 32> HMACSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    auto h = NewHMAC(NewSHA256, key);
    h->Write(data);
    std::array<uint8_t, 32> out{};
    h->SumInto(out);
    return out;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    // Empty spans may carry null pointers, so they are answered without calling the library.
    if (a.empty()) return true;
    // The time CRYPTO_memcmp takes depends on the length, not on where the bytes differ, so it
    // does not show how many leading bytes matched.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::array<uint8_t, 16> getMD5Sum(std::span<const uint8_t> data) {
    return MD5Sum(data);
}

std::string getMD5Hash(std::span<const uint8_t> data) {
    return HexEncode(getMD5Sum(data));
}

std::array<uint8_t, 32> getSHA256Sum(std::span<const uint8_t> data) {
    return SHA256Sum(data);
}

std::string getSHA256Hash(std::span<const uint8_t> data) {
    return HexEncode(getSHA256Sum(data));
}

}  // namespace vorex
