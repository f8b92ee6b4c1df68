// Copy of an object and copy of a part through the real S3 router and
// authorisation, on a four-drive erasure set on temporary directories.
#include "cmd/object/object_copy.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "cmd/api/s3_handler_test_env.h"
#include "cmd/object/compression.h"
#include "cmd/objectlayer/fake_object_layer.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "pkg/iam/policy/policy.h"

namespace vorex {
namespace {

using authtest::signOpts;
using Headers = std::vector<std::pair<std::string, std::string>>;

signOpts hdrs(Headers h) {
    signOpts o;
    o.headers = std::move(h);
    return o;
}

// Requests go through the router, but results are read straight from the object layer in sets, so
// a fault in the GET path cannot hide or fake the outcome of a copy.
class CopyHandlers : public s3test::S3Handlers {
protected:
    utiltest::FakeResponseWriter copy(const std::string& dst, Headers h) {
        return send("PUT", "/photos/" + dst, hdrs(std::move(h)));
    }
    // A failed read gives the error text in angle brackets, so a comparison with the expected data
    // fails and shows why.
    std::string text(const std::string& object) {
        auto t = testing::getText(*sets, "photos", object);
        return t.ok() ? *t : "<" + t.err().Message() + ">";
    }
    // A failed lookup is recorded and gives an empty ObjectInfo, so the test goes on; the ASSERT
    // macros cannot be used in a function that returns a value.
    ObjectInfo info(const std::string& object) {
        auto oi = sets->GetObjectInfo(Context::Background(), "photos", object, ObjectOptions{});
        EXPECT_TRUE(oi.ok());
        return oi.ok() ? *oi : ObjectInfo{};
    }
};

TEST_F(CopyHandlers, CopiesWithinAndAcrossBucketsWithBothDirectives) {
    put("src", "hello world", {{"content-type", "text/plain"}, {"X-Amz-Meta-Colour", "red"}});
    ASSERT_FALSE(sets->MakeBucketWithLocation(Context::Background(), "albums", ""));

    // The slash before the bucket is optional. The second pass copies onto the dst of the first,
    // so replacing an existing object is covered too.
    for (const std::string source : {"photos/src", "/photos/src"}) {
        auto w = copy("dst", {{"X-Amz-Copy-Source", source}});
        ASSERT_EQ(w.status, 200) << w.body;
        EXPECT_NE(w.body.find("<CopyObjectResult"), std::string::npos) << w.body;
        // The ETag stands in quotes inside the XML, and the quotes are escaped as numeric
        // character references.
        EXPECT_EQ(between(w.body, "<ETag>", "</ETag>"), "&#34;" + info("dst").ETag + "&#34;");
        EXPECT_EQ(text("dst"), "hello world");
        EXPECT_EQ(info("dst").UserDefined["X-Amz-Meta-Colour"], "red");
    }

    auto w = send("PUT", "/albums/copy", hdrs({{"X-Amz-Copy-Source", "photos/src"},
                                               {"X-Amz-Metadata-Directive", "REPLACE"},
                                               {"X-Amz-Meta-Shape", "round"}}));
    ASSERT_EQ(w.status, 200) << w.body;
    auto t = testing::getText(*sets, "albums", "copy");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, "hello world");
    auto oi = sets->GetObjectInfo(Context::Background(), "albums", "copy", ObjectOptions{});
    ASSERT_TRUE(oi.ok());
    EXPECT_EQ(oi->UserDefined["X-Amz-Meta-Shape"], "round");
    // With REPLACE the metadata comes from the request, so the source's own entry must not appear
    // although the data is copied from that object.
    EXPECT_FALSE(oi->UserDefined.contains("X-Amz-Meta-Colour"));
}

TEST_F(CopyHandlers, CopySourceForms) {
    put("my key", "a");
    put("a/b", "b");
    put("a+b", "c");
    // The letters zz are not hex digits, so this name tests that a source that cannot be decoded
    // is taken as it stands.
    put("a%zz", "d");
    // The source is decoded as a path: %20 gives a space and %2F a slash, while + stays a plus, so
    // a+b finds its own object. The version id null names the object as it is, in the query or in
    // the header; an empty one in the query does the same, and another id gives 404. The directive
    // is compared by exact case, and one sent empty is an error, not a missing one.
    struct Case {
        std::string source;
        Headers extra;
        int status;
        std::string code;
        std::string want;  // the destination's data on success
    } cases[] = {
        {"photos/my%20key", {}, 200, "", "a"},
        {"photos/a%2Fb", {}, 200, "", "b"},
        {"photos/a+b", {}, 200, "", "c"},
        {"photos/a%zz", {}, 200, "", "d"},
        {"photos/a/b?versionId=null", {}, 200, "", "b"},
        {"photos/a/b?versionId=", {}, 200, "", "b"},
        {"photos/a/b?versionId=3", {}, 404, "NoSuchVersion", ""},
        {"photos/a/b", {{"X-Amz-Copy-Source-Version-Id", "null"}}, 200, "", "b"},
        {"photos/a/b", {{"X-Amz-Copy-Source-Version-Id", "7"}}, 404, "NoSuchVersion", ""},
        {"photos/", {}, 400, "InvalidArgument", ""},
        {"photos/missing", {}, 404, "NoSuchKey", ""},
        {"nobucket/a", {}, 404, "NoSuchBucket", ""},
        {"photos/a/b", {{"X-Amz-Metadata-Directive", "replace"}}, 400, "InvalidArgument", ""},
        {"photos/a/b", {{"X-Amz-Metadata-Directive", ""}}, 400, "InvalidArgument", ""},
    };
    for (auto& c : cases) {
        Headers h = c.extra;
        h.emplace_back("X-Amz-Copy-Source", c.source);
        auto w = copy("out", h);
        EXPECT_EQ(w.status, c.status) << c.source << ": " << w.body;
        if (c.status == 200) {
            // The destination is deleted after each case, so data left by one case cannot make the
            // next one pass.
            EXPECT_EQ(text("out"), c.want) << c.source;
        } else {
            EXPECT_EQ(codeOf(w.body), c.code) << c.source;
        }
        (void)sets->DeleteObject(Context::Background(), "photos", "out");
    }
}

TEST_F(CopyHandlers, CopyConditionsFailWith412AndLeaveTheDestination) {
    put("src", "data");
    put("dst", "old");
    const std::string etag = info("src").ETag;
    // The source is written after 1994 and before 2150, so the two date conditions fail whatever
    // time the test runs at. The matching If-Match comes last because it overwrites dst, which the
    // refused cases expect to stay old.
    struct Case {
        std::string header, value;
        int status;
    } cases[] = {
        {"X-Amz-Copy-Source-If-Match", "\"nope\"", 412},
        {"X-Amz-Copy-Source-If-None-Match", "\"" + etag + "\"", 412},
        {"X-Amz-Copy-Source-If-Modified-Since", "Sun, 06 Nov 2150 08:49:37 GMT", 412},
        {"X-Amz-Copy-Source-If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 412},
        {"X-Amz-Copy-Source-If-Match", "\"" + etag + "\"", 200},
    };
    for (auto& c : cases) {
        auto w = copy("dst", {{"X-Amz-Copy-Source", "photos/src"}, {c.header, c.value}});
        EXPECT_EQ(w.status, c.status) << c.header << ": " << w.body;
        if (c.status == 412) {
            EXPECT_EQ(codeOf(w.body), "PreconditionFailed");
            // When the first and the last match are the same, there is one error document. None at
            // all would pass too, but the check of the code just before rules that out.
            EXPECT_EQ(w.body.find("<Error>"), w.body.rfind("<Error>")) << "one answer only";
            EXPECT_EQ(text("dst"), "old");
        }
    }
    EXPECT_EQ(text("dst"), "data");
}

TEST_F(CopyHandlers, SelfCopy) {
    put("self", "same", {{"content-type", "text/plain"}, {"X-Amz-Meta-A", "1"}});
    const std::string etag = info("self").ETag;
    // No directive means COPY, so both forms ask for a copy that would change nothing, and both
    // are refused.
    for (const Headers& h : {Headers{}, Headers{{"X-Amz-Metadata-Directive", "COPY"}}}) {
        Headers all = h;
        all.emplace_back("X-Amz-Copy-Source", "photos/self");
        auto w = copy("self", all);
        EXPECT_EQ(w.status, 400) << w.body;
        EXPECT_EQ(codeOf(w.body), "InvalidRequest");
        EXPECT_NE(w.body.find("copy an object to itself"), std::string::npos);
    }
    // REPLACE rewrites only the metadata; it does not wait for its own lock.
    auto w = copy("self", {{"X-Amz-Copy-Source", "photos/self"},
                           {"X-Amz-Metadata-Directive", "REPLACE"},
                           {"X-Amz-Meta-B", "2"}});
    ASSERT_EQ(w.status, 200) << w.body;
    ObjectInfo oi = info("self");
    EXPECT_EQ(oi.ETag, etag);
    EXPECT_EQ(oi.UserDefined["X-Amz-Meta-B"], "2");
    EXPECT_FALSE(oi.UserDefined.contains("X-Amz-Meta-A"));
    // REPLACE drops the old content type as well; the request names none, so text/plain gives way
    // to the default.
    EXPECT_EQ(oi.ContentType, "application/octet-stream");
    EXPECT_EQ(text("self"), "same");
}

TEST_F(CopyHandlers, MetadataOnlySelfCopyKeepsCompressionEntries) {
    // A compressed object: its stored data is the framed stream.
    const std::string plain(4096, 'z');
    io::BytesReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
    // The readers are stacked: the inner one yields the 4096 plain bytes, the compressor turns
    // them into the framed stream, and the outer one passes that stream on as the data to store.
    // The outer size is -1, as the compressed length is not known beforehand, while the plain
    // length is still given as the actual size.
    auto inner = hash::NewReader(src, int64_t(plain.size()), "", "", int64_t(plain.size()), false);
    ASSERT_TRUE(inner.ok());
    auto compressed = newSnappyCompressReader(std::shared_ptr<io::Reader>(std::move(*inner)));
    auto outer = hash::NewReader(std::unique_ptr<io::Reader>(std::move(compressed)), -1, "", "",
                                 int64_t(plain.size()), false);
    ASSERT_TRUE(outer.ok());
    auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*outer)));
    ObjectOptions opts;
    // The object goes straight to the object layer, so the test itself must add the entries that
    // mark it as compressed and give its plain size.
    opts.UserDefined = {{std::string(compressionKey), std::string(compressionAlgorithmV1)},
                        {std::string(actualSizeKey), std::to_string(plain.size())}};
    ASSERT_TRUE(sets->PutObject(Context::Background(), "photos", "packed.txt", *pr, opts).ok());

    // The request does not name the compression entries. If REPLACE dropped them together with the
    // user's metadata, nothing would tell a reader that the stored stream is compressed.
    auto w = copy("packed.txt", {{"X-Amz-Copy-Source", "photos/packed.txt"},
                                 {"X-Amz-Metadata-Directive", "REPLACE"},
                                 {"X-Amz-Meta-New", "yes"}});
    ASSERT_EQ(w.status, 200) << w.body;
    ObjectInfo oi = info("packed.txt");
    EXPECT_EQ(oi.UserDefined[std::string(compressionKey)], std::string(compressionAlgorithmV1));
    EXPECT_EQ(oi.UserDefined[std::string(actualSizeKey)], std::to_string(plain.size()));
    EXPECT_EQ(oi.UserDefined["X-Amz-Meta-New"], "yes");
    auto gr = sets->GetObjectNInfo(Context::Background(), "photos", "packed.txt", nullptr, {},
                                   LockType::readLock, ObjectOptions{});
    ASSERT_TRUE(gr.ok());
    io::BytesBuffer out;
    ASSERT_FALSE(io::Copy(out, **gr).err);
    EXPECT_EQ(out.String(), plain);
}

