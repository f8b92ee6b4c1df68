// The HTTP/1.1 connection server: the request loop of one connection, the
// TLS hand-off and the accept loop. Reading is in server_reader.cpp, answers
// in server_writer.cpp, hang-up detection in hangup_monitor.cpp.
#include "base/http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/http/answer_head.h"
#include "base/http/hangup_monitor.h"
#include "base/http/http2.h"
#include "base/http/idle_reactor.h"
#include "base/http/server_reader.h"
#include "base/http/server_writer.h"
#include "base/sync.h"
#include "base/task.h"

namespace vorex::http {

namespace h1 {
namespace {

// Serves HTTP/1.1 requests until the connection has to end (false) or, with
// `mayPark`, until a kept-alive connection waits for its next request with
// nothing buffered (true): a later call serves on.
bool serveHTTP1(ConnServer& cs, bool mayPark) {
    for (;;) {
        Request req;
        HeadParser parser(req, cs.opts.MaxRequestLineBytes, cs.opts.MaxHeaderFields);
        if (readHead(cs, parser, req) != HeadOutcome::kOk) return false;
        req.RemoteAddr = cs.remote;
        req.TLS = cs.tls;

        BodyState body(cs, &parser, parser.chunked(), req.ContentLength, parser.expect100);
        req.Body = std::make_unique<BodyHandle>(body);
        auto [ctx, cancel] = WithCancel(cs.opts.BaseContext);
        req.SetContext(ctx);
        cs.watch->SetCancel(cancel);

        HTTP1Writer w(cs, req, body);
        body.SetWriter(&w);
        bool handlerFailed = !CallHandler(cs.opts.Handler, w, req);
        if (handlerFailed) {
            if (!w.Committed()) {
                w.Reset();
                w.WriteHeader(StatusInternalServerError);
                w.Finish();
            }
            cs.watch->SetCancel(nullptr);
            cancel();
            cs.lingerOnClose = !body.Done() && !body.Failed();
            body.Detach();
            return false;
        }
        w.Finish();
        cs.watch->SetCancel(nullptr);
        cancel();
        cs.lingerOnClose = !body.Done() && !body.Failed();
        body.Detach();
        if (w.CloseAfter() || body.Failed()) return false;
        if (!body.Done()) {
            // The handler flushed its answer before it finished with the body.
            if (body.ContinuePending() || !body.Drain(kMaxPostHandlerDrain)) {
                cs.lingerOnClose = !body.Failed();
                return false;
            }
        }
        cs.lingerOnClose = false;
        if (cs.watch->Gone() && cs.buffered() == 0) return false;
        cs.StartIdle();
        cs.releaseIdle();
        if (mayPark && cs.buffered() == 0 && !cs.conn.HasPending()) return true;
    }
}


}  // namespace
}  // namespace h1

namespace {

// How long a connection closed with an unread request body keeps reading.
constexpr Duration kLingerTotal = std::chrono::seconds(5);
constexpr Duration kLingerRead = std::chrono::seconds(1);

// An answer given before the request's body was read (a refused upload):
// closing the socket while body bytes still arrive makes the system reset the
// connection, and the reset can destroy the answer before the client has read
// it. So the sending side is closed first and what the client still sends is
// read and dropped until it closes its side, for a bounded time. Plain TCP
// only: a TLS connection ends with its own close.
void lingerBeforeClose(Conn& raw) {
    if (raw.Fd() < 0 || ::shutdown(raw.Fd(), SHUT_WR) != 0) return;
    raw.SetReadTimeout(kLingerRead);
    std::vector<uint8_t> buf(64 * 1024);
    const auto until = std::chrono::steady_clock::now() + kLingerTotal;
    while (std::chrono::steady_clock::now() < until) {
        if (raw.Read(buf).err) return;
    }
}

}  // namespace

void ServeConn(Conn& conn, const ServerOptions& options) {
    std::unique_ptr<TLSConn> tlsConn;
    Conn* c = &conn;
    std::optional<TLSState> tls;
    if (options.TLS) {
        // A client that never finishes its handshake is held no longer than one that never sends its head.
        conn.SetReadTimeout(options.ReadHeaderTimeout);
        auto t = options.TLS->Handshake(conn);
        if (!t.ok()) return;
        tlsConn = std::move(*t);
        tls = tlsConn->State();
        c = tlsConn.get();
        if (tls->NegotiatedProtocol == kProtoHTTP2) {
            ServeHTTP2(*tlsConn, options, std::move(tls));
            ignoreError(tlsConn->Close(), "the connection ends either way");
            return;
        }
    }
    h1::ConnServer cs(*c, options);
    cs.tls = std::move(tls);
    cs.remote = conn.RemoteAddr();
    uint64_t watchId = 0;
    bool watched = HangupMonitor::Get().Add(conn.Fd(), cs.watch, watchId);
    (void)h1::serveHTTP1(cs, false);
    if (watched) HangupMonitor::Get().Remove(conn.Fd(), watchId);
    if (cs.lingerOnClose && !tlsConn) lingerBeforeClose(conn);
    if (tlsConn) ignoreError(tlsConn->Close(), "the connection ends either way");
}

// ---- Server -----------------------------------------------------------------------

namespace {
class session;
}

struct Server::State {
    explicit State(ServerOptions o) : opts(std::move(o)) {}
    const ServerOptions opts;
    mutable std::mutex mu;
    std::condition_variable allGone;     // signalled when `open` empties
    std::unordered_set<session*> open;   // guarded by mu
    bool closing = false;                // guarded by mu
    std::atomic<size_t> waiting{0};      // connections waiting on their thread (ParkAfter)
};

namespace {

// One connection of a Server, alive while it is served or parked. Only one
// task runs it at a time: the one that accepted it, then the one the idle
// reactor starts on each wake-up.
class session : public std::enable_shared_from_this<session> {
public:
    session(std::shared_ptr<Server::State> st, std::unique_ptr<Conn> c) : st_(std::move(st)), conn_(std::move(c)) {}

