/*
 * Opens, tunes and uses TCP sockets. Listening and dialling both split "host:port" first; a
 * listener is bound on the first address that works, while a dial resolves the name and tries the
 * addresses in turn until one connects. One absolute deadline, when given, is shared by the lookup
 * and all connection attempts. A connected socket ends up in a TCPConn, which owns the descriptor,
 * leaves time-outs to the kernel and turns errno values into the errors its callers expect.
 * Closing sets the descriptor to -1, which the other methods test where they must.
 */
#include "base/http/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/task.h"

namespace vorex::http {

namespace {

// IPv6 hosts are bracketed so that the port's colon stays distinct, as in "[::1]:80". Other
// families give an empty string.
std::string formatAddr(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "";
}

// A time-out of 0 (or less) clears the socket's time-out.
void setTimeout(int fd, int opt, Duration d) {
    if (d <= Duration::zero()) {
        timeval none{};
        setsockopt(fd, SOL_SOCKET, opt, &none, sizeof none);
        return;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    // A timeval of zero means no time-out at all, so a positive duration below one microsecond,
    // such as 500 ns, is raised to 1 us.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

struct HostPort {
    std::string host;
    std::string port;
};

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:80" gives host "::1"
// and port "80". Host and port may both come back empty; callers decide what that means.
Result<HostPort> splitHostPort(std::string_view hp) {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return Error::New("address " + std::string(hp) + ": missing port");
    std::string host(hp.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{host, std::string(hp.substr(colon + 1))};
}

}  // namespace

TCPConn::TCPConn(int fd, ConnOptions options) : fd_(fd), opts_(std::move(options)) {
    int one = 1;
    // Small writes go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setTimeout(fd_, SO_RCVTIMEO, opts_.ReadTimeout);
    setTimeout(fd_, SO_SNDTIMEO, opts_.WriteTimeout);
}

void TCPConn::SetReadTimeout(Duration d) {
    // The connection's own read deadline bounds every phase's time-out.
    const Duration own = opts_.ReadTimeout;
    // With an own limit of 30 s, a request for 0 or 60 s becomes 30 s, while 5 s stays 5 s.
    // Without an own limit, d is used as given.
    if (own > Duration::zero() && (d <= Duration::zero() || d > own)) d = own;
    if (fd_ >= 0) setTimeout(fd_, SO_RCVTIMEO, d);
}

Error TCPConn::SetKeepAlive(Duration period) {
    // The socket options count whole seconds and need at least one: 2.9 s becomes 2, and 500 ms
    // becomes 1 instead of 0.
    int secs = static_cast<int>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
    int one = 1;
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
        setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
        setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
        return SysError("setsockopt", "keep-alive", fd_ < 0 ? EBADF : errno);
    }
    return {};
}

TCPConn::~TCPConn() {
    ignoreError(Close(), "destructor");
}

io::ReadResult TCPConn::Read(std::span<uint8_t> p) {
    // An empty span must not reach recv, whose result of 0 would be taken for the end of the
    // stream.
    if (p.empty()) return {};
    for (;;) {
        ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
        if (n > 0) {
            if (opts_.OnRead) opts_.OnRead(n);
            return {static_cast<size_t>(n), {}};
        }
        if (n == 0) return {0, io::ErrEOF};
        if (errno == EINTR) continue;
        // With a receive time-out set on a blocking socket, its expiry shows up as EAGAIN.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, ErrTimeout};
        return {0, SysError("read", RemoteAddr(), errno)};
    }
}

io::WriteResult TCPConn::Write(std::span<const uint8_t> p) {
    size_t done = 0;
    while (done < p.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an EPIPE error instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            if (opts_.OnWrite) opts_.OnWrite(n);
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The time-out applies to each send, not to the whole buffer, and done tells the caller
        // how much was already handed over.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {done, ErrTimeout};
        return {done, SysError("write", RemoteAddr(), n < 0 ? errno : EPIPE)};
    }
    return {done, {}};
}

Error TCPConn::Close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the close, so that a second Close or the destructor cannot close a descriptor
    // number the system has since given to something else.
    fd_ = -1;
    if (::close(fd) != 0) return SysError("close", "", errno);
    return {};
}

void TCPConn::Shutdown() {
    // The descriptor stays open here, so its number cannot be reused while another thread is still
    // blocked in a call on it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Error TCPConn::CloseWrite() {
    if (fd_ >= 0 && ::shutdown(fd_, SHUT_WR) != 0) return SysError("shutdown", RemoteAddr(), errno);
    return {};
}

std::string TCPConn::RemoteAddr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return formatAddr(ss);
}

std::string TCPConn::LocalAddr() const {
    return fd_ < 0 ? "" : SocketLocalAddr(fd_);
}

std::string SocketLocalAddr(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return formatAddr(ss);
}

Result<int> ListenTCP(std::string_view hostport, int backlog) {
    ListenOptions o;
    o.Backlog = backlog;
    return ListenTCP(hostport, o);
}

namespace {

// -1 with errno set when the socket cannot be made or tuned; a bind or listen
// failure leaves errno for the caller too.
int listenOn(const sockaddr* addr, socklen_t len, bool dualStack, const ListenOptions& o) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    int zero = 0;
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Switching IPV6_V6ONLY off, whatever the system default, lets the IPv6 socket take IPv4
    // clients too. It has to happen before bind.
    if (dualStack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    int secs = 1;
    // TCP_FASTOPEN takes a queue length rather than a flag, so the backlog is used for it.
    int queue = o.Backlog;
    if ((o.DeferAccept && setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof secs) != 0) ||
        (o.FastOpen && setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof queue) != 0)) {
        // close may overwrite errno, so the cause of the failure is kept across it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (::bind(fd, addr, len) == 0 && ::listen(fd, o.Backlog) == 0) return fd;
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
}

}  // namespace

