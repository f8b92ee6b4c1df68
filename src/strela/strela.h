// Sealed streams: the at-rest format of every piece of encrypted data in vorex.
//
// A plaintext is cut into packages of at most 64 KiB; each package is encrypted and
// authenticated on its own (AES-256-GCM or ChaCha20-Poly1305 under a 256-bit key), so a
// reader checks every package as it arrives and notices altered, reordered or repeated
// packages and, in version 2.0, a stream cut short or packages spliced in from another
// stream. Version 1.0 streams are still read, because stored objects may hold them, but
// nothing here writes them any more: they carry no end marker.
//
// The stream objects follow the contract of base/io.h. Each one serves one stream, is
// used by one task at a time and is never reused; nothing is shared between streams.
// The entry points keep no state of their own and are safe from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace vorex::strela {

// ---- format constants -------------------------------------------------------

inline constexpr uint8_t Version10 = 0x10;
inline constexpr uint8_t Version20 = 0x20;

inline constexpr uint8_t AES_256_GCM = 0;
inline constexpr uint8_t CHACHA20_POLY1305 = 1;

inline constexpr size_t headerSize = 16;
inline constexpr size_t tagSize = 16;
inline constexpr size_t maxPayloadSize = 65536;
inline constexpr size_t maxPackageSize = headerSize + maxPayloadSize + tagSize;  // 65568
inline constexpr size_t keySize = 32;

// Largest plaintext and largest sealed stream the size functions accept.
inline constexpr uint64_t maxDecryptedSize = uint64_t(1) << 48;
inline constexpr uint64_t maxEncryptedSize = uint64_t(maxPackageSize) << 32;  // 281612415664128

// ---- errors -----------------------------------------------------------------

// A format error: a package or stream that is not well formed, or fails authentication.
// Two of them are equal when their texts are. The fixed values below are made once, so
// callers may also compare by identity (`err == errAuthentication`), and
// `err.As<strela::Error>()` tells a format error from an error of the source or
// destination.
class Error final : public ErrorBase {
public:
    explicit Error(std::string msg) : msg_(std::move(msg)) {}
    std::string Message() const override { return msg_; }
    friend bool operator==(const Error& a, const Error& b) { return a.msg_ == b.msg_; }

private:
    std::string msg_;
};

inline const vorex::Error errUnsupportedVersion{Error("strela: unsupported version")};
inline const vorex::Error errUnsupportedCipher{Error("strela: unsupported cipher suite")};
inline const vorex::Error errPayloadSize{Error("strela: invalid payload size")};
inline const vorex::Error errAuthentication{Error("strela: authentication failed")};
inline const vorex::Error errSequenceNumber{Error("strela: sequence number mismatch")};
inline const vorex::Error errNonceMismatch{Error("strela: header nonce mismatch")};
inline const vorex::Error errUnexpectedData{Error("strela: unexpected data after final package")};
inline const vorex::Error errUnexpectedEOF{Error("strela: unexpected EOF")};
inline const vorex::Error errTooLarge{Error("strela: size is too large for QUVA")};
// A sealer that would repeat a nonce: the sequence number would wrap past 2^32-1.
inline const vorex::Error errSequenceExhausted{Error("strela: sequence number overflow")};

// Plain errors of the configuration check and of the size functions.
inline const vorex::Error errUnknownMinVersion = vorex::Error::New("strela: unknown minimum version");
inline const vorex::Error errUnknownMaxVersion = vorex::Error::New("strela: unknown maximum version");
inline const vorex::Error errInvalidKeySize = vorex::Error::New("strela: invalid key size");
inline const vorex::Error errTooManyCipherSuites = vorex::Error::New("strela: too many cipher suites");
inline const vorex::Error errUnknownCipherSuite = vorex::Error::New("strela: unknown cipher suite");
inline const vorex::Error errPayloadTooLarge = vorex::Error::New("strela: payload size is too large");
inline const vorex::Error errVersionOrder =
    vorex::Error::New("strela: minimum version cannot be larger than maximum version");
inline const vorex::Error errSizeNotValid = vorex::Error::New("strela: size is not valid");

// ---- configuration ----------------------------------------------------------

// The settings of one stream; a plain record, passed by value. Zero and empty fields
// take their defaults when an entry point completes its copy.
struct Config {
    uint8_t MinVersion = 0;             // lowest version accepted; 0: 0x10
    uint8_t MaxVersion = 0;             // highest version accepted or produced; 0: 0x20
    std::vector<uint8_t> CipherSuites;  // suites allowed, the sealer uses the first; empty: by processor
    std::vector<uint8_t> Key;           // exactly 32 bytes
    uint32_t SequenceNumber = 0;        // sequence number of the first package
    io::Reader* Rand = nullptr;         // per-stream random bytes (borrowed); null: the crypto source
    size_t PayloadSize = 0;             // payload of version 1.0 packages; 0: 65536
};

// ---- stream objects ---------------------------------------------------------

// A decrypting writer: takes sealed bytes in any cut and writes the plaintext to its
// destination. Close releases the buffered last package; when Close fails while
// finishing the stream the destination stays open, otherwise Close closes the
// destination when it has a close operation and returns that result.
class DecWriteCloser : public io::WriteCloser {
public:
    // From now on Close also requires that a version 2.0 stream delivered its final
    // package, failing with errUnexpectedEOF otherwise. For callers whose sealed bytes
    // reach the end of a stream or a part, so that a stream cut short on a package
    // boundary is caught on the writer side too. Without it a stream may end on any
    // package boundary (byte ranges inside a stream). An empty stream passes either way.
    virtual void RequireFinal() = 0;
};

// ---- entry points -----------------------------------------------------------
// Each completes a copy of the configuration first and returns its error unchanged
// before any byte is read or written. Sources and destinations given by reference are
// borrowed and must outlive the returned object; those given as unique_ptr are owned.

// A sealing reader over a plaintext source: always version 2.0. A completed MaxVersion
// of 0x10 fails with errUnsupportedVersion. Fails when the random bytes cannot be read.
Result<std::unique_ptr<io::Reader>> EncryptReader(io::Reader& src, Config config);
Result<std::unique_ptr<io::Reader>> EncryptReader(std::unique_ptr<io::Reader> src, Config config);

// An opening reader over a sealed source: version 1.0 or 2.0 when the completed
// versions fix one, otherwise the version is taken from the stream's first byte.
Result<std::unique_ptr<io::Reader>> DecryptReader(io::Reader& src, Config config);
Result<std::unique_ptr<io::Reader>> DecryptReader(std::unique_ptr<io::Reader> src, Config config);

// An opening writer over a plaintext destination, chosen like DecryptReader.
Result<std::unique_ptr<DecWriteCloser>> DecryptWriter(io::Writer& dst, Config config);
Result<std::unique_ptr<DecWriteCloser>> DecryptWriter(std::unique_ptr<io::Writer> dst, Config config);

// Seals all of src into dst; the count is sealed bytes written.
io::CopyResult Encrypt(io::Writer& dst, io::Reader& src, Config config);
// Opens all of src into dst; the count is plaintext bytes written.
io::CopyResult Decrypt(io::Writer& dst, io::Reader& src, Config config);

// ---- sizes ------------------------------------------------------------------
// For streams sealed with 65536-byte payloads.

// The sealed size of a plaintext of `size` bytes; errTooLarge above 2^48.
Result<uint64_t> EncryptedSize(uint64_t size);
// The plaintext size of a sealed stream of `size` bytes; errTooLarge above
// 281612415664128, errSizeNotValid for a size that no stream can have.
Result<uint64_t> DecryptedSize(uint64_t size);

}  // namespace vorex::strela
