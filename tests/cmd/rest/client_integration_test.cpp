// The node-to-node client against real servers on loopback.
#include "cmd/rest/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/conn.h"
#include "base/http/server.h"
#include "base/http/test_util.h"
#include "base/io.h"
#include "base/sync.h"
#include "testutil/eventually.h"

namespace vorex::rest {
namespace {

// What the server saw of the last request.
struct Seen {
    // The handler fills the fields on a server thread while the test reads them on its own, so
    // both sides take this lock.
    std::mutex mu;
    std::string method, uri, auth, time;
    // Holds -1 when the request came without a declared length.
    int64_t contentLength = 0;
    std::string body;
};

// Port 0 lets the system pick a free port, so tests do not collide; callers take the address from
// URL(). A failed start is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value, and null is returned for the caller to check.
std::unique_ptr<http::SimpleServer> serve(http::Handler h) {
    http::ServerOptions o;
    o.Handler = std::move(h);
    auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(o));
    EXPECT_TRUE(s.ok()) << s.err().Message();
    return s.ok() ? std::move(*s) : nullptr;
}

// Builds a client with the fixed token "tok" and a time limit of five seconds. The options come by
// value, so the change made here does not reach the caller's copy.
std::unique_ptr<Client> clientFor(const std::string& base, ClientOptions o = {}) {
    auto u = ParseURL(base);
    EXPECT_TRUE(u.ok());
    // Keeps a proxy set in the environment of the test machine from catching the loopback calls.
    o.proxyFromEnvironment = false;
    auto c = Client::NewClient(
        *u, std::nullopt, std::chrono::seconds(5), [] { return std::string("tok"); }, o);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
}

// Reads to the end and then closes, also when the read failed. In that case the failure is
// recorded and an empty string returned, so the caller's comparison fails as well.
std::string readAll(io::ReadCloser& body) {
    auto b = io::ReadAll(body);
    EXPECT_TRUE(b.ok()) << b.err().Message();
    ignoreError(body.Close(), "test");
    return b.ok() ? std::string(b->begin(), b->end()) : std::string();
}

TEST(RestClient, RequestForm) {
    // Declared before the server so that it outlives it: the handler holds a reference to it.
    Seen seen;
    auto srv = serve([&](http::ResponseWriter& w, http::Request& r) {
        std::lock_guard<std::mutex> l(seen.mu);
        seen.method = r.Method;
        seen.uri = r.RequestURI;
        seen.auth = r.Header.Get("Authorization");
        seen.time = r.Header.Get("X-Vorex-Time");
        seen.contentLength = r.ContentLength;
        auto b = io::ReadAll(*r.Body);
        // The fixed text makes a failed read show up in the body comparison instead of passing for
        // an empty body.
        seen.body = b.ok() ? std::string(b->begin(), b->end()) : "read failed";
        ignoreError(w.WriteString("ok").err, "test");
    });
    ASSERT_TRUE(srv);
    // Set to 0.7 seconds past the full second to tell cutting from rounding: the header must say
    // 10:00:00, where rounding would give 10:00:01.
    ManualClock clock(Time::Date(2024, 1, 2, 10, 0, 0, 700000000));
    ClientOptions o;
    o.clock = &clock;
    auto c = clientFor(srv->URL() + "/vorex/storage/v7/mnt/disk1", o);

    auto body = c->Call("diskinfo", nullptr, nullptr, 0);
    ASSERT_TRUE(body.ok()) << body.err().Message();
    EXPECT_EQ(readAll(**body), "ok");
    {
        std::lock_guard<std::mutex> l(seen.mu);
        EXPECT_EQ(seen.method, "POST");
        // The question mark is there even without values. The method name is appended to the path
        // of the client's base URL.
        EXPECT_EQ(seen.uri, "/vorex/storage/v7/mnt/disk1/diskinfo?");
        EXPECT_EQ(seen.auth, "Bearer tok");
        EXPECT_EQ(seen.time, "2024-01-02T10:00:00Z");  // whole seconds
    }

    // Added out of order to show the encoding: keys come out sorted, the repeated z keeps its
    // order of insertion, a space becomes + and a slash %2F.
    Values v;
    v.Set("volume", "a b");
    v.Set("file-path", "x/y");
    v.Add("z", "1");
    v.Add("z", "2");
    io::BytesReader data(io::AsBytes("payload"));
    // The length argument is 0 although there is a body, so the size of 7 the server sees was
    // found by the client from the reader.
    body = c->Call("statfile", &v, &data, 0);
    ASSERT_TRUE(body.ok()) << body.err().Message();
    readAll(**body);
    {
        std::lock_guard<std::mutex> l(seen.mu);
        EXPECT_EQ(seen.uri, "/vorex/storage/v7/mnt/disk1/statfile?file-path=x%2Fy&volume=a+b&z=1&z=2");
        EXPECT_EQ(seen.contentLength, 7);  // an in-memory body declares its size
        EXPECT_EQ(seen.body, "payload");
    }

    // A body that cannot tell its size goes chunked; an explicit length is declared.
    class Opaque final : public io::Reader {
    public:
        // Gives a single byte on the first call and end of file after that, with nothing but Read
        // for a caller to learn the size from.
        io::ReadResult Read(std::span<uint8_t> p) override {
            if (done_) return {0, io::ErrEOF};
            done_ = true;
            p[0] = 'q';
            return {1, {}};
        }
        bool done_ = false;
    };
    // Passed with length 0, which for such a reader means unknown. The server then reports a
    // content length of -1.
    Opaque opaque;
    body = c->Call("m", nullptr, &opaque, 0);
    ASSERT_TRUE(body.ok());
    readAll(**body);
    {
        std::lock_guard<std::mutex> l(seen.mu);
        EXPECT_EQ(seen.contentLength, -1);
        EXPECT_EQ(seen.body, "q");
    }
    // A new reader is needed, since the first one is used up. The declared length of 1 matches the
    // one byte it delivers.
    Opaque opaque2;
    body = c->Call("m", nullptr, &opaque2, 1);
    ASSERT_TRUE(body.ok());
    readAll(**body);
    {
        std::lock_guard<std::mutex> l(seen.mu);
        EXPECT_EQ(seen.contentLength, 1);
    }

    // Closing only empties the pool.
    c->Close();
    body = c->Call("again", nullptr, nullptr, 0);
    ASSERT_TRUE(body.ok()) << body.err().Message();
    EXPECT_EQ(readAll(**body), "ok");
}

// The error text comes from the answer's body when there is one and from the status line
// otherwise. These errors are not network errors, with one exception that is recognised by its
// text.
TEST(RestClient, AnswersOtherThan200AreErrors) {
    auto srv = serve([](http::ResponseWriter& w, http::Request& r) {
        // The base URL has no path, so calling "file" arrives here as "/file".
        std::string m = r.URL.Path;
        if (m == "/notfound") return w.WriteHeader(404);
        if (m == "/teapot") return w.WriteHeader(418);
        // Sent before any body text, as a write without an earlier status would go out as 200.
        w.WriteHeader(403);
        if (m == "/file") ignoreError(w.WriteString("file not found").err, "test");
        if (m == "/stale") ignoreError(w.WriteString(errInstanceIDMismatch.Message()).err, "test");
        // Sends 10000 bytes, of which the message may keep the first 4096. The change of letter
        // falls exactly on that limit, so one byte too many would show up as a b.
        if (m == "/big")
            ignoreError(w.WriteString(std::string(4096, 'a') + std::string(5904, 'b')).err, "test");
    });
    ASSERT_TRUE(srv);
    auto c = clientFor(srv->URL());
    struct Case {
        std::string method;
        std::string text;
        bool network;
    };
    const Case cases[] = {
        {"file", "file not found", false},
        {"stale", "connection stale, REST client/server instance-id mismatch", true},
        {"notfound", "404 Not Found", false},
        {"teapot", "418 I'm a teapot", false},
        {"big", std::string(4096, 'a'), false},
    };
    for (int round = 0; round < 2; round++) {  // the second round runs on the drained connection
        for (const auto& cs : cases) {
            SCOPED_TRACE(cs.method);
            auto r = c->Call(cs.method, nullptr, nullptr, 0);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.err().Message(), cs.text);
            EXPECT_EQ(isNetworkError(r.err()), cs.network);
            // Holds for the stale row too: it counts as a network error although the error does
            // not carry the NetworkError type.
            EXPECT_EQ(r.err().As<NetworkError>(), nullptr);
        }
    }
}

