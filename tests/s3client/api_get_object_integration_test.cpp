// Downloads and existence checks against the scripted stand-in: the exact
// requests they send and how they read answers a real server does not give
// on demand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "s3client/api.h"
#include "s3client/api_get_object.h"
#include "s3client/error_response.h"
#include "s3client/s3client_test_env.h"
#include "testutil/temp_dir.h"

namespace vorex::s3client {
namespace {

using namespace testing;

const char* kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";

TEST(GetObjectOptions, SettersAndTheirErrors) {
    // The sign and the zero decide the form: (0, -100) is the last 100 bytes, (100, 0) is
    // everything from 100 on, and (0, 0) is the first byte alone. An end below a positive start,
    // as in (10, 5), and a negative start are refused.
    struct Case {
        int64_t start, end;
        std::string want;  // "" for the invalid-range error
    } ranges[] = {{0, -100, "bytes=-100"}, {100, 0, "bytes=100-"}, {0, 0, "bytes=0-0"}, {5, 10, "bytes=5-10"},
                  {10, 5, ""},           {-1, 5, ""}};
    for (const auto& c : ranges) {
        GetObjectOptions o;
        // The old value shows both outcomes: a good range replaces it and a refused one leaves it
        // alone.
        o.Set("Range", "before");
        Error err = o.SetRange(c.start, c.end);
        if (c.want.empty()) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Message(), "Invalid range specified: start=" + std::to_string(c.start) +
                                         " end=" + std::to_string(c.end));
            EXPECT_EQ(ToErrorResponse(err).Code, "InvalidArgument");
            EXPECT_EQ(o.Header().Get("Range"), "before");
        } else {
            EXPECT_FALSE(err);
            EXPECT_EQ(o.Header().Get("Range"), c.want);
        }
    }
    GetObjectOptions o;
    EXPECT_FALSE(o.SetMatchETag("abc"));
    // The setter adds the double quotes that the If-Match header needs around an ETag.
    EXPECT_EQ(o.Header().Get("If-Match"), "\"abc\"");
    EXPECT_EQ(o.SetMatchETagExcept("").Message(), "ETag cannot be empty.");
    EXPECT_EQ(o.SetModified(Time{}).Message(), "Modified since cannot be empty.");
    EXPECT_EQ(o.SetUnmodified(Time{}).Message(), "Modified since cannot be empty.");
    auto t = ParseHTTPDate(kLastModified);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(o.SetUnmodified(*t));
    // The date is parsed and formatted again, and must come out as the same text.
    EXPECT_EQ(o.Header().Get("If-Unmodified-Since"), kLastModified);
    o.Set("x-custom-thing", "v");
    EXPECT_EQ(o.Header().Get("X-Custom-Thing"), "v");
}

TEST(StatObject, AnswerHeadersAreReadOrRefused) {
    // An unreadable Expires is tolerated and leaves the time zero, but without a valid
    // Last-Modified the whole answer is refused. Status 206 counts as success just like 200.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> header;
        int status;
        std::string err;  // expected message prefix, "" for success
    } cases[] = {
        {"plain", {{"Last-Modified", kLastModified}, {"ETag", "\"e1\""}, {"X-Amz-Meta-Colour", "blue"},
                   {"Expires", "not a date"}, {"x-amz-request-id", "rq"}}, 200, ""},
        {"ranged", {{"Last-Modified", kLastModified}, {"ETag", "e2"}}, 206, ""},
        {"no date", {}, 200, "Last-Modified time format is invalid."},
    };
    for (const auto& c : cases) {
        FakeS3 fake([&](const Seen& s, int) {
            // Region lookups are answered here, so that the row's own headers go only to the
            // request under test.
            if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
            return Answer{c.status, "", c.header};
        });
        InstantClock clock;
        auto cl = clientOf(fake.addr(), false, clock);
        auto r = cl->StatObject("bucket", "obj", {});
        if (c.err.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.err().Message();
            EXPECT_EQ(r->Key, "obj");
            // No row sends a Content-Type, so this is the default.
            EXPECT_EQ(r->ContentType, "application/octet-stream") << c.name;
            EXPECT_TRUE(r->Expires.IsZero());
            EXPECT_EQ(r->ETag.find('"'), std::string::npos);
            // The metadata keeps the object's own headers; those of the transport and of the
            // request, and those that have their own field, are filtered out.
            EXPECT_EQ(r->Metadata.Get("Date"), "") << c.name;
            EXPECT_EQ(r->Metadata.Get("x-amz-request-id"), "") << c.name;
            EXPECT_EQ(r->Metadata.Get("Last-Modified"), "") << c.name;
            if (std::string(c.name) == "plain") {
                EXPECT_EQ(r->Metadata.Get("X-Amz-Meta-Colour"), "blue");
            }
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        auto e = ToErrorResponse(r.err());
        EXPECT_EQ(e.Code, "InternalError") << c.name;
        // Only the start is compared, since details may follow it.
        EXPECT_TRUE(e.Message.starts_with(c.err)) << c.name << ": " << e.Message;
        EXPECT_EQ(e.BucketName, "bucket");
        EXPECT_EQ(e.Key, "obj");
    }
}