Result<int> ListenTCP(std::string_view hostport, const ListenOptions& options) {
    auto hp = splitHostPort(hostport);
    if (!hp.ok()) return hp.err();
    const std::string port = hp->port.empty() ? "0" : hp->port;
    if (hp->host.empty()) {
        // Every address: one IPv6 socket that takes IPv4 clients too, or IPv4 alone without IPv6.
        char* end = nullptr;
        // This branch fills in the address itself without getaddrinfo, so the port is checked
        // here: "80x" stops at the x and 70000 is above 65535, and both are refused.
        unsigned long p = std::strtoul(port.c_str(), &end, 10);
        if (end == port.c_str() || *end != '\0' || p > 65535) {
            return Error::New("listen tcp " + std::string(hostport) + ": invalid port");
        }
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        a6.sin6_port = htons(static_cast<uint16_t>(p));
        int fd = listenOn(reinterpret_cast<sockaddr*>(&a6), sizeof a6, true, options);
        if (fd >= 0) return fd;
        // Only a system without usable IPv6 falls back to IPv4. Other failures, such as a port in
        // use, are reported at once; retrying on IPv4 alone would hide them.
        if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
            return SysError("listen", "tcp " + std::string(hostport), errno);
        }
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        a4.sin_port = htons(static_cast<uint16_t>(p));
        fd = listenOn(reinterpret_cast<sockaddr*>(&a4), sizeof a4, false, options);
        if (fd >= 0) return fd;
        return SysError("listen", "tcp " + std::string(hostport), errno);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        return Error::New("listen tcp " + std::string(hostport) + ": " + gai_strerror(rc));
    }
    int err = 0;
    // The first address that can be bound wins. If none can, the error of the last attempt is
    // reported.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = listenOn(ai->ai_addr, ai->ai_addrlen, false, options);
        if (fd >= 0) {
            freeaddrinfo(res);
            return fd;
        }
        err = errno;
    }
    freeaddrinfo(res);
    return SysError("listen", "tcp " + std::string(hostport), err);
}

namespace {

using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The outcome of one lookup: rc is getaddrinfo's code, with 0 for success, and addrs and families
// run in parallel, one entry per address.
struct resolvedAddrs {
    int rc = 0;
    std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
    std::vector<int> families;
};

resolvedAddrs resolve(const std::string& host, const std::string& port, int extraFlags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | extraFlags;
    addrinfo* res = nullptr;
    resolvedAddrs out;
    out.rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (out.rc != 0) return out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        sockaddr_storage ss{};
        // The address is copied because the list it sits in is freed before the result is
        // returned.
        std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        out.addrs.emplace_back(ss, ai->ai_addrlen);
        out.families.push_back(ai->ai_family);
    }
    freeaddrinfo(res);
    return out;
}

