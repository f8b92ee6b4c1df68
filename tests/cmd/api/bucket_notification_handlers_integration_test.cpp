// The notification sub-resource and the events of the object handlers, end
// to end in process: the real router, signatures and authorisation, an
// erasure set on temporary directories, the notification system made by the
// start-up step from a configuration with webhook target 1, and a loopback
// HTTP receiver as that webhook.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/server.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/api/s3_handler_test_env.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_object.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/notify/notification_store.h"
#include "cmd/notify/notification_sys.h"

namespace vorex::s3test {
namespace {

// Records the body of every post.
class notifyReceiver {
public:
    // Port 0 lets the system choose a free port, which URL() then reports. The handler runs
    // outside the test's thread, so the list of posts is shared under the mutex.
    notifyReceiver() {
        http::ServerOptions o;
        o.Handler = [this](http::ResponseWriter& w, http::Request& r) {
            auto body = io::ReadAll(*r.Body);
            {
                std::lock_guard<std::mutex> l(mu_);
                // A body that could not be read is recorded as an empty string, so the number of
                // posts stays right.
                posts_.emplace_back(body.ok() ? std::string(body->begin(), body->end()) : "");
            }
            // Answered only after the body is recorded: a sender that has its answer can rely on
            // the post being visible through posts().
            w.WriteHeader(200);
        };
        auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(o));
        // A non-fatal check, because gtest's fatal ones return from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(s.ok());
        if (s.ok()) server_ = std::move(*s);
    }
    std::string URL() const { return server_ ? server_->URL() : ""; }
    // Returns a copy, so the caller can go through it without the lock while more posts arrive.
    std::vector<std::string> posts() {
        std::lock_guard<std::mutex> l(mu_);
        return posts_;
    }
    // The event names of the posts in order.
    std::vector<std::string> eventNames() {
        std::vector<std::string> out;
        // A post without the field gives an empty name, while a body that is not JSON makes the
        // parser throw.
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
    // Declared last and therefore destroyed first, while the mutex and the list its handler uses
    // still exist.
    std::unique_ptr<http::SimpleServer> server_;
};

authtest::signOpts notifyOpts(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    authtest::signOpts o;
    o.body = std::move(body);
    o.headers = std::move(headers);
    return o;
}

// The Content-MD5 header carries the sixteen raw digest bytes in Base64, not their hex form.
std::string notifyMD5(const std::string& body) {
    auto sum = MD5Sum(body);
    return Base64Encode(std::span<const uint8_t>(sum));
}

// The "1" and "webhook" name the target that SetUp enables as Webhook["1"], and the region has to
// be the server's own.
const std::string kNotifyARN = "arn:vorex:sqs:us-east-1:1:webhook";

// Builds a document with one queue rule. The arguments are inserted as they are, so a filter must
// be complete XML and the other strings must need no escaping. An empty event list gives a rule
// without events.
std::string notifyQueueConfig(const std::string& arn, const std::vector<std::string>& events,
                        const std::string& filter = "") {
    std::string xml = "<NotificationConfiguration><QueueConfiguration><Id>1</Id>" + filter;
    for (const auto& e : events) xml += "<Event>" + e + "</Event>";
    return xml + "<Queue>" + arn + "</Queue></QueueConfiguration></NotificationConfiguration>";
}

// Adds a running notification system to the handler fixture. The receiver is a member, so each
// test starts with a new one and no recorded posts.
class NotificationHandlers : public S3Handlers {
protected:
    void SetUp() override {
        S3Handlers::SetUp();
        // Taken before anything is published, so that TearDown can put it back.
        previousConfig = activeServerConfig.load();
        serverConfigV33 cfg = newServerConfig();
        auto url = net::ParseURL(receiver.URL());
        ASSERT_TRUE(url.ok());
        cfg.Notify.Webhook["1"].Enable = true;
        cfg.Notify.Webhook["1"].Endpoint = *url;
        // Has to come before the notification system is made, which gets its webhook from the
        // active configuration and not from an argument.
        publishServerConfig(std::make_shared<const serverConfigV33>(std::move(cfg)));
        ASSERT_FALSE(initNotificationSys(sets, EndpointList{}));
        ASSERT_TRUE(currentNotificationSys.load());
    }
    void TearDown() override {
        // The system goes first, then the configuration it was made from, and the base fixture
        // last.
        currentNotificationSys.store(nullptr);
        if (previousConfig) {
            publishServerConfig(previousConfig);
        } else {
            // No configuration was active before the test, so the pointer is cleared directly.
            activeServerConfig.store(nullptr);
        }
        S3Handlers::TearDown();
    }

