// The object-encryption glue: range mapping (worked figures and a brute-force
// reference over random layouts), round trips of single and multipart
// objects under SSE-C and SSE-S3, key rotation, ETags and the read checks.
#include "cmd/sse/object_encryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/header.h"
#include "cmd/crypto/crypto_test_util.h"
#include "cmd/crypto/error.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/response/api_errors.h"
#include "strela/strela.h"

namespace vorex {
namespace {

using crypto::testing::clientKeyHeaders;
using crypto::testing::filled;
using crypto::testing::parsedClientKey;

// The same length and seed give the same bytes, because mt19937_64 has a fixed sequence, so a
// failing layout can be run again unchanged.
std::string sseRandom(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A read error is recorded as a test failure and an empty string returned, which suits sealing,
// where reading must succeed. Reads that are expected to fail go through readRange, which hands
// the error back.
std::string readAllText(io::Reader& r) {
    auto all = io::ReadAll(r);
    EXPECT_TRUE(all.ok()) << all.err().Message();
    return all.ok() ? std::string(all->begin(), all->end()) : "";
}

// A stored object: its metadata, parts and sealed bytes, as the object layer
// would hold them.
struct storedObject {
    // info.Size and the part sizes count sealed bytes: 32 more than the plain bytes for each
    // package of up to 65536. A test that shortens sealed must lower these sizes too, or the range
    // mapping relies on bytes that are not there.
    ObjectInfo info;
    std::string sealed;
};

// The tests share server-wide KMS settings, set before each test and cleared after it, so a test
// may replace or drop them without affecting the next.
class ObjectEncryption : public ::testing::Test {
protected:
    void SetUp() override {
        installObjectEncryption();
        crypto::KMSSettings s;
        s.Service = crypto::newMasterKeyKMS(filled(0x42));
        s.KeyID = "my-key";
        crypto::setServerKMSSettings(std::move(s));
    }
    void TearDown() override { crypto::setServerKMSSettings({}); }

    const std::array<uint8_t, 32> keyA = filled(0xa1);
    const std::array<uint8_t, 32> keyB = filled(0xb2);

    // An SSE-S3 object is read without key headers because the server unseals its key itself; key
    // is ignored in that case.
    http::Header readHeaders(bool sseS3, const std::array<uint8_t, 32>& key) const {
        return sseS3 ? http::Header{} : clientKeyHeaders(key);
    }

    // One stream, sealed as a PUT seals it.
    storedObject single(const std::string& plain, bool sseS3, const std::array<uint8_t, 32>& key) {
        storedObject o;
        o.info.Bucket = "bucket";
        o.info.Name = "dir/object";
        o.info.ETag = "0123456789abcdef0123456789abcdef-1";
        io::BytesReader src(AsBytes(plain));
        const crypto::ClientKey ck = parsedClientKey(key);
        // This call both writes the encryption entries into UserDefined and returns the sealing
        // reader, so the metadata in o belongs to exactly these sealed bytes. A null client key
        // goes with SSE-S3.
        auto sealed = newEncryptReader(src, sseS3 ? nullptr : &ck, "bucket", "dir/object", o.info.UserDefined, sseS3);
        EXPECT_TRUE(sealed.ok()) << sealed.err().Message();
        o.sealed = readAllText(*sealed->reader);
        // The stored length, not the plain one: 200000 plain bytes fill three packages of 65536
        // and one of 3392, giving 200000 + 4 * 32 = 200128.
        o.info.Size = int64_t(o.sealed.size());
        return o;
    }

    // Parts numbered as given, each sealed with its part key.
    storedObject multipart(const std::vector<std::string>& parts, const std::vector<int>& numbers, bool sseS3,
                           const std::array<uint8_t, 32>& key) {
        storedObject o;
        o.info.Bucket = "bucket";
        o.info.Name = "dir/object";
        // The dash and part count matter on the erasure backend set below, where an ETag of 32
        // bare hex digits makes isEncryptedMultipart answer false.
        o.info.ETag = "0123456789abcdef0123456789abcdef-" + std::to_string(parts.size());
        o.info.backendType = BackendType::Erasure;
        const crypto::ClientKey ck = parsedClientKey(key);
        // One object key serves the whole upload, so the metadata has to be made before the first
        // part is sealed.
        auto objectKey = newEncryptMetadata(sseS3 ? nullptr : &ck, "bucket", "dir/object", o.info.UserDefined, sseS3);
        EXPECT_TRUE(objectKey.ok());
        // Without this entry isEncryptedMultipart answers false, and the joined parts would be
        // taken for one stream.
        o.info.UserDefined[std::string(crypto::MetaMultipart)] = "";
        for (size_t i = 0; i < parts.size(); i++) {
            io::BytesReader src(AsBytes(parts[i]));
            // The part's number goes in, not its index, since reading must arrive at the same key
            // from the number kept in Parts. With numbers {1, 3, 7} the second part is sealed as
            // part 3.
            auto sealed = newPartEncryptReader(src, *objectKey, numbers[i]);
            EXPECT_TRUE(sealed.ok());
            std::string bytes = readAllText(*sealed->reader);
            ObjectPartInfo part;
            part.Number = numbers[i];
            part.Size = int64_t(bytes.size());
            o.info.Parts.push_back(part);
            o.sealed += bytes;
        }
        o.info.Size = int64_t(o.sealed.size());
        return o;
    }

    // The plain range as the object readers serve it: the stored window,
    // then skip and length.
    Result<std::string> readRange(const storedObject& o, const HTTPRangeSpec* rs, const http::Header& h,
                                  bool copySource = false) {
        // The mapping yields the sealed window, the package number at its start and the index of
        // its first part. DecryptBlocksRequestR needs the last two to begin in the middle of an
        // object.
        DecryptedRange dr = GetDecryptedRange(o.info, rs);
        if (dr.err) return dr.err;
        auto size = DecryptedSize(o.info);
        if (!size.ok()) return size.err();
        // The range counts plain bytes, so its length is resolved against the plain size and not
        // against info.Size. A null range means the whole object.
        auto length = GetLength(rs, *size);
        if (!length.ok()) return length.err();
        auto window = std::make_shared<io::BytesReader>(
            AsBytes(std::string_view(o.sealed).substr(size_t(dr.encOff), size_t(dr.encLength))));
        auto r = DecryptBlocksRequestR(window, h, dr.seqNumber, dr.partStart, o.info, copySource);
        if (!r.ok()) return r.err();
        // The window opens on a package boundary, because a package can be authenticated only as a
        // whole, so the plain bytes ahead of the range are decrypted and dropped.
        if (io::CopyResult c = io::CopyN(io::Discard, **r, dr.skipLen); c.err) return c.err;
        std::string out(size_t(*length), '\0');
        std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(out.data()), out.size());
        // ReadFull turns a stream that ends early into an error, so a short result is not mistaken
        // for the full range.
        if (io::ReadResult rr = io::ReadFull(**r, buf); rr.err) return rr.err;
        return out;
    }
};

// ---- range mapping ---------------------------------------------------------

ObjectInfo sizedObject(int64_t size, std::vector<int64_t> partSizes = {}) {
    ObjectInfo oi;
    oi.Size = size;
    // The presence of a sealed key marks the object as encrypted. The size and range functions do
    // not open it, so they can be tested without real keys or data.
    oi.UserDefined[std::string(crypto::MetaSealedKeySSEC)] = "x";
    if (!partSizes.empty()) {
        oi.UserDefined[std::string(crypto::MetaMultipart)] = "";
        oi.ETag = "abc-2";
        int n = 1;
        for (int64_t s : partSizes) {
            ObjectPartInfo part;
            part.Number = n++;
            part.Size = s;
            oi.Parts.push_back(part);
        }
    }
    return oi;
}

// A full package holds 65536 plain bytes in 65568 stored ones. For bytes 70000 to 140000, 70000 /
// 65536 gives package 1, so the window opens at 65568 with 70000 - 65536 = 4464 bytes to skip.
// Byte 140000 lies in package 2, so two full packages, 131136 bytes, are read.
TEST(GetDecryptedRange, WorkedFigures) {
    struct Case {
        const char* name;
        ObjectInfo oi;
        HTTPRangeSpec rs;
        int64_t encOff, encLength, skip;
        uint32_t seq;
        int part;
    };
    const ObjectInfo one = sizedObject(200128);
    // 5245440 is 80 full packages, or 5242880 plain bytes, and 1032 is 1000 plain bytes plus 32.
    const ObjectInfo two = sizedObject(5245440 + 1032, {5245440, 1032});
    // Byte 199999 lies in package 3, stored at 3 * 65568 = 196704 and 3424 bytes long. Byte
    // 5242000 lies in package 79 of the first part, so that window is one package plus the whole
    // second part, 65568 + 1032 = 66600. In the last row the package number is 0 again, because
    // each part is a stream of its own.
    const Case cases[] = {
        {"middle of one stream", one, {false, 70000, 140000}, 65568, 131136, 4464, 1, 0},
        {"last byte of one stream", one, {false, 199999, 199999}, 196704, 3424, 3391, 3, 0},
        {"across a part boundary", two, {false, 5242000, 5242000 + 1500 - 1}, 5179872, 66600, 64656, 79, 0},
        {"the second part", two, {false, 5242880, 5242880 + 1000 - 1}, 5245440, 1032, 0, 0, 1},
    };
    for (const Case& c : cases) {
        DecryptedRange dr = GetDecryptedRange(c.oi, &c.rs);
        ASSERT_FALSE(dr.err) << c.name << ": " << dr.err.Message();
        EXPECT_EQ(dr.encOff, c.encOff) << c.name;
        EXPECT_EQ(dr.encLength, c.encLength) << c.name;
        EXPECT_EQ(dr.skipLen, c.skip) << c.name;
        EXPECT_EQ(dr.seqNumber, c.seq) << c.name;
        EXPECT_EQ(dr.partStart, c.part) << c.name;
    }
    DecryptedRange whole = GetDecryptedRange(one, nullptr);
    EXPECT_FALSE(whole.err);
    EXPECT_EQ(whole.encOff, 0);
    EXPECT_EQ(whole.encLength, 200128);
    EXPECT_EQ(whole.skipLen, 0);
}

TEST(GetDecryptedRange, InvalidSizesAndPlainObjects) {
    HTTPRangeSpec rs{false, 0, 9};
    // After one full package, a rest of 1 to 32 bytes cannot be another: 32 bytes are overhead, so
    // at least 33 are needed to carry data.
    for (int64_t rest : {1, 17, 32}) {
        EXPECT_EQ(GetDecryptedRange(sizedObject(65568 + rest), &rs).err, errObjectModifiedCompromised) << rest;
        EXPECT_EQ(DecryptedSize(sizedObject(65568 + rest)).err(), errObjectModifiedCompromised) << rest;
    }
    // A part with an impossible size is not read as encrypted in parts at all,
    // and the object's own size is no valid stream either.
    ObjectInfo badPart = sizedObject(65568 + 40, {65568, 40 + 0});
    badPart.Parts[1].Size = 20;
    EXPECT_FALSE(isEncryptedMultipart(badPart));
    // Without encryption entries both functions return an error instead of taking the size as
    // plain, so callers have to find out first whether the object is encrypted.
    ObjectInfo plain;
    plain.Size = 10;
    EXPECT_EQ(GetDecryptedRange(plain, &rs).err.Message(), "Object is not encrypted");
    EXPECT_EQ(DecryptedSize(plain).err().Message(), "Cannot compute decrypted size of an unencrypted object");
    // 132 stored bytes hold 100 plain ones, numbered 0 to 99, so a range from 100 starts just past
    // the end.
    HTTPRangeSpec past{false, 100, 200};
    EXPECT_EQ(GetDecryptedRange(sizedObject(132), &past).err, errInvalidRange);
}

// One object is changed step by step, so each answer follows from the change just before it and
// the order of the steps matters.
TEST(IsEncryptedMultipart, Conditions) {
    ObjectInfo oi = sizedObject(2000, {1032, 968});
    EXPECT_TRUE(isEncryptedMultipart(oi));
    oi.backendType = BackendType::Erasure;
    EXPECT_TRUE(isEncryptedMultipart(oi));
    oi.ETag = std::string(32, 'a');  // a single PUT's MD5 on the erasure backend
    EXPECT_FALSE(isEncryptedMultipart(oi));
    // The FS backend is not held to the ETag form: the same 32 digits that ruled out parts on the
    // erasure backend are accepted here.
    oi.backendType = BackendType::FS;
    EXPECT_TRUE(isEncryptedMultipart(oi));
    oi.UserDefined.erase(std::string(crypto::MetaMultipart));
    EXPECT_FALSE(isEncryptedMultipart(oi));
}

// Every random layout and range against decrypting everything and slicing.
TEST_F(ObjectEncryption, RangesAgainstABruteForceReference) {
    std::mt19937_64 rng(2024);
    // These sizes sit on and beside package limits, where an off-by-one in the mapping would show:
    // 65536 fills one package, and 65537 needs a second one for a single byte.
    const int64_t sizes[] = {0, 1, 65535, 65536, 65537, 131072, 200000};
    // The remainders by 2 and by 3 combine over six layouts, so both key schemes are tried with
    // single streams and with parts.
    for (int layout = 0; layout < 24; layout++) {
        const bool sseS3 = layout % 2 == 0;
        const bool parts = layout % 3 != 0;
        std::vector<std::string> plainParts;
        std::vector<int> numbers;
        const int n = parts ? 1 + int(rng() % 4) : 1;
        int number = 0;
        for (int i = 0; i < n; i++) {
            int64_t size = rng() % 2 ? sizes[rng() % std::size(sizes)] : int64_t(rng() % 300000);
            // Earlier parts get at least one byte, so an empty part can occur in the last place
            // alone.
            if (size == 0 && i + 1 < n) size = 1;
            plainParts.push_back(sseRandom(size_t(size), rng()));
            number += 1 + int(rng() % 3);  // part numbers with gaps
            numbers.push_back(number);
        }
        std::string whole;
        for (auto& p : plainParts) whole += p;
        storedObject o = parts ? multipart(plainParts, numbers, sseS3, keyA) : single(whole, sseS3, keyA);
        const http::Header h = readHeaders(sseS3, keyA);

        auto all = readRange(o, nullptr, h);
        ASSERT_TRUE(all.ok()) << layout << ": " << all.err().Message();
        EXPECT_EQ(*all, whole) << layout;
        // An empty object has no valid byte range, and the remainders below would divide by zero.
        if (whole.empty()) continue;
        for (int k = 0; k < 30; k++) {
            int64_t a = int64_t(rng() % whole.size());
            // Both ends are inclusive. The remainder is below size - a, so b is at most size - 1
            // and may equal a, a range of one byte.
            int64_t b = a + int64_t(rng() % (whole.size() - size_t(a)));
            if (k == 0) b = int64_t(whole.size()) - 1;  // a range that reaches the end
            HTTPRangeSpec rs{false, a, b};
            auto got = readRange(o, &rs, h);
            ASSERT_TRUE(got.ok()) << layout << " " << a << "-" << b << ": " << got.err().Message();
            ASSERT_EQ(*got, whole.substr(size_t(a), size_t(b - a + 1))) << layout << " " << a << "-" << b;
        }
        // A suffix range keeps its length as a negative Start: -5 asks for the last five bytes.
        // Here the length runs from 1 to the whole size.
        HTTPRangeSpec suffix{true, -int64_t(1 + rng() % whole.size()), -1};
        auto got = readRange(o, &suffix, h);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, whole.substr(whole.size() - size_t(-suffix.Start)));
    }
}

TEST_F(ObjectEncryption, OneReadCrossesOnePartBoundaryWithTheCountOfBoth) {
    // The plain sizes add up to 70013, so the range below ends on the last byte. It starts in
    // package 1 of the first part, with 69990 - 65536 = 4454 bytes to skip, and its window takes
    // in both later parts.
    storedObject o = multipart({std::string(70000, 'a'), std::string(10, 'b'), "ccc"}, {1, 3, 7}, true, keyA);
    auto in = std::make_shared<io::BytesReader>(AsBytes(o.sealed));
    HTTPRangeSpec rs{false, 69990, 70012};
    DecryptedRange dr = GetDecryptedRange(o.info, &rs);
    ASSERT_FALSE(dr.err);
    auto window = std::make_shared<io::BytesReader>(
        AsBytes(std::string_view(o.sealed).substr(size_t(dr.encOff), size_t(dr.encLength))));
    auto r = DecryptBlocksRequestR(window, {}, dr.seqNumber, dr.partStart, o.info, false);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(io::CopyN(io::Discard, **r, dr.skipLen).err);
    std::vector<uint8_t> buf(15);
    // Read is called directly because ReadFull would hide a reader that stops at the part boundary
    // and returns ten.
    io::ReadResult got = (*r)->Read(buf);
    EXPECT_EQ(got.n, 15u);  // ten of the first part, five of the second
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(10, 'a') + "bbbbb");
}

