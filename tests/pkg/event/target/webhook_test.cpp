#include "pkg/event/target/webhook.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/http/client.h"
#include "base/http/conn.h"
#include "base/http/server.h"
#include "pkg/event/target/common.h"
#include "testutil/temp_dir.h"

namespace vorex::target {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

event::Event sampleEvent(const std::string& object) {
    event::Event e;
    e.EventVersion = "2.0";
    e.EventSource = "vorex:s3";
    e.EventName = event::ObjectCreatedPut;
    e.S3.Bucket.Name = "photos";
    e.S3.Object.Key = QueryEscape(object);
    e.S3.Object.Sequencer = "1";
    return e;
}

net::URL url(const std::string& s) {
    auto u = net::ParseURL(s);
    EXPECT_TRUE(u.ok()) << s;
    return u.ok() ? *u : net::URL{};
}

// A loopback HTTP receiver that records every post and answers `status`.
class Receiver {
public:
    explicit Receiver(std::string addr = "127.0.0.1:0", int status = 200) : status_(status) {
        http::ServerOptions o;
        o.Handler = [this](http::ResponseWriter& w, http::Request& r) {
            auto body = io::ReadAll(*r.Body);
            {
                std::lock_guard<std::mutex> l(mu_);
                posts_.push_back({r.Header.Get("Content-Type"), body.ok() ? std::string(body->begin(), body->end()) : ""});
            }
            if (status_ == 302) w.Header().Set("Location", "/elsewhere");
            w.WriteHeader(status_);
            (void)w.WriteString("ignored");
        };
        auto s = http::SimpleServer::Start(addr, std::move(o));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.err().Message());
        if (s.ok()) server_ = std::move(*s);
    }
    std::string URL() const { return server_ ? server_->URL() : ""; }
    struct Post {
        std::string contentType;
        std::string body;
    };
    std::vector<Post> posts() {
        std::lock_guard<std::mutex> l(mu_);
        return posts_;
    }
    // Waits (real time, at most 20 s) until `n` posts arrived.
    bool waitFor(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (posts().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    const int status_;
    std::mutex mu_;
    std::vector<Post> posts_;
    std::unique_ptr<http::SimpleServer> server_;
};

// A loopback port on which nothing listens: connections are refused.
std::string refusingAddr() {
    auto fd = http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    std::string addr = http::SocketLocalAddr(*fd);
    ::close(*fd);
    return addr;
}

// A listener that accepts connections (the kernel completes them) and never
// answers: a blackholed receiver.
class Blackhole {
public:
    Blackhole() {
        auto fd = http::ListenTCP("127.0.0.1:0", 0);
        EXPECT_TRUE(fd.ok());
        fd_ = *fd;
        addr_ = http::SocketLocalAddr(fd_);
    }
    ~Blackhole() { ::close(fd_); }
    const std::string& addr() const { return addr_; }

private:
    int fd_ = -1;
    std::string addr_;
};

// What a call bounded at a fraction of a second may take on a loaded
// machine, still far below the limits that would end it unbounded (the
// silent receiver's release, the header time-out, the system's connect
// attempts).
constexpr Duration kLongBeforeTheOtherLimits = 20s;

// A receiver that reads the request and then answers nothing until the
// test ends.
class Silent {
public:
    Silent() {
        http::ServerOptions o;
        o.Handler = [this](http::ResponseWriter&, http::Request& r) {
            (void)io::ReadAll(*r.Body);
            release_.WaitFor(30s);
        };
        auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(o));
        EXPECT_TRUE(s.ok());
        if (s.ok()) server_ = std::move(*s);
    }
    ~Silent() {
        release_.Close();
        if (server_) server_->Close();
    }
    std::string addr() const { return server_ ? server_->Addr() : ""; }

private:
    Signal release_;
    std::unique_ptr<http::SimpleServer> server_;
};

WebhookArgs hookArgs(const std::string& endpoint, const std::string& queueDir = "", uint64_t limit = 0) {
    WebhookArgs a;
    a.Enable = true;
    a.Endpoint = url(endpoint);
    a.QueueDir = queueDir;
    a.QueueLimit = limit;
    return a;
}

TEST(WebhookArgs, Validate) {
    struct Case {
        std::string name;
        WebhookArgs args;
        std::string want;
    };
    WebhookArgs disabled;
    disabled.QueueLimit = 20000;
    disabled.QueueDir = "relative";
    std::vector<Case> cases = {
        {"disabled", disabled, ""},
        {"empty endpoint first", [] {
             WebhookArgs a;
             a.Enable = true;
             a.QueueDir = "relative";
             return a;
         }(),
         "endpoint empty"},
        {"relative dir", hookArgs("http://h/x", "q"), "queueDir path should be absolute"},
        {"limit edge", hookArgs("http://h/x", "/q", 10000), ""},
        {"limit above", hookArgs("http://h/x", "/q", 10001), "queueLimit should not exceed 10000"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.args.Validate().Message(), c.want) << c.name;
}

TEST(WebhookTarget, PostsTheEnvelope) {
    Receiver rx("127.0.0.1:0", 204);
    auto t = NewWebhookTarget("1", hookArgs(rx.URL() + "/hook"), nullptr);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_EQ((*t)->ID(), (event::TargetID{"1", "webhook"}));
    auto e = sampleEvent("2019/a b.jpg");
    ASSERT_FALSE((*t)->Save(e));
    auto posts = rx.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].contentType, "application/json");
    EXPECT_EQ(posts[0].body, event::MarshalLog(event::Log{e.EventName, "photos/2019/a b.jpg", {e}}));
    EXPECT_FALSE((*t)->Close());
}

