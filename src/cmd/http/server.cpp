/*
 * Runs one HTTP server over several addresses and stops it without cutting off running requests.
 * Start opens the listener, wraps the handler in countingHandler and blocks in Serve; Shutdown,
 * called from another thread, raises inShutdown, closes the listener and polls requestCount until
 * it drains or time runs out. listenerMutex covers the two pointers Start installs, while the flag
 * and the counter are atomics that requests touch without a lock.
 */
#include "cmd/http/server.h"

#include <set>

#include "base/chan.h"
#include "base/scope_guard.h"

namespace vorex::httpserver {

Result<std::shared_ptr<const http::ServerTLS>> NewServerTLS(
    std::function<std::shared_ptr<const http::TLSCertificate>(std::string_view serverName)> getCertificate) {
    http::ServerTLSConfig c;
    c.GetCertificate = std::move(getCertificate);
    c.NextProtos = {"http/1.1", "h2"};
    c.MinVersion = http::kVersionTLS12;
    auto tls = http::ServerTLS::New(std::move(c));
    if (!tls.ok()) return tls.err();
    return std::shared_ptr<const http::ServerTLS>(std::move(*tls));
}

std::unique_ptr<Server> NewServer(std::vector<std::string> addrs, http::Handler handler,
                                  std::shared_ptr<const http::ServerTLS> tls) {
    auto s = std::make_unique<Server>();
    s->Addrs = std::move(addrs);
    s->Options.Handler = std::move(handler);
    s->Options.TLS = std::move(tls);
    s->Options.MaxHeaderBytes = kDefaultMaxHeaderBytes;
    // The connection's read deadline bounds body reads; the facility keeps
    // its head and keep-alive-wait time-outs.
    s->Options.BodyReadTimeout = Duration::zero();
    return s;
}

Server::~Server() {
    std::lock_guard<std::mutex> l(listenerMutex);
    if (listener) ignoreError(listener->Close(), "closed already by Shutdown");
    if (facility) facility->CloseConnections();
}

void Server::countingHandler(const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
    // Counted before the flag is read: a request that still sees 0 is already in requestCount when
    // Shutdown, which sets the flag first, polls it. The guard takes the count back on the 503
    // path too.
    requestCount.fetch_add(1);
    ScopeGuard done([this] { requestCount.fetch_sub(1); });
    if (inShutdown.load() != 0) {
        w.WriteHeader(http::StatusServiceUnavailable);
        return;
    }
    next(w, r);
}

Error Server::Start() {
    // The TLS configuration is shared read-only by every connection; there is
    // nothing to clone.
    std::set<std::string> unique(Addrs.begin(), Addrs.end());
    std::vector<std::string> addrs(unique.begin(), unique.end());
    auto l = newHTTPListener(addrs, TCPKeepAliveTimeout, ReadTimeout, WriteTimeout, UpdateBytesReadFunc,
                             UpdateBytesWrittenFunc);
    if (!l.ok()) return l.err();

    http::ServerOptions o = Options;
    o.Handler = [this, next = Options.Handler](http::ResponseWriter& w, http::Request& r) {
        countingHandler(next, w, r);
    };
    http::Server* f;
    httpListener* lp;
    {
        // The lock ends before Serve blocks; held longer, it would keep Shutdown from reaching the
        // listener it has to close.
        std::lock_guard<std::mutex> g(listenerMutex);
        facility = std::make_unique<http::Server>(std::move(o));
        listener = std::move(*l);
        f = facility.get();
        lp = listener.get();
    }
    // Both live until the destructor, which runs after Start returned.
    return f->Serve(*lp);
}

Error Server::Shutdown() {
    {
        std::lock_guard<std::mutex> l(listenerMutex);
        if (!listener) return errServerNotInitialized;
    }
    // The first caller gets 0 + 1 = 1 and goes on, a second gets 2 and leaves. The check above
    // comes first, so a call before Start does not raise the flag.
    if (inShutdown.fetch_add(1) + 1 > 1) return errServerInShutdown;
    Error closeErr;
    {
        std::lock_guard<std::mutex> l(listenerMutex);
        closeErr = listener->Close();
    }
    Timer timer = ShutdownClock->NewTimer(ShutdownTimeout);
    Ticker ticker = ShutdownClock->NewTicker(ShutdownPollInterval);
    ScopeGuard stop([&] {
        timer.Stop();
        ticker.Stop();
    });
    for (;;) {
        RecvCase<Time> timedOut(timer.C());
        RecvCase<Time> tick(ticker.C());
        // Index 0 is the timer. The count is read after a tick, so even an idle server waits for
        // one; with the defaults, 5 s at 500 ms leaves room for about ten looks.
        if (Select({&timedOut, &tick}) == 0) return errAbnormalShutdown;
        if (requestCount.load() <= 0) return closeErr;
    }
}

std::vector<std::string> Server::ListenerAddrs() const {
    std::lock_guard<std::mutex> l(listenerMutex);
    return listener ? listener->Addrs() : std::vector<std::string>{};
}

size_t Server::OpenConnections() const {
    std::lock_guard<std::mutex> l(listenerMutex);
    return facility ? facility->OpenConnections() : 0;
}

}  // namespace vorex::httpserver