// ---- round trips and failures ----------------------------------------------

TEST_F(ObjectEncryption, WrongClientKeyAndMissingHeaders) {
    storedObject s = single(sseRandom(1000, 1), false, keyA);
    storedObject m = multipart({sseRandom(70000, 2), sseRandom(5, 3)}, {1, 2}, false, keyA);
    // A wrong key and absent headers give different errors, and the layout makes no difference to
    // which.
    for (const storedObject* o : {&s, &m}) {
        EXPECT_EQ(readRange(*o, nullptr, clientKeyHeaders(keyB)).err(), crypto::errSecretKeyNotUploadKey);
        EXPECT_EQ(readRange(*o, nullptr, {}).err(), crypto::errSSECAlgorithmNotSupported);
    }
    // An SSE-C key never comes out of nothing.
    EXPECT_EQ(decryptObjectInfo(nullptr, "bucket", "dir/object", s.info.UserDefined).err(), errSSENoClientKey);
    crypto::Metadata m2;
    EXPECT_EQ(newEncryptMetadata(nullptr, "b", "o", m2, false).err(), errSSENoClientKey);
    // A refused request must leave the metadata untouched, or an object could be marked as
    // encrypted with no key to open it.
    EXPECT_TRUE(m2.empty());
}

TEST_F(ObjectEncryption, AlteredOrShortenedStoredDataNeverGivesPlaintext) {
    const std::string plain = sseRandom(200000, 9);
    for (bool parts : {false, true}) {
        // The first part is exactly two full packages, so both layouts have the same package
        // limits and end in a package of 3392 + 32 = 3424 bytes. One set of offsets then serves
        // both.
        storedObject o = parts ? multipart({plain.substr(0, 131072), plain.substr(131072)}, {1, 2}, true, keyA)
                               : single(plain, true, keyA);
        storedObject flipped = o;
        // Stored byte 70000 lies in package 1, which spans 65568 to 131135 and holds plain bytes
        // 65536 to 131071. The range from 66000 below needs the same package, so it must fail
        // although the flipped byte is not among those asked for.
        flipped.sealed[70000] ^= 0x01;
        EXPECT_EQ(readRange(flipped, nullptr, {}).err(), strela::errAuthentication) << parts;
        HTTPRangeSpec inside{false, 66000, 66010};
        EXPECT_EQ(readRange(flipped, &inside, {}).err(), strela::errAuthentication) << parts;

        // The final package gone and the sizes made to fit: what is left is
        // a valid size, but the stream has lost its end.
        storedObject cut = o;
        cut.sealed.resize(cut.sealed.size() - 3424);
        cut.info.Size -= 3424;
        if (parts) cut.info.Parts.back().Size -= 3424;
        EXPECT_EQ(readRange(cut, nullptr, {}).err(), strela::errUnexpectedEOF) << parts;
        // The reduced sizes promise 196608 plain bytes, and this range ends on the last of them.
        // The package holding it is intact, yet reading up to the end must still notice that the
        // final package did not come.
        HTTPRangeSpec toEnd{false, 196000, 196607};
        EXPECT_EQ(readRange(cut, &toEnd, {}).err(), strela::errUnexpectedEOF) << parts;
        HTTPRangeSpec before{false, 1000, 2000};  // ends inside: read as stored
        EXPECT_EQ(*readRange(cut, &before, {}), plain.substr(1000, 1001)) << parts;
    }
}

