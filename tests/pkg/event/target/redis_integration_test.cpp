#include "pkg/event/target/redis.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/event/target/common.h"
#include "pkg/event/target/redis_server.h"
#include "pkg/event/target/target_test_support.h"
#include "testutil/temp_dir.h"

namespace vorex::target {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ErrorLog;
using testing::RedisServer;
using testing::waitUntil;

// An event of an object given by its plain name.
event::Event objectEvent(event::Name name, const std::string& bucket, const std::string& object,
                         const std::string& time = "2026-12-17T08:00:00.000Z") {
    return testing::objectEvent(name, bucket, QueryEscape(object), time);
}

RedisArgs redisArgs(const std::string& addr, const std::string& format, const std::string& key = "events",
                    const std::string& queueDir = "") {
    RedisArgs a;
    a.Enable = true;
    a.Format = format;
    auto h = net::ParseHost(addr);
    EXPECT_TRUE(h.ok()) << addr;
    if (h.ok()) a.Addr = *h;
    a.Key = key;
    a.QueueDir = queueDir;
    return a;
}

std::string recordsOf(const event::Event& e) {
    nlohmann::ordered_json doc;
    doc["Records"] = nlohmann::ordered_json::array({event::EventToJSON(e)});
    return DumpJSON(doc);
}

TEST(RedisTarget, NamespaceSetsAndRemovesTheObjectsField) {
    RedisServer srv;
    auto t = NewRedisTarget("1", redisArgs(srv.Addr(), "namespace"), nullptr);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_EQ((*t)->ID(), (event::TargetID{"1", "redis"}));

    auto put = objectEvent(event::ObjectCreatedPut, "a", "b");
    ASSERT_FALSE((*t)->Save(put));
    EXPECT_EQ(srv.Command({"HGET", "events", "a/b"}).text, recordsOf(put));

    // An access event replaces the field like any event but a delete.
    auto head = objectEvent(event::ObjectAccessedHead, "a", "b", "2026-12-17T08:00:01.000Z");
    ASSERT_FALSE((*t)->Save(head));
    EXPECT_EQ(srv.Command({"HGET", "events", "a/b"}).text, recordsOf(head));

    // The field name is the object name with its escaping undone.
    ASSERT_FALSE((*t)->Save(objectEvent(event::ObjectCreatedPut, "photos", "2019/a b+c.jpg")));
    EXPECT_EQ(srv.Command({"HLEN", "events"}).integer, 2);
    EXPECT_TRUE(srv.Command({"HEXISTS", "events", "photos/2019/a b+c.jpg"}).integer);

    ASSERT_FALSE((*t)->Save(objectEvent(event::ObjectRemovedDelete, "a", "b")));
    EXPECT_EQ(srv.Command({"HEXISTS", "events", "a/b"}).integer, 0);
    // Deleting an object that has no field is no failure.
    EXPECT_FALSE((*t)->Save(objectEvent(event::ObjectRemovedDelete, "a", "never-there")));
    EXPECT_FALSE((*t)->Close());
}

TEST(RedisTarget, AccessAppendsOneElementLedByTheEventTime) {
    RedisServer srv;
    auto t = NewRedisTarget("1", redisArgs(srv.Addr(), "access", "log"), nullptr);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    auto put = objectEvent(event::ObjectCreatedPut, "a", "b", "2026-12-17T08:00:00.123Z");
    auto del = objectEvent(event::ObjectRemovedDelete, "a", "b", "2026-12-17T08:00:02Z");
    ASSERT_FALSE((*t)->Save(put));
    ASSERT_FALSE((*t)->Save(del));
    auto items = srv.Command({"LRANGE", "log", "0", "-1"}).items;
    ASSERT_EQ(items.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& e = i == 0 ? put : del;
        auto el = nlohmann::ordered_json::parse(items[i]);
        ASSERT_TRUE(el.is_array() && el.size() == 2) << items[i];
        EXPECT_EQ(el[0], e.EventTime);
        EXPECT_EQ(el[1], nlohmann::ordered_json::array({event::EventToJSON(e)}));
    }
}

TEST(RedisTarget, KeyTypeMustFitTheFormat) {
    RedisServer srv;
    ASSERT_TRUE(srv.Command({"RPUSH", "alist", "x"}).ok);
    ASSERT_TRUE(srv.Command({"HSET", "ahash", "f", "v"}).ok);
    ASSERT_TRUE(srv.Command({"SET", "astring", "v"}).ok);
    struct Case {
        std::string format, key, want;
    };
    std::vector<Case> cases = {
        {"namespace", "absent", ""},
        {"access", "absent", ""},
        {"namespace", "ahash", ""},
        {"access", "alist", ""},
        {"namespace", "alist", "expected type hash does not match with available type list"},
        {"access", "ahash", "expected type list does not match with available type hash"},
        {"access", "astring", "expected type list does not match with available type string"},
        // No format expects a hash.
        {"", "alist", "expected type hash does not match with available type list"},
        {"", "ahash", ""},
    };
    for (const auto& c : cases) {
        auto t = NewRedisTarget("1", redisArgs(srv.Addr(), c.format, c.key), nullptr);
        EXPECT_EQ(t.ok() ? "" : t.err().Message(), c.want) << c.format << " on " << c.key;
    }
}

TEST(RedisTarget, NoFormatSendsNothing) {
    RedisServer srv;
    RedisArgs a = redisArgs(srv.Addr(), "");
    EXPECT_FALSE(a.Validate());
    auto t = NewRedisTarget("1", a, nullptr);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_FALSE((*t)->Save(objectEvent(event::ObjectCreatedPut, "a", "b")));
    EXPECT_EQ(srv.Command({"EXISTS", "events"}).integer, 0);
}

TEST(RedisTarget, ServerDownWithoutAQueue) {
    RedisServer srv;
    const std::string addr = srv.Addr();
    auto t = NewRedisTarget("1", redisArgs(addr, "access"), nullptr);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    ASSERT_FALSE((*t)->Save(objectEvent(event::ObjectCreatedPut, "a", "b")));
    srv.Stop();
    // Idle pooled connections fail their PING; the new one is refused.
    EXPECT_EQ((*t)->Save(objectEvent(event::ObjectCreatedPut, "a", "c")), errTargetNotConnected);
    // Construction itself fails with the connection's error.
    auto down = NewRedisTarget("2", redisArgs(addr, "access"), nullptr);
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(IsConnRefusedErr(down.err())) << down.err().Message();
}

TEST(RedisTarget, PasswordIsSentAndNeverShown) {
    const std::string secret = "s3cret-Pa55";
    RedisServer srv(secret);
    RedisArgs good = redisArgs(srv.Addr(), "access");
    good.Password = secret;
    auto t = NewRedisTarget("1", good, nullptr);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    ASSERT_FALSE((*t)->Save(objectEvent(event::ObjectCreatedPut, "a", "b")));
    EXPECT_EQ(srv.Command({"LLEN", "events"}).integer, 1);

    for (const std::string& wrong : {std::string(""), std::string("not-the-") + secret}) {
        RedisArgs bad = good;
        bad.Password = wrong;
        auto b = NewRedisTarget("2", bad, nullptr);
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.err().Message().find(secret), std::string::npos) << b.err().Message();
        EXPECT_FALSE(b.err().Message().empty());
    }
}