    void Run() {
        if (!cs_ && !begin()) return end();
        for (;;) {
            if (!h1::serveHTTP1(*cs_, true)) return end();
            // The wait on this thread counts towards the idle time-out.
            const Duration idle = st_->opts.IdleTimeout;
            Duration wait = st_->opts.ParkAfter;
            if (idle > Duration::zero()) wait = std::min(wait, idle);
            Duration waited{0};
            if (nextRequestWithin(wait, waited)) continue;
            Duration left{0};
            if (idle > Duration::zero()) {
                left = idle - waited;
                if (left <= Duration::zero()) return end();
            }
            cs_->releaseIdle(true);
            auto self = shared_from_this();
            bool parked = IdleReactor::Get().Park(conn_->Fd(), left, [self](bool readable) {
                if (readable) {
                    self->Run();
                } else {
                    self->end();
                }
            });
            if (parked) return;
            // Not parkable: wait for the next request on this thread.
        }
    }

    Conn& conn() { return *conn_; }
    // Ends a connection that was never run.
    void Abandon() { end(); }

private:
    // True when the socket becomes readable (or hangs up) within `d`.
    // Waits only while fewer than MaxWaitingThreads connections do; `waited`
    // is the time it waited.
    bool nextRequestWithin(Duration d, Duration& waited) {
        waited = Duration::zero();
        if (d <= Duration::zero()) return false;
        if (st_->waiting.fetch_add(1) >= st_->opts.MaxWaitingThreads) {
            st_->waiting.fetch_sub(1);
            return false;
        }
        pollfd p{conn_->Fd(), POLLIN | POLLRDHUP, 0};
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        auto start = std::chrono::steady_clock::now();
        int n = ::ppoll(&p, 1, &ts, nullptr);
        waited = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
        st_->waiting.fetch_sub(1);
        return n > 0;
    }

    bool begin() {
        const ServerOptions& o = st_->opts;
        Conn* c = conn_.get();
        std::optional<TLSState> tls;
        if (o.TLS) {
            conn_->SetReadTimeout(o.ReadHeaderTimeout);
            auto t = o.TLS->Handshake(*conn_);
            if (!t.ok()) return false;
            tls_ = std::move(*t);
            tls = tls_->State();
            c = tls_.get();
            if (tls->NegotiatedProtocol == kProtoHTTP2) {
                // An HTTP/2 connection keeps its thread: its streams are served at once.
                ServeHTTP2(*tls_, o, std::move(tls));
                return false;
            }
        }
        cs_ = std::make_unique<h1::ConnServer>(*c, o);
        cs_->tls = std::move(tls);
        cs_->remote = conn_->RemoteAddr();
        watched_ = HangupMonitor::Get().Add(conn_->Fd(), cs_->watch, watchId_);
        return true;
    }

    void end() {
        if (watched_) HangupMonitor::Get().Remove(conn_->Fd(), watchId_);
        watched_ = false;
        if (cs_ && cs_->lingerOnClose && !tls_) lingerBeforeClose(*conn_);
        if (tls_) ignoreError(tls_->Close(), "the connection ends either way");
        bool last;
        {
            // Out of the set before the socket closes, so that no Shutdown
            // reaches a descriptor number the system has handed out again.
            std::lock_guard<std::mutex> l(st_->mu);
            st_->open.erase(this);
            last = st_->open.empty();
        }
        ignoreError(conn_->Close(), "the connection is done");
        if (last) st_->allGone.notify_all();
    }

