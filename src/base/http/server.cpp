// The HTTP/1.1 connection server: the request loop of one connection, the
// TLS hand-off and the accept loop. Reading is in server_reader.cpp, answers
// in server_writer.cpp, hang-up detection in hangup_monitor.cpp.
#include "base/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "base/http/hangup_monitor.h"
#include "base/http/server_reader.h"
#include "base/http/server_writer.h"
#include "base/sync.h"
#include "base/task.h"

namespace vorex::http {

namespace h1 {
namespace {

// Serves HTTP/1.1 requests until the connection has to end.
void serveHTTP1(ConnServer& cs) {
    for (;;) {
        Request req;
        HeadParser parser(req, cs.opts.MaxRequestLineBytes);
        if (readHead(cs, parser, req) != HeadOutcome::kOk) return;
        req.RemoteAddr = cs.remote;
        req.TLS = cs.tls;

        BodyState body(cs, &parser, parser.chunked(), req.ContentLength, parser.expect100);
        req.Body = std::make_unique<BodyHandle>(body);
        auto [ctx, cancel] = WithCancel(cs.opts.BaseContext);
        req.SetContext(ctx);
        cs.watch->SetCancel(cancel);

        HTTP1Writer w(cs, req, body);
        body.SetWriter(&w);
        bool handlerFailed = false;
        if (cs.opts.Handler) {
            try {
                cs.opts.Handler(w, req);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "http: handler for %s %s failed: %s\n", req.Method.c_str(),
                             req.RequestURI.c_str(), e.what());
                handlerFailed = true;
            } catch (...) {
                std::fprintf(stderr, "http: handler for %s %s failed\n", req.Method.c_str(),
                             req.RequestURI.c_str());
                handlerFailed = true;
            }
        } else {
            NotFound(w, req);
        }
        if (handlerFailed) {
            if (!w.Committed()) {
                w.Reset();
                w.WriteHeader(StatusInternalServerError);
                w.Finish();
            }
            cs.watch->SetCancel(nullptr);
            cancel();
            body.Detach();
            return;
        }
        w.Finish();
        cs.watch->SetCancel(nullptr);
        cancel();
        body.Detach();
        if (w.CloseAfter() || body.Failed()) return;
        if (!body.Done()) {
            // The handler flushed its answer before it finished with the body.
            if (body.ContinuePending() || !body.Drain(kMaxPostHandlerDrain)) return;
        }
        if (cs.watch->Gone() && cs.buffered() == 0) return;
        cs.StartIdle();
        cs.releaseIdle();
    }
}


}  // namespace
}  // namespace h1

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
    }
    h1::ConnServer cs(*c, options);
    cs.tls = std::move(tls);
    cs.remote = conn.RemoteAddr();
    uint64_t watchId = 0;
    bool watched = HangupMonitor::Get().Add(conn.Fd(), cs.watch, watchId);
    // The negotiated protocol picks the connection server; HTTP/2 joins here.
    h1::serveHTTP1(cs);
    if (watched) HangupMonitor::Get().Remove(conn.Fd(), watchId);
    if (tlsConn) ignoreError(tlsConn->Close(), "the connection ends either way");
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

