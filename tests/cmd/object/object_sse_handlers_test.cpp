// Encrypted objects as a client meets them: PUT, GET and HEAD with SSE-C and
// SSE-S3, multipart uploads with part keys, copies and copy parts with key
// rotation, through the real router and authorisation, on a four-drive
// erasure set and on the FS layer (whose stored bytes a test can reach).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "cmd/api/s3_handler_test_env.h"
#include "cmd/crypto/crypto_test_util.h"
#include "cmd/crypto/kms.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/sse/object_encryption.h"

namespace vorex {
namespace {

using authtest::signOpts;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The same size and seed give the same bytes again, so a test can rebuild a body instead of
// keeping it. Each byte is the low byte of one generator draw.
std::string sseBody(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// One fill byte stands for a whole client key, so sseC(1) and sseC(2) are different keys. With
// copySource set, the headers describe the key of a copy's source instead of its destination.
// Entries keep the iteration order of the header map, and the first test relies on that when it
// reads entry 2 as the key's MD5.
Headers sseC(uint8_t fill, bool copySource = false) {
    Headers out;
    http::Header h = crypto::testing::clientKeyHeaders(crypto::testing::filled(fill), copySource);
    for (const auto& [k, vs] : h) out.emplace_back(k, vs.front());
    return out;
}

// Appends without replacing, so a name present in both lists is sent twice. Source and destination
// keys can be joined because their header names differ.
Headers join(Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Headers sseS3 = {{"X-Amz-Server-Side-Encryption", "AES256"}};

class SSEHandlers : public s3test::S3Handlers {
protected:
    // The base fixture comes first, then encryption is installed and a master key is set. The KMS
    // settings are shared beyond the fixture, so TearDown must clear them. Automatic encryption is
    // not switched on here; the test that wants it does so itself.
    void SetUp() override {
        S3Handlers::SetUp();
        installObjectEncryption();
        crypto::KMSSettings s;
        s.Service = crypto::newMasterKeyKMS(crypto::testing::filled(0x5a));
        s.KeyID = "my-key";
        crypto::setServerKMSSettings(std::move(s));
    }
    // Also discards changes a test made to the settings, such as AutoEncryption, before the base
    // fixture is taken down.
    void TearDown() override {
        crypto::setServerKMSSettings({});
        S3Handlers::TearDown();
    }

    utiltest::FakeResponseWriter req(const std::string& method, const std::string& target, Headers h = {},
                                     std::string body = "") {
        signOpts o;
        o.headers = std::move(h);
        o.body = std::move(body);
        return send(method, target, std::move(o));
    }
    // Asks the erasure layer directly instead of sending a request, so size, ETag and metadata
    // come back in their stored, sealed form. On failure the test is marked failed but goes on
    // with an empty ObjectInfo.
    ObjectInfo stored(const std::string& object) {
        auto oi = sets->GetObjectInfo(Context::Background(), "photos", object, ObjectOptions{});
        EXPECT_TRUE(oi.ok());
        return oi.ok() ? *oi : ObjectInfo{};
    }
    // Drops the first and last character without looking at them, so the header must be quoted:
    // "\"abc\"" gives abc. Anything shorter than two characters, such as a missing header, is
    // returned as it is.
    static std::string etagOf(const utiltest::FakeResponseWriter& w) {
        std::string e = w.header.Get("ETag");
        return e.size() >= 2 ? e.substr(1, e.size() - 2) : e;
    }
    // The headers given here decide how the whole upload is encrypted. A failed start marks the
    // test failed, and it is up to the caller to check the returned id.
    std::string upload(const std::string& object, const Headers& h) {
        auto w = req("POST", "/photos/" + object + "?uploads", h);
        EXPECT_EQ(w.status, 200) << w.body;
        return between(w.body, "<UploadId>", "</UploadId>");
    }
    // Parts are written in the order given, and quotes are added here, so ETags must be passed
    // without them. The body is returned for an expected error as well as for success.
    std::string complete(const std::string& object, const std::string& id,
                         const std::vector<std::pair<int, std::string>>& parts, int want = 200) {
        std::string doc = "<CompleteMultipartUpload>";
        for (auto& [n, e] : parts) {
            doc += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"" + e + "\"</ETag></Part>";
        }
        doc += "</CompleteMultipartUpload>";
        auto w = req("POST", "/photos/" + object + "?uploadId=" + id, {}, doc);
        EXPECT_EQ(w.status, want) << w.body;
        return w.body;
    }
};

TEST_F(SSEHandlers, SSECPutGetHeadAndRanges) {
    // An empty object, a single byte, and 5 MiB + 1. The last is 80 full packages of 64 KiB plus
    // one holding a single byte. Each round overwrites the same object, so the largest one remains
    // for the checks after the loop.
    for (size_t size : {size_t(0), size_t(1), size_t(5 * 1024 * 1024 + 1)}) {
        const std::string data = sseBody(size, size);
        auto p = req("PUT", "/photos/c", sseC(1), data);
        ASSERT_EQ(p.status, 200) << p.body;
        EXPECT_EQ(p.header.Get("X-Amz-Server-Side-Encryption-Customer-Algorithm"), "AES256");
        EXPECT_FALSE(p.header.Has("X-Amz-Server-Side-Encryption-Customer-Key"));
        // Stored sealed, never with the client's key.
        ObjectInfo oi = stored("c");
        EXPECT_TRUE(oi.UserDefined.contains(std::string(crypto::MetaSealedKeySSEC)));
        EXPECT_FALSE(oi.UserDefined.contains(std::string(crypto::SSECKey)));

        auto g = req("GET", "/photos/c", sseC(1));
        ASSERT_EQ(g.status, 200) << g.body.substr(0, 300);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
        EXPECT_TRUE(g.body == data) << size;
        EXPECT_EQ(g.header.Get("Content-Length"), std::to_string(size));
        EXPECT_EQ(g.header.Get("X-Amz-Server-Side-Encryption-Customer-Key-Md5"), sseC(1)[2].second);
        EXPECT_EQ(etagOf(g), etagOf(p));
    }
    // Rebuilds the bytes of the last loop round, which used the size as its seed too.
    const std::string data = sseBody(5 * 1024 * 1024 + 1, 5 * 1024 * 1024 + 1);
    // The range touches three packages: it starts 6 bytes before the boundary at 65536 and ends 8
    // bytes after the one at 131072. Both ends are inclusive, hence the + 1 in the expected
    // length.
    auto r = req("GET", "/photos/c", join(sseC(1), {{"Range", "bytes=65530-131080"}}));
    ASSERT_EQ(r.status, 206) << r.body;
    EXPECT_TRUE(r.body == data.substr(65530, 131080 - 65530 + 1));
    EXPECT_EQ(r.header.Get("Content-Range"), "bytes 65530-131080/" + std::to_string(data.size()));

    // A missing key is a malformed request (400), while a wrong key is a refusal (403).
    auto none = req("GET", "/photos/c");
    EXPECT_EQ(none.status, 400) << none.body;
    auto wrong = req("GET", "/photos/c", sseC(2));
    EXPECT_EQ(wrong.status, 403) << wrong.body;
    EXPECT_EQ(codeOf(wrong.body), "AccessDenied");
    EXPECT_EQ(wrong.body.find(data.substr(0, 64)), std::string::npos);
    // A HEAD answer carries no body even for an error, so the status is what tells the client the
    // key was wrong.
    auto headWrong = req("HEAD", "/photos/c", sseC(2));
    EXPECT_EQ(headWrong.status, 403);
    EXPECT_EQ(headWrong.body, "");
    auto headRight = req("HEAD", "/photos/c", sseC(1));
    EXPECT_EQ(headRight.status, 200);
    EXPECT_EQ(headRight.header.Get("Content-Length"), std::to_string(data.size()));
}

TEST_F(SSEHandlers, SSES3PutGetShowsThePlainMD5) {
    const std::string data = sseBody(200000, 3);
    // Content-Md5 is the base64 form of the raw digest, while the ETag below is the hex form of
    // the same digest. Both are taken over the plaintext.
    const std::string md5 = Base64Encode(std::span<const uint8_t>(MD5Sum(data)));
    auto p = req("PUT", "/photos/s", join(sseS3, {{"Content-Md5", md5}}), data);
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.header.Get("X-Amz-Server-Side-Encryption"), "AES256");
    const std::string plainETag = HexEncode(std::span<const uint8_t>(MD5Sum(data)));
    EXPECT_EQ(etagOf(p), plainETag);
    ObjectInfo oi = stored("s");
    // 200000 bytes fill three packages of 65536 and leave 3392 for a fourth. Each package grows by
    // 32 bytes, so 4 * 32 = 128 are added.
    EXPECT_EQ(oi.Size, 200128);         // the sealed size
    EXPECT_NE(oi.ETag, plainETag);      // the stored ETag is sealed

    auto g = req("GET", "/photos/s");
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_TRUE(g.body == data);
    EXPECT_EQ(etagOf(g), plainETag);
    EXPECT_EQ(g.header.Get("X-Amz-Server-Side-Encryption"), "AES256");
    auto r = req("GET", "/photos/s", {{"Range", "bytes=70000-140000"}});
    ASSERT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == data.substr(70000, 70001));
    // SSE-S3 headers on a read are a bad request; SSE-C headers do not fit.
    EXPECT_EQ(req("GET", "/photos/s", sseS3).status, 400);
    EXPECT_EQ(req("GET", "/photos/s", sseC(1)).status, 400);
    // Forged internal entries are refused at the door.
    auto forged = req("PUT", "/photos/f", {{"X-Amz-Meta-X-Vorex-Internal-Server-Side-Encryption-Sealed-Key", "x"}},
                      "y");
    EXPECT_EQ(forged.status, 400);
    // The value is empty, so the name alone must be enough for a refusal. The same entry is tried
    // on a multipart start and on a copy that replaces metadata, since both of these also take
    // metadata from the client.
    const Headers forgedMeta = {{"X-Amz-Meta-X-Vorex-Internal-Encrypted-Multipart", ""}};
    EXPECT_EQ(req("POST", "/photos/f?uploads", forgedMeta).status, 400);
    auto forgedCopy = req("PUT", "/photos/f",
                          join(forgedMeta, {{"X-Amz-Copy-Source", "photos/s"}, {"X-Amz-Metadata-Directive", "REPLACE"}}));
    EXPECT_EQ(forgedCopy.status, 400);
    EXPECT_FALSE(exists("f"));
}

TEST_F(SSEHandlers, AutoEncryptionMakesPlainUploadsSSES3) {
    // Starts from a copy of the current settings so that the master key from SetUp stays in place.
    crypto::KMSSettings s = *crypto::serverKMSSettings();
    s.AutoEncryption = true;
    crypto::setServerKMSSettings(s);
    auto p = req("PUT", "/photos/auto", {}, "plain text");
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.header.Get("X-Amz-Server-Side-Encryption"), "AES256");
    EXPECT_TRUE(isSSES3Metadata(stored("auto").UserDefined));
    EXPECT_EQ(req("GET", "/photos/auto").body, "plain text");
    // SSE-C stays SSE-C.
    ASSERT_EQ(req("PUT", "/photos/autoc", sseC(4), "k").status, 200);
    EXPECT_FALSE(isSSES3Metadata(stored("autoc").UserDefined));
}

TEST_F(SSEHandlers, MultipartUploadsSealEachPartWithItsOwnKey) {
    // 5 MiB is the smallest size S3 allows for a part that is not the last, so the short body has
    // to be part 2.
    const std::string a = sseBody(5 * 1024 * 1024, 11), b = sseBody(1000, 12);
    for (bool customer : {false, true}) {
        const Headers keyed = customer ? sseC(7) : sseS3;
        // SSE-S3 parts carry no encryption headers, as the upload already records the choice. With
        // SSE-C the client must send its key again for each part. The same headers serve for the
        // reads below, where SSE-S3 headers would be refused.
        const Headers partHeaders = customer ? sseC(7) : Headers{};
        const std::string id = upload("mp", keyed);
        ASSERT_FALSE(id.empty());
        // Out of order, and an SSE-C part without the key is refused.
        auto p2 = req("PUT", "/photos/mp?partNumber=2&uploadId=" + id, partHeaders, b);
        ASSERT_EQ(p2.status, 200) << p2.body;
        if (customer) {
            auto keyless = req("PUT", "/photos/mp?partNumber=1&uploadId=" + id, {}, a);
            EXPECT_EQ(keyless.status, 400);
            EXPECT_EQ(codeOf(keyless.body), "InvalidRequest");
            // A key other than the one the upload was started with is refused, and part 1 can
            // still be sent with the right key afterwards.
            EXPECT_EQ(req("PUT", "/photos/mp?partNumber=1&uploadId=" + id, sseC(8), a).status, 403);
        }
        auto p1 = req("PUT", "/photos/mp?partNumber=1&uploadId=" + id, partHeaders, a);
        ASSERT_EQ(p1.status, 200) << p1.body;

        auto list = req("GET", "/photos/mp?uploadId=" + id);
        ASSERT_EQ(list.status, 200);
        const auto listed = all(list.body, "ETag");
        ASSERT_EQ(listed.size(), 2u);
        // Part 2 was sent first, yet part 1 is listed first, so the list goes by part number. Its
        // ETag must match the one the client got from the PUT, with the quotes escaped for XML.
        EXPECT_EQ(listed[0], "&#34;" + etagOf(p1) + "&#34;");

        // The second ETag is wrong, so completion fails. The upload has to survive this, because
        // the next call completes it under the same id.
        complete("mp", id, {{1, etagOf(p1)}, {2, "0123456789abcdef0123456789abcdef"}}, 400);
        const std::string done = complete("mp", id, {{1, etagOf(p1)}, {2, etagOf(p2)}});
        EXPECT_TRUE(HasSuffix(between(done, "<ETag>", "</ETag>"), "-2")) << done;

        ObjectInfo oi = stored("mp");
        EXPECT_TRUE(isEncryptedMultipart(oi));
        auto g = req("GET", "/photos/mp", partHeaders);
        ASSERT_EQ(g.status, 200) << g.body.substr(0, 200);
        EXPECT_TRUE(g.body == a + b) << customer;
        // Crosses the part boundary at 5242880: 880 bytes come from the end of the first part and
        // 620 from the start of the second, 1500 in total.
        auto r = req("GET", "/photos/mp", join(partHeaders, {{"Range", "bytes=5242000-5243499"}}));
        ASSERT_EQ(r.status, 206);
        EXPECT_TRUE(r.body == (a + b).substr(5242000, 1500));
        // A suffix range has to be counted from the end of the plaintext. Counted over the longer
        // sealed data, it would not give exactly the second part.
        auto tail = req("GET", "/photos/mp", join(partHeaders, {{"Range", "bytes=-1000"}}));
        EXPECT_TRUE(tail.body == b);
    }
}

TEST_F(SSEHandlers, CopiesDecryptEncryptAndRotate) {
    const std::string data = sseBody(100000, 21);
    ASSERT_EQ(req("PUT", "/photos/src", sseC(1), data).status, 200);

    // SSE-C source without its copy-source key.
    auto keyless = req("PUT", "/photos/dst", {{"X-Amz-Copy-Source", "photos/src"}});
    EXPECT_EQ(keyless.status, 400);
    EXPECT_EQ(codeOf(keyless.body), "InvalidArgument");
    // Copy-source keys for a plain source do not apply.
    ASSERT_EQ(req("PUT", "/photos/plain", {}, "plain").status, 200);
    auto notApplicable = req("PUT", "/photos/dst", join(sseC(1, true), {{"X-Amz-Copy-Source", "photos/plain"}}));
    EXPECT_EQ(notApplicable.status, 400);
    EXPECT_EQ(codeOf(notApplicable.body), "InvalidRequest");

    // Decrypted into a plain copy: the plain size, no encryption entry.
    auto toPlain = req("PUT", "/photos/dst", join(sseC(1, true), {{"X-Amz-Copy-Source", "photos/src"}}));
    ASSERT_EQ(toPlain.status, 200) << toPlain.body;
    // The size must shrink back from the sealed to the plain one, or later reads would report a
    // wrong length.
    EXPECT_EQ(stored("dst").Size, int64_t(data.size()));
    EXPECT_FALSE(crypto::IsEncrypted(stored("dst").UserDefined));
    EXPECT_TRUE(req("GET", "/photos/dst").body == data);

    // SSE-C to SSE-S3 at another name, and a plain object sealed by copy.
    ASSERT_EQ(req("PUT", "/photos/s3", join(join(sseC(1, true), sseS3), {{"X-Amz-Copy-Source", "photos/src"}})).status,
              200);
    EXPECT_TRUE(req("GET", "/photos/s3").body == data);
    ASSERT_EQ(req("PUT", "/photos/sealed", join(sseC(3), {{"X-Amz-Copy-Source", "photos/plain"}})).status, 200);
    // Five bytes still take one whole package, with its 32 bytes of overhead.
    EXPECT_EQ(stored("sealed").Size, 5 + 32);
    EXPECT_EQ(req("GET", "/photos/sealed", sseC(3)).body, "plain");

    // SSE-C rotation onto itself: the data stays, only the new key opens it.
    const ObjectInfo before = stored("src");
    // Source and destination are the same object, and both keys are sent: the old one under the
    // copy-source names and the new one under the ordinary names.
    auto rot = req("PUT", "/photos/src", join(join(sseC(1, true), sseC(2)), {{"X-Amz-Copy-Source", "photos/src"}}));
    ASSERT_EQ(rot.status, 200) << rot.body;
    const ObjectInfo after = stored("src");
    EXPECT_EQ(after.Size, before.Size);
    EXPECT_EQ(after.ETag, before.ETag);
    // An SSE-C rotation keeps the IV and replaces the sealed key. The SSE-S3 rotation further down
    // differs here, as it must produce a new IV.
    EXPECT_EQ(after.UserDefined.at(std::string(crypto::MetaIV)), before.UserDefined.at(std::string(crypto::MetaIV)));
    EXPECT_NE(after.UserDefined.at(std::string(crypto::MetaSealedKeySSEC)),
              before.UserDefined.at(std::string(crypto::MetaSealedKeySSEC)));
    EXPECT_TRUE(req("GET", "/photos/src", sseC(2)).body == data);
    EXPECT_EQ(req("GET", "/photos/src", sseC(1)).status, 403);
    // A wrong old key: the rotation errors.
    auto badRot = req("PUT", "/photos/src", join(join(sseC(9, true), sseC(2)), {{"X-Amz-Copy-Source", "photos/src"}}));
    EXPECT_EQ(badRot.status, 403);

    // SSE-S3 rotation onto itself: new wrapping, same data.
    const ObjectInfo s3Before = stored("s3");
    // No copy-source key is needed, since the server holds the master key for both the old and the
    // new wrapping.
    auto s3Rot = req("PUT", "/photos/s3", join(sseS3, {{"X-Amz-Copy-Source", "photos/s3"}}));
    ASSERT_EQ(s3Rot.status, 200) << s3Rot.body;
    const ObjectInfo s3After = stored("s3");
    EXPECT_EQ(s3After.ETag, s3Before.ETag);
    EXPECT_NE(s3After.UserDefined.at(std::string(crypto::MetaIV)), s3Before.UserDefined.at(std::string(crypto::MetaIV)));
    EXPECT_TRUE(req("GET", "/photos/s3").body == data);
    // SSE-S3 to SSE-C at another name.
    ASSERT_EQ(req("PUT", "/photos/s3c", join(sseC(5), {{"X-Amz-Copy-Source", "photos/s3"}})).status, 200);
    EXPECT_TRUE(req("GET", "/photos/s3c", sseC(5)).body == data);
    EXPECT_EQ(req("GET", "/photos/s3c").status, 400);
}

TEST_F(SSEHandlers, CopyPartsIntoEncryptedUploads) {
    // Ten bytes over the minimum part size, so the whole source can serve as part 1 with a tiny
    // part after it.
    const std::string data = sseBody(5 * 1024 * 1024 + 10, 31);
    ASSERT_EQ(req("PUT", "/photos/src", sseC(1), data).status, 200);
    const std::string id = upload("cp", sseS3);
    auto part = req("PUT", "/photos/cp?partNumber=1&uploadId=" + id,
                    join(sseC(1, true), {{"X-Amz-Copy-Source", "photos/src"}}));
    ASSERT_EQ(part.status, 200) << part.body;
    auto small = req("PUT", "/photos/cp?partNumber=2&uploadId=" + id,
                     join(sseC(1, true), {{"X-Amz-Copy-Source", "photos/src"}, {"X-Amz-Copy-Source-Range", "bytes=0-9"}}));
    ASSERT_EQ(small.status, 200) << small.body;
    // The range is checked against the plain size: one byte past it is out
    // of the source.
    auto past = req("PUT", "/photos/cp?partNumber=3&uploadId=" + id,
                    join(sseC(1, true), {{"X-Amz-Copy-Source", "photos/src"},
                                         {"X-Amz-Copy-Source-Range", "bytes=0-" + std::to_string(data.size())}}));
    EXPECT_EQ(past.status, 416) << past.body;
    EXPECT_EQ(codeOf(past.body), "InvalidRange");
    // SSE-C headers for the destination of an SSE-S3 upload do not fit.
    auto misfit = req("PUT", "/photos/cp?partNumber=3&uploadId=" + id,
                      join(join(sseC(1, true), sseC(1)), {{"X-Amz-Copy-Source", "photos/src"}}));
    EXPECT_EQ(misfit.status, 400);
    EXPECT_EQ(codeOf(misfit.body), "InvalidRequest");

    // A copied part returns its ETag in the XML body, with escaped quotes. They are stripped here
    // because complete adds plain ones.
    const std::string e1 = between(part.body, "<ETag>&#34;", "&#34;</ETag>");
    const std::string e2 = between(small.body, "<ETag>&#34;", "&#34;</ETag>");
    complete("cp", id, {{1, e1}, {2, e2}});
    auto g = req("GET", "/photos/cp");
    ASSERT_EQ(g.status, 200);
    // The refused attempts at part 3 leave no trace: the object is the full source followed by its
    // first ten bytes.
    EXPECT_TRUE(g.body == data + data.substr(0, 10));
}

// The FS layer keeps an object's stored bytes in one file, where a test can
// alter them: a flipped byte never reaches the client as plaintext, and a
// key rotation leaves the file as it was.
class SSEHandlersFS : public SSEHandlers {
protected:
    // The base SetUp prepares the erasure layer, so the bucket has to be made again on the FS
    // layer before requests are sent there.
    void SetUp() override {
        SSEHandlers::SetUp();
        ASSERT_FALSE(fs.fs->MakeBucketWithLocation(Context::Background(), "photos", ""));
        setObjectLayer(fs.fs);
    }
    std::string file() const { return fs.path("photos/obj"); }
    // A file that can't be opened gives an empty string, which the size check in the test then
    // catches.
    std::string readFile() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    testing::FSLayer fs;
};

TEST_F(SSEHandlersFS, FlippedStoredByteIsAnErrorAndRotationKeepsTheFile) {
    const std::string data = sseBody(150000, 41);
    ASSERT_EQ(req("PUT", "/photos/obj", sseC(1), data).status, 200);
    const std::string sealed = readFile();
    // 150000 bytes make two full packages and one of 18928, so three times 32 bytes are added. The
    // check is fatal because the byte altered later must exist.
    ASSERT_EQ(sealed.size(), 150000u + 3 * 32);
    EXPECT_EQ(sealed.find(data.substr(1000, 64)), std::string::npos);

    auto rot = req("PUT", "/photos/obj", join(join(sseC(1, true), sseC(2)), {{"X-Amz-Copy-Source", "photos/obj"}}));
    ASSERT_EQ(rot.status, 200) << rot.body;
    // Byte for byte the same file, so the rotation touched the metadata and did not encrypt the
    // data again.
    EXPECT_TRUE(readFile() == sealed);
    EXPECT_TRUE(req("GET", "/photos/obj", sseC(2)).body == data);
    EXPECT_EQ(req("GET", "/photos/obj", sseC(1)).status, 403);

    std::string flipped = sealed;
    // Flips one bit inside the first package, which covers the first 65536 plain bytes.
    flipped[100] ^= 0x20;
    {
        // The inner block closes the stream, so the altered bytes are written out before the next
        // request reads the file.
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << flipped;
    }
    // Uses key 2, the valid one since the rotation, so a failure comes from the altered data and
    // not from the key.
    auto g = req("GET", "/photos/obj", sseC(2));
    EXPECT_NE(g.status, 200);
    EXPECT_EQ(g.body.find(data.substr(0, 64)), std::string::npos);
    // A range answer has committed its status before the first package is
    // opened: it is cut short, with none of the range's bytes.
    auto r = req("GET", "/photos/obj", join(sseC(2), {{"Range", "bytes=10-20"}}));
    EXPECT_TRUE(r.body.empty()) << r.body.size();
    // Outside the altered package the object still reads.
    auto far = req("GET", "/photos/obj", join(sseC(2), {{"Range", "bytes=140000-140009"}}));
    // Offset 140000 falls in the third package, which starts at 131072, so the damaged first one
    // is not needed to answer.
    EXPECT_EQ(far.status, 206);
    EXPECT_TRUE(far.body == data.substr(140000, 10));
}

}  // namespace
}  // namespace vorex
