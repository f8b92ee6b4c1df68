// The notification sub-resource and the events of the object handlers, end
// to end in process: the real router, signatures and authorisation, an
// erasure set on temporary directories, the notification system made by the
// start-up step from a configuration with webhook target 1, and a loopback
// HTTP receiver as that webhook.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/server.h"
#include "cmd/api/s3_handler_test_env.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_object.h"
#include "cmd/notify/notification_store.h"
#include "cmd/notify/notification_sys.h"

namespace vorex::s3test {
namespace {

// Records the body of every post.
class notifyReceiver {
public:
    notifyReceiver() {
        http::ServerOptions o;
        o.Handler = [this](http::ResponseWriter& w, http::Request& r) {
            auto body = io::ReadAll(*r.Body);
            {
                std::lock_guard<std::mutex> l(mu_);
                posts_.emplace_back(body.ok() ? std::string(body->begin(), body->end()) : "");
            }
            w.WriteHeader(200);
        };
        auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(o));
        EXPECT_TRUE(s.ok());
        if (s.ok()) server_ = std::move(*s);
    }
    std::string URL() const { return server_ ? server_->URL() : ""; }
    std::vector<std::string> posts() {
        std::lock_guard<std::mutex> l(mu_);
        return posts_;
    }
    // The event names of the posts in order.
    std::vector<std::string> eventNames() {
        std::vector<std::string> out;
        for (const auto& p : posts()) out.push_back(nlohmann::json::parse(p).value("EventName", ""));
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        posts_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::string> posts_;
    std::unique_ptr<http::SimpleServer> server_;
};

authtest::signOpts notifyOpts(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    authtest::signOpts o;
    o.body = std::move(body);
    o.headers = std::move(headers);
    return o;
}

std::string notifyMD5(const std::string& body) {
    auto sum = MD5Sum(body);
    return Base64Encode(std::span<const uint8_t>(sum));
}

const std::string kNotifyARN = "arn:vorex:sqs:us-east-1:1:webhook";

std::string notifyQueueConfig(const std::string& arn, const std::vector<std::string>& events,
                        const std::string& filter = "") {
    std::string xml = "<NotificationConfiguration><QueueConfiguration><Id>1</Id>" + filter;
    for (const auto& e : events) xml += "<Event>" + e + "</Event>";
    return xml + "<Queue>" + arn + "</Queue></QueueConfiguration></NotificationConfiguration>";
}

class NotificationHandlers : public S3Handlers {
protected:
    void SetUp() override {
        S3Handlers::SetUp();
        previousConfig = activeServerConfig.load();
        serverConfigV33 cfg = newServerConfig();
        auto url = net::ParseURL(receiver.URL());
        ASSERT_TRUE(url.ok());
        cfg.Notify.Webhook["1"].Enable = true;
        cfg.Notify.Webhook["1"].Endpoint = *url;
        publishServerConfig(std::make_shared<const serverConfigV33>(std::move(cfg)));
        initNotificationSys(sets);
        ASSERT_TRUE(currentNotificationSys.load());
    }
    void TearDown() override {
        currentNotificationSys.store(nullptr);
        if (previousConfig) {
            publishServerConfig(previousConfig);
        } else {
            activeServerConfig.store(nullptr);
        }
        S3Handlers::TearDown();
    }

    utiltest::FakeResponseWriter putConfig(const std::string& xml, const std::string& bucket = "photos") {
        return send("PUT", "/" + bucket + "?notification", notifyOpts(xml));
    }
    utiltest::FakeResponseWriter putObject(const std::string& path, const std::string& data = "hello") {
        return send("PUT", path, notifyOpts(data));
    }

