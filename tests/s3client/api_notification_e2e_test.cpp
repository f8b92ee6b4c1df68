// Listening for bucket events on the real `vorex` server.
#include <gtest/gtest.h>

#include <string>

#include "base/bytes_reader.h"
#include "s3client/api.h"
#include "s3client/bucket_notification.h"
#include "s3client/error_response.h"
#include "s3client/vorex_server_env.h"

namespace vorex::s3client {
namespace {

class NotificationAgainstServer : public ClientAgainstServer {};

// Our server routes a bucket GET without "events" to the listing, so the
// listening names its events here (the query without them is checked
// against the stand-in).
TEST_F(NotificationAgainstServer, ListeningYieldsTheServersEventLines) {
    // The listening task may outlive the test: its retry timer runs on the
    // real clock, not on the fixture's.
    auto made = NewV4(addr_, kServerAccess, kServerSecret, false);
    ASSERT_TRUE(made.ok());
    auto c = *made;
    http::ClientOptions o;
    o.ProxyFromEnvironment = false;
    c->SetCustomTransport(std::make_shared<http::Client>(o));
    ASSERT_FALSE(c->MakeBucket("events", ""));
    Core core(c);
    auto done = std::make_shared<Signal>();
    auto ch = c->ListenBucketNotification("events", "", "", {"s3:ObjectCreated:*"}, done);
    // Put objects until the listener, once registered, sees one of them.
    std::optional<NotificationInfo> got;
    for (int i = 0; i < 100 && !got; i++) {
        io::StringReader body("e");
        ASSERT_TRUE(core.PutObject("events", "obj" + std::to_string(i), &body, 1, "", "", {}, nullptr).ok());
        got = ch->RecvFor(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->Err) << got->Err.Message();
    ASSERT_FALSE(got->Records.empty());
    EXPECT_EQ(got->Records[0].EventName, "s3:ObjectCreated:Put");
    EXPECT_EQ(got->Records[0].S3.Bucket.Name, "events");
    EXPECT_TRUE(got->Records[0].S3.Object.Key.starts_with("obj")) << got->Records[0].S3.Object.Key;
    done->Close();
    // The next record meets the closed done signal and ends the listening.
    io::StringReader last("e");
    ASSERT_TRUE(core.PutObject("events", "last", &last, 1, "", "", {}, nullptr).ok());
    for (int i = 0; i < 100 && ch->RecvFor(std::chrono::seconds(1)); i++) {
    }
    EXPECT_TRUE(ch->IsClosed());

    auto missing = c->ListenBucketNotification("no-such-events", "", "", {"s3:ObjectCreated:*"}, nullptr);
    auto e = missing->RecvFor(std::chrono::seconds(30));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(ToErrorResponse(e->Err).Code, "NoSuchBucket");
}

}  // namespace
}  // namespace vorex::s3client
