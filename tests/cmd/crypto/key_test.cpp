#include "cmd/crypto/key.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "base/bytes_reader.h"
#include "base/hash.h"
#include "cmd/crypto/error.h"
#include "cmd/crypto/sse.h"
#include "strela/strela.h"
#include "cmd/crypto/crypto_test_util.h"

namespace vorex::crypto {
namespace {

using testing::filled;
using testing::parsedClientKey;

ObjectKey someObjectKey() {
    auto bytes = filled(0x11);
    io::BytesReader random{std::span<const uint8_t>(bytes)};
    return GenerateKey(filled(0x22), &random);
}

// A source that delivers `n` bytes and then fails.
struct shortSource final : io::Reader {
    size_t left;
    explicit shortSource(size_t n) : left(n) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (left == 0) return {0, io::ErrEOF};
        size_t n = std::min(left, p.size());
        std::fill_n(p.begin(), n, 0xee);
        left -= n;
        return {n, {}};
    }
};

TEST(ObjectKey, GenerateKeyHashesExternalKeyAndRandomBytes) {
    auto ext = filled(0x22);
    auto rnd = filled(0x11);
    io::BytesReader random{std::span<const uint8_t>(rnd)};
    ObjectKey key = GenerateKey(ext, &random);
    auto h = NewSHA256();
    h->Write(ext);
    h->Write(rnd);
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), h->Sum());

    // The system source: two keys differ.
    EXPECT_NE(GenerateKey(ext), GenerateKey(ext));

    io::BytesReader iv{std::span<const uint8_t>(rnd)};
    EXPECT_EQ(GenerateIV(&iv), rnd);
}

TEST(ObjectKey, RandomSourceFailureAbortsTheRequest) {
    shortSource src(31);  // one byte short
    EXPECT_THROW((void)GenerateKey(filled(1), &src), CriticalError);
    shortSource src2(0);
    try {
        (void)GenerateIV(&src2);
        FAIL() << "no abort";
    } catch (const CriticalError& e) {
        EXPECT_EQ(e.err(), errNotEnoughRandomness);
    }
}

TEST(ObjectKey, SealingIsFreshAndUnsealsToTheSameKey) {
    ObjectKey key = someObjectKey();
    auto ext = filled(0x33);
    auto iv = filled(0x44);
    SealedKey a = key.Seal(ext, iv, DomainSSEC, "bucket", "object");
    SealedKey b = key.Seal(ext, iv, DomainSSEC, "bucket", "object");
    EXPECT_EQ(a.Algorithm, "QUVAv2-HMAC-SHA256");
    EXPECT_EQ(a.IV, iv);
    EXPECT_NE(a.Key, b.Key) << "fresh random bytes inside every sealing";
    for (const SealedKey* s : {&a, &b}) {
        ObjectKey out{};
        ASSERT_FALSE(out.Unseal(ext, *s, DomainSSEC, "bucket", "object"));
        EXPECT_EQ(out, key);
    }
    // The sealed key is one final version 2.0 package.
    EXPECT_EQ(a.Key[0], strela::Version20);
}

TEST(ObjectKey, SealedKeyIsBoundToExternalKeyDomainAndNames) {
    ObjectKey key = someObjectKey();
    auto ext = filled(0x33);
    SealedKey sealed = key.Seal(ext, filled(0x44), DomainSSES3, "bucket", "dir/object");
    struct Case {
        const char* name;
        std::array<uint8_t, 32> ext;
        std::string_view domain;
        std::string bucket, object;
    } cases[] = {
        {"other external key", filled(0x34), DomainSSES3, "bucket", "dir/object"},
        {"other domain", ext, DomainSSEC, "bucket", "dir/object"},
        {"other bucket", ext, DomainSSES3, "bucket2", "dir/object"},
        {"other object", ext, DomainSSES3, "bucket", "dir/object2"},
        {"moved between bucket and name", ext, DomainSSES3, "bucketdir", "object"},
        {"empty names", ext, DomainSSES3, "", ""},
    };
    for (const auto& c : cases) {
        ObjectKey out{filled(0x99)};
        auto before = out;
        EXPECT_EQ(out.Unseal(c.ext, sealed, c.domain, c.bucket, c.object), errSecretKeyNotUploadKey) << c.name;
        EXPECT_EQ(out, before) << c.name << ": a failed unsealing leaves the key alone";
    }
    SealedKey altered = sealed;
    altered.Key[20] ^= 1;
    ObjectKey out{};
    EXPECT_EQ(out.Unseal(ext, altered, DomainSSES3, "bucket", "dir/object"), errSecretKeyNotUploadKey);
    altered = sealed;
    altered.IV[0] ^= 1;
    EXPECT_EQ(out.Unseal(ext, altered, DomainSSES3, "bucket", "dir/object"), errSecretKeyNotUploadKey);
}

TEST(ObjectKey, NamesThatCleanToOnePathShareTheSealingKey) {
    ObjectKey key = someObjectKey();
    auto ext = filled(0x33);
    SealedKey sealed = key.Seal(ext, filled(0x44), DomainSSEC, "bucket", "a//b");
    for (const char* object : {"a/b", "a/./b", "a/b/", "a/c/../b"}) {
        ObjectKey out{};
        EXPECT_FALSE(out.Unseal(ext, sealed, DomainSSEC, "bucket", object)) << object;
        EXPECT_EQ(out, key) << object;
    }
}