TEST_F(CopyHandlers, EncryptionRequestsThatCannotBeServedStoreNothing) {
    put("src", "secret");
    // The two customer-key cases name an algorithm but send no key. Storing plain data in spite of
    // the refusal would go against what the caller asked for, hence the check that enc does not
    // exist.
    const struct {
        Headers h;
        std::string code;
    } cases[] = {
        // No key-management service is configured here.
        {{{"X-Amz-Server-Side-Encryption", "AES256"}}, "InvalidArgument"},
        {{{"X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256"}}, "InvalidArgument"},
        {{{"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm", "AES256"}}, "InvalidArgument"},
    };
    for (const auto& c : cases) {
        Headers h = c.h;
        h.emplace_back("X-Amz-Copy-Source", "photos/src");
        auto w = copy("enc", h);
        EXPECT_EQ(w.status, 400) << c.h[0].first << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), c.code) << c.h[0].first;
        EXPECT_FALSE(exists("enc"));
    }
    // A source with sealed-key entries is refused as well.
    put("sealed", "x", {{"X-Vorex-Internal-Server-Side-Encryption-Sealed-Key", "abc"}});
    auto w = copy("enc", {{"X-Amz-Copy-Source", "photos/sealed"}});
    EXPECT_NE(w.status, 200) << w.body;
    EXPECT_FALSE(exists("enc"));
}

