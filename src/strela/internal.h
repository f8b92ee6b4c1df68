// The pieces behind the sealed-stream entry points: package views, the AEADs, the
// per-stream sealers and openers, the configuration check and the version-specific
// stream objects. Used by the package itself and by its tests and fuzz harness (which
// also need the version 1.0 sealer to make streams of the older format).
//
// Thread safety: a sealer, opener or stream object belongs to one stream and one task.
// The processor flag is computed once, on first use, and only read afterwards.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "strela/strela.h"

namespace vorex::strela {

// ---- package views ----------------------------------------------------------
// Views of the first 16 bytes (headers) or of a whole package buffer (packages). The
// buffer must be at least 16 bytes, with room for the payload its header announces.

// What both header versions share: version, suite, payload length, nonce bytes and
// additional data.
struct headerCommon {
    explicit headerCommon(uint8_t* p) : b(p) {}
    uint8_t* b;
    uint8_t Version() const { return b[0]; }
    uint8_t Cipher() const { return b[1]; }
    void SetCipher(uint8_t suite) { b[1] = suite; }
    std::span<uint8_t> Nonce() const { return {b + 4, 12}; }
    std::span<uint8_t> AddData() const { return {b, 4}; }
    size_t payloadLength() const { return size_t(b[2] | (b[3] << 8)) + 1; }

protected:
    void setPayloadLength(size_t n) {
        b[2] = uint8_t(n - 1);
        b[3] = uint8_t((n - 1) >> 8);
    }
};

struct headerV10 : headerCommon {
    using headerCommon::headerCommon;
    void SetVersion() { b[0] = Version10; }
    size_t Len() const { return payloadLength(); }
    void SetLen(size_t n) { setPayloadLength(n); }
    uint32_t SequenceNumber() const;
    void SetSequenceNumber(uint32_t n);
    void SetRand(std::span<const uint8_t> r) { std::memcpy(b + 8, r.data(), std::min<size_t>(r.size(), 8)); }
};

struct headerV20 : headerCommon {
    using headerCommon::headerCommon;
    void SetVersion() { b[0] = Version20; }
    size_t Length() const { return payloadLength(); }
    void SetLength(size_t n) { setPayloadLength(n); }
    void SetRand(std::span<const uint8_t> r, bool final);
    bool IsFinal() const { return (b[4] & 0x80) != 0; }
};

template <class H>
struct packageView {
    uint8_t* b;
    H Header() const { return H{b}; }
    size_t payloadLen() const;
    std::span<uint8_t> Payload() const { return {b + headerSize, payloadLen()}; }
    std::span<uint8_t> Ciphertext() const { return {b + headerSize, payloadLen() + tagSize}; }
    size_t Length() const { return payloadLen() + headerSize + tagSize; }
};
template <>
inline size_t packageView<headerV10>::payloadLen() const {
    return headerV10{b}.Len();
}
template <>
inline size_t packageView<headerV20>::payloadLen() const {
    return headerV20{b}.Length();
}
using packageV10 = packageView<headerV10>;
using packageV20 = packageView<headerV20>;

// ---- AEADs ------------------------------------------------------------------

// One AEAD under one key: AES-256-GCM or ChaCha20-Poly1305, 12-byte nonce, 16-byte tag.
// The key schedule is set once; each call only sets the nonce.
class aead {
public:
    aead(const aead&) = delete;
    aead& operator=(const aead&) = delete;
    ~aead();

    // Encrypts `plain` to `out` (same length; may be the same bytes) and writes the tag
    // into `tag`. An error only when the library fails.
    vorex::Error Seal(uint8_t* out, const uint8_t* plain, size_t n, const uint8_t* nonce, std::span<const uint8_t> ad,
                      uint8_t* tag);
    // Decrypts `n` ciphertext bytes into `out` (may be the same bytes) and checks the
    // tag; false when it does not match, with `out` cleared so no unchecked plaintext stays.
    bool Open(uint8_t* out, const uint8_t* cipher, size_t n, const uint8_t* nonce, std::span<const uint8_t> ad,
              const uint8_t* tag);

private:
    friend Result<std::unique_ptr<aead>> newAEAD(uint8_t suite, std::span<const uint8_t> key);
    aead(const EVP_CIPHER* cipher, std::span<const uint8_t> key);
    bool init(int enc);