    utiltest::FakeResponseWriter putConfig(const std::string& xml, const std::string& bucket = "photos") {
        return send("PUT", "/" + bucket + "?notification", notifyOpts(xml));
    }
    // The default body is five bytes long, the size the event test expects.
    utiltest::FakeResponseWriter putObject(const std::string& path, const std::string& data = "hello") {
        return send("PUT", path, notifyOpts(data));
    }

    notifyReceiver receiver;
    std::shared_ptr<const serverConfigV33> previousConfig;
};

TEST_F(NotificationHandlers, PutOfAnObjectPostsOneCreatedEvent) {
    auto w = putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"}));
    ASSERT_EQ(w.status, 200) << w.body;
    // A successful PUT of the configuration answers with neither a body nor a content type.
    EXPECT_TRUE(w.body.empty());
    EXPECT_FALSE(w.sentHeader.Has("Content-Type"));

    ASSERT_EQ(putObject("/photos/a.txt").status, 200);
    // Delivery is synchronous: the post arrived before the answer.
    auto posts = receiver.posts();
    ASSERT_EQ(posts.size(), 1u);
    auto doc = nlohmann::json::parse(posts[0]);
    EXPECT_EQ(doc["EventName"], "s3:ObjectCreated:Put");
    // The outer key includes the bucket, while the one inside the record is relative to it.
    EXPECT_EQ(doc["Key"], "photos/a.txt");
    ASSERT_EQ(doc["Records"].size(), 1u);
    EXPECT_EQ(doc["Records"][0]["s3"]["object"]["key"], "a.txt");
    EXPECT_EQ(doc["Records"][0]["s3"]["object"]["size"], 5);
    // The event names the identity that signed the PUT.
    EXPECT_EQ(doc["Records"][0]["requestParameters"]["accessKey"], sigtest::kOwner.AccessKey);
    EXPECT_EQ(doc["Records"][0]["requestParameters"]["region"], "us-east-1");
}

TEST_F(NotificationHandlers, GetAnswersTheStoredDocument) {
    // A bucket that never had a configuration answers 200 with an empty document, not an error.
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
    // The document was sent without a namespace, so the answer is written anew and is not an echo
    // of the bytes received.
    EXPECT_NE(w.body.find("xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\""), std::string::npos) << w.body;
    EXPECT_EQ(all(w.body, "Queue"), std::vector<std::string>{kNotifyARN});
    EXPECT_EQ(all(w.body, "Event"), std::vector<std::string>{"s3:ObjectCreated:Put"});
    EXPECT_EQ(between(w.body, "<Value>", "</Value>"), "in/");

    EXPECT_EQ(codeOf(send("GET", "/nosuchbucket?notification").body), "NoSuchBucket");
}

TEST_F(NotificationHandlers, RulesFireAgainAfterARestart) {
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"})).status, 200);
    // A new system over the same storage, as a restarted server makes it.
    ASSERT_FALSE(initNotificationSys(sets, EndpointList{}));
    ASSERT_EQ(putObject("/photos/b.txt").status, 200);
    // The new system was given no rules by the test, so this event shows that the earlier PUT
    // stored them and that start-up loaded them.
    EXPECT_EQ(receiver.eventNames(), std::vector<std::string>{"s3:ObjectCreated:Put"});
    EXPECT_EQ(currentNotificationSys.load()->GetARNList(), std::vector<std::string>{kNotifyARN});
}

TEST_F(NotificationHandlers, FiltersDecideWhichObjectsPost) {
    const std::string filter =
        "<Filter><S3Key><FilterRule><Name>prefix</Name><Value>img/</Value></FilterRule>"
        "<FilterRule><Name>suffix</Name><Value>.jpg</Value></FilterRule></S3Key></Filter>";
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:Put"}, filter)).status, 200);
    // Both rules of the filter must match: x.png fails the suffix, doc/x.jpg fails the prefix, and
    // only img/x.jpg passes.
    for (const char* path : {"/photos/img/x.jpg", "/photos/img/x.png", "/photos/doc/x.jpg"}) {
        ASSERT_EQ(putObject(path).status, 200) << path;
    }
    auto posts = receiver.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(posts[0])["Key"], "photos/img/x.jpg");
}

TEST_F(NotificationHandlers, EveryObjectOperationRaisesItsEvent) {
    // Subscribes to all three groups, so that an operation raising a wrong or an additional event
    // would show in the list below.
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
    // The multiple delete is sent with the MD5 of its body, computed over exactly the bytes sent.
    ASSERT_EQ(send("POST", "/photos?delete",
                   notifyOpts(del, {{"Content-Md5", notifyMD5(del)}}))
                  .status,
              200);
    // Six events in the order of the requests. The copy raises no access event for its source, and
    // the multiple delete raises the same event name as a single one.
    EXPECT_EQ(receiver.eventNames(),
              (std::vector<std::string>{"s3:ObjectCreated:Put", "s3:ObjectAccessed:Get", "s3:ObjectAccessed:Head",
                                        "s3:ObjectCreated:Copy", "s3:ObjectRemoved:Delete",
                                        "s3:ObjectRemoved:Delete"}));
}

TEST_F(NotificationHandlers, ConfigurationErrorsAnswerTheirMessages) {
    struct Case {
        std::string name, xml, code, message;
    };
    // Shared by two cases: a well-formed ARN whose target 2 is not configured, and one with
    // another partition.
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
        // The messages are compared in full because several cases share a code and differ in the
        // text alone.
        EXPECT_EQ(between(w.body, "<Message>", "</Message>"), c.message) << c.name;
    }
    // Nothing was stored by any of them.
    EXPECT_EQ(readNotificationConfig(Context::Background(), *sets, "photos").err(), errNoBucketNotifications);