TEST(ObjectKey, LegacySealedKeysUnsealWithoutNamesAndAreNeverWritten) {
    ObjectKey key = someObjectKey();
    auto ext = filled(0x55);
    auto iv = filled(0x66);
    // The legacy sealing key: SHA-256 of the external key and the IV.
    auto h = NewSHA256();
    h->Write(ext);
    h->Write(iv);
    std::array<uint8_t, 32> legacyKey;
    h->SumInto(legacyKey);
    auto sealedBytes = sealBytes(legacyKey, key);
    ASSERT_TRUE(sealedBytes.ok());
    ASSERT_EQ(sealedBytes->size(), 64u);
    SealedKey legacy;
    std::copy(sealedBytes->begin(), sealedBytes->end(), legacy.Key.begin());
    legacy.IV = iv;
    legacy.Algorithm = "QUVA-SHA256";

    for (auto [bucket, object] : {std::pair{"bucket", "object"}, std::pair{"other", "name"}}) {
        ObjectKey out{};
        ASSERT_FALSE(out.Unseal(ext, legacy, DomainSSEC, bucket, object)) << bucket << "/" << object;
        EXPECT_EQ(out, key);
    }
    ObjectKey out{};
    EXPECT_EQ(out.Unseal(filled(0x56), legacy, DomainSSEC, "bucket", "object"), errSecretKeyNotUploadKey);

    // Sealing again (as a key rotation does) always writes the current scheme.
    SealedKey resealed = key.Seal(ext, GenerateIV(), DomainSSEC, "bucket", "object");
    EXPECT_EQ(resealed.Algorithm, "QUVAv2-HMAC-SHA256");
    // And metadata never records the legacy label.
    EXPECT_THROW((void)ssec.CreateMetadata(nullptr, legacy), CriticalError);
}

TEST(ObjectKey, UnknownSealAlgorithmIsRefusedByName) {
    ObjectKey key = someObjectKey();
    SealedKey sealed = key.Seal(filled(1), filled(2), DomainSSEC, "b", "o");
    for (std::string label : {"", "QUVAv3-HMAC-SHA256", "quva-sha256"}) {
        sealed.Algorithm = label;
        ObjectKey out{};
        auto err = out.Unseal(filled(1), sealed, DomainSSEC, "b", "o");
        ASSERT_TRUE(err.As<crypto::Error>()) << label;
        EXPECT_EQ(err.Message(), "The sealing algorithm '" + label + "' is not supported");
    }
}

TEST(ObjectKey, PartKeys) {
    ObjectKey key = someObjectKey();
    EXPECT_NE(key.DerivePartKey(1), key.DerivePartKey(2));
    const uint8_t one[4] = {1, 0, 0, 0};
    EXPECT_EQ(key.DerivePartKey(1), HMACSHA256(key, one));
    const uint8_t big[4] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(key.DerivePartKey(0x01020304), HMACSHA256(key, big));
}

TEST(ObjectKey, ETagSealing) {
    ObjectKey key = someObjectKey();
    EXPECT_TRUE(key.SealETag({}).empty());

    auto md5 = MD5Sum(std::string_view("data"));
    auto sealed = key.SealETag(md5);
    EXPECT_EQ(sealed.size(), 48u);
    EXPECT_NE(key.SealETag(md5), sealed) << "two sealings of one ETag differ";
    auto opened = key.UnsealETag(sealed);
    ASSERT_TRUE(opened.ok()) << opened.err().Message();
    EXPECT_EQ(*opened, std::vector<uint8_t>(md5.begin(), md5.end()));

    // Up to 16 bytes is never sealed: returned as it is.
    EXPECT_EQ(*key.UnsealETag(md5), std::vector<uint8_t>(md5.begin(), md5.end()));
    EXPECT_TRUE(key.UnsealETag({})->empty());
    // 17 bytes that are no sealed stream, and a sealed ETag under another key.
    std::vector<uint8_t> junk(17, 0x20);
    auto bad = key.UnsealETag(junk);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.err().As<strela::Error>()) << bad.err().Message();
    ObjectKey other = GenerateKey(filled(9));
    EXPECT_EQ(other.UnsealETag(sealed).err(), strela::errAuthentication);
}

TEST(ObjectKey, SSECUnsealingFromRequestAndMetadata) {
    auto raw = filled(0x77);
    ClientKey client = parsedClientKey(raw);
    ObjectKey key = GenerateKey(client);
    Metadata md = ssec.CreateMetadata(nullptr, key.Seal(client, GenerateIV(), DomainSSEC, "bucket", "obj"));

    auto got = ssec.UnsealObjectKey(testing::clientKeyHeaders(raw), md, "bucket", "obj");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(*got, key);
    EXPECT_EQ(unsealObjectKey(client, md, "bucket", "other").err(), errSecretKeyNotUploadKey);
    EXPECT_EQ(ssec.UnsealObjectKey(testing::clientKeyHeaders(filled(0x78)), md, "bucket", "obj").err(),
              errSecretKeyNotUploadKey);
    // The request's header error and the metadata's error are passed on.
    EXPECT_EQ(ssec.UnsealObjectKey(http::Header{}, md, "bucket", "obj").err(), errSSECAlgorithmNotSupported);
    md.erase(std::string(MetaIV));
    EXPECT_EQ(unsealObjectKey(client, md, "bucket", "obj").err().Message(),
              "The object metadata is missing the internal encryption IV");
}

// A client key exists only as the result of parsing a request: there is no
// way to seal or unseal with an unparsed (zero) key.
static_assert(!std::is_default_constructible_v<ClientKey>);
static_assert(!std::is_constructible_v<ClientKey, std::array<uint8_t, 32>>);

}  // namespace
}  // namespace vorex::crypto
