// The connection server against slow, silent and numerous clients: read
// time-outs per phase, the bound on connections, and memory given back.
#include "base/http/server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/http/test_util.h"

namespace vorex::http {
namespace {

using namespace std::chrono_literals;
using testing::readToEnd;
using testing::startServer;

std::unique_ptr<TCPConn> dial(const std::string& addr, Duration readTimeout = 10s) {
    ConnOptions o;
    o.ReadTimeout = readTimeout;
    auto c = DialTCP(addr, o);
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : nullptr;
}

bool send(Conn& c, std::string_view s) {
    return !c.Write(io::AsBytes(s)).err;
}

// Reads until the server closes; false when the client's own time-out came first.
bool serverCloses(Conn& c, std::string* got = nullptr) {
    uint8_t buf[4096];
    for (;;) {
        auto r = c.Read(buf);
        if (got) got->append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) return r.err != ErrTimeout;
    }
}

void okHandler(ResponseWriter& w, Request&) {
    ignoreError(w.WriteString("ok").err, "test");
}

TEST(ServeConnLimits, ReadTimeoutsClosePerPhase) {
    ServerOptions o;
    o.ReadHeaderTimeout = 300ms;
    o.IdleTimeout = 300ms;
    o.BodyReadTimeout = 300ms;
    auto bodyErr = MakeChan<std::string>(1);
    auto srv = startServer(
        [&](ResponseWriter& w, Request& r) {
            if (r.Method == MethodPut) {
                auto body = io::ReadAll(*r.Body);
                bodyErr->Send(body.ok() ? "" : body.err().Message());
            }
            okHandler(w, r);
        },
        o);
    ASSERT_TRUE(srv);

    // Nothing at all.
    auto silent = dial(srv->Addr());
    ASSERT_TRUE(silent);
    EXPECT_TRUE(serverCloses(*silent));

    // Half a head, then nothing: closed without an answer.
    auto half = dial(srv->Addr());
    ASSERT_TRUE(send(*half, "GET / HTTP/1.1\r\nHo"));
    std::string got;
    EXPECT_TRUE(serverCloses(*half, &got));
    EXPECT_EQ(got, "");

    // One byte at a time, each well within a read's time: the head's own
    // time-out still ends it.
    auto drip = dial(srv->Addr(), 50ms);
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(1000, 'a');
    bool closed = false;
    for (size_t i = 0; i < head.size() && !closed; ++i) {
        if (!send(*drip, head.substr(i, 1))) break;
        uint8_t b[64];
        auto r = drip->Read(b);
        closed = r.err && r.err != ErrTimeout;
    }
    EXPECT_TRUE(closed) << "the whole head was accepted one byte per 50 ms";

    // A kept-alive connection that sends no next request.
    auto idle = dial(srv->Addr());
    ASSERT_TRUE(send(*idle, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    got.clear();
    EXPECT_TRUE(serverCloses(*idle, &got));
    EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\n"), 0u) << got;
    EXPECT_TRUE(got.ends_with("ok")) << got;

    // A body that stops arriving: the handler's read fails.
    auto slowBody = dial(srv->Addr());
    ASSERT_TRUE(send(*slowBody, "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
    auto err = bodyErr->RecvFor(10s);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(*err, "");
    EXPECT_TRUE(serverCloses(*slowBody));
}

TEST(ServeConnLimits, ConnectionsBeyondTheBoundWait) {
    ServerOptions o;
    o.MaxConnections = 2;
    auto srv = startServer(okHandler, o);
    ASSERT_TRUE(srv);
    auto first = dial(srv->Addr());
    auto second = dial(srv->Addr());
    ASSERT_TRUE(first && second);
    // Both slots are taken once the server answers on them.
    for (auto* c : {first.get(), second.get()}) {
        ASSERT_TRUE(send(*c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        uint8_t b[256];
        auto r = c->Read(b);
        ASSERT_FALSE(r.err);
    }
    auto third = dial(srv->Addr(), 300ms);
    ASSERT_TRUE(third);
    ASSERT_TRUE(send(*third, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    uint8_t b[256];
    auto r = third->Read(b);
    EXPECT_EQ(r.err, ErrTimeout) << "served beyond the bound";
    // A slot frees: the waiting client is served.
    ignoreError(first->Close(), "test");
    third = nullptr;
    auto fourth = dial(srv->Addr());
    ASSERT_TRUE(send(*fourth, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string got = readToEnd(*fourth);
    EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\n"), 0u) << got;
}

int64_t residentBytes() {
    std::ifstream f("/proc/self/statm");
    int64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST(ServeConnLimits, ConnectionBuffersAreGivenBack) {
    auto srv = startServer(okHandler);
    ASSERT_TRUE(srv);
    constexpr int kConns = 300;
    // Opens kConns connections that each finish one request and stay open, idle.
    auto openIdle = [&] {
        std::vector<std::unique_ptr<TCPConn>> cs;
        for (int i = 0; i < kConns; ++i) {
            cs.push_back(dial(srv->Addr()));
            if (!cs.back() || !send(*cs.back(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n")) break;
        }
        for (auto& c : cs) {
            uint8_t b[256];
            EXPECT_FALSE(c && c->Read(b).err);
        }
        return cs;
    };
    // The first round starts the connection threads, which stay for reuse.
    { auto warm = openIdle(); }
    const int64_t base = residentBytes();
    auto idle = openIdle();
    ASSERT_EQ(idle.size(), size_t{kConns});
    const int64_t whileIdle = residentBytes();
    idle.clear();
    // Each kept a 64 KiB read buffer while idle before (19 MB here); now only
    // the small pool of spare buffers stays.
    EXPECT_LT(whileIdle - base, int64_t{8} << 20) << "base " << base << " idle " << whileIdle;
}

}  // namespace
}  // namespace vorex::http
