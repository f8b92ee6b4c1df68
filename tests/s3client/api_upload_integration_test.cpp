// Multipart requests, upload strategies, presigned URLs and POST policies
// against the scripted stand-in: what is sent, what is refused before
// anything is sent, and how failures end an upload.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/post_policy.h"
#include "s3client/s3client_test_env.h"

namespace vorex::s3client {
namespace {

using namespace testing;

// Zeros of a given size, by position or in order; never holds them.
class ZeroSource final : public io::Reader, public io::ReaderAt, public io::Seeker {
public:
    explicit ZeroSource(int64_t size) : size_(size) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        auto r = ReadAt(p, off_);
        off_ += static_cast<int64_t>(r.n);
        return r;
    }
    // The zeros are written straight into the caller's buffer, so a source of several GiB costs no
    // memory. As off_ is not touched, parts can be read in parallel. The end comes as a read of no
    // bytes with ErrEOF, never together with data.
    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override {
        if (off >= size_) return {0, io::ErrEOF};
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), size_ - off));
        std::memset(p.data(), 0, n);
        return {n, {}};
    }
    io::SeekResult Seek(int64_t offset, io::Whence whence) override {
        off_ = whence == io::SeekStart ? offset : whence == io::SeekCurrent ? off_ + offset : size_ + offset;
        return {off_, {}};
    }

private:
    int64_t size_;
    int64_t off_ = 0;
};

// The upload ID u1 given here must come back in the targets of the later requests, and the tests
// look for it there.
const std::string kInitiated =
    "<InitiateMultipartUploadResult><Bucket>bucket</Bucket><Key>obj</Key><UploadId>u1</UploadId>"
    "</InitiateMultipartUploadResult>";
// The quotes are part of the ETag, and the client is expected to return them unchanged.
const std::string kCompleted =
    "<CompleteMultipartUploadResult><Location>l</Location><Bucket>bucket</Bucket><Key>obj</Key><ETag>\"e-3\"</ETag>"
    "</CompleteMultipartUploadResult>";

// A multipart stand-in: `refuse` decides an answer for a request, else the
// usual success.
FakeS3::Script uploadScript(std::function<std::optional<Answer>(const Seen&)> refuse = nullptr) {
    return [refuse](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        if (refuse) {
            if (auto a = refuse(s)) return *a;
        }
        // Initiation must be recognised before the general POST below. Its target contains
        // "uploads", while that of a completion contains "uploadId", which does not match.
        if (s.method == "POST" && s.target.find("uploads") != std::string::npos) return Answer{200, kInitiated, {}};
        if (s.method == "POST") return Answer{200, kCompleted, {}};
        if (s.method == "DELETE") return Answer{204, "", {}};
        auto pn = s.target.find("partNumber=");
        // Cuts the number out between "partNumber=", which is 11 characters long, and the next
        // "&". From "?partNumber=2&uploadId=u1" comes "2" and so the ETag "etag-2", which lets a
        // test follow a part into the completion body. A PUT without a part number gets "etag-0".
        std::string n = pn == std::string::npos ? "0" : s.target.substr(pn + 11, s.target.find('&', pn) - pn - 11);
        return Answer{200, "", {{"ETag", "\"etag-" + n + "\""}}};
    };
}

size_t countMethod(const std::vector<Seen>& ops, const std::string& m) {
    size_t n = 0;
    for (const auto& s : ops) n += s.method == m;
    return n;
}