    notifyReceiver receiver;
    std::shared_ptr<const serverConfigV33> previousConfig;
};

TEST_F(NotificationHandlers, PutOfAnObjectPostsOneCreatedEvent) {
    auto w = putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"}));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(w.body.empty());
    EXPECT_FALSE(w.sentHeader.Has("Content-Type"));

    ASSERT_EQ(putObject("/photos/a.txt").status, 200);
    // Delivery is synchronous: the post arrived before the answer.
    auto posts = receiver.posts();
    ASSERT_EQ(posts.size(), 1u);
    auto doc = nlohmann::json::parse(posts[0]);
    EXPECT_EQ(doc["EventName"], "s3:ObjectCreated:Put");
    EXPECT_EQ(doc["Key"], "photos/a.txt");
    ASSERT_EQ(doc["Records"].size(), 1u);
    EXPECT_EQ(doc["Records"][0]["s3"]["object"]["key"], "a.txt");
    EXPECT_EQ(doc["Records"][0]["s3"]["object"]["size"], 5);
    EXPECT_EQ(doc["Records"][0]["requestParameters"]["accessKey"], sigtest::kOwner.AccessKey);
    EXPECT_EQ(doc["Records"][0]["requestParameters"]["region"], "us-east-1");
}

TEST_F(NotificationHandlers, GetAnswersTheStoredDocument) {
    auto empty = send("GET", "/photos?notification");
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.sentHeader.Get("Content-Type"), "application/xml");
    EXPECT_EQ(empty.body, "<NotificationConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                          "</NotificationConfiguration>");

    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:Put"}, "<Filter><S3Key><FilterRule><Name>prefix</Name>"
                                                                      "<Value>in/</Value></FilterRule></S3Key></Filter>"))
                  .status,
              200);
    auto w = send("GET", "/photos?notification");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_NE(w.body.find("xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\""), std::string::npos) << w.body;
    EXPECT_EQ(all(w.body, "Queue"), std::vector<std::string>{kNotifyARN});
    EXPECT_EQ(all(w.body, "Event"), std::vector<std::string>{"s3:ObjectCreated:Put"});
    EXPECT_EQ(between(w.body, "<Value>", "</Value>"), "in/");

    EXPECT_EQ(codeOf(send("GET", "/nosuchbucket?notification").body), "NoSuchBucket");
}

TEST_F(NotificationHandlers, RulesFireAgainAfterARestart) {
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"})).status, 200);
    // A new system over the same storage, as a restarted server makes it.
    initNotificationSys(sets);
    ASSERT_EQ(putObject("/photos/b.txt").status, 200);
    EXPECT_EQ(receiver.eventNames(), std::vector<std::string>{"s3:ObjectCreated:Put"});
    EXPECT_EQ(currentNotificationSys.load()->GetARNList(), std::vector<std::string>{kNotifyARN});
}

TEST_F(NotificationHandlers, FiltersDecideWhichObjectsPost) {
    const std::string filter =
        "<Filter><S3Key><FilterRule><Name>prefix</Name><Value>img/</Value></FilterRule>"
        "<FilterRule><Name>suffix</Name><Value>.jpg</Value></FilterRule></S3Key></Filter>";
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:Put"}, filter)).status, 200);
    for (const char* path : {"/photos/img/x.jpg", "/photos/img/x.png", "/photos/doc/x.jpg"}) {
        ASSERT_EQ(putObject(path).status, 200) << path;
    }
    auto posts = receiver.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(posts[0])["Key"], "photos/img/x.jpg");
}

TEST_F(NotificationHandlers, EveryObjectOperationRaisesItsEvent) {
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*", "s3:ObjectRemoved:*", "s3:ObjectAccessed:*"}))
                  .status,
              200);
    ASSERT_EQ(putObject("/photos/o.txt").status, 200);
    ASSERT_EQ(send("GET", "/photos/o.txt").status, 200);
    ASSERT_EQ(send("HEAD", "/photos/o.txt").status, 200);
    ASSERT_EQ(send("PUT", "/photos/copy.txt", notifyOpts("", {{"X-Amz-Copy-Source", "/photos/o.txt"}})).status, 200);
    ASSERT_EQ(send("DELETE", "/photos/o.txt").status, 204);
    // A failed deletion raises nothing.
    ASSERT_EQ(send("DELETE", "/photos/never-there").status, 204);
    const std::string del = "<Delete><Object><Key>copy.txt</Key></Object></Delete>";
    ASSERT_EQ(send("POST", "/photos?delete",
                   notifyOpts(del, {{"Content-Md5", notifyMD5(del)}}))
                  .status,
              200);
    EXPECT_EQ(receiver.eventNames(),
              (std::vector<std::string>{"s3:ObjectCreated:Put", "s3:ObjectAccessed:Get", "s3:ObjectAccessed:Head",
                                        "s3:ObjectCreated:Copy", "s3:ObjectRemoved:Delete",
                                        "s3:ObjectRemoved:Delete"}));
}