TEST(RestClient, TransportFailuresAreNetworkErrors) {
    // A port where nothing listens.
    auto fd = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    std::string addr = http::SocketLocalAddr(*fd);
    ::close(*fd);
    auto c = clientFor("http://" + addr + "/base");
    auto r = c->Call("diskinfo", nullptr, nullptr, 0);
    ASSERT_FALSE(r.ok());
    const auto* ne = r.err().As<NetworkError>();
    ASSERT_NE(ne, nullptr) << r.err().Message();
    EXPECT_TRUE(isNetworkError(r.err()));
    // The wrapper adds no text of its own: its message is that of the transport error it holds.
    EXPECT_EQ(r.err().Message(), ne->Err.Message());
    // Searches for the host part only, everything before the colon, so the message must say which
    // peer failed.
    EXPECT_NE(r.err().Message().find(addr.substr(0, addr.find(':'))), std::string::npos) << r.err().Message();

    // A cancelled context.
    auto srv =
        serve([](http::ResponseWriter& w, http::Request&) { ignoreError(w.WriteString("x").err, "test"); });
    auto c2 = clientFor(srv->URL());
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the call starts, so the failure does not depend on timing.
    cancel();
    auto r2 = c2->CallWithContext(ctx, "m", nullptr, nullptr, 0);
    ASSERT_FALSE(r2.ok());
    EXPECT_NE(r2.err().As<NetworkError>(), nullptr);
}