    const std::shared_ptr<Server::State> st_;
    std::unique_ptr<Conn> conn_;
    std::unique_ptr<TLSConn> tls_;
    std::unique_ptr<h1::ConnServer> cs_;  // reads and writes through conn_ or tls_
    uint64_t watchId_ = 0;
    bool watched_ = false;
};

}  // namespace

Server::Server(ServerOptions options) : s_(std::make_shared<State>(std::move(options))) {}

Server::~Server() {
    CloseConnections();
}

Error Server::Serve(Listener& l) {
    Duration pause{0};
    for (;;) {
        auto c = l.Accept();
        if (c.ok()) {
            pause = Duration::zero();
            ServeConn(std::move(*c));
            continue;
        }
        if (c.err() == ErrListenerClosed) return c.err();
        // Out of descriptors or memory, most likely: give clients time to leave.
        pause = pause == Duration::zero() ? std::chrono::milliseconds(5)
                                          : std::min<Duration>(pause * 2, std::chrono::seconds(1));
        std::fprintf(stderr, "http: accept error: %s; retrying in %s\n", c.err().Message().c_str(),
                     DurationString(pause).c_str());
        std::this_thread::sleep_for(pause);
    }
}

void Server::ServeConn(std::unique_ptr<Conn> conn) {
    auto s = std::make_shared<session>(s_, std::move(conn));
    {
        std::lock_guard<std::mutex> l(s_->mu);
        if (!s_->closing) {
            s_->open.insert(s.get());
        } else {
            ignoreError(s->conn().Close(), "the server is closing");
            return;
        }
    }
    try {
        go([s] { s->Run(); });
    } catch (const std::system_error&) {
        s->Abandon();  // no thread to serve it
    }
}

size_t Server::OpenConnections() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->open.size();
}

void Server::CloseConnections() {
    std::unique_lock<std::mutex> l(s_->mu);
    s_->closing = true;
    for (session* c : s_->open) c->conn().Shutdown();
    s_->allGone.wait(l, [this] { return s_->open.empty(); });
}

// ---- SimpleServer ----------------------------------------------------------------

struct SimpleServer::State {
    ServerOptions opts;
    ConnOptions connOpts;
    int lfd = -1;
    std::string addr;
    std::thread acceptor;
    WaitGroup wg;
    std::mutex mu;
    std::condition_variable slotFree;  // signalled when a connection ends or on Close
    bool closed = false;               // guarded by mu
    std::set<Conn*> active;            // guarded by mu
};

Result<std::unique_ptr<SimpleServer>> SimpleServer::Start(std::string_view addr, ServerOptions options,
                                                          ConnOptions connOptions) {
    auto fd = ListenTCP(addr);
    if (!fd.ok()) return fd.err();
    auto s = std::make_shared<State>();
    s->opts = std::move(options);
    s->connOpts = std::move(connOptions);
    s->lfd = *fd;
    s->addr = SocketLocalAddr(*fd);
    s->acceptor = std::thread([s = s.get()] {
        for (;;) {
            // At the bound, further clients wait in the listen backlog.
            if (s->opts.MaxConnections > 0) {
                std::unique_lock<std::mutex> l(s->mu);
                s->slotFree.wait(l, [s] { return s->closed || s->active.size() < s->opts.MaxConnections; });
                if (s->closed) return;
            }
            int cfd = ::accept4(s->lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (cfd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                    std::lock_guard<std::mutex> l(s->mu);
                    if (!s->closed) continue;
                }
                return;
            }
            auto conn = std::make_shared<TCPConn>(cfd, s->connOpts);
            {
                std::lock_guard<std::mutex> l(s->mu);
                if (s->closed) return;
                s->active.insert(conn.get());
            }
            s->wg.Go([s, conn] {
                ServeConn(*conn, s->opts);
                {
                    std::lock_guard<std::mutex> l(s->mu);
                    s->active.erase(conn.get());
                }
                s->slotFree.notify_all();
                ignoreError(conn->Close(), "the connection is done");
            });
        }
    });
    return std::unique_ptr<SimpleServer>(new SimpleServer(std::move(s)));
}

SimpleServer::~SimpleServer() {
    Close();
}

const std::string& SimpleServer::Addr() const {
    return s_->addr;
}

std::string SimpleServer::URL() const {
    return (s_->opts.TLS ? "https://" : "http://") + s_->addr;
}

void SimpleServer::Close() {
    {
        std::lock_guard<std::mutex> l(s_->mu);
        if (s_->closed) return;
        s_->closed = true;
        for (Conn* c : s_->active) c->Shutdown();
    }
    s_->slotFree.notify_all();
    ::shutdown(s_->lfd, SHUT_RDWR);
    if (s_->acceptor.joinable()) s_->acceptor.join();
    ::close(s_->lfd);
    s_->wg.Wait();
}

}  // namespace vorex::http