TEST_F(ObjectEncryption, SSES3NeedsTheKeyService) {
    // This takes away the key service that SetUp installed. The request must then fail instead of
    // storing plain data, and must leave no encryption entries behind.
    crypto::setServerKMSSettings({});
    crypto::Metadata m;
    io::BytesReader src(AsBytes(std::string("x")));
    EXPECT_EQ(newEncryptReader(src, nullptr, "b", "o", m, true).err(), errKMSNotConfiguredForObject);
    EXPECT_TRUE(m.empty());
}

TEST_F(ObjectEncryption, RequestParsing) {
    http::Header both;
    both.Set("X-Amz-Server-Side-Encryption", "AES256");
    // A single customer-key header beside the SSE-S3 one is enough for the conflict, which is
    // reported ahead of the missing algorithm and key.
    both.Set("X-Amz-Server-Side-Encryption-Customer-Key-Md5", "x");
    crypto::Metadata m;
    io::BytesReader src(AsBytes(std::string("x")));
    EXPECT_EQ(EncryptRequest(src, both, "b", "o", m).err(), crypto::errSSECWithSSES3);
    EXPECT_EQ(ParseSSECustomerHeader(both).err(), crypto::errSSECWithSSES3);
    // Here the conflict is between the headers and the source object: a copy-source client key
    // does not fit an object stored under SSE-S3.
    storedObject s3 = single("abc", true, keyA);
    EXPECT_EQ(ParseSSECopyCustomerRequest(clientKeyHeaders(keyA, true), s3.info.UserDefined).err(),
              crypto::errSSECWithSSES3);

    http::Header kms;
    kms.Set("X-Amz-Server-Side-Encryption", "aws:kms");
    // This check answers false for aws:kms, yet putOpts below still sets encryption for the same
    // header, so the one cannot stand in for the other.
    EXPECT_FALSE(hasServerSideEncryptionHeader(kms));
    auto kmsOpts = putOpts(kms, nullptr);
    ASSERT_TRUE(kmsOpts.ok());
    ASSERT_TRUE(kmsOpts->ServerSideEncryption);
    // Copy-source options carry no metadata without copy-source headers.
    crypto::Metadata given{{"a", "b"}};
    auto none = getDefaultOpts({}, true, &given);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->UserDefined.empty());
    EXPECT_FALSE(none->ServerSideEncryption);
    auto fromMeta = putOpts({}, &s3.info.UserDefined);
    ASSERT_TRUE(fromMeta.ok());
    EXPECT_TRUE(fromMeta->ServerSideEncryption);
}