TEST(WebhookTarget, StatusOutsideTwoHundredsFails) {
    Receiver failing("127.0.0.1:0", 500);
    auto t = NewWebhookTarget("1", hookArgs(failing.URL()), nullptr);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->Save(sampleEvent("a")).Message(), "sending event failed with 500 Internal Server Error");

    // A redirect is an answer like any other: it is not followed.
    Receiver redirecting("127.0.0.1:0", 302);
    auto r = NewWebhookTarget("2", hookArgs(redirecting.URL()), nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Save(sampleEvent("a")).Message(), "sending event failed with 302 Found");
    EXPECT_EQ(redirecting.posts().size(), 1u);
}

TEST(WebhookTarget, RefusedConnectionIsNotConnected) {
    auto t = NewWebhookTarget("1", hookArgs("http://" + refusingAddr() + "/"), nullptr);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->Save(sampleEvent("a")), errTargetNotConnected);
}

TEST(WebhookTarget, SilentReceiverCostsAtMostTheBound) {
    Silent rx;
    WebhookOptions opts;
    opts.timeout = 300ms;
    opts.responseHeaderTimeout = 60s;  // the overall bound must end it
    auto t = NewWebhookTarget("1", hookArgs("http://alice:s3cret@" + rx.addr() + "/"), nullptr, opts);
    ASSERT_TRUE(t.ok());
    auto start = std::chrono::steady_clock::now();
    Error err = (*t)->Save(sampleEvent("a"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    // Without the bound only the receiver's release (30 s) or the header
    // time-out (60 s) could end the call: far beyond any scheduling delay.
    EXPECT_LT(took, kLongBeforeTheOtherLimits) << err.Message();
    EXPECT_NE(err.Message().find("xxxxx@"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("s3cret"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("alice"), std::string::npos) << err.Message();
}

TEST(WebhookTarget, ProbeOfABlackholedAddressIsBounded) {
    Blackhole hole;
    // The accept queue of a listener that never accepts fills up; further
    // connection attempts then get no answer at all.
    std::vector<std::unique_ptr<http::TCPConn>> fill;
    for (int i = 0; i < 4; ++i) {
        auto c = http::DialTCPTimeout(hole.addr(), 200ms);
        if (c.ok()) fill.push_back(std::move(*c));
    }
    WebhookOptions opts;
    opts.timeout = 300ms;
    auto t = NewWebhookTarget("1", hookArgs("http://" + hole.addr() + "/"), nullptr, opts);
    ASSERT_TRUE(t.ok());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE((*t)->Save(sampleEvent("a")));
    // Unbounded, the system's connect attempt goes on for minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongBeforeTheOtherLimits);
}

TEST(WebhookTarget, SlowHeadersFailWithTheClientsTimeout) {
    Silent rx;
    WebhookOptions opts;
    opts.responseHeaderTimeout = 200ms;
    auto t = NewWebhookTarget("1", hookArgs("http://" + rx.addr() + "/"), nullptr, opts);
    ASSERT_TRUE(t.ok());
    auto start = std::chrono::steady_clock::now();
    Error err = (*t)->Save(sampleEvent("a"));
    const auto* te = err.As<http::TransportError>();
    ASSERT_NE(te, nullptr) << err.Message();
    EXPECT_TRUE(te->IsTimeout) << err.Message();
    EXPECT_NE(err.Message().find("timeout awaiting response headers"), std::string::npos) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongBeforeTheOtherLimits);
}

TEST(WebhookTarget, QueuedEventsWaitForTheReceiverAndArriveOldestFirst) {
    testutil::TempDir tmp;
    const std::string addr = refusingAddr();
    // Static: the queue's tasks may still read it as they end.
    static ManualClock clockStore;
    auto* clock = &clockStore;
    const std::string dir = tmp / "vorex-webhook-1";
    // Queued before the target starts (as across a restart), "in different
    // seconds": the older entry is backdated. With both there at its first
    // listing, the replay task never waits on the clock; the only timers
    // are the sender's.
    {
        auto before = NewQueueStore(dir, 0);
        ASSERT_FALSE(before->Open());
        ASSERT_FALSE(before->Put(sampleEvent("first")));
        for (const auto& f : fs::directory_iterator(dir)) {
            timespec ts[2] = {{1000, 0}, {1000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, f.path().c_str(), ts, 0), 0);
        }
        ASSERT_FALSE(before->Put(sampleEvent("second")));
    }
    WebhookOptions opts;
    opts.clock = clock;
    auto done = std::make_shared<Signal>();
    auto t = NewWebhookTarget("1", hookArgs("http://" + addr + "/", tmp.path()), done, opts);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

    // The sender met the refusing address; after one interval it meets it
    // again and waits to try once more.
    clock->WaitForTimers(1);
    clock->Advance(3s);
    clock->WaitForTimers(1);

    Receiver rx(addr, 200);
    clock->Advance(3s);
    ASSERT_TRUE(rx.waitFor(2));
    auto posts = rx.posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(posts[0].body)["Key"], "photos/first");
    EXPECT_EQ(nlohmann::json::parse(posts[1].body)["Key"], "photos/second");
    for (int i = 0; i < 2000 && !fs::is_empty(dir); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::is_empty(dir));
    done->Close();
    for (int i = 0; i < 2000 && t->use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
}

TEST(WebhookTarget, SaveWithAQueueOnlyWritesTheEntry) {
    testutil::TempDir tmp;
    Receiver rx;
    // Static: the queue's tasks may still read it as they end.
    static ManualClock clockStore;
    auto* clock = &clockStore;
    WebhookOptions opts;
    opts.clock = clock;
    auto done = std::make_shared<Signal>();
    auto t = NewWebhookTarget("7", hookArgs(rx.URL(), tmp.path()), done, opts);
    ASSERT_TRUE(t.ok());
    // The replay task listed the empty queue and waits on the clock, which
    // never moves: the entry stays where Save put it.
    clock->WaitForTimers(1);
    ASSERT_FALSE((*t)->Save(sampleEvent("a")));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "vorex-webhook-7"), fs::directory_iterator()), 1);
    EXPECT_TRUE(rx.posts().empty());
    // An entry that is gone was delivered already: nothing is sent.
    EXPECT_FALSE((*t)->Send("00000000-0000-4000-8000-000000000000"));
    EXPECT_TRUE(rx.posts().empty());
    done->Close();
    // The sending task lets the target go as it ends; the process must not
    // exit under it.
    for (int i = 0; i < 2000 && t->use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t->use_count(), 1);
}

