// Presigned download links, checked by the S3 side's own presigned-URL
// verification: the link is what a GET presents.
#include "cmd/web/web_presign.h"

#include <gtest/gtest.h>

#include "cmd/auth/signature_test_util.h"
#include "cmd/auth/signature_v4.h"

namespace vorex {
namespace {

using sigtest::context;
using sigtest::kNow;
using sigtest::kRegion;
using sigtest::kUser;

// The request a client sends for `url` (host text first, no scheme).
http::Request requestFor(const std::string& url, const std::string& host) {
    // The host text must open the link, because the next line cuts off that many characters. With
    // host "h", "h/b/o?X" leaves "/b/o?X" as the request target.
    EXPECT_TRUE(url.starts_with(host + "/")) << url;
    return sigtest::makeRequest("GET", url.substr(host.size()), host, {});
}

TEST(PresignedGet, TheLinkVerifiesAsAPresignedGet) {
    const std::string host = "files.example.com:9000";
    const std::string url = presignedGet(host, "b", "dir/o.txt", 3600, kUser, kRegion, kNow);
    EXPECT_TRUE(url.starts_with(host + "/b/dir/o.txt?")) << url;
    // The slashes inside the credential scope appear as %2F in the query. The date in the scope is
    // the day of kNow.
    EXPECT_NE(url.find("X-Amz-Credential=" + kUser.AccessKey + "%2F20261215%2Fus-east-1%2Fs3%2Faws4_request"),
              std::string::npos)
        << url;
    const http::Request r = requestFor(url, host);
    // The verifier's clock stands at the signing moment, so the link has used none of its 3600
    // seconds.
    EXPECT_EQ(doesPresignedSignatureMatch(unsignedPayload, r, kRegion, serviceS3, context(kNow)), ErrNone);
    // Within its hour, not after it; not for another host or object.
    EXPECT_EQ(doesPresignedSignatureMatch(unsignedPayload, r, kRegion, serviceS3,
                                          context(kNow.Add(std::chrono::seconds(3601)))),
              ErrPresignedRequestExpired);
    // Path and query stay as signed and the Host alone changes, which is enough to break the
    // signature.
    http::Request other = requestFor(url, host);
    other.Host = "evil.example.com:9000";
    EXPECT_EQ(doesPresignedSignatureMatch(unsignedPayload, other, kRegion, serviceS3, context(kNow)),
              ErrSignatureDoesNotMatch);
}

TEST(PresignedGet, ExpiryIsClampedToSevenDays) {
    struct Case {
        int64_t expiry;
        const char* want;
    };
    // Zero, negative and too large values become 604800 (7 * 86400), while 1 and 604799 pass
    // through unchanged.
    for (const Case& c : {Case{0, "604800"}, Case{-5, "604800"}, Case{604800, "604800"}, Case{999999, "604800"},
                          Case{1, "1"}, Case{604799, "604799"}}) {
        const std::string url = presignedGet("h:1", "b", "o", c.expiry, kUser, kRegion, kNow);
        // The closing "&" makes the number match in full. Without it, a wanted "1" would also be
        // found in "1000".
        EXPECT_NE(url.find(std::string("X-Amz-Expires=") + c.want + "&"), std::string::npos) << c.expiry << " " << url;
    }
}

TEST(PresignedGet, PathsAreCleanedAndAnEmptyRegionStaysInTheScope) {
    // Leading, doubled and final slashes go, so "/a//c/" is signed as "a/c".
    EXPECT_TRUE(presignedGet("h", "b", "/a//c/", 60, kUser, kRegion, kNow).starts_with("h/b/a/c?"));
    // A space becomes %20 rather than "+", a real "+" becomes %2B, and "ü" is escaped as its two
    // UTF-8 bytes.
    EXPECT_TRUE(presignedGet("h", "b", "sp ace+ü", 60, kUser, kRegion, kNow).starts_with("h/b/sp%20ace%2B%C3%BC?"));
    const std::string url = presignedGet("h", "b", "o", 60, kUser, "", kNow);
    // The empty region still takes its place between two slashes, hence %2F twice in a row.
    EXPECT_NE(url.find("%2F20261215%2F%2Fs3%2Faws4_request"), std::string::npos) << url;
    const http::Request r = requestFor(url, "h");
    EXPECT_EQ(doesPresignedSignatureMatch(unsignedPayload, r, "", serviceS3, context(kNow)), ErrNone);
}

}  // namespace
}  // namespace vorex
