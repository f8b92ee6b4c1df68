// Completing a stream's configuration, and the size arithmetic of sealed streams.
#include "base/random.h"
#include "strela/internal.h"

namespace vorex::strela {

namespace {

// The system's cryptographic random source as a stream. Stateless, so one serves all.
class cryptoRandReader final : public io::Reader {
public:
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (auto err = CryptoRandom(p)) return {0, err};
        return {p.size(), {}};
    }
};

cryptoRandReader cryptoRand;

}  // namespace

vorex::Error setConfigDefaults(Config& c) {
    if (c.MinVersion > Version20) return errUnknownMinVersion;
    if (c.MaxVersion > Version20) return errUnknownMaxVersion;
    if (c.Key.size() != keySize) return errInvalidKeySize;
    if (c.CipherSuites.size() > 2) return errTooManyCipherSuites;
    for (uint8_t s : c.CipherSuites) {
        if (s > CHACHA20_POLY1305) return errUnknownCipherSuite;
    }
    if (c.PayloadSize > maxPayloadSize) return errPayloadTooLarge;
    if (c.MinVersion < Version10) c.MinVersion = Version10;
    // An unset maximum becomes the newest version, not the lowest. The order check has to follow
    // both fills: MinVersion Version20 with MaxVersion 0 passes, while an explicit Version10
    // maximum fails.
    if (c.MaxVersion < Version10) c.MaxVersion = Version20;
    if (c.MaxVersion < c.MinVersion) return errVersionOrder;
    if (c.CipherSuites.empty()) c.CipherSuites = defaultCipherSuites();
    // The default source is a static object, so the borrowed pointer does not depend on the
    // lifetime of any Config.
    if (!c.Rand) c.Rand = &cryptoRand;
    if (c.PayloadSize == 0) c.PayloadSize = maxPayloadSize;
    return {};
}

Result<uint64_t> EncryptedSize(uint64_t size) {
    if (size > maxDecryptedSize) return errTooLarge;
    // Assumes packages cut at maxPayloadSize, whatever a Config's PayloadSize says. With
    // 65536-byte payloads, 65537 bytes give one package of 65568 plus 1 + 32, so 65601; size 0
    // gives 0.
    uint64_t n = (size / maxPayloadSize) * maxPackageSize;
    if (uint64_t r = size % maxPayloadSize; r != 0) n += r + headerSize + tagSize;
    return n;
}

Result<uint64_t> DecryptedSize(uint64_t size) {
    if (size > maxEncryptedSize) return errTooLarge;
    uint64_t n = (size / maxPackageSize) * maxPayloadSize;
    uint64_t r = size % maxPackageSize;
    // A package carries at least one payload byte, so a remainder of 1 to 32 cannot occur; 33
    // yields 1 byte.
    if (r > 0 && r <= headerSize + tagSize) return errSizeNotValid;
    if (r != 0) n += r - headerSize - tagSize;
    return n;
}

}  // namespace vorex::strela