    http::Request r = authtest::signedV4("PUT", "/photos?notification", sigtest::kOwner,
                                         notifyOpts(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"})));
    // Changed after signing, to stand for a body of unknown length. The request is therefore built
    // and served by hand, since send() leaves no step between signing and serving.
    r.ContentLength = -1;
    auto w = serve(std::move(r));
    EXPECT_EQ(w.status, 411);
    EXPECT_EQ(codeOf(w.body), "MissingContentLength");
}

TEST_F(NotificationHandlers, AnEmptyConfigurationRemovesTheRules) {
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"})).status, 200);
    // A PUT replaces the whole configuration, so an empty document is how rules are removed.
    ASSERT_EQ(putConfig("<NotificationConfiguration></NotificationConfiguration>").status, 200);
    ASSERT_EQ(putObject("/photos/c.txt").status, 200);
    EXPECT_TRUE(receiver.posts().empty());
    auto w = send("GET", "/photos?notification");
    // The object was stored without a post, and the stored document shows no queue either: the
    // rules are gone from both the running system and the storage.
    EXPECT_TRUE(all(w.body, "QueueConfiguration").empty()) << w.body;
}

TEST_F(NotificationHandlers, DeletingTheBucketRemovesItsConfiguration) {
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"})).status, 200);
    // Shows that the file exists first; otherwise its absence after the deletion would prove
    // nothing.
    ASSERT_TRUE(readConfig(Context::Background(), *sets, notificationConfigPath("photos")).ok());
    ASSERT_EQ(send("DELETE", "/photos").status, 204);
    EXPECT_EQ(readConfig(Context::Background(), *sets, notificationConfigPath("photos")).err(),
              errConfigFileNotFound);

    // A bucket made again under the name starts without rules, here and after a restart.
    ASSERT_EQ(send("PUT", "/photos").status, 200);
    // This PUT checks the rules held in memory. The one after the new system is made checks those
    // loaded from storage, so both are needed.
    ASSERT_EQ(putObject("/photos/d.txt").status, 200);
    ASSERT_FALSE(initNotificationSys(sets, EndpointList{}));
    ASSERT_EQ(putObject("/photos/e.txt").status, 200);
    EXPECT_TRUE(receiver.posts().empty());
    EXPECT_TRUE(all(send("GET", "/photos?notification").body, "QueueConfiguration").empty());
}

TEST_F(NotificationHandlers, AnUnreachableTargetNeverChangesTheAnswer) {
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:*"})).status, 200);
    // The webhook now points at a port where nothing listens: the PUT still succeeds.
    serverConfigV33 cfg = *activeServerConfig.load();
    // A published configuration is const and shared, so a copy is changed and published in its
    // place.
    cfg.Notify.Webhook["1"].Endpoint = *net::ParseURL("http://127.0.0.1:1");
    publishServerConfig(std::make_shared<const serverConfigV33>(std::move(cfg)));
    // Targets are made when the system starts, so the new address takes effect only with a new
    // system. The stored rule still matches, as the target keeps its id.
    ASSERT_FALSE(initNotificationSys(sets, EndpointList{}));
    EXPECT_EQ(putObject("/photos/f.txt").status, 200);
}

}  // namespace
}  // namespace vorex::s3test

