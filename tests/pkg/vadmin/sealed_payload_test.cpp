// Sealed admin payloads: round trips, wrong passwords, short and damaged
// payloads, and the layout an admin client relies on (salt, then a sealed
// stream under the Argon2id key of that salt).
#include <gtest/gtest.h>

#include <argon2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "pkg/vadmin/sealed_payload.h"
#include "strela/strela.h"

namespace vorex::vadmin {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

Result<std::vector<uint8_t>> open(std::string_view password, const std::vector<uint8_t>& payload) {
    io::BytesReader r(payload);
    return DecryptData(password, r);
}

TEST(SealedPayload, SealsFreshlyAndOpensUnderTheSamePassword) {
    const auto data = bytesOf("{\"version\":\"33\",\"region\":\"eu-north-1\"}");
    auto a = EncryptData("owner-secret", data);
    auto b = EncryptData("owner-secret", data);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    EXPECT_NE(std::vector<uint8_t>(a->begin(), a->begin() + 32),
              std::vector<uint8_t>(b->begin(), b->begin() + 32));
    for (const auto* p : {&*a, &*b}) {
        auto plain = open("owner-secret", *p);
        ASSERT_TRUE(plain.ok()) << plain.err().Message();
        EXPECT_EQ(*plain, data);
    }
    // No plaintext seals to no package: the bare salt, which does not open.
    auto empty = EncryptData("owner-secret", {});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->size(), 32u);
    EXPECT_EQ(open("owner-secret", *empty).err(), io::ErrUnexpectedEOF);
}

TEST(SealedPayload, RefusesOtherPasswordsShortAndDamagedPayloads) {
    const auto data = bytesOf(std::string(70000, 'c'));  // two packages
    auto sealed = EncryptData("owner-secret", data);
    ASSERT_TRUE(sealed.ok());
    EXPECT_FALSE(open("other-secret", *sealed).ok());

    EXPECT_EQ(open("owner-secret", {}).err(), io::ErrEOF);
    EXPECT_EQ(open("owner-secret", std::vector<uint8_t>(31, 1)).err(), io::ErrUnexpectedEOF);
    EXPECT_FALSE(open("owner-secret", std::vector<uint8_t>(sealed->begin(), sealed->begin() + 32)).ok());

    // A bit flipped in the salt, in the first package, in the last byte; a
    // stream cut after its first package.
    for (size_t at : {size_t(0), size_t(31), size_t(32), size_t(100), sealed->size() - 1}) {
        auto damaged = *sealed;
        damaged[at] ^= 0x01;
        EXPECT_FALSE(open("owner-secret", damaged).ok()) << at;
    }
    auto cut = std::vector<uint8_t>(sealed->begin(), sealed->begin() + 32 + strela::maxPackageSize);
    EXPECT_FALSE(open("owner-secret", cut).ok());
}

TEST(SealedPayload, LayoutIsTheSaltThenAStreamUnderTheDerivedKey) {
    const auto data = bytesOf("hello admin");
    auto sealed = EncryptData("pw-12345678", data);
    ASSERT_TRUE(sealed.ok());
    ASSERT_GT(sealed->size(), 32u);
    // The key as the Argon2id reference computes it from the payload's salt.
    std::vector<uint8_t> key(32);
    ASSERT_EQ(argon2id_hash_raw(1, 65536, 4, "pw-12345678", 11, sealed->data(), 32, key.data(), key.size()),
              ARGON2_OK);
    auto viaLib = deriveSealingKey("pw-12345678", std::span<const uint8_t>(sealed->data(), 32));
    ASSERT_TRUE(viaLib.ok());
    EXPECT_EQ(*viaLib, key);
    EXPECT_EQ((*sealed)[32], strela::Version20);

    strela::Config cfg;
    cfg.Key = key;
    io::BytesReader stream(std::span<const uint8_t>(sealed->data() + 32, sealed->size() - 32));
    std::vector<uint8_t> plain;
    struct sink : io::Writer {
        std::vector<uint8_t>* out;
        io::WriteResult Write(std::span<const uint8_t> p) override {
            out->insert(out->end(), p.begin(), p.end());
            return {p.size(), {}};
        }
    } w;
    w.out = &plain;
    EXPECT_FALSE(strela::Decrypt(w, stream, cfg).err);
    EXPECT_EQ(plain, data);

    // And the other way: a stream sealed by hand behind a salt of our choosing.
    std::vector<uint8_t> salt(32, 7), manual = salt;
    auto k2 = deriveSealingKey("pw-12345678", salt);
    ASSERT_TRUE(k2.ok());
    strela::Config c2;
    c2.Key = *k2;
    io::BytesReader src(data);
    auto enc = strela::EncryptReader(src, c2);
    ASSERT_TRUE(enc.ok());
    ASSERT_FALSE(io::ReadAllInto(**enc, manual));
    auto back = open("pw-12345678", manual);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);
}

TEST(SealedPayload, ManyAtOnceAllOpen) {
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; i++) {
        ts.emplace_back([&, i] {
            const auto data = bytesOf("payload " + std::to_string(i));
            auto s = EncryptData("owner-secret", data);
            if (!s.ok()) return;
            auto p = open("owner-secret", *s);
            if (p.ok() && *p == data) good++;
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace vorex::vadmin
