// The node's HTTP server on loopback: answers, the 503 answer and the
// waits of Shutdown, the 100-continue exchange, the head time-out, the
// listener's address handling and the traffic counters.
#include "cmd/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/http/conn.h"
#include "base/strings.h"
#include "base/sync.h"
#include "cmd/server/http_middleware.h"
#include "cmd/util/http_stats.h"
#include "testutil/eventually.h"

namespace vorex::httpserver {
namespace {

using namespace std::chrono_literals;

using testutil::eventually;

// A server on loopback, its Start on a thread of its own.
class running {
public:
    // The setup callback runs before the Start thread exists, so it can change the server's
    // settings without racing it. The constructor then waits for a listener address to appear, and
    // a test can dial addr as soon as it has the object. If none appears, addr stays empty and the
    // failure is recorded, but construction still completes.
    explicit running(http::Handler h, std::vector<std::string> addrs = {"127.0.0.1:0"},
                     std::function<void(Server&)> setup = nullptr) {
        srv = NewServer(std::move(addrs), std::move(h));
        // Set before the callback, so a test that needs another interval can replace it. Tests on
        // the real clock get a quick Shutdown this way.
        srv->ShutdownPollInterval = 5ms;
        if (setup) setup(*srv);
        thread = std::thread([this] { startErr = srv->Start(); });
        EXPECT_TRUE(eventually([&] { return !srv->ListenerAddrs().empty(); }));
        auto a = srv->ListenerAddrs();
        if (!a.empty()) addr = a[0];
    }
    // Start blocks its thread until the listener is closed, so Shutdown has to come before the
    // join. A test that has already called shutdownAsync skips the call here and gets just the
    // join.
    ~running() {
        if (!stopped) ignoreError(srv->Shutdown(), "the test is over");
        if (thread.joinable()) thread.join();
    }
    // Shutdown from another thread.
    std::thread shutdownAsync(Error& out) {
        // Set on the calling thread, so the destructor does not ask for a second shutdown. The
        // returned thread keeps references to this object and to the caller's error, so it has to
        // be joined before either goes out of scope.
        stopped = true;
        return std::thread([this, &out] { out = srv->Shutdown(); });
    }

    std::unique_ptr<Server> srv;
    std::thread thread;
    // Written on the Start thread, so it may be read once that thread has been joined.
    Error startErr;
    std::string addr;
    bool stopped = false;
};

// The 10 s read limit turns a server that stays silent into a failed test instead of a hang. A
// failed dial is recorded as a failure and gives null.
std::unique_ptr<http::TCPConn> dial(const std::string& addr) {
    http::ConnOptions o;
    o.ReadTimeout = 10s;
    auto c = http::DialTCP(addr, o);
    EXPECT_TRUE(c.ok()) << addr;
    return c.ok() ? std::move(*c) : nullptr;
}

// When the connection ends before the blank line after the headers, status stays 0 and the texts
// stay empty. When it ends inside the body, status and head are filled in and body stays empty.
struct response {
    int status = 0;
    std::string head;
    std::string body;
    bool closed = false;  // the connection ended before a whole answer
};

// Reads one answer (Content-Length framed) from `c`; `pending` keeps bytes
// read past it.
response readResponse(http::Conn& c, std::string& pending) {
    response out;
    uint8_t buf[4096];
    // Reports whether the read brought any bytes. End of stream, a time-out and any other error
    // look the same here, because the error itself is dropped.
    auto more = [&] {
        auto r = c.Read(buf);
        pending.append(reinterpret_cast<char*>(buf), r.n);
        return r.n > 0;
    };
    size_t end;
    // The headers may arrive in several reads, so the search runs over the collected bytes again
    // after each one.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!more()) {
            out.closed = true;
            return out;
        }
    }
    // The head keeps the line end of its last header but not the blank line after it, while all
    // four bytes of the separator leave pending. It is therefore two bytes shorter than what was
    // on the wire, which the traffic test adds back.
    out.head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the version and the space fill positions 0 to 8, so the three digits of
    // the status start at 9.
    out.status = std::stoi(out.head.substr(9, 3));
    size_t length = 0;
    for (const auto& line : Split(out.head, "\r\n")) {
        // A line without a colon is compared whole, because find then returns npos, and does not
        // match. For "Content-Length: 5" the name is the part before the colon and the value " 5"
        // is trimmed to 5. Without such a header the length stays 0 and the answer counts as
        // having no body.
        if (EqualFold(line.substr(0, line.find(':')), "Content-Length")) {
            length = std::stoul(std::string(TrimSpace(line.substr(line.find(':') + 1))));
        }
    }
    while (pending.size() < length) {
        if (!more()) {
            out.closed = true;
            return out;
        }
    }
    out.body = pending.substr(0, length);
    // Bytes beyond the body stay in pending as the start of the next answer, so a caller reading
    // two answers in a row has to pass the same string both times.
    pending.erase(0, length);
    return out;
}