TEST(WebhookTarget, FullQueueDirectoryFailsTheConstruction) {
    testutil::TempDir tmp;
    fs::create_directories(tmp / "vorex-webhook-1");
    for (int i = 0; i < 3; ++i) std::ofstream(tmp / ("vorex-webhook-1/" + std::to_string(i) + ".event")) << "{}";
    auto t = NewWebhookTarget("1", hookArgs("http://127.0.0.1:1/", tmp.path(), 3), nullptr);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.err().Message(), "the maximum store limit reached");

    auto bad = NewWebhookTarget("../x/y", hookArgs("http://127.0.0.1:1/", tmp.path()), nullptr);
    EXPECT_FALSE(bad.ok());
}

TEST(RedactedURL, HidesUserInformation) {
    EXPECT_EQ(redactedURL(url("http://alice:s3cret@h:8080/p?q=1")), "http://xxxxx@h:8080/p?q=1");
    EXPECT_EQ(redactedURL(url("https://bob@h/")), "https://xxxxx@h/");
    EXPECT_EQ(redactedURL(url("http://h/p")), "http://h/p");
}

TEST(ConnErrors, RefusedAndReset) {
    EXPECT_TRUE(IsConnRefusedErr(SysError("dial", "tcp x", ECONNREFUSED)));
    EXPECT_FALSE(IsConnRefusedErr(SysError("dial", "tcp x", ETIMEDOUT)));
    EXPECT_TRUE(isConnResetErr(Wrap("post", SysError("read", "tcp x", ECONNRESET))));
    EXPECT_FALSE(isConnResetErr(Error::New("reset")));
}

}  // namespace
}  // namespace vorex::target
