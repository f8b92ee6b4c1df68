// Server-side copy and compose of the client against the real `vorex` server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "s3client/api.h"
#include "s3client/api_compose_object.h"
#include "s3client/api_get_object.h"
#include "s3client/error_response.h"
#include "s3client/vorex_server_env.h"

namespace vorex::s3client {
namespace {

// Gives each test a client and a Core over it, and one bucket shared by the whole suite. The first
// test to get here fills the bucket; the later ones find the objects in place, so tests must not
// change "big" or "small".
class CopyAgainstServer : public ClientAgainstServer {
protected:
    void SetUp() override {
        ClientAgainstServer::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be checked here before a client is used.
        if (IsSkipped() || HasFatalFailure()) return;
        c_ = client();
        core_ = std::make_unique<Core>(c_);
        if (!made_) {
            Error err = c_->MakeBucket("cpy", "");
            ASSERT_FALSE(err) << err.Message();
            // Three bytes over 5 MiB, the smallest size S3 accepts for a part that isn't the last
            // one. Even without its first byte the object still qualifies.
            big_.resize((5 << 20) + 3);
            // Steps of 7 through the alphabet make neighbouring bytes differ, so a copy that is
            // off by one byte can't compare equal.
            for (size_t i = 0; i < big_.size(); i++) big_[i] = static_cast<char>('a' + (i * 7) % 26);
            put("big", big_);
            put("small", "tail of the composed object");
            made_ = true;
        }
    }
    // Every source carries the colour "green", so another colour on a copy shows that the metadata
    // was replaced and not carried over.
    void put(const std::string& key, const std::string& data) {
        io::StringReader body(data);
        auto r = core_->PutObject("cpy", key, &body, static_cast<int64_t>(data.size()), "", "",
                                  {{"X-Amz-Meta-Colour", "green"}}, nullptr);
        ASSERT_TRUE(r.ok()) << r.err().Message();
    }
    // A failure comes back as text in angle brackets instead of an assertion, so the caller's
    // comparison fails and prints the reason.
    std::string read(const std::string& key) {
        auto g = core_->GetObject("cpy", key, {});
        if (g.err) return "<" + g.err.Message() + ">";
        auto all = io::ReadAll(*g.body);
        ignoreError(g.body->Close(), "test");
        return all.ok() ? std::string(all->begin(), all->end()) : "<read>";
    }
    // Reads the listing channel until it gives nothing more; entries that carry an error are not
    // counted.
    size_t incompleteUploads(const std::string& prefix) {
        size_t n = 0;
        auto ch = c_->ListIncompleteUploads("cpy", prefix, true, nullptr);
        while (auto e = ch->Recv()) n += e->Err ? 0 : 1;
        return n;
    }
    std::shared_ptr<Client> c_;
    std::unique_ptr<Core> core_;
    // Static, because the test framework builds a new fixture object for each test while the
    // bucket and its contents outlive it.
    static inline bool made_ = false;
    static inline std::string big_;
};

TEST_F(CopyAgainstServer, ComposeOfSourcesAndRangesReadsBackEqual) {
    std::vector<SourceInfo> srcs;
    srcs.emplace_back("cpy", "big", nullptr);
    srcs.emplace_back("cpy", "big", nullptr);
    // Both ends of a range are inclusive, so 1 to size - 1 is the whole object without its first
    // byte, which the expected text below spells as substr(1).
    ASSERT_FALSE(srcs[1].SetRange(1, static_cast<int64_t>(big_.size()) - 1));
    srcs.emplace_back("cpy", "small", nullptr);
    DestinationInfo dst{"cpy", "composed", nullptr, {{"colour", "red"}}};
    Error err = c_->ComposeObject(dst, srcs);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(read("composed"), big_ + big_.substr(1) + "tail of the composed object");
    auto st = c_->StatObject("cpy", "composed", {});
    ASSERT_TRUE(st.ok());
    // The ETag of a multipart object ends in a dash and the number of parts; three sources of one
    // part each give "-3".
    EXPECT_TRUE(st->ETag.ends_with("-3")) << st->ETag;
    EXPECT_EQ(st->Metadata.Get("X-Amz-Meta-Colour"), "red");
    // The sources keep the conditions the compose gave them.
    EXPECT_FALSE(srcs[0].Headers->Get("x-amz-copy-source-if-match").empty());
}

TEST_F(CopyAgainstServer, ComposeRefusalsAndAFailingPartAborts) {
    DestinationInfo dst{"cpy", "refused", nullptr, {}};
    EXPECT_EQ(c_->ComposeObject(dst, {}).Message(), "There must be as least one and up to 10000 source objects.");
    // Only the last source may be below the minimum part size. "small" has 27 bytes and stands
    // first, so the order alone makes this list invalid.
    std::vector<SourceInfo> tooSmall = {SourceInfo("cpy", "small", nullptr), SourceInfo("cpy", "big", nullptr)};
    EXPECT_EQ(c_->ComposeObject(dst, tooSmall).Message(), "SourceInfo 0 is too small (27) and it is not the last part");
    std::vector<SourceInfo> badRange = {SourceInfo("cpy", "small", nullptr)};
    // The setter accepts the range because it only compares start with end. The size is known once
    // the compose has looked at the object, and the last valid offset of 27 bytes is 26.
    ASSERT_FALSE(badRange[0].SetRange(0, 27));
    EXPECT_EQ(c_->ComposeObject(dst, badRange).Message(),
              "SourceInfo 0 has invalid segment-to-copy [0, 27] (size is 27)");
    std::vector<SourceInfo> missing = {SourceInfo("cpy", "nothing", nullptr)};
    EXPECT_TRUE(c_->ComposeObject(dst, missing).Message().starts_with("Could not stat object - cpy/nothing: "));

    // The second part's condition fails: the upload is aborted, no parts stay.
    std::vector<SourceInfo> failing = {SourceInfo("cpy", "big", nullptr), SourceInfo("cpy", "small", nullptr)};
    // The sizes are in order here, large part first and short part last, so this condition is the
    // only thing left to fail, and it does so after the upload has begun.
    ASSERT_FALSE(failing[1].SetMatchETagCond("0123456789abcdef0123456789abcdef"));
    Error err = c_->ComposeObject(DestinationInfo{"cpy", "half", nullptr, {}}, failing);
    ASSERT_TRUE(err);
    EXPECT_EQ(ToErrorResponse(err).Code, "PreconditionFailed") << err.Message();
    EXPECT_EQ(incompleteUploads("half"), 0u);
    // Besides the parts, the object itself must be absent: the first part alone must not become
    // "half".
    EXPECT_EQ(ToErrorResponse(c_->StatObject("cpy", "half", {}).err()).Code, "NoSuchKey");
}

TEST_F(CopyAgainstServer, SingleCopiesAndCoreParts) {
    // One source within the single-copy limit is one copy request.
    Error err = c_->ComposeObject(DestinationInfo{"cpy", "one", nullptr, {}}, {SourceInfo("cpy", "small", nullptr)});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(read("one"), "tail of the composed object");

    // The source is labelled green, so reading blue below shows that the destination's metadata
    // took its place.
    err = c_->CopyObject(DestinationInfo{"cpy", "relabelled", nullptr, {{"colour", "blue"}}},
                         SourceInfo("cpy", "small", nullptr));
    ASSERT_FALSE(err) << err.Message();
    auto st = c_->StatObject("cpy", "relabelled", {});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Metadata.Get("X-Amz-Meta-Colour"), "blue");