TEST_F(ObjectEncryption, DecryptObjectInfoChecks) {
    storedObject c = single("data", false, keyA);
    storedObject s = single("data", true, keyA);
    ObjectInfo plain;
    plain.Name = "p";
    http::Header sseS3Req;
    sseS3Req.Set("X-Amz-Server-Side-Encryption", "AES256");
    // The encrypted flag is checked even where an error is expected. A missing or unsuitable key
    // still reports true, while parameters that do not apply report false, in the first row even
    // for an object that is encrypted.
    struct Case {
        const char* name;
        ObjectInfo oi;
        http::Header h;
        bool encrypted;
        Error err;
    } cases[] = {
        {"SSE-S3 header on any read", c.info, sseS3Req, false, errEncryptionParamsNotApplicable},
        {"SSE-C headers, plain object", plain, clientKeyHeaders(keyA), false, errEncryptionParamsNotApplicable},
        {"plain object", plain, {}, false, {}},
        {"SSE-C object without headers", c.info, {}, true, errObjectStoredEncrypted},
        {"SSE-S3 object with SSE-C headers", s.info, clientKeyHeaders(keyA), true, errObjectStoredEncrypted},
        {"SSE-C object with headers", c.info, clientKeyHeaders(keyA), true, {}},
        {"SSE-S3 object", s.info, {}, true, {}},
    };
    for (auto& cs : cases) {
        DecryptInfoResult got = DecryptObjectInfo(cs.oi, cs.h);
        EXPECT_EQ(got.encrypted, cs.encrypted) << cs.name;
        EXPECT_EQ(got.err, cs.err) << cs.name << ": " << got.err.Message();
    }
    // A directory entry is passed over although it carries SSE-C metadata and no headers come with
    // it, the case that fails for an ordinary object above.
    ObjectInfo dir = c.info;
    dir.Name = "dir/";
    dir.IsDir = true;
    DecryptInfoResult d = DecryptObjectInfo(dir, {});
    EXPECT_FALSE(d.encrypted);
    EXPECT_FALSE(d.err);
}