TEST_F(NotificationHandlers, ConfigurationErrorsAnswerTheirMessages) {
    struct Case {
        std::string name, xml, code, message;
    };
    const std::string arnMsg =
        "A specified destination ARN does not exist or is not well-formed. Verify the destination ARN.";
    const std::vector<Case> cases = {
        {"target not configured", notifyQueueConfig("arn:vorex:sqs:us-east-1:2:webhook", {"s3:ObjectCreated:*"}),
         "InvalidArgument", arnMsg},
        {"not an ARN", notifyQueueConfig("arn:other:sqs:us-east-1:1:webhook", {"s3:ObjectCreated:*"}), "InvalidArgument",
         arnMsg},
        {"other region", notifyQueueConfig("arn:vorex:sqs:eu-west-1:1:webhook", {"s3:ObjectCreated:*"}), "InvalidArgument",
         "A specified destination is in a different region than the bucket. You must use a destination that "
         "resides in the same region as the bucket."},
        {"unknown event", notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:Get"}), "InvalidArgument",
         "A specified event is not supported for notifications."},
        {"topic", "<NotificationConfiguration><TopicConfiguration><Event>s3:ObjectCreated:*</Event><Topic>" + kNotifyARN +
                      "</Topic></TopicConfiguration></NotificationConfiguration>",
         "UnsupportedNotification", "Vorex server does not support Topic or Cloud Function based notifications."},
        {"no event", notifyQueueConfig(kNotifyARN, {}), "MalformedXML",
         "The XML you provided was not well-formed or did not validate against our published schema."},
        {"not XML", "<NotificationConfiguration", "MalformedXML",
         "The XML you provided was not well-formed or did not validate against our published schema."},
    };
    for (const auto& c : cases) {
        auto w = putConfig(c.xml);
        EXPECT_EQ(w.status, 400) << c.name;
        EXPECT_EQ(codeOf(w.body), c.code) << c.name;
        EXPECT_EQ(between(w.body, "<Message>", "</Message>"), c.message) << c.name;
    }
    // Nothing was stored by any of them.
    EXPECT_EQ(readNotificationConfig(Context::Background(), *sets, "photos").err(), errNoBucketNotifications);

    http::Request r = authtest::signedV4("PUT", "/photos?notification", sigtest::kOwner,
                                         notifyOpts(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"})));
    r.ContentLength = -1;
    auto w = serve(std::move(r));
    EXPECT_EQ(w.status, 411);
    EXPECT_EQ(codeOf(w.body), "MissingContentLength");
}

TEST_F(NotificationHandlers, AnEmptyConfigurationRemovesTheRules) {
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"})).status, 200);
    ASSERT_EQ(putConfig("<NotificationConfiguration></NotificationConfiguration>").status, 200);
    ASSERT_EQ(putObject("/photos/c.txt").status, 200);
    EXPECT_TRUE(receiver.posts().empty());
    auto w = send("GET", "/photos?notification");
    EXPECT_TRUE(all(w.body, "QueueConfiguration").empty()) << w.body;
}

TEST_F(NotificationHandlers, DeletingTheBucketRemovesItsConfiguration) {
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"})).status, 200);
    ASSERT_TRUE(readConfig(Context::Background(), *sets, notificationConfigPath("photos")).ok());
    ASSERT_EQ(send("DELETE", "/photos").status, 204);
    EXPECT_EQ(readConfig(Context::Background(), *sets, notificationConfigPath("photos")).err(),
              errConfigFileNotFound);

    // A bucket made again under the name starts without rules, here and after a restart.
    ASSERT_EQ(send("PUT", "/photos").status, 200);
    ASSERT_EQ(putObject("/photos/d.txt").status, 200);
    initNotificationSys(sets);
    ASSERT_EQ(putObject("/photos/e.txt").status, 200);
    EXPECT_TRUE(receiver.posts().empty());
    EXPECT_TRUE(all(send("GET", "/photos?notification").body, "QueueConfiguration").empty());
}

TEST_F(NotificationHandlers, AnUnreachableTargetNeverChangesTheAnswer) {
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"})).status, 200);
    // The webhook now points at a port where nothing listens: the PUT still succeeds.
    serverConfigV33 cfg = *activeServerConfig.load();
    cfg.Notify.Webhook["1"].Endpoint = *net::ParseURL("http://127.0.0.1:1");
    publishServerConfig(std::make_shared<const serverConfigV33>(std::move(cfg)));
    initNotificationSys(sets);
    EXPECT_EQ(putObject("/photos/f.txt").status, 200);
}

}  // namespace
}  // namespace vorex::s3test