    auto copied = core_->CopyObject("cpy", "small", "cpy", "core-copy", {});
    ASSERT_TRUE(copied.ok()) << copied.err().Message();
    EXPECT_EQ(copied->Key, "core-copy");
    // The server sends ETags in double quotes; the result must hold the bare value.
    EXPECT_EQ(copied->ETag.find('"'), std::string::npos);
    EXPECT_FALSE(copied->LastModified.IsZero());
    EXPECT_EQ(read("core-copy"), "tail of the composed object");

    auto id = core_->NewMultipartUpload("cpy", "by-parts", {});
    ASSERT_TRUE(id.ok()) << id.err().Message();
    // Exactly 5 MiB from offset 0, the least a first part may have, which leaves out the last
    // three bytes of "big".
    auto p1 = core_->CopyObjectPart("cpy", "big", "cpy", "by-parts", *id, 1, 0, 5 << 20, {});
    ASSERT_TRUE(p1.ok()) << p1.err().Message();
    // With a length of -1 the start offset has no effect: the text read back at the end holds all
    // 27 bytes of "small", not the 22 from offset 5 on.
    auto p2 = core_->CopyObjectPart("cpy", "small", "cpy", "by-parts", *id, 2, 5, -1, {});
    ASSERT_TRUE(p2.ok()) << p2.err().Message();
    // The negative start is refused and part 3 is not stored, which is why the listing that
    // follows still has two parts.
    EXPECT_EQ(core_->CopyObjectPart("cpy", "small", "cpy", "by-parts", *id, 3, -1, 1, {}).err().Message(),
              "startOffset must be non-negative");
    auto parts = core_->ListObjectParts("cpy", "by-parts", *id, 0, 0);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(parts->ObjectParts.size(), 2u);
    auto etag = core_->CompleteMultipartUpload("cpy", "by-parts", *id, {*p1, *p2});
    ASSERT_TRUE(etag.ok()) << etag.err().Message();
    EXPECT_EQ(read("by-parts"), big_.substr(0, 5 << 20) + "tail of the composed object");
}

TEST_F(CopyAgainstServer, CoreForwardsTheRestOfItsOperations) {
    io::StringReader body("part data");
    auto id = core_->NewMultipartUpload("cpy", "listed", {});
    ASSERT_TRUE(id.ok());
    // The length of 9 is that of "part data". The upload is left open on purpose, so that it can
    // be listed and then aborted.
    auto part = core_->PutObjectPart("cpy", "listed", *id, 1, &body, 9, "", "", nullptr);
    ASSERT_TRUE(part.ok()) << part.err().Message();
    auto uploads = core_->ListMultipartUploads("cpy", "listed", "", "", "", 0);
    ASSERT_TRUE(uploads.ok());
    ASSERT_EQ(uploads->Uploads.size(), 1u);
    EXPECT_EQ(uploads->Uploads[0].UploadID, *id);
    EXPECT_FALSE(core_->AbortMultipartUpload("cpy", "listed", *id));
    EXPECT_EQ(incompleteUploads("listed"), 0u);
    // No other key written by this suite starts with "sm", so the result doesn't depend on which
    // tests ran before.
    auto v2 = core_->ListObjectsV2("cpy", "sm", "", false, "", 0, "");
    ASSERT_TRUE(v2.ok());
    ASSERT_EQ(v2->Contents.size(), 1u);
    EXPECT_EQ(v2->Contents[0].Key, "small");
    const std::string policy =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::cpy/pub/*"]}]})";
    ASSERT_FALSE(core_->PutBucketPolicy("cpy", policy));
    auto got = core_->GetBucketPolicy("cpy");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    // Only the resource is searched for, which leaves the server free to lay out the policy's JSON
    // in its own way.
    EXPECT_NE(got->find("cpy/pub/*"), std::string::npos);
}

}  // namespace
}  // namespace vorex::s3client
