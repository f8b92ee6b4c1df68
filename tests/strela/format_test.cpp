// The package format: the worked example against bare OpenSSL, sizes, configuration,
// cipher suite order, and damaged packages of both versions.
#include <openssl/evp.h>

#include "strela/strela_fixture.h"

namespace vorex::strela {
namespace {

using namespace testing;

// One package's AEAD by hand, for the byte-for-byte checks.
Bytes referenceAEAD(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                    std::span<const uint8_t> ad, std::span<const uint8_t> plain) {
    // Both ciphers used here give ciphertext as long as the plaintext, so the result is the
    // ciphertext followed directly by the 16-byte tag, the order a package has after its header.
    Bytes out(plain.size() + tagSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // OpenSSL takes raw pointers here and can't see the span lengths: it reads 32 key bytes and,
    // by default for both ciphers, 12 nonce bytes. Shorter spans would be read past their end.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()), 1);
    // A null output pointer tells OpenSSL that this input is associated data, authenticated but
    // not encrypted. It has to come before the plaintext.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size())), 1);
    // The final step writes no bytes for these ciphers, but the tag can be fetched only after it.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes referenceGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                   std::span<const uint8_t> plain) {
    return referenceAEAD(EVP_aes_256_gcm(), key, nonce, ad, plain);
}

// Seals 65536 + 100 bytes, so the stream is one full package of 65568 bytes and one of 132. The
// overhead is 32 bytes a package: a 16-byte header and a 16-byte tag.
TEST(SealedFormat, WorkedExampleByteForByte) {
    const Bytes plain = pattern(65636);
    const Bytes sealed = seal(plain);
    const Bytes R = testRand();
    ASSERT_EQ(sealed.size(), 65568u + 132u);

    // First package: non-final, full.
    const uint8_t* p0 = sealed.data();
    // Version 0x20, suite 0, then the payload length minus one, low byte first: 65536 is stored as
    // 0xFFFF. Storing length minus one lets a full payload fit in two bytes.
    EXPECT_EQ(Bytes(p0, p0 + 4), (Bytes{0x20, 0x00, 0xFF, 0xFF}));
    // The top bit of the first nonce byte is the final flag, so that one bit of the random value
    // is overwritten: cleared here, set in the last package.
    EXPECT_EQ(p0[4], R[0] & 0x7F);
    EXPECT_EQ(Bytes(p0 + 5, p0 + 16), Bytes(R.begin() + 1, R.end()));
    Bytes nonce0(p0 + 4, p0 + 16);
    // For sequence number 0 the header's nonce is used as it stands. The first four header bytes
    // are the associated data, so a change to version, suite or length breaks the tag.
    EXPECT_EQ(Bytes(p0 + 16, p0 + 65568),
              referenceGCM(testKey(), nonce0, Bytes{0x20, 0x00, 0xFF, 0xFF}, std::span(plain).first(65536)));

    // Second package: final, 100 bytes, sequence number 1 mixed into the nonce.
    const uint8_t* p1 = sealed.data() + 65568;
    // 100 bytes are stored as 99, which is 0x63.
    EXPECT_EQ(Bytes(p1, p1 + 4), (Bytes{0x20, 0x00, 0x63, 0x00}));
    EXPECT_EQ(p1[4], R[0] | 0x80);
    EXPECT_EQ(Bytes(p1 + 5, p1 + 16), Bytes(R.begin() + 1, R.end()));
    Bytes nonce1(p1 + 4, p1 + 16);
    // The sequence number is XORed into the nonce for the cipher only. The header still carries
    // the unmixed bytes, as the comparison with R above shows, so an opener has to count packages
    // itself.
    nonce1[8] ^= 0x01;
    EXPECT_EQ(Bytes(p1 + 16, p1 + 132),
              referenceGCM(testKey(), nonce1, Bytes{0x20, 0x00, 0x63, 0x00}, std::span(plain).subspan(65536)));

    auto back = open(sealed);
    EXPECT_FALSE(back.err);
    EXPECT_EQ(back.data, plain);
}

// Checks the other suite by the same recipe. The second package holds 5 bytes and so takes 37.
TEST(SealedFormat, ChaChaPackagesMatchTheLibrary) {
    const Bytes plain = pattern(65536 + 5);
    const Bytes sealed = seal(plain, {CHACHA20_POLY1305});
    ASSERT_EQ(sealed.size(), 65568u + 37u);
    for (uint32_t seq = 0; seq < 2; seq++) {
        const uint8_t* p = sealed.data() + seq * maxPackageSize;
        const size_t n = seq == 0 ? 65536 : 5;
        EXPECT_EQ(p[1], CHACHA20_POLY1305);
        // The nonce is copied from the header with its final flag included, so the flag is
        // authenticated through the nonce although it lies outside the four bytes of associated
        // data.
        Bytes nonce(p + 4, p + 16);
        // XOR with 0 leaves the first package's nonce alone; the second gets 1.
        nonce[8] ^= uint8_t(seq);
        EXPECT_EQ(Bytes(p + 16, p + 16 + n + 16), referenceAEAD(EVP_chacha20_poly1305(), testKey(), nonce,
                                                                 Bytes(p, p + 4), std::span(plain).subspan(seq * 65536, n)));
    }
}

// Version 1.0 allows payloads below 65536 bytes in packages before the last: 2500 bytes at 1000 a
// package give 1032 + 1032 + 532 bytes.
TEST(SealedFormat, VersionOnePackageLayout) {
    const Bytes plain = pattern(2500);
    const Bytes sealed = sealV10(plain, 1000);
    ASSERT_EQ(sealed.size(), 3 * 32 + 2500u);
    const Bytes R = testRand();
    for (uint32_t seq = 0; seq < 3; seq++) {
        const uint8_t* p = sealed.data() + seq * 1032;
        const size_t n = seq < 2 ? 1000 : 500;
        EXPECT_EQ(p[0], 0x10);
        EXPECT_EQ(p[1], 0x00);
        // The length uses the same minus-one, low-byte-first coding: 1000 is stored as 999, bytes
        // 0xE7 0x03.
        EXPECT_EQ(size_t(p[2] | p[3] << 8) + 1, n);
        // Here the sequence number stands openly in the header, low byte first, followed by eight
        // random bytes that all packages of the stream share.
        EXPECT_EQ(Bytes(p + 4, p + 8), (Bytes{uint8_t(seq), 0, 0, 0}));
        EXPECT_EQ(Bytes(p + 8, p + 16), Bytes(R.begin(), R.begin() + 8));
        // Header bytes 4 to 15 are the nonce exactly as stored, with no XOR and no final flag.
        // Nothing in the header marks the last package.
        Bytes nonce(p + 4, p + 16);
        EXPECT_EQ(Bytes(p + 16, p + 16 + n + 16),
                  referenceGCM(testKey(), nonce, Bytes(p, p + 4), std::span(plain).subspan(seq * 1000, n)));
    }
}

TEST(SealedFormat, SizeTable) {
    struct Case {
        uint64_t plain;
        uint64_t sealed;
    };
    // Each started payload of 65536 bytes costs 32 more. For example, 200000 bytes need four
    // packages, so 128 bytes are added, while 0 bytes need no package at all. Every row is checked
    // in both directions.
    const Case cases[] = {
        {0, 0},
        {1, 33},
        {32, 64},
        {65535, 65567},
        {65536, 65568},
        {65537, 65601},
        {131072, 131136},
        {200000, 200128},
        {maxDecryptedSize, maxEncryptedSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        auto e = EncryptedSize(c.plain);
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(*e, c.sealed);
        auto d = DecryptedSize(c.sealed);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(*d, c.plain);
    }
    EXPECT_EQ(EncryptedSize(maxDecryptedSize + 1).err(), errTooLarge);
    EXPECT_EQ(DecryptedSize(maxEncryptedSize + 1).err(), errTooLarge);
    // After the full packages are taken off, a remainder of 1 to 32 bytes can't be a package,
    // because the smallest is 33 bytes. 65600 leaves 32 and 65568 * 7 + 20 leaves 20.
    for (uint64_t bad : {uint64_t(1), uint64_t(32), uint64_t(65600), uint64_t(65568 * 7 + 20)}) {
        EXPECT_EQ(DecryptedSize(bad).err(), errSizeNotValid) << bad;
    }
    EXPECT_EQ(*DecryptedSize(33), 1u);
    EXPECT_EQ(*DecryptedSize(65568 + 33), 65537u);
    EXPECT_EQ(errTooLarge.Message(), "strela: size is too large for QUVA");
    EXPECT_EQ(errSizeNotValid.Message(), "strela: size is not valid");
}

// Ties the size functions to what the sealer really writes, with sizes on both sides of a package
// boundary.
TEST(SealedFormat, SealedLengthsMatchEncryptedSize) {
    for (size_t n : {size_t(0), size_t(1), size_t(32), size_t(65535), size_t(65536), size_t(65537), size_t(196608),
                     size_t(196615)}) {
        SCOPED_TRACE(n);
        const Bytes sealed = seal(pattern(n));
        EXPECT_EQ(sealed.size(), *EncryptedSize(n));
        EXPECT_EQ(*DecryptedSize(sealed.size()), n);
    }
    // A 32-byte plaintext is one final package of 64 bytes.
    const Bytes small = seal(pattern(32));
    ASSERT_EQ(small.size(), 64u);
    // headerV20 wraps a mutable pointer, hence the cast. The bytes are only read here.
    EXPECT_TRUE(headerV20{const_cast<uint8_t*>(small.data())}.IsFinal());
    // 65537 bytes: a full non-final package and a final one of one byte.
    const Bytes two = seal(pattern(65537));
    ASSERT_EQ(two.size(), 65601u);
    EXPECT_FALSE(headerV20{const_cast<uint8_t*>(two.data())}.IsFinal());
    EXPECT_TRUE(headerV20{const_cast<uint8_t*>(two.data() + 65568)}.IsFinal());
    // Length() gives the real byte count, with the stored minus-one already undone.
    EXPECT_EQ(headerV20{const_cast<uint8_t*>(two.data() + 65568)}.Length(), 1u);
}

TEST(SealedConfig, DefaultsAndChecks) {
    struct Case {
        const char* name;
        uint8_t min, max;
        size_t keyLen;
        std::vector<uint8_t> suites;
        size_t payload;
        vorex::Error want;
    };
    // A zero version, empty suite list or zero payload asks for the default. Rows with two faults
    // pin the order of the checks: a bad version is reported even when the key is short too. The
    // last row shows that versions between the two known ones are accepted as bounds.
    const Case cases[] = {
        {"defaults", 0, 0, 32, {}, 0, {}},
        {"min 0x21", 0x21, 0, 32, {}, 0, errUnknownMinVersion},
        {"min 0x21 before key", 0x21, 0, 16, {}, 0, errUnknownMinVersion},
        {"max 0x21", 0, 0x21, 16, {}, 0, errUnknownMaxVersion},
        {"short key", 0, 0, 16, {}, 0, errInvalidKeySize},
        {"long key", 0x20, 0x20, 33, {}, 0, errInvalidKeySize},
        {"three suites", 0, 0, 32, {0, 1, 0}, 0, errTooManyCipherSuites},
        {"suite 2", 0, 0, 32, {2}, 0, errUnknownCipherSuite},
        {"payload", 0, 0, 32, {}, 65537, errPayloadTooLarge},
        {"min above max", 0x20, 0x10, 32, {}, 0, errVersionOrder},
        {"between versions", 0x15, 0x18, 32, {1}, 65536, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        cfg.MinVersion = c.min;
        cfg.MaxVersion = c.max;
        cfg.Key = Bytes(c.keyLen, 7);
        cfg.CipherSuites = c.suites;
        cfg.PayloadSize = c.payload;
        // The call also fills in cfg, so the entry points below receive a configuration that has
        // already been through it. Running the defaults a second time must give the same result.
        EXPECT_EQ(setConfigDefaults(cfg), c.want) << setConfigDefaults(cfg).Message();
        // The entry points return the same error unchanged, before touching the stream.
        io::BytesReader none;
        sink dst;
        EXPECT_EQ(DecryptReader(none, cfg).err(), c.want);
        EXPECT_EQ(DecryptWriter(dst, cfg).err(), c.want);
    }
    Config c;
    c.Key = testKey();
    // Only the minimum is set, and the unset maximum must not come out below it.
    c.MinVersion = 0x20;
    ASSERT_FALSE(setConfigDefaults(c));
    EXPECT_EQ(c.MinVersion, 0x20);
    EXPECT_EQ(c.MaxVersion, 0x20);
    EXPECT_EQ(c.PayloadSize, 65536u);
    EXPECT_NE(c.Rand, nullptr);
    EXPECT_EQ(c.CipherSuites, defaultCipherSuites());
    EXPECT_EQ(errVersionOrder.Message(), "strela: minimum version cannot be larger than maximum version");
}

// The flag says whether the processor has AES instructions. It changes only the order: the first
// suite in the list is the one used for sealing.
TEST(SealedConfig, SuiteOrderFollowsProcessor) {
    EXPECT_EQ(defaultCipherSuites(true), (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(defaultCipherSuites(false), (std::vector<uint8_t>{1, 0}));
    // A processor without AES instructions seals with ChaCha20-Poly1305; both orders
    // open both suites.
    const Bytes plain = pattern(70000);
    for (auto sealOrder : {defaultCipherSuites(false), defaultCipherSuites(true)}) {
        const Bytes sealed = seal(plain, sealOrder);
        // Byte 1 of a package is its suite. 70000 bytes make two packages, so the second one's
        // suite byte is at 65568 + 1.
        EXPECT_EQ(sealed[1], sealOrder[0]);
        EXPECT_EQ(sealed[65568 + 1], sealOrder[0]);
        for (auto openOrder : {defaultCipherSuites(false), defaultCipherSuites(true)}) {
            Config c;
            c.CipherSuites = openOrder;
            auto back = open(sealed, c);
            EXPECT_FALSE(back.err) << back.err.Message();
            EXPECT_EQ(back.data, plain);
        }
        // An opener that does not allow the suite refuses it.
        Config only;
        // The suite numbers are 0 and 1, so 1 minus the one used for sealing names the other.
        only.CipherSuites = {uint8_t(1 - sealOrder[0])};
        EXPECT_EQ(open(sealed, only).err, errUnsupportedCipher);
    }
}

// As gives a pointer to this package's own Error type, or null when the error is of another kind,
// as the key size error is. Dereferencing compares the texts.
TEST(SealedFormat, ErrorsCompareByText) {
    EXPECT_EQ(*errAuthentication.As<Error>(), Error("strela: authentication failed"));
    EXPECT_FALSE(*errAuthentication.As<Error>() == *errPayloadSize.As<Error>());
    EXPECT_EQ(errInvalidKeySize.As<Error>(), nullptr);
    EXPECT_EQ(errUnexpectedData.Message(), "strela: unexpected data after final package");
    EXPECT_EQ(errNonceMismatch.Message(), "strela: header nonce mismatch");
}

// One damaged stream and the error it must give on every opening path.
struct Damage {
    const char* name;
    Bytes sealed;
    // The expected error is given separately for opening through a reader and through a writer.
    // All entries below expect the same from both.
    vorex::Error reader;
    vorex::Error writer;
};

// Builds the damaged streams from three full packages and a final one of 100 bytes. With P as the
// package size, the final package starts at 3 * P and is 132 bytes long.
std::vector<Damage> damagedV20() {
    const Bytes plain = pattern(3 * 65536 + 100);
    const Bytes good = seal(plain);
    std::vector<Damage> out;
    // Edits a fresh copy of the good stream, so the damages don't add up from one entry to the
    // next.
    auto add = [&](const char* name, auto edit, vorex::Error reader, vorex::Error writer) {
        Bytes b = good;
        edit(b);
        out.push_back({name, std::move(b), reader, writer});
    };
    constexpr size_t P = maxPackageSize;
    add("ciphertext bit", [](Bytes& b) { b[P + 100] ^= 1; }, errAuthentication, errAuthentication);
    add("tag bit", [](Bytes& b) { b[2 * P - 1] ^= 0x80; }, errAuthentication, errAuthentication);
    // The stored length drops from 0xFFFF to 0xFF00, meaning 65281 bytes. A package without the
    // final flag must be full, so this is a size error and not an authentication error.
    add("length field", [](Bytes& b) { b[P + 2] = 0x00; }, errPayloadSize, errPayloadSize);
    add("final flag set on first", [](Bytes& b) { b[4] |= 0x80; }, errAuthentication, errAuthentication);
    // The flag is left out when a header's nonce is compared with the first one's, since an honest
    // last package differs there too. The changed nonce then fails authentication.
    add("final flag set on second", [](Bytes& b) { b[P + 4] |= 0x80; }, errAuthentication, errAuthentication);
    // Without its flag the last package claims to be a middle one, and a middle package of 100
    // bytes breaks the rule that those are full.
    add("final flag cleared on short final", [](Bytes& b) { b[3 * P + 4] &= 0x7F; }, errPayloadSize,
        errPayloadSize);
    // Byte 9 of a package is in its stored nonce. That must match the first package's nonce apart
    // from the flag, which gives an error of its own.
    add("random bytes differ", [](Bytes& b) { b[2 * P + 9] ^= 0x40; }, errNonceMismatch, errNonceMismatch);
    // Suite 1 is a known suite, but a stream may not change suites between packages.
    add("suite differs", [](Bytes& b) { b[P + 1] = 1; }, errUnsupportedCipher, errUnsupportedCipher);
    add("suite 7", [](Bytes& b) { b[1] = 7; }, errUnsupportedCipher, errUnsupportedCipher);
    add("version byte", [](Bytes& b) { b[P] = 0x10; }, errUnsupportedVersion, errUnsupportedVersion);
    // The two headers are identical, so only the sequence number mixed into the nonce reveals the
    // swap. Repeating or dropping a package is caught in the same way.
    add("packages swapped",
        [](Bytes& b) { std::swap_ranges(b.begin(), b.begin() + long(P), b.begin() + long(P)); },
        errAuthentication, errAuthentication);
    add("package repeated",
        [](Bytes& b) { std::copy(b.begin(), b.begin() + long(P), b.begin() + long(P)); }, errAuthentication,
        errAuthentication);
    add("package dropped", [](Bytes& b) { b.erase(b.begin() + long(P), b.begin() + long(2 * P)); },
        errAuthentication, errAuthentication);
    // 127 of the last package's 132 bytes remain, which disagrees with its length field.
    add("cut inside last package", [](Bytes& b) { b.resize(b.size() - 5); }, errPayloadSize, errPayloadSize);
    add("cut inside a full package", [](Bytes& b) { b.resize(P + 1000); }, errPayloadSize, errPayloadSize);
    add("cut to 20 bytes", [](Bytes& b) { b.resize(20); }, errPayloadSize, errPayloadSize);
    // A short final package is measured together with what follows it: 133 bytes against a stated
    // 132. That makes it a size error; only data after a full final package gives
    // errUnexpectedData.
    add("byte after short final", [](Bytes& b) { b.push_back(0); }, errPayloadSize, errPayloadSize);
    add("package appended", [&](Bytes& b) { b.insert(b.end(), good.begin(), good.begin() + long(P)); },
        errPayloadSize, errPayloadSize);
    return out;
}

TEST(SealedFormat, DamagedVersionTwoStreamsFail) {
    for (const auto& d : damagedV20()) {
        SCOPED_TRACE(d.name);
        // Output buffers below, at and above one payload must all report the same error.
        for (size_t buf : {size_t(1000), size_t(65536), size_t(1) << 20}) {
            auto r = open(d.sealed, {}, buf);
            EXPECT_EQ(r.err, d.reader) << r.err.Message();
        }
        for (size_t chunk : {size_t(1), size_t(4096), size_t(1) << 20}) {
            if (chunk == 1 && d.sealed.size() > 300000) continue;
            auto w = openByWriter(d.sealed, {}, chunk);
            EXPECT_EQ(w.err, d.writer) << w.err.Message();
        }
    }
}

// The last package is full here, so its size can't reveal the surplus. The opener has to look past
// it, whether one byte, part of a package or a whole package follows.
TEST(SealedFormat, FullFinalPackageFollowedByData) {
    const Bytes good = seal(pattern(2 * 65536));
    ASSERT_EQ(good.size(), 2 * maxPackageSize);
    for (size_t extra : {size_t(1), size_t(40), maxPackageSize}) {
        Bytes b = good;
        b.insert(b.end(), good.begin(), good.begin() + long(extra));
        EXPECT_EQ(open(b).err, errUnexpectedData) << extra;
        EXPECT_EQ(open(b, {}, 100).err, errUnexpectedData) << extra;
        EXPECT_EQ(openByWriter(b).err, errUnexpectedData) << extra;
        EXPECT_EQ(openByWriter(b, {}, 7).err, errUnexpectedData) << extra;
    }
}

TEST(SealedFormat, DamagedVersionOneStreamsFail) {
    const Bytes plain = pattern(3 * 65536 + 100);
    const Bytes good = sealV10(plain);
    constexpr size_t P = maxPackageSize;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        vorex::Error want;
    };
    // Differences from version 2.0 show here. The sequence number is readable in the header, so a
    // swap gets its own error, and changed random bytes surface as an authentication failure
    // instead of a nonce mismatch.
    const Case cases[] = {
        {"packages swapped", [](Bytes& b) { std::swap_ranges(b.begin(), b.begin() + long(P), b.begin() + long(P)); },
         errSequenceNumber},
        {"ciphertext bit", [](Bytes& b) { b[P + 77] ^= 4; }, errAuthentication},
        {"random bytes differ", [](Bytes& b) { b[P + 9] ^= 4; }, errAuthentication},
        {"suite 3", [](Bytes& b) { b[1] = 3; }, errUnsupportedCipher},
        {"version byte", [](Bytes& b) { b[P] = 0x20; }, errUnsupportedVersion},
        {"cut inside header", [](Bytes& b) { b.resize(P + 10); }, errPayloadSize},
        {"cut inside package", [](Bytes& b) { b.resize(P + 100); }, errPayloadSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.edit(b);
        // Zero leaves the version to be detected from the stream, while Version10 fixes it. Both
        // must give the same errors.
        for (uint8_t v : {uint8_t(0), Version10}) {
            Config cfg;
            cfg.MinVersion = v;
            cfg.MaxVersion = v;
            EXPECT_EQ(open(b, cfg).err, c.want);
            EXPECT_EQ(open(b, cfg, 333).err, c.want);
            EXPECT_EQ(openByWriter(b, cfg).err, c.want);
            EXPECT_EQ(openByWriter(b, cfg, 1000).err, c.want);
        }
    }
}

// Drives the package opener directly, without a stream object around it, to see its state after a
// failure.
TEST(SealedFormat, FailedOpenLeavesSequenceNumber) {
    const Bytes sealed = seal(pattern(100));
    Config c;
    c.Key = testKey();
    ASSERT_FALSE(setConfigDefaults(c));
    auto o = authDecV20::New(c);
    ASSERT_TRUE(o.ok());
    Bytes bad = sealed;
    bad[50] ^= 1;
    Bytes out(100);
    EXPECT_EQ(o->Open(out.data(), bad), errAuthentication);
    // The counter and the final mark may move only after a package authenticates. Otherwise the
    // intact package could not be opened below.
    EXPECT_EQ(o->SeqNum, 0u);
    EXPECT_FALSE(o->finalized);
    EXPECT_EQ(out, Bytes(100, 0)) << "unauthenticated plaintext left behind";
    EXPECT_FALSE(o->Open(out.data(), sealed));
    EXPECT_EQ(o->SeqNum, 1u);
    EXPECT_TRUE(o->finalized);
    EXPECT_EQ(out, pattern(100));
    // Once the final package has been opened, even a genuine package is refused.
    EXPECT_EQ(o->Open(out.data(), sealed), errUnexpectedData);
}

TEST(SealedSealer, RefusesToSealAfterFinal) {
    auto rb = testRand();
    io::BytesReader rand(rb);
    Config c = configWith(rand);
    ASSERT_FALSE(setConfigDefaults(c));
    auto s = authEncV20::New(c);
    ASSERT_TRUE(s.ok());
    Bytes pkg(maxPackageSize);
    Bytes payload(10, 1);
    EXPECT_FALSE(s->SealFinal(pkg.data(), payload));
    // Sealing after the final package is a caller's mistake, so it throws instead of returning an
    // error.
    EXPECT_THROW(ignoreError(s->Seal(pkg.data(), payload), "throws"), CriticalError);
}

TEST(SealedSealer, RefusesToRepeatANonce) {
    auto rb = testRand();
    io::BytesReader rand(rb);
    Config c = configWith(rand);
    // Leaves two usable numbers, 2^32-2 and 2^32-1. A third package would wrap to 0 and could use
    // a key and nonce pair again.
    c.SequenceNumber = UINT32_MAX - 1;
    ASSERT_FALSE(setConfigDefaults(c));
    auto s = authEncV20::New(c);
    ASSERT_TRUE(s.ok());
    Bytes pkg(maxPackageSize);
    Bytes payload(maxPayloadSize, 1);
    EXPECT_FALSE(s->Seal(pkg.data(), payload));
    EXPECT_FALSE(s->Seal(pkg.data(), payload));  // sequence number 2^32-1 is the last
    EXPECT_EQ(s->Seal(pkg.data(), payload), errSequenceExhausted);
    EXPECT_EQ(s->SealFinal(pkg.data(), payload), errSequenceExhausted);

    // Each sealer draws its random bytes from this source when it is made. Without the rewind the
    // next one would find the source used up.
    rand.Rewind();
    Config c1 = configWith(rand);
    // The older sealer keeps the same limit: one package at the last number, then the error.
    c1.SequenceNumber = UINT32_MAX;
    ASSERT_FALSE(setConfigDefaults(c1));
    auto s1 = authEncV10::New(c1);
    ASSERT_TRUE(s1.ok());
    EXPECT_FALSE(s1->Seal(pkg.data(), payload));
    EXPECT_EQ(s1->Seal(pkg.data(), payload), errSequenceExhausted);

    // Through the sealing reader: the third package would wrap.
    const Bytes plain = pattern(2 * 65536 + 5);
    for (size_t buf : {size_t(100), size_t(1) << 20}) {
        rand.Rewind();
        io::BytesReader src(plain);
        Config cr = configWith(rand);
        cr.SequenceNumber = UINT32_MAX - 1;
        auto r = EncryptReader(src, cr);
        ASSERT_TRUE(r.ok());
        auto d = drain(**r, buf);
        EXPECT_EQ(d.err, errSequenceExhausted);
        // The two packages sealed before the limit are still delivered ahead of the error.
        EXPECT_EQ(d.data.size(), 2 * maxPackageSize);
        // And it stays failed.
        Bytes more(10);
        EXPECT_EQ((*r)->Read(more).err, errSequenceExhausted);
    }
}

// Three bytes are too few for the nonce. The error comes from making the reader, before any read
// of the source.
TEST(SealedSealer, ShortRandomSourceFails) {
    Bytes few{1, 2, 3};
    io::BytesReader rand(few);
    io::BytesReader src;
    auto r = EncryptReader(src, configWith(rand));
    EXPECT_EQ(r.err(), io::ErrUnexpectedEOF);
}

}  // namespace
}  // namespace vorex::strela