// Each argument is checked before the network is used, so the list of operations must still be
// empty at the end.
TEST(UploadPart, RefusedBeforeAnythingIsSent) {
    FakeS3 fake(uploadScript());
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    io::StringReader r("x");
    // Each case spoils one argument and leaves the others valid. An empty message means that only
    // the error code is compared.
    struct Case {
        int64_t size;
        int part;
        std::string id, code, message;
    } cases[] = {
        {maxPartSize + 1, 1, "u", "EntityTooLarge", ""},
        {-1, 1, "u", "EntityTooSmall", ""},
        {1, 0, "u", "InvalidArgument", "Part number cannot be negative or equal to zero."},
        {1, 1, "", "InvalidArgument", "UploadID cannot be empty."},
    };
    for (const auto& k : cases) {
        auto p = c->uploadPart(Context::Background(), "bucket", "obj", k.id, &r, k.part, "", "", k.size, nullptr);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(ToErrorResponse(p.err()).Code, k.code);
        if (!k.message.empty()) {
            EXPECT_EQ(p.err().Message(), k.message);
        }
    }
    // A whole object too large is refused before a request, too.
    ZeroSource huge(maxMultipartPutObjectSize + 1);
    auto up = c->PutObject("bucket", "obj", huge, maxMultipartPutObjectSize + 1, {});
    EXPECT_EQ(ToErrorResponse(up.err()).Code, "EntityTooLarge");
    EXPECT_TRUE(fake.operations().empty());
}

TEST(CompleteMultipartUpload, SortedBodyAndErrorDocumentsAfterAnOK) {
    std::string answer = kCompleted;
    FakeS3 fake([&](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        return Answer{200, answer, {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    // The parts are out of order on purpose, and one ETag holds an "&". The body must list them by
    // ascending part number, as S3 requires, and escape the character.
    std::vector<CompletePart> parts = {{3, "c"}, {1, "a&"}, {2, "b"}};
    sortCompletedParts(parts);
    Core core(c);
    auto etag = core.CompleteMultipartUpload("bucket", "obj", "u1", parts);
    ASSERT_TRUE(etag.ok()) << etag.err().Message();
    EXPECT_EQ(*etag, "\"e-3\"");
    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].target, "/bucket/obj?uploadId=u1");
    const std::string ns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
    EXPECT_EQ(ops[0].body, "<CompleteMultipartUpload" + ns + "><Part" + ns +
                               "><PartNumber>1</PartNumber><ETag>a&amp;</ETag></Part><Part" + ns +
                               "><PartNumber>2</PartNumber><ETag>b</ETag></Part><Part" + ns +
                               "><PartNumber>3</PartNumber><ETag>c</ETag></Part></CompleteMultipartUpload>");
    answer = errorDoc("InternalError");
    auto failed = core.CompleteMultipartUpload("bucket", "obj", "u1", parts);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(ToErrorResponse(failed.err()).Code, "InternalError");
    // The failure arrived as a document inside a 200 answer, so there is no failing HTTP status to
    // report and the code stays 0.
    EXPECT_EQ(ToErrorResponse(failed.err()).StatusCode, 0);
}

TEST(UploadStrategies, ThresholdsAndPartSizing) {
    FakeS3 fake(uploadScript());
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    PutObjectOptions o;
    o.PartSize = 1 << 20;
    // Half a MiB is below the part size of 1 MiB, so it goes out as one plain PUT. The minimum of
    // 5 MiB for parts does not matter there.
    ZeroSource half(512 << 10);
    auto one = c->PutObject("bucket", "obj", half, 512 << 10, o);
    ASSERT_TRUE(one.ok()) << one.err().Message();
    EXPECT_EQ(*one, 512 << 10);
    // At 2 MiB the object would have to be split, and now the part size of 1 MiB is refused for
    // being under the minimum. Nothing is sent for it, so the single operation seen below belongs
    // to the first upload.
    ZeroSource two(2 << 20);
    auto sized = c->PutObject("bucket", "obj", two, 2 << 20, o);
    ASSERT_FALSE(sized.ok());
    EXPECT_EQ(sized.err().Message(), "Input part size is smaller than allowed minimum of 5MiB.");
    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].method, "PUT");
    EXPECT_EQ(ops[0].target, "/bucket/obj");
}

