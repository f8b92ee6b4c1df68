/*
 * Seals and opens password-protected admin payloads. EncryptData and DecryptData each obtain a
 * stream key from deriveSealingKey, which waits its turn at a process-wide gate, and then run the
 * data through a strela stream. The salt stands unsealed in front, because the reader needs it to
 * derive the same key.
 */
#include "pkg/vadmin/sealed_payload.h"

#include <argon2.h>

#include <semaphore>

#include "base/bytes_reader.h"
#include "base/random.h"
#include "strela/strela.h"

namespace vorex::vadmin {
namespace {

// A function-local static is built on first use, thread-safely, and gives all callers in the
// process the same gate.
std::counting_semaphore<maxConcurrentKeyDerivations>& derivationGate() {
    static std::counting_semaphore<maxConcurrentKeyDerivations> gate(maxConcurrentKeyDerivations);
    return gate;
}

struct gateTurn {
    gateTurn() { derivationGate().acquire(); }
    ~gateTurn() { derivationGate().release(); }
    gateTurn(const gateTurn&) = delete;
    gateTurn& operator=(const gateTurn&) = delete;
};

strela::Config sealingConfig(std::vector<uint8_t> key) {
    strela::Config cfg;
    cfg.Key = std::move(key);
    return cfg;
}

}  // namespace

Result<std::vector<uint8_t>> deriveSealingKey(std::string_view password, std::span<const uint8_t> salt) {
    std::vector<uint8_t> key(argon2idKeyLen);
    int rc;
    {
        // The inner block ends the turn as soon as the hash is done, on success and failure alike,
        // so a waiting derivation is not held up by the error handling.
        gateTurn turn;
        rc = argon2id_hash_raw(argon2idTime, argon2idMemoryKiB, argon2idLanes, password.data(),
                               password.size(), salt.data(), salt.size(), key.data(), key.size());
    }
    if (rc != ARGON2_OK) return Error::New(std::string("argon2id: ") + argon2_error_message(rc));
    return key;
}

Result<std::vector<uint8_t>> EncryptData(std::string_view password, std::span<const uint8_t> data) {
    std::vector<uint8_t> out(sealedSaltSize);
    // `out` begins as the salt alone; the sealed stream is added behind it once the key has been
    // derived from it.
    if (Error err = CryptoRandom(out)) return err;
    auto key = deriveSealingKey(password, out);
    if (!key.ok()) return key.err();
    io::BytesReader src(data);
    auto sealed = strela::EncryptReader(src, sealingConfig(std::move(*key)));
    if (!sealed.ok()) return sealed.err();
    if (Error err = io::ReadAllInto(**sealed, out)) return err;
    return out;
}

Result<std::vector<uint8_t>> DecryptData(std::string_view password, io::Reader& payload) {
    std::vector<uint8_t> salt(sealedSaltSize);
    if (io::ReadResult r = io::ReadFull(payload, salt); r.err) return r.err;
    // A sealed stream always has a package, also for no plaintext: a payload
    // that ends with its salt is cut short, not empty.
    uint8_t first = 0;
    if (io::ReadResult r = io::ReadFull(payload, std::span<uint8_t>(&first, 1)); r.err) {
        return r.err == io::ErrEOF ? io::ErrUnexpectedEOF : r.err;
    }
    auto key = deriveSealingKey(password, salt);
    if (!key.ok()) return key.err();
    // The byte read ahead above belongs to the sealed stream, so it is put back in front. Probing
    // first means a payload cut after its salt costs no key derivation.
    io::BytesReader head(std::span<const uint8_t>(&first, 1));
    io::MultiReader stream({&head, &payload});
    auto opened = strela::DecryptReader(stream, sealingConfig(std::move(*key)));
    if (!opened.ok()) return opened.err();
    return io::ReadAll(**opened);
}

}  // namespace vorex::vadmin