TEST_F(ObjectEncryption, ClientVisibleETags) {
    const auto md5 = MD5Sum(std::string("data"));
    const crypto::ClientKey a = parsedClientKey(keyA);
    for (bool sseS3 : {false, true}) {
        storedObject o = single("data", sseS3, keyA);
        auto objectKey = decryptObjectInfo(sseS3 ? nullptr : &a, "bucket", "dir/object", o.info.UserDefined);
        ASSERT_TRUE(objectKey.ok());
        // The ETag is sealed with the object key, so that key has to be opened from the metadata
        // first. The sealed form is longer than the 32 hex digits of an MD5.
        o.info.ETag = HexEncode(std::span<const uint8_t>(objectKey->SealETag(md5)));
        const std::string want = HexEncode(std::span<const uint8_t>(md5));
        if (sseS3) {
            EXPECT_EQ(getDecryptedETag({}, o.info, false), want);
        } else {
            // Outside a copy the stored ETag is not opened for SSE-C, even with the key in the
            // headers. The client gets the last 32 digits of the sealed form, which look like an
            // MD5 but are not the one of the data.
            EXPECT_EQ(getDecryptedETag(clientKeyHeaders(keyA), o.info, false), o.info.ETag.substr(o.info.ETag.size() - 32));
            // As a copy source, the copy-source key opens it.
            EXPECT_EQ(getDecryptedETag(clientKeyHeaders(keyA, true), o.info, true), want);
            // No key at all: the stored form.
            EXPECT_EQ(getDecryptedETag({}, o.info, true), o.info.ETag);
        }
    }
    ObjectInfo mp = sizedObject(1032, {1032});
    mp.ETag = "abcdef-1";
    EXPECT_EQ(getDecryptedETag({}, mp, false), "abcdef-1");
}