TEST(UploadStrategies, StreamsOfUnknownLength) {
    // Without a size the sizing takes 5 TiB: parts of 640 MiB, or a part
    // size that reaches 5 TiB in 10000 parts.
    {
        FakeS3 fake(uploadScript());
        InstantClock clock;
        auto c = clientOf(fake.addr(), false, clock);
        OnceReader src("abc");
        PutObjectOptions o;
        // 10000 parts of 5 MiB make about 49 GiB, far short of 5 TiB. The upload is refused on
        // that count although the source holds just three bytes.
        o.PartSize = 5 << 20;
        auto r = c->PutObject("bucket", "obj", src, -1, o);
        EXPECT_EQ(r.err().Message(), "Part size * max_parts(10000) is lesser than input objectSize.");
        EXPECT_TRUE(fake.operations().empty());
    }
    struct Case {
        int64_t length;
        std::vector<size_t> parts;  // sizes of the parts sent
    } cases[] = {{0, {0}}, {3, {3}}};
    // An empty stream still sends one part, of size 0, because a multipart upload cannot be
    // completed without any parts.
    for (const auto& k : cases) {
        FakeS3 fake(uploadScript());
        InstantClock clock;
        auto c = clientOf(fake.addr(), false, clock);
        OnceReader src(std::string(static_cast<size_t>(k.length), 'z'));
        auto r = c->PutObject("bucket", "obj", src, -1, {});
        ASSERT_TRUE(r.ok()) << r.err().Message();
        EXPECT_EQ(*r, k.length);
        std::vector<size_t> sent;
        std::string completion;
        for (const auto& s : fake.operations()) {
            // The signed chunks add framing to the body, so the plain content length would be
            // larger than the data. This header carries the size of the payload itself.
            if (s.method == "PUT") sent.push_back(std::stoul(s.header.Get("X-Amz-Decoded-Content-Length")));
            if (s.method == "POST" && s.target.find("uploadId") != std::string::npos) completion = s.body;
        }
        EXPECT_EQ(sent, k.parts) << k.length;
        // Parts are numbered from 1, so the number of the last one equals how many were sent.
        EXPECT_NE(completion.find("<PartNumber>" + std::to_string(k.parts.size()) + "</PartNumber>"),
                  std::string::npos);
    }
}

TEST(UploadStrategies, ParallelPartsCompleteInOrderAndAFailureAborts) {
    for (bool fail : {false, true}) {
        FakeS3 fake(uploadScript([fail](const Seen& s) -> std::optional<Answer> {
            // The "&" after the number keeps a part such as 20 from matching.
            if (fail && s.method == "PUT" && s.target.find("partNumber=2&") != std::string::npos) {
                return Answer{400, errorDoc("InvalidPart"), {}};
            }
            return std::nullopt;
        }));
        InstantClock clock;
        auto c = clientOf(fake.addr(), false, clock);
        // Two parts of 5 MiB and a last one of 7 bytes.
        const int64_t size = (5 << 20) * 2 + 7;
        ZeroSource src(size);
        PutObjectOptions o;
        o.PartSize = 5 << 20;
        o.NumThreads = 8;
        auto r = c->PutObject("bucket", "obj", src, size, o);
        auto ops = fake.operations();
        // Three in both runs: the refusal of part 2 does not keep the other two from being sent,
        // and a 400 is not tried again.
        EXPECT_EQ(countMethod(ops, "PUT"), 3u);
        if (!fail) {
            ASSERT_TRUE(r.ok()) << r.err().Message();
            EXPECT_EQ(*r, size);
            EXPECT_EQ(countMethod(ops, "DELETE"), 0u);
            const auto& body = ops.back().body;
            // Workers may finish in any order, yet the completion body must list the parts in
            // ascending order. The ETags carry the part numbers, so their positions in the text
            // show it.
            auto p1 = body.find("etag-1"), p2 = body.find("etag-2"), p3 = body.find("etag-3");
            EXPECT_TRUE(p1 < p2 && p2 < p3) << body;
            for (const auto& s : ops) {
                if (s.target.find("partNumber=3&") != std::string::npos) {
                    EXPECT_EQ(s.header.Get("X-Amz-Decoded-Content-Length"), "7");
                }
            }
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(ToErrorResponse(r.err()).Code, "InvalidPart");
            EXPECT_EQ(countMethod(ops, "DELETE"), 1u);
            // The abort has to come after the last part. A part that reached the server later
            // could be stored after the upload was meant to be gone.
            EXPECT_EQ(ops.back().method, "DELETE");
            EXPECT_EQ(ops.back().target, "/bucket/obj?uploadId=u1");
        }
    }
}