// The leftover buffer is local, so bytes past the first answer are dropped. That suits one request
// followed by one answer, not several requests sent together.
response roundTrip(http::Conn& c, const std::string& raw) {
    std::string pending;
    EXPECT_FALSE(c.Write(io::AsBytes(raw)).err);
    return readResponse(c, pending);
}

// An HTTP/1.1 request without a Connection header leaves the connection open, so the tests can
// send it repeatedly on one connection.
const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

// Sets no Content-Length of its own. The tests that compare the body depend on the server framing
// it, because readResponse would otherwise take the length as 0 and return an empty body.
void hello(http::ResponseWriter& w, http::Request&) {
    ignoreError(w.WriteString("hello").err, "the client may be gone");
}

TEST(Server, LoopbackRequestAndShutdownRefusesKeptAliveRequests) {
    running s(hello);
    auto c = dial(s.addr);
    ASSERT_TRUE(c);
    auto r = roundTrip(*c, kGet);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(s.srv->GetRequestCount(), 0);

    Error shutErr;
    // Joined at once, so this works as a plain call, but going through shutdownAsync also tells
    // the destructor that the shutdown is done.
    s.shutdownAsync(shutErr).join();
    EXPECT_FALSE(shutErr) << shutErr.Message();
    s.thread.join();
    s.thread = std::thread();  // Start has returned: the listener is closed
    EXPECT_EQ(s.startErr, http::ErrListenerClosed);
    // A server that has been shut down answers a further call with its own error, different from
    // the one for a server that was not started.
    EXPECT_EQ(s.srv->Shutdown(), errServerInShutdown);

    // The open connection stays, but every request on it is refused.
    for (int i = 0; i < 2; ++i) {
        // Two rounds show that a refusal leaves the connection open. Had the server closed it
        // after the first 503, the second read would end early and leave the status at 0.
        r = roundTrip(*c, kGet);
        EXPECT_EQ(r.status, 503);
        EXPECT_TRUE(r.body.empty());
        EXPECT_NE(r.head.find("Content-Length: 0"), std::string::npos) << r.head;
    }
    EXPECT_FALSE(http::DialTCP(s.addr).ok());  // nobody listens any more
}

TEST(Server, ShutdownBeforeStartChangesNothing) {
    auto srv = NewServer({"127.0.0.1:0"}, hello);
    // The second call shows that the first left no mark: a server that counted as shut down would
    // answer errServerInShutdown instead.
    EXPECT_EQ(srv->Shutdown(), errServerNotInitialized);
    EXPECT_EQ(srv->Shutdown(), errServerNotInitialized);
}