TEST(BucketExists, PresentMissingForbidden) {
    // The bucket's name at the start of the path picks the answer. The bodies are empty, so the
    // client has only the status to go by: 404 becomes false and 403 becomes the error code
    // "AccessDenied".
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        if (s.target.starts_with("/here")) return Answer{200, "", {}};
        if (s.target.starts_with("/gone")) return Answer{404, "", {}};
        return Answer{403, "", {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    auto here = c->BucketExists("here");
    ASSERT_TRUE(here.ok());
    EXPECT_TRUE(*here);
    auto gone = c->BucketExists("gone");
    ASSERT_TRUE(gone.ok()) << gone.err().Message();
    EXPECT_FALSE(*gone);
    auto denied = c->BucketExists("denied");
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(ToErrorResponse(denied.err()).Code, "AccessDenied");
    // The script would answer 403 for this name, so the message about its length shows that the
    // name is checked before the answer counts.
    EXPECT_EQ(c->BucketExists("a").err().Message(), "Bucket name cannot be smaller than 3 characters");
}

TEST(FGetObject, ResumesAPartFileAndKeepsItInItsDirectory) {
    testutil::TempDir dir;
    std::string rest(500, 'r');
    FakeS3 fake([&](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        std::vector<std::pair<std::string, std::string>> h = {{"ETag", "\"../../e/x\""},
                                                               {"Last-Modified", kLastModified}};
        if (s.method == "HEAD") {
            // A HEAD answer states the object's size without sending it: 1500 bytes, of which the
            // part file will already hold 1000.
            h.push_back({"Content-Length", "1500"});
            return Answer{200, "", h};
        }
        // The GET gets just the missing 500 bytes, with 206 for partial content.
        return Answer{206, rest, h};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    const std::string target = dir.path() + "/sub/dir/out.bin";
    // The ETag's "/" must not lead the part file out of its directory.
    const std::string part = target + ".._.._e_x.part.vorex";
    std::filesystem::create_directories(dir.path() + "/sub/dir");
    {
        // The inner block closes the stream, so all 1000 bytes are in the file before the download
        // measures it.
        std::ofstream f(part, std::ios::binary);
        f << std::string(1000, 'p');
    }
    ASSERT_FALSE(c->FGetObject("bucket", "obj", target, {}));
    EXPECT_FALSE(std::filesystem::exists(part));
    std::ifstream in(target, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The "p" bytes exist only in the part file, so finding them in front shows that it was
    // continued and not fetched anew.
    EXPECT_EQ(got, std::string(1000, 'p') + rest);
    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].method, "GET");
    // The range starts at 1000, the length of the part file, and is open at its end.
    EXPECT_EQ(ops[1].header.Get("Range"), "bytes=1000-");

    // The temporary directory itself is given as the target, and it can't be replaced by a file.
    EXPECT_EQ(c->FGetObject("bucket", "obj", dir.path(), {}).Message(), "fileName is a directory.");
}

}  // namespace
}  // namespace vorex::s3client