// An error counts by its type, even below another wrapper, or by the exact text of the instance-id
// mismatch. The last line adds one period to that text and is refused, so a prefix match is not
// enough.
TEST(RestClient, IsNetworkError) {
    EXPECT_FALSE(isNetworkError(Error()));
    EXPECT_FALSE(isNetworkError(Error::New("file not found")));
    EXPECT_TRUE(isNetworkError(NetworkError(Error::New("dial failed"))));
    EXPECT_TRUE(isNetworkError(Wrap("call", NetworkError(Error::New("reset")))));
    EXPECT_TRUE(isNetworkError(Error::New("connection stale, REST client/server instance-id mismatch")));
    EXPECT_FALSE(isNetworkError(Error::New("connection stale, REST client/server instance-id mismatch.")));
}

// A server that holds its answer until released.
struct Hung {
    Signal release;
    Signal entered;
};

// Covers three waits with a manual clock: for the header, for the rest of a bounded body, and for
// a streamed body. The first two end when the answer time-out has passed; the third does not.
TEST(RestClient, AHungPeerBecomesANetworkError) {
    auto hung = std::make_shared<Hung>();
    auto srv = serve([hung](http::ResponseWriter& w, http::Request& r) {
        if (r.URL.Path == "/body") {
            // Header and seven bytes are flushed before the handler blocks, so the client sees an
            // answer that starts and then stalls.
            w.WriteHeader(200);
            ignoreError(w.WriteString("partial").err, "test");
            ignoreError(w.Flush(), "test");
        }
        hung->entered.Close();
        // The limit lets the handler end by itself if the test stops before releasing it.
        hung->release.WaitFor(std::chrono::seconds(20));
    });
    ASSERT_TRUE(srv);
    // This clock moves only on Advance, so a time-out of one minute takes no real waiting.
    ManualClock clock;
    ClientOptions o;
    o.clock = &clock;
    o.answerTimeout = std::chrono::minutes(1);
    auto c = clientFor(srv->URL(), o);

    // No header: the call itself fails.
    std::atomic<bool> done{false};
    // Starts as an error so that a call that never stored its result would not look like a
    // success. The thread writes it and the test reads it only after join.
    Result<std::unique_ptr<io::ReadCloser>> r = Error::New("not yet");
    std::thread t([&] {
        r = c->Call("head", nullptr, nullptr, 0);
        done = true;
    });
    // Waits until the call has set its timer. If the clock were advanced sooner, the timer would
    // start after the jump and never fire, and join would hang.
    clock.WaitForTimers(1);
    EXPECT_FALSE(done);
    clock.Advance(std::chrono::minutes(1));
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isNetworkError(r.err())) << r.err().Message();
    EXPECT_NE(r.err().Message().find("no answer within 1m0s"), std::string::npos) << r.err().Message();

    // A bounded reply whose body stalls: the read fails the same way.
    auto b = c->Call("body", nullptr, nullptr, 0);
    ASSERT_TRUE(b.ok()) << b.err().Message();
    // Exactly the length of "partial", so this read takes all that was flushed and the next one
    // has to wait.
    uint8_t buf[7];
    ASSERT_FALSE(io::ReadFull(**b, buf).err);
    // Has to come before the read: ReadAll blocks this thread, and nobody else would move the
    // clock. The time-out is thus already over when the read begins.
    clock.Advance(std::chrono::minutes(1));
    auto rr = io::ReadAll(**b);
    ASSERT_FALSE(rr.ok());
    EXPECT_TRUE(isNetworkError(rr.err())) << rr.err().Message();

    // A streamed reply keeps its body as long as the server writes.
    auto s = c->Call("body", nullptr, nullptr, 0, Reply::Stream);
    ASSERT_TRUE(s.ok());
    clock.Advance(std::chrono::minutes(5));
    hung->release.Close();
    auto all = io::ReadAll(**s);
    ASSERT_TRUE(all.ok()) << all.err().Message();
    EXPECT_EQ(std::string(all->begin(), all->end()), "partial");
}


