#include "cmd/http/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/task.h"

namespace vorex::httpserver {

std::unique_ptr<http::TCPConn> newDeadlineConn(int fd, Duration readTimeout, Duration writeTimeout,
                                               BytesFunc updateBytesReadFunc, BytesFunc updateBytesWrittenFunc) {
    // The socket time-outs apply to each single read and write, which is a
    // deadline re-armed before every operation.
    http::ConnOptions o;
    o.ReadTimeout = readTimeout;
    o.WriteTimeout = writeTimeout;
    o.OnRead = std::move(updateBytesReadFunc);
    o.OnWrite = std::move(updateBytesWrittenFunc);
    return std::make_unique<http::TCPConn>(fd, std::move(o));
}

Result<std::unique_ptr<httpListener>> newHTTPListener(const std::vector<std::string>& addrs,
                                                      Duration tcpKeepAliveTimeout, Duration readTimeout,
                                                      Duration writeTimeout, BytesFunc updateBytesReadFunc,
                                                      BytesFunc updateBytesWrittenFunc) {
    std::unique_ptr<httpListener> l(new httpListener());
    http::ListenOptions tuned;
    tuned.Backlog = 2048;
    tuned.DeferAccept = true;
    tuned.FastOpen = true;
    for (const auto& addr : addrs) {
        auto fd = http::ListenTCP(addr, tuned);
        if (!fd.ok()) fd = http::ListenTCP(addr, SOMAXCONN);
        if (!fd.ok()) return fd.err();  // the destructor closes those opened so far
        l->tcpListeners.push_back(*fd);
        l->addrs.push_back(http::SocketLocalAddr(*fd));
    }
    l->tcpKeepAliveTimeout = tcpKeepAliveTimeout;
    l->readTimeout = readTimeout;
    l->writeTimeout = writeTimeout;
    l->updateBytesReadFunc = std::move(updateBytesReadFunc);
    l->updateBytesWrittenFunc = std::move(updateBytesWrittenFunc);
    l->start();
    return l;
}

void httpListener::start() {
    for (size_t i = 0; i < tcpListeners.size(); ++i) {
        acceptTasks.Add();
        go([this, i] {
            acceptLoop(tcpListeners[i], addrs[i]);
            acceptTasks.Done();
        });
    }
}

void httpListener::acceptLoop(int fd, const std::string& addr) {
    for (;;) {
        int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (doneCh.IsClosed()) {
            if (cfd >= 0) ::close(cfd);
            return;
        }
        acceptResult res;
        if (cfd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            res.err = SysError("accept", "tcp " + addr, errno);
        } else {
            // Set up here rather than on a task of its own: it is two system
            // calls, and delivery waits only for the serving loop's hand-off.
            auto c = newDeadlineConn(cfd, readTimeout, writeTimeout, updateBytesReadFunc, updateBytesWrittenFunc);
            ignoreError(c->SetKeepAlive(tcpKeepAliveTimeout), "keep-alive probes are an optimisation");
            res.conn = std::move(c);
        }
        // Undelivered (the listener closed): the connection is dropped and closed.
        if (!acceptCh.SendUntil(std::move(res), doneCh)) return;
    }
}

httpListener::~httpListener() {
    ignoreError(Close(), "closing twice is fine here");
    acceptTasks.Wait();
    for (int fd : tcpListeners) ::close(fd);
}

Result<std::unique_ptr<http::Conn>> httpListener::Accept() {
    auto r = acceptCh.RecvUntil(doneCh);
    if (!r) return http::ErrListenerClosed;
    if (r->err) return r->err;
    return std::move(r->conn);
}

Error httpListener::Close() {
    std::lock_guard<std::mutex> l(mutex);
    if (doneCh.IsClosed()) return SysError("close", "", EINVAL);
    doneCh.Close();
    // Wakes the accept calls; the descriptors close once their tasks ended.
    for (int fd : tcpListeners) ::shutdown(fd, SHUT_RDWR);
    return {};
}

std::string httpListener::Addr() const {
    if (addrs.size() <= 1) return addrs.empty() ? "" : addrs[0];
    return "0.0.0.0:" + addrs[0].substr(addrs[0].rfind(':') + 1);
}

std::vector<std::string> httpListener::Addrs() const {
    return addrs;
}

}  // namespace vorex::httpserver