TEST(Server, ShutdownWaitsForRequestsInFlightThenGivesUp) {
    // The clock, the signal and the counter are declared before the server, so they are destroyed
    // after it. The server holds a pointer to the clock, and the handler uses the other two by
    // reference.
    ManualClock clock;
    Signal release;
    std::atomic<int> entered{0};
    running s(
        [&](http::ResponseWriter& w, http::Request&) {
            entered++;
            release.Wait();  // a handler that outlasts the grace period
            ignoreError(w.WriteString("late").err, "the client may be gone");
        },
        {"127.0.0.1:0"},
        [&](Server& srv) {
            srv.ShutdownClock = &clock;
            // Replaces the fixture's 5 ms, so one Advance by kShutdownPollInterval below
            // corresponds to exactly one poll.
            srv.ShutdownPollInterval = kShutdownPollInterval;
        });
    auto c = dial(s.addr);
    ASSERT_FALSE(c->Write(io::AsBytes(kGet)).err);
    // The request has to be inside the handler before Shutdown starts. Otherwise Shutdown could
    // find no request running and return without an error.
    ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
    EXPECT_EQ(s.srv->GetRequestCount(), 1);

    Error shutErr;
    std::thread t = s.shutdownAsync(shutErr);
    // Moving the clock before Shutdown has armed its timers would not count towards them, and
    // Shutdown would then wait for time that does not come.
    clock.WaitForTimers(2);  // the grace timer and the poll ticker
    // Every poll finds the request still running; the grace period ends it.
    for (int i = 0; i < 9; ++i) clock.Advance(kShutdownPollInterval);
    // Nine advances plus this one put the clock ten poll intervals past the start. The grace
    // period must have run out by now, since nothing moves the clock further and the join would
    // otherwise hang.
    clock.Advance(kShutdownPollInterval);
    t.join();
    EXPECT_EQ(shutErr, errAbnormalShutdown);
    EXPECT_EQ(shutErr.Message(), "timed out. some connections are still active. doing abnormal shutdown");

    // The request in flight still finishes on its connection.
    release.Close();
    std::string pending;
    // Giving up does not cut the connection: once released, the handler's answer arrives complete
    // with its body.
    auto r = readResponse(*c, pending);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "late");
}

TEST(Server, ShutdownReturnsAtThePollAfterTheLastRequest) {
    ManualClock clock;
    Signal release;
    std::atomic<int> entered{0};
    running s(
        [&](http::ResponseWriter&, http::Request&) {
            entered++;
            release.Wait();
        },
        {"127.0.0.1:0"}, [&](Server& srv) { srv.ShutdownClock = &clock; });
    // This test keeps the fixture's 5 ms poll interval. It is time on the manual clock, so polls
    // happen when the test advances it.
    auto c = dial(s.addr);
    ASSERT_FALSE(c->Write(io::AsBytes(kGet)).err);
    ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
    // Starts as an error, so the check at the end passes only if Shutdown has really returned and
    // overwritten it.
    Error shutErr = Error::New("not returned");
    std::thread t = s.shutdownAsync(shutErr);
    clock.WaitForTimers(2);
    clock.Advance(s.srv->ShutdownPollInterval);  // still running
    release.Close();
    std::string pending;
    EXPECT_EQ(readResponse(*c, pending).status, 200);
    // The client can hold the whole answer before the server has lowered its count. A poll in that
    // gap would still see one request, and as the clock moves just once more, Shutdown would not
    // return.
    ASSERT_TRUE(eventually([&] { return s.srv->GetRequestCount() == 0; }));
    clock.Advance(s.srv->ShutdownPollInterval);
    t.join();
    EXPECT_FALSE(shutErr) << shutErr.Message();
}

TEST(Server, ExpectContinuePut) {
    running s([](http::ResponseWriter& w, http::Request& r) {
        std::string body;
        uint8_t buf[1024];
        // The bytes are appended before the error is looked at, because a read may deliver its
        // last bytes together with the end of the stream.
        for (;;) {
            auto res = r.Body->Read(buf);
            body.append(reinterpret_cast<char*>(buf), res.n);
            if (res.err) break;
        }
        ignoreError(w.WriteString(r.Method + " " + body).err, "the client may be gone");
    });
    auto c = dial(s.addr);
    ASSERT_FALSE(c->Write(io::AsBytes("PUT /b/o HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n"
                                      "Expect: 100-continue\r\n\r\n"))
                     .err);
    // The client holds its body back until the interim answer comes.
    std::string pending;
    // The interim answer carries no Content-Length, so readResponse stops after its blank line.
    // Anything that came with it stays in pending for the final answer.
    auto interim = readResponse(*c, pending);
    EXPECT_EQ(interim.status, 100);
    ASSERT_FALSE(c->Write(io::AsBytes("hello")).err);
    auto r = readResponse(*c, pending);
    EXPECT_EQ(r.status, 200);
    // The method together with the five body bytes shows that the handler ran once the body had
    // arrived, and saw nothing else.
    EXPECT_EQ(r.body, "PUT hello");
}

