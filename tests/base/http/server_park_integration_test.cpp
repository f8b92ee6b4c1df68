// Server: kept-alive connections that wait between requests parked in the
// idle reactor, without a thread, and are served again when a request comes.
#include "base/http/server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/idle_reactor.h"
#include "base/task.h"
#include "testutil/eventually.h"

namespace vorex::http {
namespace {

using namespace std::chrono_literals;

using testutil::eventually;

// Loopback pairs: the client's end, and the server's end handed to a Server.
class pairs {
public:
    pairs() {
        auto fd = ListenTCP("127.0.0.1:0");
        EXPECT_TRUE(fd.ok());
        lfd_ = *fd;
        addr_ = SocketLocalAddr(lfd_);
    }
    ~pairs() { ::close(lfd_); }

    std::unique_ptr<TCPConn> Connect(Server& srv) {
        ConnOptions o;
        o.ReadTimeout = 10s;
        auto c = DialTCP(addr_, o);
        EXPECT_TRUE(c.ok());
        int sfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(sfd, 0);
        srv.ServeConn(std::make_unique<TCPConn>(sfd));
        return c.ok() ? std::move(*c) : nullptr;
    }

private:
    int lfd_ = -1;
    std::string addr_;
};

const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kAnswerEnd = "\r\n\r\nok";

ServerOptions okServer() {
    ServerOptions o;
    o.Handler = [](ResponseWriter& w, Request&) { ignoreError(w.WriteString("ok").err, "test"); };
    return o;
}

// Reads until `n` answers ("...\r\n\r\nok") have arrived; false when the
// connection ended first.
bool readAnswers(Conn& c, int n) {
    std::string got;
    uint8_t buf[4096];
    for (;;) {
        int seen = 0;
        for (size_t at = got.find(kAnswerEnd); at != std::string::npos; at = got.find(kAnswerEnd, at + 1)) seen++;
        if (seen >= n) return seen == n;
        auto r = c.Read(buf);
        if (r.err) return false;
        got.append(reinterpret_cast<char*>(buf), r.n);
    }
}

bool closedByServer(Conn& c) {
    uint8_t buf[64];
    auto r = c.Read(buf);
    return r.n == 0 && r.err == io::ErrEOF;
}

TEST(ServerParking, IdleConnectionsWaitWithoutAThreadAndAreServedAgain) {
    constexpr int kConns = 300;
    constexpr size_t kWaiting = 20;
    ServerOptions o = okServer();
    // A few wait on their threads (long enough to outlast the test), the rest park.
    o.ParkAfter = std::chrono::minutes(1);
    o.MaxWaitingThreads = kWaiting;
    Server srv(o);
    pairs p;
    const size_t parkedBefore = IdleReactor::Get().Parked();
    std::vector<std::unique_ptr<TCPConn>> cs;
    for (int i = 0; i < kConns; ++i) {
        cs.push_back(p.Connect(srv));
        ASSERT_FALSE(cs.back()->Write(io::AsBytes(kGet)).err);
    }
    for (auto& c : cs) ASSERT_TRUE(readAnswers(*c, 1));
    ASSERT_TRUE(eventually([&] { return IdleReactor::Get().Parked() >= parkedBefore + kConns - kWaiting; }));
    EXPECT_EQ(srv.OpenConnections(), static_cast<size_t>(kConns));
    // Only the waiting ones hold a thread.
    auto& pool = TaskPool::Global();
    EXPECT_TRUE(eventually([&] { return pool.Threads() - pool.IdleThreads() < kWaiting + 8; }))
        << pool.Threads() << " threads, " << pool.IdleThreads() << " idle";

    // The next request wakes each one; two pipelined ones are both answered.
    for (auto& c : cs) ASSERT_FALSE(c->Write(io::AsBytes(kGet + kGet)).err);
    for (auto& c : cs) EXPECT_TRUE(readAnswers(*c, 2));

    srv.CloseConnections();
    EXPECT_EQ(srv.OpenConnections(), 0u);
    for (auto& c : cs) EXPECT_TRUE(closedByServer(*c));
    EXPECT_TRUE(eventually([&] { return IdleReactor::Get().Parked() <= parkedBefore; }));
}

TEST(ServerParking, IdleConnectionsEndAtTheIdleTimeoutOrWhenTheClientLeaves) {
    // Parked at once, or first waiting on the thread for longer than the idle time-out.
    for (Duration parkAfter : {Duration::zero(), Duration(std::chrono::minutes(1))}) {
        ServerOptions o = okServer();
        o.IdleTimeout = 100ms;
        o.ParkAfter = parkAfter;
        Server srv(o);
        pairs p;
        auto waits = p.Connect(srv);
        auto leaves = p.Connect(srv);
        for (auto* c : {waits.get(), leaves.get()}) {
            ASSERT_FALSE(c->Write(io::AsBytes(kGet)).err);
            ASSERT_TRUE(readAnswers(*c, 1));
        }
        ASSERT_FALSE(leaves->Close());
        EXPECT_TRUE(closedByServer(*waits));
        EXPECT_TRUE(eventually([&] { return srv.OpenConnections() == 0; }));
    }
}

TEST(ServerParking, ConnectionsHandedOverAfterCloseAreClosed) {
    Server srv(okServer());
    pairs p;
    srv.CloseConnections();
    auto c = p.Connect(srv);
    EXPECT_TRUE(closedByServer(*c));
    EXPECT_EQ(srv.OpenConnections(), 0u);
}

// A listener that hands out a fixed list, then fails, then reports closed.
class listOf final : public Listener {
public:
    explicit listOf(std::vector<std::unique_ptr<Conn>> cs) : cs_(std::move(cs)) {}
    Result<std::unique_ptr<Conn>> Accept() override {
        if (i_ < cs_.size()) return std::move(cs_[i_++]);
        if (!failed_) {
            failed_ = true;
            return Error::New("accept: too many open files");
        }
        return ErrListenerClosed;
    }

private:
    std::vector<std::unique_ptr<Conn>> cs_;
    size_t i_ = 0;
    bool failed_ = false;
};

TEST(ServerParking, ServeRetriesAcceptErrorsAndEndsWhenTheListenerCloses) {
    Server srv(okServer());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<std::unique_ptr<Conn>> cs;
    cs.push_back(std::make_unique<TCPConn>(sv[0]));
    listOf l(std::move(cs));
    EXPECT_EQ(srv.Serve(l), ErrListenerClosed);
    TCPConn client(sv[1]);
    ASSERT_FALSE(client.Write(io::AsBytes(kGet)).err);
    EXPECT_TRUE(readAnswers(client, 1));
}

}  // namespace
}  // namespace vorex::http
