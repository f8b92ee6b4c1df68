// Bucket region discovery against a loopback stand-in.
#include "s3client/bucket_cache.h"

#include <gtest/gtest.h>

#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/s3client_test_env.h"

namespace vorex::s3client {
namespace {

using namespace testing;

// An empty text gives an element without content, which the lookup must read as us-east-1.
std::string constraint(const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint>" + text + "</LocationConstraint>";
}

// Each case gets its own server, clock and client, so a region cached for one answer cannot decide
// the next. A 403 still yields a region: the one in its header if there is one, otherwise
// us-east-1.
TEST(BucketRegion, AnswersAreReadAndCached) {
    struct Case {
        Answer answer;
        std::string want;  // "" means the lookup fails
    } cases[] = {
        {{200, constraint(""), {}}, "us-east-1"},
        {{200, constraint("EU"), {}}, "eu-west-1"},
        {{200, constraint("ap-south-1"), {}}, "ap-south-1"},
        {{403, errorDoc("AccessDenied"), {}}, "us-east-1"},
        {{403, errorDoc("AccessDenied"), {{"X-Amz-Bucket-Region", "sa-east-1"}}}, "sa-east-1"},
        {{400, errorDoc("AuthorizationHeaderMalformed", "eu-north-1"), {}}, "eu-north-1"},
        {{404, errorDoc("NoSuchBucket"), {}}, ""},
        {{200, "<unclosed", {}}, ""},
    };
    for (const auto& tc : cases) {
        Answer a = tc.answer;
        // The handler keeps its own copy of the answer and ignores the request number, so a
        // repeated request would get the same reply and show up only in the count of requests
        // seen.
        FakeS3 fake([a](const Seen&, int) { return a; });
        InstantClock clock;
        auto c = clientOf(fake.addr(), false, clock);
        auto got = c->GetBucketLocation(Context::Background(), "photos");
        if (tc.want.empty()) {
            EXPECT_FALSE(got.ok()) << a.body;
            // A failed lookup must leave no entry behind, or later calls would be given a region
            // that was never learned.
            EXPECT_FALSE(c->bucketLocCache().Get("photos"));
            continue;
        }
        // This has to stop the case on failure, because the next line dereferences the result.
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(*got, tc.want);
        auto again = c->GetBucketLocation(Context::Background(), "photos");
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, tc.want);
        // The count is taken after both lookups, so one request also means that the first did not
        // retry.
        EXPECT_EQ(fake.seen().size(), 1u);  // the second lookup came from the cache
    }
}

TEST(BucketRegion, NoSuchBucketCarriesItsCode) {
    FakeS3 fake([](const Seen&, int) { return Answer{404, errorDoc("NoSuchBucket"), {}}; });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    auto got = c->GetBucketLocation(Context::Background(), "photos");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(ToErrorResponse(got.err()).Code, "NoSuchBucket");
}

// The server would answer EU, which reads as eu-west-1, so us-west-2 can only come from the region
// given to the client.
TEST(BucketRegion, ConfiguredRegionAndBadNamesSendNothing) {
    FakeS3 fake([](const Seen&, int) { return Answer{200, constraint("EU"), {}}; });
    auto made = privateNew(fake.addr(), credentials::NewStaticV4(kAccess, kSecret, ""), false, "us-west-2",
                           LookupAuto);
    ASSERT_TRUE(made.ok());
    auto got = (*made)->GetBucketLocation(Context::Background(), "photos");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "us-west-2");
    // These names fail although a region is configured, so the configured region must not be
    // returned before the name is checked.
    EXPECT_FALSE((*made)->GetBucketLocation(Context::Background(), "..").ok());
    EXPECT_FALSE((*made)->GetBucketLocation(Context::Background(), "").ok());
    // Checked last so that it covers the three calls above, the successful one included.
    EXPECT_TRUE(fake.seen().empty());
}

TEST(BucketRegion, CacheOperations) {
    bucketLocationCache cache;
    EXPECT_FALSE(cache.Get("b"));
    cache.Set("b", "eu-west-1");
    // A second Set for the same bucket replaces the region.
    cache.Set("b", "eu-west-2");
    EXPECT_EQ(cache.Get("b").value_or(""), "eu-west-2");
    cache.Delete("b");
    // Deleting a bucket that has no entry must do no harm.
    cache.Delete("b");
    EXPECT_FALSE(cache.Get("b"));
}

}  // namespace
}  // namespace vorex::s3client