// ---- key rotation ----------------------------------------------------------

TEST_F(ObjectEncryption, SSECRotationKeepsTheDataAndLocksOutTheOldKey) {
    const std::string plain = sseRandom(150000, 4);
    storedObject o = single(plain, false, keyA);
    const std::string before = o.sealed;
    const crypto::ClientKey a = parsedClientKey(keyA), b = parsedClientKey(keyB);

    crypto::Metadata m = o.info.UserDefined;
    // Rotation seals the same object key again under the new client key. Because the object key
    // does not change, the stored data stays valid and is not rewritten.
    ASSERT_FALSE(rotateKey(&a, &b, "bucket", "dir/object", m));
    EXPECT_EQ(m.at(std::string(crypto::MetaIV)), o.info.UserDefined.at(std::string(crypto::MetaIV)));
    o.info.UserDefined = m;
    EXPECT_EQ(o.sealed, before);
    EXPECT_EQ(*readRange(o, nullptr, clientKeyHeaders(keyB)), plain);
    EXPECT_EQ(readRange(o, nullptr, clientKeyHeaders(keyA)).err(), crypto::errSecretKeyNotUploadKey);

    // A wrong old key: which error depends on whether the new one equals it.
    crypto::Metadata again = m;
    // Key a was replaced above, so it is wrong as the old key in both calls. Neither may alter the
    // metadata, since a half-changed set of entries could leave the object unreadable.
    EXPECT_EQ(rotateKey(&a, &a, "bucket", "dir/object", again), errRotationKeyIncorrect);
    EXPECT_EQ(rotateKey(&a, &b, "bucket", "dir/object", again), crypto::errSSECClientKeyInvalid);
    EXPECT_EQ(again, m);
    // The same current key: nothing changes.
    ASSERT_FALSE(rotateKey(&b, &b, "bucket", "dir/object", again));
    EXPECT_EQ(again, m);
}

