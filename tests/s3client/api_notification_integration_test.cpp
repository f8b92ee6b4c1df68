// Bucket-notification requests and listening against the scripted stand-in.
#include <gtest/gtest.h>

#include <string>

#include "s3client/api.h"
#include "s3client/bucket_notification.h"
#include "s3client/error_response.h"
#include "s3client/s3client_test_env.h"

namespace vorex::s3client {
namespace {

using namespace testing;

// Kept on one line, because the listener takes each line of the answer as one event.
const std::string kRecord = R"({"Records":[{"eventName":"s3:ObjectCreated:Put","s3":{"object":{"key":"k"}}}]})";

TEST(ListenBucketNotification, QueriesRecordsAndTheEnd) {
    // The answer ends after two records, so a listener that wants more has to ask again. The
    // leading blanks, the CRLF and the missing line end after the second record must not lose or
    // spoil an event.
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        if (s.target.starts_with("/gone")) return Answer{404, errorDoc("NoSuchBucket"), {}};
        return Answer{200, "  " + kRecord + "\r\n" + kRecord, {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    auto done = std::make_shared<Signal>();
    auto ch = c->ListenBucketNotification("bucket", "", "", {}, done);
    // Two lines of the first answer, then the next answer's first line.
    for (int i = 0; i < 3; i++) {
        auto e = ch->RecvFor(std::chrono::seconds(30));
        ASSERT_TRUE(e.has_value());
        ASSERT_FALSE(e->Err) << e->Err.Message();
        ASSERT_EQ(e->Records.size(), 1u);
        EXPECT_EQ(e->Records[0].S3.Object.Key, "k");
    }
    done->Close();
    // Events may still be on their way when `done` is closed. An empty receive can mean a closed
    // channel or a timeout, so `IsClosed` is checked afterwards.
    while (ch->RecvFor(std::chrono::seconds(30))) {
    }
    EXPECT_TRUE(ch->IsClosed());
    auto ops = fake.operations();
    // One answer holds two events, so the third proves a second request.
    ASSERT_GE(ops.size(), 2u);
    // Without event names the query has no `events` at all, while an empty prefix and suffix are
    // still sent.
    EXPECT_EQ(ops[0].target, "/bucket/?prefix=&suffix=");

    auto two = c->ListenBucketNotification("gone", "p/", ".jpg", {"s3:ObjectCreated:*", "s3:ObjectRemoved:*"}, nullptr);
    auto e = two->RecvFor(std::chrono::seconds(30));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(ToErrorResponse(e->Err).Code, "NoSuchBucket");
    // An error answer ends the listening: it is delivered as one item, and then the channel
    // closes, even without a `done` signal.
    EXPECT_FALSE(two->RecvFor(std::chrono::seconds(30)).has_value());
    EXPECT_TRUE(two->IsClosed());
    // Each event gets its own `events` parameter, and the values are escaped: ":" becomes %3A, "*"
    // becomes %2A and "/" becomes %2F.
    EXPECT_EQ(fake.operations().back().target,
              "/gone/?events=s3%3AObjectCreated%3A%2A&events=s3%3AObjectRemoved%3A%2A&prefix=p%2F&suffix=.jpg");
}

// For an Amazon endpoint the refusal arrives through the channel like any other error, followed by
// its end.
TEST(ListenBucketNotification, OnlyOurServersListen) {
    InstantClock clock;
    auto c = NewV4("s3.amazonaws.com", kAccess, kSecret, true);
    ASSERT_TRUE(c.ok());
    auto ch = (*c)->ListenBucketNotification("bucket", "", "", {}, nullptr);
    auto e = ch->RecvFor(std::chrono::seconds(30));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(ToErrorResponse(e->Err).Code, "APINotSupported");
    EXPECT_EQ(ToErrorResponse(e->Err).StatusCode, 501);
    EXPECT_FALSE(ch->RecvFor(std::chrono::seconds(30)).has_value());
}

TEST(BucketNotificationRequests, SetGetAndRemoveAll) {
    std::string stored = "<NotificationConfiguration></NotificationConfiguration>";
    // The script captures `stored` by reference, so it acts as a small server: a PUT replaces the
    // document and a GET returns it. What is read back below is what the client really sent.
    FakeS3 fake([&](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        if (s.method == "PUT") {
            stored = s.body;
            return Answer{200, "", {}};
        }
        return Answer{200, stored, {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    NotificationConfig q;
    // The parts are joined with colons after "arn", and the empty third one leaves the "::" in
    // `arn:vorex:sqs::1:webhook`.
    q.arn = Arn{"vorex", "sqs", "", "1", "webhook"};
    q.AddEvents({"s3:ObjectCreated:*"});
    BucketNotification n;
    ASSERT_TRUE(n.AddQueue(q));
    ASSERT_FALSE(c->SetBucketNotification("bucket", n));
    auto got = c->GetBucketNotification("bucket");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    ASSERT_EQ(got->QueueConfigs.size(), 1u);
    EXPECT_EQ(got->QueueConfigs[0].target, "arn:vorex:sqs::1:webhook");
    ASSERT_FALSE(c->RemoveAllBucketNotification("bucket"));
    // Removing everything is a PUT of an empty configuration, not a DELETE.
    EXPECT_EQ(fake.operations().back().body, "<NotificationConfiguration></NotificationConfiguration>");
    EXPECT_FALSE(fake.operations().back().header.Get("Content-Md5").empty());
    // A name of one character fails the length check, whose message reaches the caller.
    EXPECT_EQ(c->GetBucketNotification("b").err().Message(), "Bucket name cannot be smaller than 3 characters");
}

}  // namespace
}  // namespace vorex::s3client