TEST(Server, ClientStoppingMidHeaderIsDroppedAtTheHeadTimeOut) {
    running s(hello, {"127.0.0.1:0"}, [](Server& srv) { srv.Options.ReadHeaderTimeout = 200ms; });
    auto c = dial(s.addr);
    // The last header line has no line end, so the head stays unfinished and the server has
    // nothing to answer. After this the client just waits.
    ASSERT_FALSE(c->Write(io::AsBytes("GET /x HTTP/1.1\r\nHost: h\r\nX-Half: ")).err);
    uint8_t buf[64];
    auto r = c->Read(buf);  // the connection test's own read limit is 10 s
    EXPECT_EQ(r.n, 0u);
    // End of stream tells the server's close apart from the client's own read limit, which would
    // come back as a time-out.
    EXPECT_EQ(r.err, io::ErrEOF) << r.err.Message();
    // The client may see the close before the server has taken the connection off its count, hence
    // the wait.
    EXPECT_TRUE(eventually([&] { return s.srv->OpenConnections() == 0; }));
}

TEST(Server, RequestHeaderLimit) {
    running s(hello);
    auto c = dial(s.addr);
    // The value alone is as long as the limit, so the 37 bytes around it (request line, Host, the
    // header's name and the line ends) push the head over it.
    std::string big = "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kDefaultMaxHeaderBytes, 'a') + "\r\n\r\n";
    auto r = roundTrip(*c, big);
    EXPECT_EQ(r.status, 431);
    // Just under the limit passes.
    auto c2 = dial(s.addr);
    // With 100 bytes less in the value and the same 37 around it, the head is 63 bytes under
    // kDefaultMaxHeaderBytes. It goes out on a new connection, so the refusal above has no
    // influence on it.
    std::string fits = "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kDefaultMaxHeaderBytes - 100, 'a') + "\r\n\r\n";
    EXPECT_EQ(roundTrip(*c2, fits).status, 200);
}