TEST_F(ObjectEncryption, LegacySealedKeysAreReadAndUpgradedByRotation) {
    const std::string plain = sseRandom(1000, 5);
    storedObject o = single(plain, false, keyA);
    const crypto::ClientKey a = parsedClientKey(keyA);
    // The object key has to be taken out while the entries still have their current form; they are
    // overwritten below.
    auto objectKey = decryptObjectInfo(&a, "bucket", "dir/object", o.info.UserDefined);
    ASSERT_TRUE(objectKey.ok());
    // The same object key under the legacy sealing: SHA-256(key, IV).
    const auto iv = filled(0x77);
    auto h = NewSHA256();
    // The order of the two writes is part of the legacy format: hashing the IV first would give a
    // different sealing key.
    h->Write(keyA);
    h->Write(iv);
    std::array<uint8_t, 32> legacyKey;
    h->SumInto(legacyKey);
    auto sealedBytes = crypto::sealBytes(legacyKey, *objectKey);
    ASSERT_TRUE(sealedBytes.ok());
    // Algorithm, IV and sealed key are replaced together, because the algorithm decides how the
    // other two are used.
    o.info.UserDefined[std::string(crypto::MetaAlgorithm)] = std::string(crypto::InsecureSealAlgorithm);
    o.info.UserDefined[std::string(crypto::MetaIV)] = Base64Encode(iv);
    o.info.UserDefined[std::string(crypto::MetaSealedKeySSEC)] = Base64Encode(*sealedBytes);
    EXPECT_EQ(*readRange(o, nullptr, clientKeyHeaders(keyA)), plain);

    crypto::Metadata m = o.info.UserDefined;
    // For an object sealed the current way, rotating a key to itself changes nothing. Here it
    // seals the key anew, because the recorded algorithm is the legacy one.
    ASSERT_FALSE(rotateKey(&a, &a, "bucket", "dir/object", m));
    EXPECT_EQ(m.at(std::string(crypto::MetaAlgorithm)), crypto::SealAlgorithm);
    EXPECT_EQ(m.at(std::string(crypto::MetaIV)), Base64Encode(iv));
    o.info.UserDefined = m;
    EXPECT_EQ(*readRange(o, nullptr, clientKeyHeaders(keyA)), plain);
}

TEST_F(ObjectEncryption, SSES3RotationRewrapsUnderTheCurrentKeyID) {
    const std::string plain = sseRandom(70000, 6);
    storedObject o = single(plain, true, keyA);
    crypto::KMSSettings next;
    // The master key bytes are those from SetUp and just the key ID differs, so the data key made
    // under "my-key" can still be opened.
    next.Service = crypto::newMasterKeyKMS(filled(0x42));
    next.KeyID = "next-key";
    crypto::setServerKMSSettings(next);
    // The old key id still unseals with this master key.
    crypto::Metadata m = o.info.UserDefined;
    ASSERT_FALSE(rotateKey(nullptr, nullptr, "bucket", "dir/object", m));
    for (auto k : {crypto::MetaIV, crypto::MetaSealedKeyS3, crypto::MetaDataEncryptionKey}) {
        EXPECT_NE(m.at(std::string(k)), o.info.UserDefined.at(std::string(k))) << k;
    }
    EXPECT_EQ(m.at(std::string(crypto::MetaKeyID)), "next-key");
    storedObject rotated = o;
    rotated.info.UserDefined = m;
    EXPECT_EQ(*readRange(rotated, nullptr, {}), plain);
    // With neither kind of sealed key in the metadata there is nothing to rotate, and this is an
    // error, not a silent success.
    crypto::Metadata neither{{"x", "y"}};
    EXPECT_EQ(rotateKey(nullptr, nullptr, "bucket", "o", neither), errObjectModifiedCompromised);
}

// ---- the decrypting writers ------------------------------------------------

