// The HTTP target against a collector on the loopback interface.
#include "cmd/logger/target/http/http.h"

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/sync.h"

namespace vorex::logger::target::http {
namespace {

namespace vh = vorex::http;

struct Post {
    std::string method;
    std::string contentType;
    std::string body;
};

std::unique_ptr<vh::SimpleServer> startCollector(vh::Handler h) {
    vh::ServerOptions o;
    o.Handler = std::move(h);
    auto s = vh::SimpleServer::Start("127.0.0.1:0", std::move(o));
    EXPECT_TRUE(s.ok()) << s.err().Message();
    return s.ok() ? std::move(*s) : nullptr;
}

log::Entry logEntry(const std::string& msg) {
    log::Entry e;
    e.Level = "ERROR";
    e.Time = "2020-01-01T00:00:00Z";
    e.API = log::API{"SYSTEM", log::Args{}};
    e.Trace = log::Trace{msg, {"cmd/x.cpp:1:vorex::f()"}, {}};
    return e;
}

TEST(HTTPTarget, PostsEntriesAsJSONInOrder) {
    auto posts = MakeChan<Post>(16);
    auto srv = startCollector([&](vh::ResponseWriter& w, vh::Request& r) {
        auto body = io::ReadAll(*r.Body);
        posts->Send({r.Method, r.Header.Get("Content-Type"),
                     body.ok() ? std::string(body->begin(), body->end()) : ""});
        w.WriteHeader(r.URL.Path == "/reject" ? 500 : 200);  // any answer counts as delivered
    });
    ASSERT_TRUE(srv);
    auto target = New(srv->URL() + "/logs", std::make_shared<vh::Client>());
    EXPECT_EQ(target->Endpoint(), srv->URL() + "/logs");

    audit::Entry a;
    a.Version = "1";
    a.Time = "2020-01-01T00:00:00Z";
    a.RespHeader = {{"ETag", ""}};
    std::vector<Record> sent = {Record{logEntry("first")}, Record{a}, Record{logEntry("third")}};
    for (const auto& r : sent) EXPECT_FALSE(target->Send(r));
    for (const auto& r : sent) {
        auto p = posts->RecvFor(std::chrono::seconds(30));
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->method, "POST");
        EXPECT_EQ(p->contentType, "application/json");
        EXPECT_EQ(p->body, RecordJSON(r));
    }

    // A collector that answers with an error still gets the next entries.
    auto rejecting = New(srv->URL() + "/reject", std::make_shared<vh::Client>());
    EXPECT_FALSE(rejecting->Send(Record{logEntry("r1")}));
    EXPECT_FALSE(rejecting->Send(Record{logEntry("r2")}));
    for (const char* m : {"r1", "r2"}) {
        auto p = posts->RecvFor(std::chrono::seconds(30));
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->body, RecordJSON(Record{logEntry(m)}));
    }
    target.reset();
    rejecting.reset();
    srv->Close();
}

TEST(HTTPTarget, StalledCollectorFillsTheQueueAndTimesOut) {
    // Lives as long as the process: the sender task may still hold a timer of it.
    static ManualClock clock;
    auto arrived = MakeChan<std::string>(16);
    auto srv = startCollector([&](vh::ResponseWriter& w, vh::Request& r) {
        auto body = io::ReadAll(*r.Body);
        arrived->Send(body.ok() ? std::string(body->begin(), body->end()) : "");
        // Accepts and never answers: the handler returns once the client hangs up.
        r.Context().Done().Wait();
        w.WriteHeader(200);
    });
    ASSERT_TRUE(srv);
    Options o;
    o.PostTimeout = std::chrono::seconds(10);
    o.clock = &clock;
    auto target = New(srv->URL(), std::make_shared<vh::Client>(), o);

    ASSERT_FALSE(target->Send(Record{logEntry("stuck")}));
    auto first = arrived->RecvFor(std::chrono::seconds(30));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, RecordJSON(Record{logEntry("stuck")}));

    // The sender is held by the first post: the queue takes 10000 more, then drops.
    for (size_t i = 0; i < kQueueCapacity; ++i) ASSERT_FALSE(target->Send(Record{logEntry("q")})) << i;
    for (int i = 0; i < 3; ++i) {
        Error err = target->Send(Record{logEntry("dropped")});
        EXPECT_EQ(err, errLogBufferFull);
        EXPECT_EQ(err.Message(), "log buffer full");
    }

    // The post's time-out frees the sender, which goes on with the queue.
    clock.WaitForTimers(1);
    clock.Advance(o.PostTimeout);
    auto second = arrived->RecvFor(std::chrono::seconds(30));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, RecordJSON(Record{logEntry("q")}));
    EXPECT_FALSE(target->Send(Record{logEntry("room again")}));

    target.reset();
    srv->Close();
}

}  // namespace
}  // namespace vorex::logger::target::http
