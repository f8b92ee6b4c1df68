// The two AEADs of the format over OpenSSL's EVP interface, and the processor test
// that orders them.
#include <openssl/crypto.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "strela/internal.h"

namespace vorex::strela {

namespace {

const vorex::Error errCipherFailure = vorex::Error::New("strela: cipher failure");

// Null marks an unknown suite, which newAEAD reports as errUnknownCipherSuite.
const EVP_CIPHER* cipherOf(uint8_t suite) {
    switch (suite) {
        case AES_256_GCM:
            return EVP_aes_256_gcm();
        case CHACHA20_POLY1305:
            return EVP_chacha20_poly1305();
        default:
            return nullptr;
    }
}

}  // namespace

// Copies keySize bytes without looking at the span's length, so newAEAD checks it first.
aead::aead(const EVP_CIPHER* cipher, std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()), cipher_(cipher) {
    std::memcpy(key_.data(), key.data(), keySize);
}

aead::~aead() {
    EVP_CIPHER_CTX_free(ctx_);
    // A plain memset on memory about to be released could be optimized away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(key_.data(), key_.size());
}

// dir_ is 1 when keyed for sealing, 0 for opening and -1 after a failure, which makes the next
// call set up cipher and key again. It changes only once all three steps have succeeded.
bool aead::init(int enc) {
    if (dir_ == enc) return true;
    // Keyed once per direction; later packages only change the nonce.
    if (EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, enc) != 1) return false;
    // The nonce length is a setting of the selected cipher, so this must come after the cipher is
    // chosen.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) return false;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key_.data(), nullptr, enc) != 1) return false;
    dir_ = enc;
    return true;
}

// Passing only a nonce to EVP_CipherInit_ex keeps the key schedule. The associated data goes in
// with a null output, before the plaintext, and the tag can be read only after the final step. n
// is cast to int and must fit in one.
vorex::Error aead::Seal(uint8_t* out, const uint8_t* plain, size_t n, const uint8_t* nonce,
                        std::span<const uint8_t> ad, uint8_t* tag) {
    int len = 0;
    if (!ctx_ || !init(1) || EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1 ||
        EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), int(ad.size())) != 1 ||
        EVP_CipherUpdate(ctx_, out, &len, plain, int(n)) != 1 || EVP_CipherFinal_ex(ctx_, out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(tagSize), tag) != 1) {
        dir_ = -1;
        return errCipherFailure;
    }
    return {};
}

// Returns false both for a bad tag and for an OpenSSL failure. The expected tag is set up front,
// and EVP_CipherFinal_ex does the comparison, so out must not be used before this returns true.
bool aead::Open(uint8_t* out, const uint8_t* cipher, size_t n, const uint8_t* nonce, std::span<const uint8_t> ad,
                const uint8_t* tag) {
    int len = 0;
    bool ok = ctx_ && init(0) && EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(tagSize), const_cast<uint8_t*>(tag)) == 1 &&
              EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), int(ad.size())) == 1 &&
              EVP_CipherUpdate(ctx_, out, &len, cipher, int(n)) == 1;
    int fin = 0;
    ok = ok && EVP_CipherFinal_ex(ctx_, out + len, &fin) == 1;
    if (!ok) {
        // The plaintext was written before the tag was checked: never leave it behind.
        OPENSSL_cleanse(out, n);
        dir_ = -1;
    }
    return ok;
}

Result<std::unique_ptr<aead>> newAEAD(uint8_t suite, std::span<const uint8_t> key) {
    const EVP_CIPHER* c = cipherOf(suite);
    if (!c) return errUnknownCipherSuite;
    if (key.size() != keySize) return errInvalidKeySize;
    std::unique_ptr<aead> a(new aead(c, key));
    // The constructor cannot return an error, so a failed context allocation is caught here.
    if (!a->ctx_) return errCipherFailure;
    return a;
}

// Probed once and cached. Where CPUID is unavailable the answer is false, which puts
// ChaCha20-Poly1305 first.
bool hasAESAndCLMUL() {
    static const bool flag = [] {
#if defined(__x86_64__) || defined(__i386__)
        // CPUID leaf 1: ECX bit 25 is AES, bit 1 carry-less multiplication.
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
        return (ecx & (1u << 25)) != 0 && (ecx & (1u << 1)) != 0;
#else
        return false;
#endif
    }();
    return flag;
}

// Order matters to sealers, which use the first suite; openers accept each suite in the list.
std::vector<uint8_t> defaultCipherSuites(bool aesFirst) {
    if (aesFirst) return {AES_256_GCM, CHACHA20_POLY1305};
    return {CHACHA20_POLY1305, AES_256_GCM};
}

std::vector<uint8_t> defaultCipherSuites() {
    return defaultCipherSuites(hasAESAndCLMUL());
}

}  // namespace vorex::strela