TEST(RedisTarget, QueuedEventsWaitForTheServerAndArriveOldestFirst) {
    testutil::TempDir tmp;
    RedisServer srv;
    ErrorLog log;
    RedisOptions opts;
    opts.retryInterval = 50ms;
    opts.logError = log.sink();
    auto done = std::make_shared<Signal>();
    auto t = NewRedisTarget("1", redisArgs(srv.Addr(), "access", "events", tmp.path()), done, opts);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    const std::string dir = tmp / "vorex-redis-1";

    ASSERT_FALSE((*t)->Save(objectEvent(event::ObjectCreatedPut, "a", "before")));
    ASSERT_TRUE(waitUntil([&] { return srv.Command({"LLEN", "events"}).integer == 1; }));

    srv.Stop();
    std::vector<std::string> names = {"one", "two", "three"};
    std::vector<event::Event> queued;
    for (const auto& n : names) queued.push_back(objectEvent(event::ObjectCreatedPut, "a", n));
    testing::saveInOrder(**t, dir, queued);
    // Nothing can take them while the server is down.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

    ASSERT_TRUE(srv.Start());
    ASSERT_TRUE(waitUntil([&] { return srv.Command({"LLEN", "events"}).integer == 3; })) << srv.Log();
    auto items = srv.Command({"LRANGE", "events", "0", "-1"}).items;
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(nlohmann::json::parse(items[i])[1][0]["s3"]["object"]["key"], names[i]) << i;
    }
    EXPECT_TRUE(waitUntil([&] { return fs::is_empty(dir); }));
    // An unreachable server is waited for, not reported.
    EXPECT_TRUE(log.all().empty()) << log.first();
    testing::stopQueueTasks(*done, *t);
}

TEST(RedisTarget, DownAtStartTheFirstSendTestsTheKeyType) {
    testutil::TempDir tmp;
    RedisServer srv;
    const std::string addr = srv.Addr();
    // The key will come back holding a hash: it is saved now and loaded when
    // the server starts again, so the target can never reach the server
    // before the key has its type.
    ASSERT_TRUE(srv.Command({"HSET", "events", "f", "v"}).ok);
    ASSERT_TRUE(srv.Command({"SAVE"}).ok);
    srv.Stop();
    ErrorLog log;
    RedisOptions opts;
    opts.retryInterval = 50ms;
    opts.logError = log.sink();
    auto done = std::make_shared<Signal>();
    auto t = NewRedisTarget("1", redisArgs(addr, "access", "events", tmp.path()), done, opts);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    ASSERT_FALSE((*t)->Save(objectEvent(event::ObjectCreatedPut, "a", "b")));

    // The key comes up holding a hash: the list cannot be written, and the
    // event stays queued while the test is repeated.
    ASSERT_TRUE(srv.Start());
    ASSERT_TRUE(waitUntil([&] { return !log.all().empty(); }));
    EXPECT_EQ(log.all().front(), "expected type list does not match with available type hash");
    EXPECT_FALSE(fs::is_empty(tmp / "vorex-redis-1"));

    ASSERT_TRUE(srv.Command({"DEL", "events"}).ok);
    ASSERT_TRUE(waitUntil([&] { return srv.Command({"LLEN", "events"}).integer == 1; }));
    testing::stopQueueTasks(*done, *t);
}

TEST(RedisTarget, QueueDirectoryMustBeAbsolute) {
    RedisArgs a = redisArgs("127.0.0.1:1", "namespace", "k", "queue");
    EXPECT_EQ(a.Validate().Message(), "queueDir path should be absolute");
    auto bad = NewRedisTarget("../x", redisArgs("127.0.0.1:1", "namespace", "k", "/tmp"), nullptr);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.err().Message(), "invalid redis target id '../x'");
}

}  // namespace
}  // namespace vorex::target