TEST(UploadStrategies, RefusedInitiationFallsBackToOnePut) {
    // Both answers have the status 403 and the code AccessDenied and differ only in the message.
    // The first message leads to a plain PUT of the whole object, the second ends the upload with
    // the error.
    for (const char* message : {"Access Denied.", "Nope."}) {
        FakeS3 fake(uploadScript([message](const Seen& s) -> std::optional<Answer> {
            if (s.method == "POST") {
                return Answer{403,
                              "<Error><Code>AccessDenied</Code><Message>" + std::string(message) +
                                  "</Message></Error>",
                              {}};
            }
            return std::nullopt;
        }));
        InstantClock clock;
        auto c = clientOf(fake.addr(), false, clock);
        PutObjectOptions o;
        o.PartSize = 5 << 20;
        // 6 MiB is more than the part size of 5 MiB, so the upload starts as multipart and runs
        // into the refusal.
        ZeroSource src(6 << 20);
        auto r = c->PutObject("bucket", "obj", src, 6 << 20, o);
        if (std::string(message) == "Access Denied.") {
            ASSERT_TRUE(r.ok()) << r.err().Message();
            EXPECT_EQ(countMethod(fake.operations(), "PUT"), 1u);
            // S3 takes at most 5 GiB in a single PUT, so an object of 6 GiB has nothing to fall
            // back on, and the caller sees EntityTooLarge in place of the refusal. The shift is
            // done in 64 bits because 6 << 30 does not fit an int.
            ZeroSource big(int64_t{6} << 30);
            auto tooBig = c->PutObject("bucket", "obj", big, int64_t{6} << 30, o);
            EXPECT_EQ(ToErrorResponse(tooBig.err()).Code, "EntityTooLarge");
        } else {
            EXPECT_EQ(ToErrorResponse(r.err()).Code, "AccessDenied");
            EXPECT_EQ(countMethod(fake.operations(), "PUT"), 0u);
        }
    }
}

TEST(Presign, ExpiryAndArgumentChecks) {
    FakeS3 fake(uploadScript());
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    // The expiry counts in whole seconds, cut and not rounded: 999 ms falls below one second and
    // is refused, while 1500 ms becomes 1. The "&" in the search below makes sure that the value
    // is exactly 1.
    EXPECT_EQ(c->presignURL("GET", "bucket", "o", std::chrono::milliseconds(999), {}).err().Message(),
              "Expires cannot be lesser than 1 second.");
    auto ok = c->presignURL("GET", "bucket", "o", std::chrono::milliseconds(1500), {});
    ASSERT_TRUE(ok.ok()) << ok.err().Message();
    EXPECT_NE(ok->RawQuery.find("X-Amz-Expires=1&"), std::string::npos) << ok->RawQuery;
    // Seven days exactly is still allowed; one second more is not.
    EXPECT_TRUE(c->presignURL("GET", "bucket", "o", std::chrono::hours(24 * 7), {}).ok());
    EXPECT_EQ(c->presignURL("GET", "bucket", "o", std::chrono::hours(24 * 7) + std::chrono::seconds(1), {})
                  .err()
                  .Message(),
              "Expires cannot be greater than 7 days.");
    // The bucket is empty here as well, so the message also shows that the method is checked
    // first. In the next call the object name is likewise reported ahead of the empty bucket.
    EXPECT_EQ(c->Presign("", "", "", std::chrono::seconds(5), {}).err().Message(), "method cannot be empty.");
    EXPECT_EQ(c->PresignedGetObject("", "", std::chrono::seconds(5), {}).err().Message(),
              "Object name cannot be empty");
    // Presigning may look up the region but must not send an operation. Anything that was sent is
    // named in the failure.
    for (const auto& s : fake.operations()) ADD_FAILURE() << "sent " << s.method << " " << s.target;
}