// The name lookup, given up at the deadline: a resolver that never answers
// must not hold the caller. The lookup itself finishes on its own task.
std::optional<resolvedAddrs> resolveBounded(const std::string& host, const std::string& port,
                                            const SteadyDeadline& deadline) {
    if (!deadline) return resolve(host, port, 0);
    // Numeric addresses need no resolver.
    if (auto numeric = resolve(host, port, AI_NUMERICHOST); numeric.rc == 0) return numeric;
    // Held by a shared_ptr in both the caller and the task, so that it outlives whichever finishes
    // first. After a time-out the task still has a valid place for its late result.
    struct shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<resolvedAddrs> result;
    };
    auto st = std::make_shared<shared>();
    // Host and port are captured by value, since the caller's strings may be gone before the
    // lookup ends.
    go([st, host, port] {
        auto r = resolve(host, port, 0);
        std::lock_guard<std::mutex> l(st->mu);
        st->result = std::move(r);
        st->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(st->mu);
    // The predicate covers a result stored before the wait began as well as spurious wake-ups.
    if (!st->cv.wait_until(l, *deadline, [&] { return st->result.has_value(); })) return std::nullopt;
    return std::move(st->result);
}

// Connects `fd` by the deadline; 0 or the errno of the failure.
int connectBy(int fd, const sockaddr_storage& ss, socklen_t len, const SteadyDeadline& deadline) {
    // Without a deadline the connect blocks for as long as the system allows.
    if (!deadline) return ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : errno;
    int flags = fcntl(fd, F_GETFL, 0);
    // In non-blocking mode connect returns at once with EINPROGRESS, and the wait moves to poll,
    // which can be bounded. On failure the descriptor may stay non-blocking; the caller closes it
    // then.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        err = errno;
        // An interrupted connect goes on in the background, so EINTR is waited out like
        // EINPROGRESS and connect is not called again.
        while (err == EINPROGRESS || err == EINTR) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd p{fd, POLLOUT, 0};
            // Milliseconds are truncated, so one is added: with 2.7 ms left, poll waits 3 ms
            // rather than waking early. The cap keeps the value within an int.
            int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) continue;  // the loop's check of the deadline ends it
            socklen_t elen = sizeof err;
            // Being writable only means that the attempt has ended; SO_ERROR tells whether it
            // succeeded, with 0 for a connection.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
            break;
        }
    }
    if (err != 0) return err;
    // The connection is used with blocking reads and writes.
    if (fcntl(fd, F_SETFL, flags) != 0) return errno;
    return 0;
}

// Guards the copies of a whole sockaddr_storage into and out of TCPAddr's byte array.
static_assert(sizeof(sockaddr_storage) <= sizeof(TCPAddr::Storage));

Result<std::vector<TCPAddr>> resolveTCP(std::string_view hostport, const SteadyDeadline& deadline) {
    auto hp = splitHostPort(hostport);
    if (!hp.ok()) return hp.err();
    auto res = resolveBounded(hp->host, hp->port, deadline);
    // An empty optional means that the deadline passed, whereas a non-zero rc is the resolver's
    // own answer.
    if (!res) return SysError("dial", "tcp " + std::string(hostport), ETIMEDOUT);
    if (res->rc != 0) return Error::New("dial tcp " + std::string(hostport) + ": " + gai_strerror(res->rc));
    std::vector<TCPAddr> out(res->addrs.size());
    for (size_t i = 0; i < res->addrs.size(); ++i) {
        out[i].Family = res->families[i];
        out[i].Len = res->addrs[i].second;
        std::memcpy(out[i].Storage.data(), &res->addrs[i].first, sizeof(sockaddr_storage));
    }
    return out;
}

// Tries the addresses in the resolver's order. The options are moved only into the connection that
// is returned, so earlier failures leave them intact.
Result<std::unique_ptr<TCPConn>> dial(std::string_view hostport, ConnOptions options, const SteadyDeadline& deadline) {
    auto addrs = resolveTCP(hostport, deadline);
    if (!addrs.ok()) return addrs.err();
    int err = 0;
    for (const TCPAddr& a : *addrs) {
        int fd = ::socket(a.Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = errno;
            continue;
        }
        sockaddr_storage ss{};
        std::memcpy(&ss, a.Storage.data(), sizeof ss);
        err = connectBy(fd, ss, a.Len, deadline);
        if (err == 0) return std::make_unique<TCPConn>(fd, std::move(options));
        ::close(fd);
        // Once the shared deadline has passed, further addresses could not connect either. An
        // ETIMEDOUT from the system before that still moves on to the next address.
        if (err == ETIMEDOUT && deadline && std::chrono::steady_clock::now() >= *deadline) break;
    }
    return SysError("dial", "tcp " + std::string(hostport), err);
}

}  // namespace

Result<std::vector<TCPAddr>> ResolveTCP(std::string_view hostport,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    return resolveTCP(hostport, deadline);
}

Result<std::unique_ptr<TCPConn>> DialTCP(std::string_view hostport, ConnOptions options) {
    return dial(hostport, std::move(options), std::nullopt);
}

Result<std::unique_ptr<TCPConn>> DialTCPTimeout(std::string_view hostport, Duration timeout, ConnOptions options) {
    // The time-out becomes a point in time once, so a lookup that takes 2 s of 5 s leaves 3 s for
    // connecting.
    return dial(hostport, std::move(options), std::chrono::steady_clock::now() + timeout);
}

}  // namespace vorex::http