namespace vorex::s3test {
namespace {

// The response of a listen request, written by the stream's writer task and
// read by the test.
class notifyStreamWriter final : public http::ResponseWriter {
public:
    // Returned by reference without the lock, so tests read the header only after end() has joined
    // the serving thread.
    http::Header& Header() override { return header; }
    void WriteHeader(int code) override {
        std::lock_guard<std::mutex> l(mu_);
        // The first status counts and later calls change nothing.
        if (status == 0) status = code;
    }
    io::WriteResult Write(std::span<const uint8_t> p) override {
        // A write without a status implies 200. It is called before the lock is taken because
        // WriteHeader locks the same mutex, which is not recursive.
        WriteHeader(200);
        std::lock_guard<std::mutex> l(mu_);
        body_.append(reinterpret_cast<const char*>(p.data()), p.size());
        cv_.notify_all();
        return {p.size(), {}};
    }
    Error Flush() override { return {}; }
    // The client never appears to leave, so the stream has to be ended from the server's side, as
    // ListenHandler::end() does.
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override {
        std::lock_guard<std::mutex> l(mu_);
        return status != 0;
    }
    std::string body() const {
        std::lock_guard<std::mutex> l(mu_);
        return body_;
    }
    // The event lines ended so far, keep-alive spaces dropped: a space the
    // stream sent after the last line (it does so whenever it waited long
    // enough) is no line and leaves the lines before it whole.
    std::vector<std::string> lines() const {
        // A single snapshot: the views below point into it, and the result holds copies that
        // outlive it.
        const std::string all = body();
        std::vector<std::string> out;
        size_t start = 0;
        // Text after the last newline is not returned, so a line still being written is never seen
        // in part.
        for (size_t end = all.find('\n'); end != std::string::npos; start = end + 1, end = all.find('\n', start)) {
            std::string_view v(all.data() + start, end - start);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            if (!v.empty()) out.emplace_back(v);
        }
        return out;
    }
    // Waits (bounded, so that a fault fails the test) for `n` lines.
    bool waitLines(size_t n) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(20), [&] {
            // Counts newlines in the raw body, since lines() would lock the mutex that is already
            // held here.
            return static_cast<size_t>(std::count(body_.begin(), body_.end(), '\n')) >= n;
        });
    }

    http::Header header;
    int status = 0;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string body_;
};