using http::testing::FrozenNode;

// Sets up the liveness check under the name "alive". The long default for the answer time-out
// keeps it out of the way, so a call that fails within the test was ended by the check. No clock
// is set, so these durations pass in real time.
ClientOptions probing(Duration suspectAfter, Duration probeTimeout, Duration answerTimeout = std::chrono::minutes(10)) {
    ClientOptions o;
    o.answerTimeout = answerTimeout;
    o.probe = LivenessProbe{"alive", {}, suspectAfter, probeTimeout};
    return o;
}

TEST(RestClient, AFrozenNodeFailsEveryWaitingCall) {
    // Whatever a call waits for, the liveness check finds the node hung and
    // the call fails as if the node had gone, long before the answer time-out.
    struct Case {
        const char* name;
        Reply reply;
        // Zero means that a null reader is passed, not an empty one.
        size_t body;  // bytes sent
    };
    const Case cases[] = {
        {"no body, waiting for the header", Reply::Bounded, 0},
        {"a stream, waiting for the header", Reply::Stream, 0},
        // Far beyond what the sockets buffer: the send itself blocks.
        {"a body the node never takes", Reply::Bounded, 64 << 20},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // A new node for each row, because a node found hung is remembered and would make the next
        // row fail at once for the wrong reason.
        FrozenNode node;
        auto c = clientFor(node.URL() + "/base",
                           probing(std::chrono::milliseconds(100), std::chrono::milliseconds(300)));
        std::vector<uint8_t> data(cs.body, 'x');
        io::BytesReader body(data);
        auto r = c->Call("diskinfo", nullptr, cs.body ? &body : nullptr, static_cast<int64_t>(cs.body), cs.reply);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(isNetworkError(r.err())) << r.err().Message();
        // Both times in the text come from the options: 100 ms without an answer raise the
        // suspicion, then the check gets 300 ms. The call thus ends after roughly 0.4 s instead of
        // ten minutes.
        EXPECT_NE(r.err().Message().find("no answer within 100ms, nor to a liveness check within 300ms"),
                  std::string::npos)
            << r.err().Message();
        // One connection belongs to the call and another to the check, so the check does not wait
        // behind the blocked call.
        EXPECT_GE(node.Accepted(), 2u) << "the question went to the node";

        // Every client of the node knows: a call fails at once.
        auto other = clientFor(node.URL() + "/other",
                               probing(std::chrono::minutes(1), std::chrono::minutes(1)));
        auto again = other->Call("diskinfo", nullptr, nullptr, 0);
        ASSERT_FALSE(again.ok());
        EXPECT_TRUE(isNetworkError(again.err()));
        EXPECT_NE(again.err().Message().find("answers no liveness check"), std::string::npos)
            << again.err().Message();
    }
}