TEST_F(CopyHandlers, SourceNeedsReadPermission) {
    put("src", "x");
    auto w = send("PUT", "/photos/dst", hdrs({{"X-Amz-Copy-Source", "photos/src"}}), authtest::kAlice);
    EXPECT_EQ(w.status, 403) << w.body;
    EXPECT_FALSE(exists("dst"));
}

// A user who may read everything and write "photos" still reads nothing of
// the server's own buckets through a copy, in whatever spelling it names them.
TEST_F(CopyHandlers, SourceInAReservedBucketIsRefused) {
    const auth::Credentials copier = *auth::CreateCredentials("copierkey", "copier-secret-123");
    auto parsed = iampolicy::ParseConfig(
        R"({"Version":"2012-10-17","Statement":[)"
        R"({"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::*"]},)"
        R"({"Effect":"Allow","Action":["s3:PutObject"],"Resource":["arn:aws:s3:::photos/*"]}]})");
    ASSERT_FALSE(parsed.err) << parsed.err.Message();
    ASSERT_FALSE(env.iam->SetPolicy("copier", *parsed.policy));
    ASSERT_FALSE(env.iam->SetUser(copier.AccessKey, UserInfo{copier.SecretKey, "", "enabled"}));
    ASSERT_FALSE(env.iam->SetUserPolicy(copier.AccessKey, "copier"));
    // A real object is stored there, so the refusals below cannot come from a missing source.
    ASSERT_TRUE(testing::putText(*sets, ".vorex.sys", "config/secret.json", "{\"secretKey\":\"s\"}").ok());
    put("ordinary", "fine");
    auto id = sets->NewMultipartUpload(Context::Background(), "photos", "up", ObjectOptions{});
    ASSERT_TRUE(id.ok());

    // The spellings add a leading slash, write the dot as %2E or append a version id; a comparison
    // made before decoding or trimming would miss some of them. The name vorex is a second
    // reserved bucket.
    for (const std::string source :
         {".vorex.sys/config/secret.json", "/.vorex.sys/config/secret.json", "%2Evorex.sys/config/secret.json",
          ".vorex.sys/config/secret.json?versionId=null", "vorex/anything"}) {
        // The owner is refused as well, so the ban does not depend on what the copier's policy
        // allows.
        for (const auto* cred : {&copier, &sigtest::kOwner}) {
            auto w = send("PUT", "/photos/stolen", hdrs({{"X-Amz-Copy-Source", source}}), *cred);
            EXPECT_EQ(w.status, 403) << source << ": " << w.body;
            EXPECT_EQ(codeOf(w.body), "AllAccessDisabled") << source;
            EXPECT_FALSE(exists("stolen")) << source;

            w = send("PUT", "/photos/up?partNumber=1&uploadId=" + *id, hdrs({{"X-Amz-Copy-Source", source}}),
                     *cred);
            EXPECT_EQ(w.status, 403) << source << ": " << w.body;
            EXPECT_EQ(codeOf(w.body), "AllAccessDisabled") << source;
        }
    }
    auto parts = sets->ListObjectParts(Context::Background(), "photos", "up", *id, 0, 100, ObjectOptions{});
    ASSERT_TRUE(parts.ok());
    EXPECT_TRUE(parts->Parts.empty());

    // The same user's ordinary copy goes through.
    auto w = send("PUT", "/photos/copied", hdrs({{"X-Amz-Copy-Source", "photos/ordinary"}}), copier);
    // This is the counter-check: the policy does permit copying, so the refusals above come from
    // the source's bucket.
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(text("copied"), "fine");
}

// Adds the multipart side: an upload is opened directly in the object layer, parts are copied
// through the router, and the stored parts are listed from the object layer again. Requests and
// listings name the object up, so an upload has to be opened for up to be used with them.
class CopyPartHandlers : public CopyHandlers {
protected:
    // The metadata is handed to the object layer as given, which lets a test open an upload that
    // carries a sealed key without sending an encryption request. A failure is recorded and gives
    // an empty id.
    std::string newUpload(const std::string& object, std::map<std::string, std::string> meta = {}) {
        ObjectOptions o;
        o.UserDefined = std::move(meta);
        auto id = sets->NewMultipartUpload(Context::Background(), "photos", object, o);
        EXPECT_TRUE(id.ok());
        return id.ok() ? *id : "";
    }
    utiltest::FakeResponseWriter copyPart(const std::string& id, const std::string& part, Headers h) {
        return send("PUT", "/photos/up?partNumber=" + part + "&uploadId=" + id, hdrs(std::move(h)));
    }
    std::vector<PartInfo> parts(const std::string& id) {
        auto l = sets->ListObjectParts(Context::Background(), "photos", "up", id, 0, 100, ObjectOptions{});
        EXPECT_TRUE(l.ok());
        return l.ok() ? l->Parts : std::vector<PartInfo>{};
    }
};

TEST_F(CopyPartHandlers, RangesAndTheirErrors) {
    put("ten", "0123456789");
    put("empty", "");
    // One upload serves the whole table and the cases write to part 1, so a success replaces the
    // part before it and the list stays at one entry.
    const std::string id = newUpload("up");
    const std::string rangeForm = "The x-amz-copy-source-range value must be of the form";
    const std::string pastSource = "The requested range is not satisfiable";
    // Both ends of a range are inclusive: bytes=2-5 is 5 - 2 + 1 = 4 bytes. On the ten-byte source
    // the last position is 9, so 0-10 is well formed but runs past the end and gives 416, and the
    // empty source has no position for 0-0. Forms that lack an end, run backwards or use another
    // unit give 400.
    struct Case {
        std::string source, range;
        int status;
        std::string message;  // part of the error message
        int64_t size;         // the stored part's size on success
    } cases[] = {
        {"photos/ten", "bytes=0-9", 200, "", 10},
        {"photos/ten", "bytes=0-0", 200, "", 1},
        {"photos/ten", "bytes=2-5", 200, "", 4},
        {"photos/ten", "", 200, "", 10},
        {"photos/ten", "bytes=0-10", 416, pastSource, 0},
        {"photos/ten", "bytes=10-12", 416, pastSource, 0},
        {"photos/empty", "bytes=0-0", 416, pastSource, 0},
        {"photos/empty", "", 200, "", 0},
        {"photos/ten", "bytes=-5", 400, rangeForm, 0},
        {"photos/ten", "bytes=5-", 400, rangeForm, 0},
        {"photos/ten", "bytes=9-3", 400, rangeForm, 0},
        {"photos/ten", "bytes=-0", 400, rangeForm, 0},
        {"photos/ten", "bits=0-9", 400, rangeForm, 0},
        {"photos/ten", "bytes=a-b", 400, rangeForm, 0},
    };
    for (auto& c : cases) {
        Headers h{{"X-Amz-Copy-Source", c.source}};
        // An empty range in the table means that the header is left out, which copies the whole
        // source, even an empty one.
        if (!c.range.empty()) h.emplace_back("X-Amz-Copy-Source-Range", c.range);
        auto w = copyPart(id, "1", h);
        EXPECT_EQ(w.status, c.status) << c.source << " " << c.range << ": " << w.body;
        if (c.status == 200) {
            EXPECT_NE(w.body.find("<CopyPartResult"), std::string::npos) << w.body;
            auto ps = parts(id);
            ASSERT_EQ(ps.size(), 1u);
            EXPECT_EQ(ps[0].Size, c.size) << c.range;
            EXPECT_EQ(between(w.body, "<ETag>", "</ETag>"), "&#34;" + ps[0].ETag + "&#34;");
        } else {
            EXPECT_EQ(codeOf(w.body), c.status == 416 ? "InvalidRange" : "InvalidArgument") << c.range;
            EXPECT_NE(w.body.find(c.message), std::string::npos) << c.range << ": " << w.body;
        }
    }
}

TEST_F(CopyPartHandlers, PartNumbersUploadsAndEncryption) {
    put("ten", "0123456789");
    const std::string id = newUpload("up");
    // The highest part number is 10000. The value 10001 can be read as a number and is merely out
    // of range, whereas the twenty nines do not fit into 64 bits, and that gives a different error
    // code.
    struct Case {
        std::string upload, part;
        Headers extra;
        int status;
        std::string code;
    } cases[] = {
        {id, "10000", {}, 200, ""},
        {id, "10001", {}, 400, "InvalidArgument"},
        {id, "99999999999999999999", {}, 400, "InvalidPart"},
        {"no-such-upload", "1", {}, 404, "NoSuchUpload"},
        // A part is sealed only as its upload was started: this one is plain.
        {id, "2", {{"X-Amz-Server-Side-Encryption", "AES256"}}, 200, ""},
    };
    for (auto& c : cases) {
        Headers h = c.extra;
        h.emplace_back("X-Amz-Copy-Source", "photos/ten");
        auto w = copyPart(c.upload, c.part, h);
        EXPECT_EQ(w.status, c.status) << c.part << ": " << w.body;
        if (!c.code.empty()) {
            EXPECT_EQ(codeOf(w.body), c.code) << c.part;
        }
    }
    // An upload whose sealed key cannot be opened never gets a plain part.
    const std::string sealed = newUpload("up", {{"X-Vorex-Internal-Server-Side-Encryption-S3-Sealed-Key", "k"}});
    auto w = copyPart(sealed, "1", {{"X-Amz-Copy-Source", "photos/ten"}});
    EXPECT_EQ(w.status, 400) << w.body;
    // The status alone is not enough: a plain part stored here would end up in an upload that is
    // marked as encrypted.
    EXPECT_TRUE(parts(sealed).empty());
}

// A source whose reported size is above 5 GiB, without storing it.
class bigSource final : public objtest::FakeObjectLayer {
public:
    int64_t size = 0;
    Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context&, const std::string& bucket,
                                                            const std::string& object, const HTTPRangeSpec*,
                                                            const http::Header&, LockType,
                                                            const ObjectOptions&) override {
        ObjectInfo oi;
        oi.Bucket = bucket;
        oi.Name = object;
        oi.Size = size;
        // The reader holds no bytes, whatever size is reported: the refusal has to come from the
        // size and not from reading the data.
        return std::make_unique<GetObjectReader>(oi, std::make_unique<io::BytesReader>(),
                                                 std::vector<std::function<void()>>{});
    }
};

TEST_F(CopyPartHandlers, PartAboveFiveGiBIsTooLarge) {
    auto big = std::make_shared<bigSource>();
    setObjectLayer(big);
    // 5 x 1024^3 = 5,368,709,120 bytes is 5 GiB, the largest part; one byte more is the smallest
    // size to be refused.
    big->size = 5368709120 + 1;
    auto w = copyPart("id", "1", {{"X-Amz-Copy-Source", "photos/huge"}});
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(codeOf(w.body), "EntityTooLarge");
    // A copy of an object has its own bound, 5 TiB.
    big->size = 5497558138880 + 1;
    // 5 x 1024^4 = 5,497,558,138,880 bytes is 5 TiB, and the source is again one byte above the
    // bound.
    w = send("PUT", "/photos/dst", hdrs({{"X-Amz-Copy-Source", "photos/huge"}}));
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(codeOf(w.body), "EntityTooLarge");
}

TEST(CopyPartRange, ParseForms) {
    // The parser is not told the source's size, so it judges form and order; an end past the
    // source is found later, in the handler. Equal ends are valid and mean one byte.
    struct Case {
        std::string value;
        bool ok;
        int64_t start, end;
    } cases[] = {
        {"bytes=0-9", true, 0, 9}, {"bytes=3-3", true, 3, 3}, {"bytes=-5", false, 0, 0},
        {"bytes=5-", false, 0, 0}, {"bytes=9-3", false, 0, 0}, {"bytes=-0", false, 0, 0},
        {"bits=0-9", false, 0, 0}, {"bytes=a-b", false, 0, 0}, {"bytes=", false, 0, 0},
    };
    for (auto& c : cases) {
        auto rs = parseCopyPartRangeSpec(c.value);
        ASSERT_EQ(rs.ok(), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(rs->Start, c.start);
            EXPECT_EQ(rs->End, c.end);
        } else {
            // The refusals share one error here, errInvalidRange, though a request with such a
            // value is answered with InvalidArgument and 400.
            EXPECT_TRUE(Is(rs.err(), errInvalidRange)) << c.value;
        }
    }
}

}  // namespace
}  // namespace vorex