TEST(Server, CountersAgreeWithTheRequestsSent) {
    auto conns = newConnStats();
    // The request counters outlive a single server, so the test keeps a copy and compares
    // differences. Counts made earlier in the process then do not matter.
    HTTPStats before = requestStats;
    running s(
        setHTTPStatsHandler([](http::ResponseWriter& w, http::Request& r) {
            if (r.URL.Path == "/missing") {
                w.WriteHeader(http::StatusNotFound);
                return;
            }
            // Reading the body to its end takes its three bytes off the connection inside the
            // handler, so they are part of the input total.
            if (r.Method == "PUT") http::DrainBody(r.Body.get());
            ignoreError(w.WriteString("ok").err, "the client may be gone");
        }),
        {"127.0.0.1:0"},
        [&](Server& srv) {
            // Both callbacks use conns by reference. It is declared before the server and so
            // outlives the last call.
            srv.UpdateBytesReadFunc = [&](int64_t n) { conns->incInputBytes(n); };
            srv.UpdateBytesWrittenFunc = [&](int64_t n) { conns->incOutputBytes(n); };
        });
    uint64_t sent = 0;
    uint64_t received = 0;
    struct {
        std::string raw;
        int status;
    } reqs[] = {
        {kGet, 200},
        {kGet, 200},
        {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", 404},
        {"PUT /o HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 200},
        {"HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", 200},
        {"OPTIONS /x HTTP/1.1\r\nHost: h\r\n\r\n", 200},
    };
    // Two connections with six requests each give twelve requests, which also shows that the
    // totals run across connections.
    for (int conn = 0; conn < 2; ++conn) {
        auto c = dial(s.addr);
        for (const auto& q : reqs) {
            std::string pending;
            ASSERT_FALSE(c->Write(io::AsBytes(q.raw)).err);
            sent += q.raw.size();
            response r;
            if (q.raw.starts_with("HEAD")) {
                // No body follows the answer to HEAD whatever its Content-Length says.
                uint8_t buf[4096];
                while (pending.find("\r\n\r\n") == std::string::npos) {
                    auto n = c->Read(buf);
                    // Leaves the test when the connection ends early; without this the loop would
                    // spin on empty reads.
                    ASSERT_GT(n.n, 0u);
                    pending.append(reinterpret_cast<char*>(buf), n.n);
                }
                r.status = std::stoi(pending.substr(9, 3));
                // The client has not sent its next request yet, so pending holds this answer and
                // nothing more, blank line included.
                received += pending.size();
            } else {
                r = readResponse(*c, pending);
                // The 2 stands for the blank line's CRLF, which readResponse removes without
                // putting it into head.
                received += r.head.size() + 2 + r.body.size();
            }
            EXPECT_EQ(r.status, q.status) << q.raw;
        }
    }
    // Each client connection closes when its round of the loop ends. Waiting until the server has
    // dropped both means its byte totals no longer change while they are compared.
    ASSERT_TRUE(eventually([&] { return s.srv->OpenConnections() == 0; }));
    EXPECT_EQ(conns->getTotalInputBytes(), sent);
    EXPECT_EQ(conns->getTotalOutputBytes(), received);
    // Takes a pointer to a member, so one function reads the same counter from the live statistics
    // and from the copy.
    auto delta = [&](const HTTPMethodStats HTTPStats::*m) {
        return (requestStats.*m).Counter.load() - (before.*m).Counter.load();
    };
    // Three of the six requests are GETs, so two connections make 6. The one for /missing gets 404
    // and counts in the total but not as a success, which leaves 4.
    EXPECT_EQ(delta(&HTTPStats::totalGETs), 6u);
    EXPECT_EQ(delta(&HTTPStats::successGETs), 4u);
    EXPECT_EQ(delta(&HTTPStats::totalPUTs), 2u);
    EXPECT_EQ(delta(&HTTPStats::successPUTs), 2u);
    EXPECT_EQ(delta(&HTTPStats::totalHEADs), 2u);
    EXPECT_EQ(delta(&HTTPStats::successHEADs), 2u);
    EXPECT_EQ(delta(&HTTPStats::totalPOSTs), 0u);
}

// ---- the listener ----------------------------------------------------------------

int freePort() {
    auto fd = http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    std::string a = http::SocketLocalAddr(*fd);
    ::close(*fd);
    return std::stoi(a.substr(a.rfind(':') + 1));
}

// Tries a real bind, so a machine where IPv6 is compiled in but has no loopback address counts as
// having none.
bool haveIPv6Loopback() {
    auto fd = http::ListenTCP("[::1]:0");
    if (!fd.ok()) return false;
    ::close(*fd);
    return true;
}

TEST(HTTPListener, AddressesAndClose) {
    int port = freePort();
    std::string v4 = "127.0.0.1:" + std::to_string(port);
    auto one = newHTTPListener({v4}, 30s, 5min, 5min, nullptr, nullptr);
    ASSERT_TRUE(one.ok()) << one.err().Message();
    EXPECT_EQ((*one)->Addr(), v4);
    EXPECT_FALSE((*one)->Close());
    // A second Close is an error and not a silent success; it carries EINVAL.
    Error again = (*one)->Close();
    ASSERT_TRUE(again);
    EXPECT_EQ(errnoOf(again), EINVAL) << again.Message();
    // After Close, Accept returns its error at once instead of blocking for a client.
    EXPECT_EQ((*one)->Accept().err(), http::ErrListenerClosed);
    // The listener object is dropped before the same IPv4 address is opened again below.
    one->reset();

    if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    std::string v6 = "[::1]:" + std::to_string(port);
    auto two = newHTTPListener({v4, v6}, 30s, 5min, 5min, nullptr, nullptr);
    ASSERT_TRUE(two.ok()) << two.err().Message();
    // With several addresses Addr gives a wildcard host with the shared port, which is why both
    // need the same port. Addrs keeps the real ones in the order given.
    EXPECT_EQ((*two)->Addr(), "0.0.0.0:" + std::to_string(port));
    EXPECT_EQ((*two)->Addrs(), (std::vector<std::string>{v4, v6}));
    // Both addresses feed the one Accept. Accept wakes once the client's
    // first bytes are in.
    for (const auto& a : {v6, v4}) {
        // The second address is dialled first, so the test does not pass merely because clients
        // come in the order of the listeners.
        auto c = dial(a);
        ASSERT_TRUE(c);
        ASSERT_FALSE(c->Write(io::AsBytes("x")).err);
        auto got = (*two)->Accept();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ((*got)->LocalAddr(), a);
    }
}

TEST(HTTPListener, AcceptedConnectionsHaveKeepAliveAndDeadlines) {
    std::atomic<int64_t> read{0};
    // The 30 s reappear below as the keep-alive idle time, and the 200 ms bound reads on an
    // accepted connection. The callback adds up the bytes read.
    auto l = newHTTPListener({"127.0.0.1:0"}, 30s, 200ms, 5min, [&](int64_t n) { read += n; }, nullptr);
    ASSERT_TRUE(l.ok());
    auto c = dial((*l)->Addr());
    ASSERT_FALSE(c->Write(io::AsBytes("abc")).err);
    auto got = (*l)->Accept();
    ASSERT_TRUE(got.ok());
    http::Conn& sc = **got;
    int on = 0, idle = 0;
    socklen_t len = sizeof on;
    getsockopt(sc.Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    len = sizeof idle;
    getsockopt(sc.Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 30);

    uint8_t buf[16];
    // All three bytes were sent in one write before the accept, so one read returns them, and the
    // callback has counted them by the time it returns.
    auto r = sc.Read(buf);
    EXPECT_EQ(r.n, 3u);
    EXPECT_EQ(read.load(), 3);
    // A phase that asks for no time-out still ends at the connection's deadline.
    sc.SetReadTimeout(Duration::zero());
    // The client stays connected and sends nothing more, so just the 200 ms deadline can end this
    // read. If zero lifted the deadline, the read would hang.
    r = sc.Read(buf);
    EXPECT_EQ(r.err, http::ErrTimeout);
    EXPECT_EQ(read.load(), 3);  // a failed read is not counted
}

TEST(Server, DuplicateAddressesOpenOneListenerAndAllAddressesServe) {
    int port = freePort();
    std::string v4 = "127.0.0.1:" + std::to_string(port);
    running s(hello, {v4, v4});
    // The second, equal address is dropped before listening, so one entry is left and Start does
    // not fail.
    EXPECT_EQ(s.srv->ListenerAddrs(), (std::vector<std::string>{v4}));
    auto c = dial(v4);
    EXPECT_EQ(roundTrip(*c, kGet).status, 200);
}

TEST(Server, EveryAddressTakesIPv4AndIPv6Clients) {
    // An address without a host opens a single listener that takes clients of both families.
    running s(hello, {":0"});
    auto a = s.srv->ListenerAddrs();
    ASSERT_EQ(a.size(), 1u);
    // The port is cut after the last colon, because the host part of an IPv6 address contains
    // colons too.
    std::string port = a[0].substr(a[0].rfind(':') + 1);
    auto c4 = dial("127.0.0.1:" + port);
    EXPECT_EQ(roundTrip(*c4, kGet).status, 200);
    if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    auto c6 = dial("[::1]:" + port);
    EXPECT_EQ(roundTrip(*c6, kGet).status, 200);
}

TEST(Server, ListenErrorEndsStartAtOnce) {
    // This socket holds its port until the end of the test, so the server cannot listen there.
    auto taken = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(taken.ok());
    auto srv = NewServer({http::SocketLocalAddr(*taken)}, hello);
    // Called on the test's own thread, unlike in the fixture: a Start that blocked in spite of the
    // failed listen would hang here.
    Error err = srv->Start();
    EXPECT_TRUE(err);
    // A Start that failed leaves the server as if it had not been started.
    EXPECT_EQ(srv->Shutdown(), errServerNotInitialized);
    ::close(*taken);
}

}  // namespace
}  // namespace vorex::httpserver