// A client writer that can be closed, so that the writer's Close reaches it.
class closingBuffer final : public io::WriteCloser {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override {
        text.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    Error Close() override {
        // A count instead of a flag, so that closing twice would also show.
        closed++;
        return {};
    }
    std::string text;
    int closed = 0;
};

// The whole object pushed through DecryptBlocksRequest's writer in pieces
// of random sizes; the writer's Close error, if any.
Result<std::string> writeWhole(storedObject o, const http::Header& h, std::mt19937_64& rng, bool checkWindow = true) {
    ObjectInfo info = o.info;
    auto plainSize = DecryptedSize(info);
    if (!plainSize.ok()) return plainSize.err();
    // A single stream goes in with its plain size, yet the call must still answer with the sealed
    // window checked below. A multipart object keeps its stored size.
    if (!isEncryptedMultipart(info)) info.Size = *plainSize;
    // Declared before d, so that it outlives the writer that writes into it.
    closingBuffer out;
    DecryptBlocksResult d = DecryptBlocksRequest(out, h, "bucket", "dir/object", 0, *plainSize, info);
    if (d.err) return d.err;
    if (checkWindow) {
        EXPECT_EQ(d.encOff, 0);
        EXPECT_EQ(d.encLength, int64_t(o.sealed.size()));
    }
    EXPECT_FALSE(crypto::IsEncrypted(info.UserDefined)) << "internal entries left for the client";
    std::string_view rest(o.sealed);
    while (!rest.empty()) {
        // Pieces run from 1 to 150000 bytes, so a write may end inside a package or run across
        // several, and the writer has to keep partial packages between calls.
        const size_t n = std::min<size_t>(rest.size(), 1 + rng() % 150000);
        io::WriteResult wr = d.writer->Write(AsBytes(rest.substr(0, n)));
        if (wr.err) return wr.err;
        // The count is of sealed bytes taken in, not of plain bytes passed on.
        EXPECT_EQ(wr.n, n);
        rest.remove_prefix(n);
    }
    // Close has to be checked, because a missing end is certain only once no more data will come.
    // Without it a shortened object could pass for a complete one.
    if (Error err = d.writer->Close()) return err;
    EXPECT_EQ(out.closed, 1);
    return out.text;
}

TEST_F(ObjectEncryption, DecryptingWriterGivesThePlainObject) {
    std::mt19937_64 rng(77);
    const int64_t sizes[] = {1, 65535, 65536, 65537, 200000};
    for (int layout = 0; layout < 16; layout++) {
        const bool sseS3 = layout % 2 == 0;
        // Together with the parity above, four layouts in a row cover both key schemes, each as a
        // single stream and in parts.
        const bool parts = layout % 4 >= 2;
        std::vector<std::string> plainParts;
        std::vector<int> numbers;
        const int n = parts ? 1 + int(rng() % 4) : 1;
        for (int i = 0; i < n; i++) {
            plainParts.push_back(sseRandom(size_t(sizes[rng() % std::size(sizes)]), rng()));
            numbers.push_back(2 * i + 1);  // part numbers with gaps: keys come from the numbers
        }
        std::string whole;
        for (auto& p : plainParts) whole += p;
        storedObject o = parts ? multipart(plainParts, numbers, sseS3, keyA) : single(whole, sseS3, keyA);
        auto got = writeWhole(o, readHeaders(sseS3, keyA), rng);
        ASSERT_TRUE(got.ok()) << layout << ": " << got.err().Message();
        EXPECT_EQ(*got, whole) << layout;
    }
}

TEST_F(ObjectEncryption, DecryptingWriterRefusesAlteredShortAndLongData) {
    std::mt19937_64 rng(78);
    const std::string plain = sseRandom(200000, 10);
    for (bool parts : {false, true}) {
        storedObject o = parts ? multipart({plain.substr(0, 131072), plain.substr(131072)}, {1, 2}, true, keyA)
                               : single(plain, true, keyA);
        storedObject flipped = o;
        flipped.sealed[70000] ^= 0x01;
        EXPECT_EQ(writeWhole(flipped, {}, rng).err(), strela::errAuthentication) << parts;

        // The final package gone, the sizes made to fit: the end is missed.
        storedObject cut = o;
        cut.sealed.resize(cut.sealed.size() - 3424);
        cut.info.Size -= 3424;
        if (parts) cut.info.Parts.back().Size -= 3424;
        EXPECT_EQ(writeWhole(cut, {}, rng).err(), strela::errUnexpectedEOF) << parts;

        // Wrong customer key, and SSE-C without one.
        storedObject c = parts ? multipart({plain.substr(0, 70000), plain.substr(70000)}, {4, 9}, false, keyA)
                               : single(plain, false, keyA);
        EXPECT_EQ(writeWhole(c, clientKeyHeaders(keyB), rng).err(), crypto::errSecretKeyNotUploadKey) << parts;
        EXPECT_EQ(writeWhole(c, {}, rng).err(), crypto::errSSECAlgorithmNotSupported) << parts;
    }
    // Bytes beyond the last part are refused, not dropped.
    storedObject m = multipart({sseRandom(1000, 1), sseRandom(10, 2)}, {1, 2}, true, keyA);
    // The recorded part sizes stay as they are, so the window is 1032 + 42 = 1074 bytes while 1082
    // are written. The window check is therefore turned off in the call below.
    m.sealed += "trailing";
    EXPECT_EQ(writeWhole(m, {}, rng, false).err(), errObjectModifiedCompromised);
}

}  // namespace
}  // namespace vorex