TEST(PostPolicy, DocumentSettersAndSigning) {
    PostPolicy p;
    // The half second checks that the fraction survives into the document, while a whole second,
    // tried further down, is written without one.
    auto t = ParseRFC3339("2030-01-02T03:04:05.5Z");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(p.SetExpires(Time{}).Message(), "No expiry time set.");
    ASSERT_FALSE(p.SetExpires(*t));
    ASSERT_FALSE(p.SetBucket("bucket"));
    ASSERT_FALSE(p.SetKey("dir/a\"b\\c"));
    EXPECT_EQ(p.SetContentLengthRange(5, 3).Message(), "Minimum limit is larger than maximum limit.");
    EXPECT_EQ(p.SetContentLengthRange(-1, 3).Message(), "Minimum limit cannot be negative.");
    ASSERT_FALSE(p.SetContentLengthRange(0, 10));
    // A key of blanks is refused by SetUserMetadata, but SetUserData takes it, which gives the
    // condition "$x-amz- " in the document.
    EXPECT_EQ(p.SetUserMetadata(" ", "v").Message(), "Key is empty");
    ASSERT_FALSE(p.SetUserData(" ", "v"));
    // A refused setter must leave the policy as it was, so the document still names the earlier
    // key.
    EXPECT_EQ(p.SetKey("\t").Message(), "Object name is empty.");
    // The length range is written last, after the "eq" conditions, although it was set before the
    // user data. Its limits are bare numbers, and the quote and the backslash in the key are
    // escaped.
    EXPECT_EQ(p.String(),
              "{\"expiration\":\"2030-01-02T03:04:05.5Z\",\"conditions\":[[\"eq\",\"$bucket\",\"bucket\"],"
              "[\"eq\",\"$key\",\"dir/a\\\"b\\\\c\"],[\"eq\",\"$x-amz- \",\"v\"],[\"content-length-range\", 0, 10]]}");
    PostPolicy whole;
    ASSERT_FALSE(whole.SetExpires(*ParseRFC3339("2030-01-02T03:04:05Z")));
    // Without conditions the member is left out altogether and not written as an empty list.
    EXPECT_EQ(whole.String(), "{\"expiration\":\"2030-01-02T03:04:05Z\"}");

    FakeS3 fake(uploadScript());
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    PostPolicy noBucket;
    ASSERT_FALSE(noBucket.SetExpires(*t));
    ASSERT_FALSE(noBucket.SetKey("k"));
    EXPECT_EQ(c->PresignedPostPolicy(noBucket).err().Message(), "bucket name must be specified");

    PostPolicy signedOne;
    ASSERT_FALSE(signedOne.SetExpires(*t));
    ASSERT_FALSE(signedOne.SetBucket("bucket"));
    ASSERT_FALSE(signedOne.SetKey("k"));
    // Signing adds to the policy that is passed in: the date, algorithm and credential conditions
    // turn up in signedOne itself, after those the caller had set.
    auto r = c->PresignedPostPolicy(signedOne);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    std::vector<std::string> order;
    for (const auto& cond : signedOne.conditions) order.push_back(cond.condition);
    EXPECT_EQ(order, (std::vector<std::string>{"$bucket", "$key", "$x-amz-date", "$x-amz-algorithm",
                                               "$x-amz-credential"}));
    // The form has two fields without a condition, policy and x-amz-signature. Both are derived
    // from the finished document, so the document cannot contain them.
    std::vector<std::string> fields;
    for (const auto& [k, v] : r->formData) fields.push_back(k);
    EXPECT_EQ(fields, (std::vector<std::string>{"bucket", "key", "policy", "x-amz-algorithm", "x-amz-credential",
                                                "x-amz-date", "x-amz-signature"}));
    // A form is posted to the bucket; the key travels as a form field and not in the path.
    EXPECT_EQ(r->u.Path, "/bucket/");
}

}  // namespace
}  // namespace vorex::s3client