    EVP_CIPHER_CTX* ctx_;
    const EVP_CIPHER* cipher_;
    std::array<uint8_t, keySize> key_;
    int dir_ = -1;  // the direction the context is keyed for; -1 before the first call
};

// The AEAD constructor table, indexed by suite byte: errInvalidKeySize for a key of the
// wrong size, errUnknownCipherSuite for a suite above 1.
Result<std::unique_ptr<aead>> newAEAD(uint8_t suite, std::span<const uint8_t> key);

// The processor has the AES instructions and carry-less multiplication.
bool hasAESAndCLMUL();
// [0, 1] when `aesFirst` (AES-256-GCM first), else [1, 0].
std::vector<uint8_t> defaultCipherSuites(bool aesFirst);
std::vector<uint8_t> defaultCipherSuites();

// Checks and completes `config` in place; the first failure wins and leaves the
// record partly completed.
vorex::Error setConfigDefaults(Config& config);

// ---- sealers and openers ----------------------------------------------------

class authEncV10 {
public:
    // Builds the AEAD of the first suite, reads 8 random bytes (a short read fails).
    static Result<authEncV10> New(const Config& config);
    // Writes one package of `payload` (1 to 65536 bytes) into `dst`, which has room for
    // the payload plus 32 bytes; `payload` may be dst's own payload area.
    // errSequenceExhausted once the sequence number would pass 2^32-1.
    vorex::Error Seal(uint8_t* dst, std::span<const uint8_t> payload);

    uint8_t CipherID = 0;
    uint32_t SeqNum = 0;
    std::shared_ptr<aead> Cipher;
    std::array<uint8_t, 8> RandVal{};
    bool exhausted = false;  // the package with sequence number 2^32-1 was sealed
};

class authEncV20 {
public:
    static Result<authEncV20> New(const Config& config);
    // As authEncV10::Seal, without and with the final flag. Sealing after the final
    // package is a fault of the caller and throws CriticalError.
    vorex::Error Seal(uint8_t* dst, std::span<const uint8_t> payload) { return seal(dst, payload, false); }
    vorex::Error SealFinal(uint8_t* dst, std::span<const uint8_t> payload) { return seal(dst, payload, true); }

    uint8_t CipherID = 0;
    uint32_t SeqNum = 0;
    std::shared_ptr<aead> Cipher;
    std::array<uint8_t, 12> RandVal{};
    bool finalized = false;
    bool exhausted = false;

private:
    vorex::Error seal(uint8_t* dst, std::span<const uint8_t> payload, bool final);
};

class authDecV10 {
public:
    static Result<authDecV10> New(const Config& config);
    // Checks and decrypts one whole package and writes its plaintext at `dst`, which has
    // room for the payload and may be the package's own payload area. On failure
    // SeqNum is unchanged.
    vorex::Error Open(uint8_t* dst, std::span<const uint8_t> package);

    uint32_t SeqNum = 0;
    std::array<std::shared_ptr<aead>, 2> Ciphers;
};

class authDecV20 {
public:
    static Result<authDecV20> New(const Config& config);
    vorex::Error Open(uint8_t* dst, std::span<const uint8_t> package);

    uint32_t SeqNum = 0;
    std::array<std::shared_ptr<aead>, 2> Ciphers;
    std::array<uint8_t, headerSize> refHeader{};
    bool haveRef = false;
    bool finalized = false;
};

// ---- version-specific stream objects ------------------------------------------
// `config` must be completed. The source or destination is borrowed.

Result<std::unique_ptr<io::Reader>> newEncReaderV10(io::Reader& src, const Config& config);
Result<std::unique_ptr<io::Reader>> newEncReaderV20(io::Reader& src, const Config& config);
Result<std::unique_ptr<io::Reader>> newDecReaderV10(io::Reader& src, const Config& config);
Result<std::unique_ptr<io::Reader>> newDecReaderV20(io::Reader& src, const Config& config);
std::unique_ptr<io::Reader> newDecReader(io::Reader& src, const Config& config);
Result<std::unique_ptr<DecWriteCloser>> newDecWriterV10(io::Writer& dst, const Config& config);
Result<std::unique_ptr<DecWriteCloser>> newDecWriterV20(io::Writer& dst, const Config& config);
std::unique_ptr<DecWriteCloser> newDecWriter(io::Writer& dst, const Config& config);

// Writes all of `p` to `dst`: a write error is returned, a short write without one is
// io::ErrShortWrite.
vorex::Error flush(io::Writer& dst, std::span<const uint8_t> p);

// Closes `w` when it has a close operation.
vorex::Error closeIfCloser(io::Writer& w);

// A stream object that has failed stays failed: after a bad package or a failed source
// its position in the stream is lost, and a later end of the source must not read as a
// clean end. `Impl::read` does the work; the end of the stream is not a failure.
template <class Impl>
class stickyReader : public io::Reader {
public:
    io::ReadResult Read(std::span<uint8_t> p) final {
        if (failed_) return {0, failed_};
        auto r = static_cast<Impl*>(this)->read(p);
        if (r.err && r.err != io::ErrEOF) failed_ = r.err;
        return r;
    }

private:
    vorex::Error failed_;
};

// One package buffer, allocated once per stream object and never initialised.
inline std::unique_ptr<uint8_t[]> newPackageBuffer() {
    return std::make_unique_for_overwrite<uint8_t[]>(maxPackageSize);
}

}  // namespace vorex::strela