// Runs a listen request in the background while the test raises events. The order is listen(),
// listenerID() to wait until the listener is registered, the operations, and then end(). A test
// that calls listen() must reach end(), because destroying a thread that was not joined terminates
// the process.
class ListenHandler : public NotificationHandlers {
protected:
    // Serves the listen request in a thread of its own until the stream ends.
    void listen(const std::string& query, const std::string& remoteAddr = "10.0.0.5:5000") {
        http::Request r = authtest::signedV4("GET", "/photos?" + query, sigtest::kOwner);
        // Set by hand because the listener's identity is built from the client's address.
        r.RemoteAddr = remoteAddr;
        // The request is moved into the thread, and the lambda is mutable because the router takes
        // it by non-const reference. The stream stays in the fixture, where the test can read it.
        server = std::thread([this, r = std::move(r)]() mutable { router.ServeHTTP(stream, r); });
    }
    // Ends every stream and waits for the request to finish.
    void end() {
        // Removal has to come before the join: it makes the stream end and ServeHTTP return, and a
        // join without it would wait for ever.
        currentNotificationSys.load()->RemoveAllRemoteTargets();
        server.join();
    }
    // The listener's identity, once it is registered.
    std::optional<event::TargetID> listenerID() {
        // Registration happens in the serving thread, so it is polled for, up to 2000 times with 5
        // ms between, about ten seconds.
        for (int i = 0; i < 2000; i++) {
            for (const auto& id : currentNotificationSys.load()->targetList().List()) {
                // The prefix tells a listener from the configured webhook, which is in the same
                // target list.
                if (id.ID.starts_with("httpclient+")) return id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    notifyStreamWriter stream;
    std::thread server;
};

TEST_F(ListenHandler, MatchingEventsArriveAsOneLineEach) {
    listen("events=s3:ObjectCreated:*&prefix=img/&suffix=.jpg");
    // Objects put before the listener is registered would raise no event for it, so the test waits
    // here first.
    ASSERT_TRUE(listenerID());
    for (const char* path : {"/photos/img/x.jpg", "/photos/img/x.png", "/photos/doc/x.jpg"}) {
        ASSERT_EQ(putObject(path).status, 200) << path;
    }
    // The line is written by another thread, so the PUTs may have returned before it arrives.
    ASSERT_TRUE(stream.waitLines(1));
    end();
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.header.Get("Content-Type"), "text/event-stream");
    auto lines = stream.lines();
    ASSERT_EQ(lines.size(), 1u) << stream.body();
    auto doc = nlohmann::json::parse(lines[0]);
    // A streamed line holds the records alone, without the outer event name and key of a webhook
    // post.
    ASSERT_EQ(doc.size(), 1u);
    ASSERT_EQ(doc["Records"].size(), 1u);
    EXPECT_EQ(doc["Records"][0]["eventName"], "s3:ObjectCreated:Put");
    // The key inside the record is URL-encoded, so its slash appears as %2F.
    EXPECT_EQ(doc["Records"][0]["s3"]["object"]["key"], "img%2Fx.jpg");
    // The listener has left the system; it was never an ARN.
    EXPECT_EQ(currentNotificationSys.load()->GetARNList(), std::vector<std::string>{kNotifyARN});
    // The one target left is the webhook.
    EXPECT_EQ(currentNotificationSys.load()->targetList().List().size(), 1u);
}

TEST_F(ListenHandler, AnIPv6ClientIsRecordedReadably) {
    isDistributedErasure.store(true);
    if (!namespaceLocks()) initNSLock(false);
    const std::string savedPort = serverPort;
    serverPort = "9000";
    // Puts both globals back on leaving the test, including when a fatal check returns early.
    auto restore = makeScopeGuard([&] {
        isDistributedErasure.store(false);
        serverPort = savedPort;
    });
    listen("events=s3:ObjectRemoved:*", "[::1]:5000");
    auto id = listenerID();
    ASSERT_TRUE(id);
    // The identity is split from the address [::1]:5000: the port becomes the name, and the host
    // ends the id without its brackets and with each colon written as %3A.
    EXPECT_EQ(id->Name, "5000");
    EXPECT_TRUE(id->ID.ends_with("+%3A%3A1")) << id->ID;
    // The stored record reads back, and with it the listener's identity.
    std::vector<ListenBucketNotificationArgs> records;
    for (int i = 0; i < 2000 && records.empty(); i++) {
        // A failed read is not an error yet: the record may be written after the listener shows up
        // among the targets, so the loop tries again.
        if (auto data = readConfig(Context::Background(), *sets, listenerConfigPath("photos")); data.ok()) {
            auto list = decodeListenerRecords(std::string(data->begin(), data->end()));
            ASSERT_TRUE(list.ok()) << list.err().Message();
            records = *list;
        }
        if (records.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(records.size(), 1u);
    // Equality with the identity of the running target shows that the escaped address survives
    // being stored and read.
    EXPECT_EQ(records[0].TargetID, *id);
    end();
    auto data = readConfig(Context::Background(), *sets, listenerConfigPath("photos"));
    ASSERT_TRUE(data.ok());
    // Ending the listener takes its record out but leaves the file, now an empty list.
    EXPECT_EQ(std::string(data->begin(), data->end()), "[]");
}

// Plain send() is enough, without a thread: these requests are refused before a stream opens.
TEST_F(NotificationHandlers, ListenRequestErrors) {
    struct Case {
        std::string query, message;
    };
    const std::vector<Case> cases = {
        {"events=s3:ObjectCreated:*&prefix=a&prefix=b", "Cannot specify more than one prefix rule in a filter."},
        {"events=s3:ObjectCreated:*&suffix=a&suffix=b", "Cannot specify more than one suffix rule in a filter."},
        {"events=s3:ObjectCreated:Get", "A specified event is not supported for notifications."},
        {"events=", "A specified event is not supported for notifications."},
        {"events=s3:ObjectCreated:*&prefix=a/../b",
         "Size of filter rule value cannot exceed 1024 bytes in UTF-8 representation"},
    };
    for (const auto& c : cases) {
        auto w = send("GET", "/photos?" + c.query);
        EXPECT_EQ(w.status, 400) << c.query;
        EXPECT_EQ(codeOf(w.body), "InvalidArgument") << c.query;
        // An empty event name gets the same message as an unknown one, and a prefix with a ".."
        // element gets the message about size although it is short.
        EXPECT_EQ(between(w.body, "<Message>", "</Message>"), c.message) << c.query;
    }
    EXPECT_EQ(codeOf(send("GET", "/nosuchbucket?events=s3:ObjectCreated:*").body), "NoSuchBucket");
}

}  // namespace
}  // namespace vorex::s3test

namespace vorex::s3test {
namespace {

TEST_F(NotificationHandlers, BrowserFormUploadRaisesPost) {
    // Subscribes to the form event alone, so an upload reported as an ordinary PUT would not be
    // posted.
    ASSERT_EQ(putConfig(notifyQueueConfig(kNotifyARN, {"s3:ObjectCreated:Post"})).status, 200);
    // One reading of the clock serves the credential, the policy and the signing key, so their
    // dates agree even around midnight.
    const Time now = UTCNow();
    const std::string credential =
        sigtest::kOwner.AccessKey + "/" + FormatDate(now) + "/" + sigtest::kRegion + "/s3/aws4_request";
    // Expires an hour ahead and has a condition for the bucket, the key prefix, the algorithm, the
    // credential and the date.
    const std::string policy = R"({"expiration":")" + FormatRFC3339(now.Add(std::chrono::hours(1))) +
                               R"(","conditions":[{"bucket":"photos"},["starts-with","$key","up/"],)" +
                               R"({"x-amz-algorithm":"AWS4-HMAC-SHA256"},{"x-amz-credential":")" + credential +
                               R"("},{"x-amz-date":")" + FormatISO8601Basic(now) + R"("}]})";
    // The signature is made over this Base64 text, not over the JSON, so the very same string is
    // signed and sent.
    const std::string b64 = Base64Encode(io::AsBytes(policy));
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"key", "up/form.txt"},
        {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
        {"X-Amz-Credential", credential},
        {"X-Amz-Date", FormatISO8601Basic(now)},
        {"Policy", b64},
        {"X-Amz-Signature",
         getSignature(getSigningKey(sigtest::kOwner.SecretKey, now, sigtest::kRegion, serviceS3), b64)},
    };
    std::string body;
    for (const auto& [k, v] : fields) {
        // Each part opens with two dashes and the boundary, and a blank line separates its header
        // from the value.
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    // The file comes after the fields, since an S3 form upload takes the key and the policy from
    // what precedes it. The closing boundary has two more dashes.
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"form.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nposted\r\n--XyZ--\r\n";
    // Served without an Authorization header; the form fields alone authenticate the upload.
    auto w = serve(sigtest::makeRequest("POST", "/photos", "example.com",
                                        {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body));
    ASSERT_EQ(w.status, 204) << w.body;
    auto posts = receiver.posts();
    ASSERT_EQ(posts.size(), 1u);
    auto doc = nlohmann::json::parse(posts[0]);
    EXPECT_EQ(doc["EventName"], "s3:ObjectCreated:Post");
    EXPECT_EQ(doc["Key"], "photos/up/form.txt");
}

}  // namespace
}  // namespace vorex::s3test