TEST(RestClient, AHungNodeIsAskedAgainUntilItAnswers) {
    auto hung = std::make_shared<Hung>();
    std::atomic<bool> frozen{true};
    auto srv = serve([hung, &frozen](http::ResponseWriter& w, http::Request&) {
        // Applies to whatever path is asked, so the liveness check hangs just like the call does.
        if (frozen) (void)hung->release.WaitFor(std::chrono::seconds(60));
        ignoreError(w.WriteString("fine").err, "test");
    });
    ASSERT_TRUE(srv);
    auto c = clientFor(srv->URL() + "/base", probing(std::chrono::milliseconds(50), std::chrono::milliseconds(200)));
    auto r = c->Call("m", nullptr, nullptr, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().Message().find("liveness check within 200ms"), std::string::npos) << r.err().Message();

    // Thawed: a later question is answered and the calls go through again.
    frozen = false;
    hung->release.Close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Result<std::unique_ptr<io::ReadCloser>> ok = Error::New("not yet");
    // The calls keep failing until a later check gets its answer, so the test repeats them for up
    // to 20 seconds. Each failure on the way must be the immediate refusal for a node known to be
    // hung, not a new time-out.
    while (std::chrono::steady_clock::now() < until) {
        ok = c->Call("m", nullptr, nullptr, 0);
        if (ok.ok()) break;
        EXPECT_NE(ok.err().Message().find("answers no liveness check"), std::string::npos) << ok.err().Message();
        std::this_thread::yield();
    }
    ASSERT_TRUE(ok.ok()) << ok.err().Message();
    EXPECT_EQ(readAll(**ok), "fine");
}

TEST(RestClient, ANodeThatAnswersTheLivenessCheckKeepsItsSlowCalls) {
    // The node answers the question at once and the call never: only the
    // answer time-out ends it.
    auto hung = std::make_shared<Hung>();
    std::atomic<int> asked{0};
    auto srv = serve([hung, &asked](http::ResponseWriter& w, http::Request& r) {
        if (r.URL.Path == "/base/alive") {
            asked++;
            // A 403 is enough: what counts is that the node answers, not what it says.
            return w.WriteHeader(403);
        }
        (void)hung->release.WaitFor(std::chrono::seconds(60));
    });
    ASSERT_TRUE(srv);
    // The answer time-out of 1 s is far above the 50 ms that raise suspicion, so the check runs
    // while the call is waiting. It is also far below the 20 s allowed for the check, which leaves
    // it as the limit that ends the call.
    auto c = clientFor(srv->URL() + "/base",
                       probing(std::chrono::milliseconds(50), std::chrono::seconds(20), std::chrono::seconds(1)));
    auto r = c->Call("slow", nullptr, nullptr, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isNetworkError(r.err())) << r.err().Message();
    EXPECT_NE(r.err().Message().find("no answer within 1s"), std::string::npos) << r.err().Message();
    // The message must blame the answer time-out alone, as the node did respond to the check.
    EXPECT_EQ(r.err().Message().find("liveness"), std::string::npos) << r.err().Message();
    EXPECT_TRUE(testutil::eventually([&] { return asked.load() >= 1; })) << "the slow call made the client ask";
    hung->release.Close();
}

TEST(RestClient, AStreamThatStallsWithItsNodeFrozenFailsInItsRead) {
    auto hung = std::make_shared<Hung>();
    std::atomic<bool> frozen{false};
    auto srv = serve([hung, &frozen](http::ResponseWriter& w, http::Request& r) {
        // Only the first stream request gets through. The flag is set after the flush, so the
        // client has its header and first bytes before later requests, the check included, start
        // to hang.
        if (r.URL.Path == "/base/stream" && !frozen) {
            w.WriteHeader(200);
            ignoreError(w.WriteString("partial").err, "test");
            ignoreError(w.Flush(), "test");
            frozen = true;
        }
        (void)hung->release.WaitFor(std::chrono::seconds(60));
    });
    ASSERT_TRUE(srv);
    auto c = clientFor(srv->URL() + "/base", probing(std::chrono::milliseconds(50), std::chrono::milliseconds(300)));
    auto s = c->Call("stream", nullptr, nullptr, 0, Reply::Stream);
    ASSERT_TRUE(s.ok()) << s.err().Message();
    uint8_t buf[7];
    // Takes the seven bytes already sent, which proves that the stream worked before the node
    // froze.
    ASSERT_FALSE(io::ReadFull(**s, buf).err);
    // A stream's body is not bound by the answer time-out, so it is the unanswered check that has
    // to end this read.
    auto rest = io::ReadAll(**s);
    ASSERT_FALSE(rest.ok());
    EXPECT_TRUE(isNetworkError(rest.err())) << rest.err().Message();
    EXPECT_NE(rest.err().Message().find("liveness check"), std::string::npos) << rest.err().Message();
    // Lets the held handlers return now and not after their limit of 60 seconds.
    hung->release.Close();
}

}  // namespace
}  // namespace vorex::rest
