// The plain-TCP client. Sockets are non-blocking; one call is a small state
// machine (connect, send, read the head) driven by whichever thread waits on
// it: the caller of Do or DoConcurrently until the head is in, then the reader
// of the body. Several calls are driven by one poll over their sockets, so a
// fan-out of small calls costs no thread hand-off.
#include "base/http/plain_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/http/conn.h"
#include "base/http/idle_pool.h"
#include "base/strings.h"

namespace vorex::http {

// File-local names live in a namespace of their own: the library compiles its
// sources in batches.
namespace plainclient {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// How often a waiting call looks at its context and its deadlines.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The read buffer of a connection; an answer's head must fit kMaxAnswerHead.
constexpr size_t kReadBufSize = 16 << 10;
constexpr size_t kMaxAnswerHead = 64 << 10;
constexpr size_t kChunkedReadBufSize = 256 << 10;
// In-memory bodies up to this size go out with the request head.
constexpr int64_t kHeadBodyLimit = 64 << 10;
// A streamed request body is read and sent in pieces of at most this much.
constexpr size_t kSendPiece = 256 << 10;

std::string_view sv(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// The answer's head; for chunked bodies it also decodes the body into the
// buffer of the read in progress.
class AnswerParser final : public bhttp::basic_parser<false> {
public:
    int status = 0;
    std::string reason;
    int version = 11;
    Header header;
    bool headerDone = false;

    // The destination of body bytes during one read.
    uint8_t* dst = nullptr;
    size_t dstCap = 0;
    size_t dstLen = 0;

private:
    void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                         error_code&) override {}
    void on_response_impl(int code, boost::beast::string_view r, int v, error_code&) override {
        status = code;
        reason = std::string(sv(r));
        version = v;
    }
    void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code&) override {
        if (headerDone) return;  // trailer fields are not passed on
        header.Add(sv(name), std::string(TrimSpace(sv(value))));
    }
    void on_header_impl(error_code&) override { headerDone = true; }
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return take(body); }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
        return take(body);
    }
    void on_finish_impl(error_code&) override {}

    size_t take(boost::beast::string_view body) {
        const size_t n = std::min(body.size(), dstCap - dstLen);
        if (n > 0) std::memcpy(dst + dstLen, body.data(), n);
        dstLen += n;
        return n;
    }
};

std::unique_ptr<AnswerParser> newParser(bool head) {
    auto p = std::make_unique<AnswerParser>();
    p->header_limit(static_cast<std::uint32_t>(kMaxAnswerHead));
    p->body_limit(boost::none);
    if (head) p->skip(true);
    return p;
}

// A connected socket with its read buffer; unread bytes are in[r, w).
struct PlainConn {
    explicit PlainConn(int f) : fd(f) {}
    ~PlainConn() {
        if (fd >= 0) ::close(fd);
    }
    PlainConn(const PlainConn&) = delete;
    PlainConn& operator=(const PlainConn&) = delete;

    size_t buffered() const { return w - r; }

    int fd;
    std::string origin;
    std::vector<uint8_t> in;
    size_t r = 0;
    size_t w = 0;
    SteadyClock::time_point idleSince;
};

// True when a pooled connection shows nothing: the server has not closed it
// nor sent anything while it idled.
bool quiet(const PlainConn& c) {
    pollfd p{c.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace
}  // namespace plainclient

struct PlainClient::Impl {
    using SteadyClock = std::chrono::steady_clock;
    using PlainConn = plainclient::PlainConn;

    explicit Impl(ClientOptions o) : opts(std::move(o)) {}

    const ClientOptions opts;
    std::mutex mu;
    IdleConns<PlainConn> idle;  // guarded by mu

    // An idle connection to `origin`. With `checked` only one the server has
    // neither closed nor written to while it idled (one more system call): a
    // request that cannot be sent again needs that; one that can is sent again
    // on a new connection if the pooled one turns out to be closed.
    std::unique_ptr<PlainConn> take(const std::string& origin, bool checked) {
        std::vector<std::unique_ptr<PlainConn>> dropped;  // closed outside the lock
        std::lock_guard<std::mutex> l(mu);
        auto it = idle.find(origin);
        if (it == idle.end()) return nullptr;
        auto& v = it->second;
        const auto now = SteadyClock::now();
        while (!v.empty()) {
            std::unique_ptr<PlainConn> c = std::move(v.back());
            v.pop_back();
            if (now - c->idleSince < opts.IdleConnTimeout && (!checked || plainclient::quiet(*c))) return c;
            dropped.push_back(std::move(c));
        }
        return nullptr;
    }

    void put(std::unique_ptr<PlainConn> c) {
        std::unique_ptr<PlainConn> dropped, overTotal;  // closed outside the lock
        std::lock_guard<std::mutex> l(mu);
        auto& v = idle[c->origin];
        c->idleSince = SteadyClock::now();
        if (static_cast<int>(v.size()) >= std::max(opts.MaxIdleConnsPerHost, 1)) {
            dropped = std::move(v.front());
            v.erase(v.begin());
        }
        overTotal = takeOverTotal(idle, opts.MaxIdleConns);
        v.push_back(std::move(c));
    }
};

namespace plainclient {
namespace {

enum class Phase { kConnect, kSend, kHead, kAnswered, kFailed };
enum class Framing { kNone, kLength, kChunked, kToEOF };

// One call from its start to the end of its answer's body.
struct PlainCall {
    std::shared_ptr<PlainClient::Impl> client;
    ClientRequest req;
    Context ctx;
    bool watchCtx = false;
    std::string op;         // "Post"
    std::string url;        // for errors
    std::string hostport;   // "host:port" dialled
    std::string head;       // the request head, with a small in-memory body
    bool headOnly = false;  // a HEAD request: no answer body

    std::unique_ptr<PlainConn> conn;
    bool reused = false;   // the connection came from the pool
    bool retried = false;  // sent again once on a new connection
    std::vector<TCPAddr> addrs;
    size_t addrAt = 0;
    int dialErr = 0;
    bool dialBounded = false;  // dialDeadline holds
    SteadyClock::time_point dialDeadline;

    Phase phase = Phase::kSend;
    Error err;  // why the call failed (kFailed)

    // Sending: `head` while headPending, else `out` (a chunk's size line),
    // then `pieceLen` bytes of `piece`, then `tail` (a chunk's end, the last
    // chunk); `sent` counts what of the three has gone. A streamed body
    // follows piece by piece.
    bool headPending = true;
    std::string out;
    size_t pieceLen = 0;
    std::string tail;
    size_t sent = 0;
    bool streamed = false;
    bool chunked = false;
    int64_t bodyLeft = 0;  // of a declared length
    bool bodyDone = true;  // everything of the request has been queued
    bool uploadDone = false;
    bool uploadCut = false;  // the answer came before the body had gone out
    SteadyClock::time_point uploadDoneAt;
    std::vector<uint8_t> piece;

    // The answer.
    std::unique_ptr<AnswerParser> parser;
    bool answerBytes = false;  // some byte of an answer arrived on this connection
    Framing framing = Framing::kNone;
    int64_t left = 0;  // body bytes still to come (kLength)
    bool finished = false;
    Error finalErr;  // why the body ended early; empty after a complete answer

    Error transportError(std::string text, bool timeout = false, Error cause = {}) const {
        return TransportError(op, url, std::move(text), timeout, std::move(cause));
    }
    Error sysError(const char* what, int e) const {
        return transportError(SysError(what, hostport, e).Message());
    }

    void fail(Error e) {
        phase = Phase::kFailed;
        err = std::move(e);
        conn.reset();
    }

    void markUploadDone() {
        if (uploadDone) return;
        uploadDone = true;
        uploadDoneAt = SteadyClock::now();
    }

    // Ends the call; the connection is pooled only after a complete exchange
    // that leaves nothing unread.
    void finish(Error e) {
        if (finished) return;
        finished = true;
        finalErr = std::move(e);
        if (!finalErr && conn && parser && parser->keep_alive() && framing != Framing::kToEOF && uploadDone &&
            !uploadCut && conn->buffered() == 0) {
            conn->r = conn->w = 0;
            // An idle connection keeps a standard buffer at most.
            if (conn->in.size() > kReadBufSize) conn->in = std::vector<uint8_t>(kReadBufSize);
            client->put(std::move(conn));
        }
        conn.reset();
    }
};

// ---- starting a call ---------------------------------------------------------------

// The request target of an absolute http URL, and its authority; false when
// the URL is not one this client sends, or holds bytes a request line must not.
bool splitURL(std::string_view url, std::string_view& authority, std::string_view& target) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || !EqualFold(url.substr(0, scheme.size()), scheme)) return false;
    std::string_view rest = url.substr(scheme.size());
    const size_t at = rest.find_first_of("/?#");
    authority = rest.substr(0, at);
    target = at == std::string_view::npos ? std::string_view("/") : rest.substr(at);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    for (char c : authority)
        if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
    for (char c : target)
        if (c <= 0x20 || c >= 0x7f || c == '#') return false;
    return true;
}

// "host:port" of an authority, the port 80 when it names none.
std::string dialAddress(std::string_view authority) {
    const size_t colon = authority.rfind(':');
    const size_t bracket = authority.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && bracket > colon))
        return std::string(authority) + ":80";
    if (colon + 1 == authority.size()) return std::string(authority) + "80";
    return std::string(authority);
}

void setSocketOptions(int fd, const ClientOptions& o) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (o.KeepAlive > Duration::zero()) {
        int secs = static_cast<int>(
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(o.KeepAlive).count()));
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
}

// Starts connecting to the next address; the call fails when none is left.
void dialNext(PlainCall& c) {
    while (c.addrAt < c.addrs.size()) {
        const TCPAddr& a = c.addrs[c.addrAt++];
        int fd = ::socket(a.Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            c.dialErr = errno;
            continue;
        }
        auto conn = std::make_unique<PlainConn>(fd);
        conn->origin = c.hostport;
        setSocketOptions(fd, c.client->opts);
        int rc =
            ::connect(fd, reinterpret_cast<const sockaddr*>(a.Storage.data()), static_cast<socklen_t>(a.Len));
        if (rc == 0 || errno == EINPROGRESS || errno == EINTR) {
            c.conn = std::move(conn);
            c.reused = false;
            c.phase = rc == 0 ? Phase::kSend : Phase::kConnect;
            return;
        }
        c.dialErr = errno;
    }
    c.fail(c.sysError("dial", c.dialErr ? c.dialErr : ECONNREFUSED));
}

void dial(PlainCall& c) {
    c.dialBounded = c.client->opts.ConnectTimeout > Duration::zero();
    c.dialDeadline = SteadyClock::now() + c.client->opts.ConnectTimeout;
    if (c.addrs.empty()) {
        auto addrs = ResolveTCP(c.hostport, c.dialBounded ? std::optional(c.dialDeadline) : std::nullopt);
        if (!addrs.ok()) {
            const bool timeout = errnoOf(addrs.err()) == ETIMEDOUT;
            return c.fail(c.transportError(addrs.err().Message(), timeout, addrs.err()));
        }
        c.addrs = std::move(*addrs);
    }
    c.addrAt = 0;
    c.dialErr = 0;
    dialNext(c);
}

// Puts the request on its way: the head written, a connection from the pool
// or being dialled. The call has failed when it returns in kFailed.
void startCall(PlainCall& c) {
    const ClientRequest& req = c.req;
    c.op = TransportOp(req.Method);
    c.url = req.URL;
    std::string_view authority, target;
    if (!splitURL(req.URL, authority, target)) return c.fail(c.transportError("invalid URL"));
    const std::string method = ToUpper(req.Method.empty() ? "GET" : req.Method);
    // A method is a token, as a field name is.
    if (!ValidHeaderFieldName(method)) return c.fail(c.transportError("invalid method"));
    c.hostport = dialAddress(authority);
    c.headOnly = method == "HEAD";
    if (Error ce = c.ctx.Err()) return c.fail(c.transportError(ce.Message(), false, ce));

    std::string& h = c.head;
    h.reserve(256 + target.size());
    h.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
    std::string host(authority);
    for (const auto& f : req.Header) {
        if (EqualFold(f.Key, "Host") && !f.Values.empty()) host = f.Values.front();
    }
    for (char& ch : host)
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
    h.append(host).append("\r\n");
    for (const auto& f : req.Header) {
        if (!ValidHeaderFieldName(f.Key) || EqualFold(f.Key, "Host") || EqualFold(f.Key, "Content-Length") ||
            EqualFold(f.Key, "Transfer-Encoding")) {
            continue;
        }
        for (const auto& v : f.Values) {
            h.append(f.Key).append(": ");
            const size_t at = h.size();
            h.append(v);
            for (size_t i = at; i < h.size(); ++i)
                if (h[i] == '\r' || h[i] == '\n' || h[i] == '\0') h[i] = ' ';
            h.append("\r\n");
        }
    }
    const bool bodyless =
        method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" || method == "TRACE";
    if (req.Body && req.BodyInMemory && req.ContentLength >= 0 && req.ContentLength <= kHeadBodyLimit) {
        h.append("Content-Length: ").append(std::to_string(req.ContentLength)).append("\r\n\r\n");
        const size_t at = h.size();
        h.resize(at + static_cast<size_t>(req.ContentLength));
        auto r = io::ReadFull(*req.Body, std::span<uint8_t>(reinterpret_cast<uint8_t*>(h.data() + at),
                                                            static_cast<size_t>(req.ContentLength)));
        if (r.err == io::ErrEOF || r.err == io::ErrUnexpectedEOF) {
            const Error short_ = Error::New("http: request body ended before its ContentLength");
            return c.fail(c.transportError(short_.Message(), false, short_));
        }
        if (r.err) return c.fail(c.transportError(r.err.Message(), false, r.err));
    } else if (req.Body) {
        c.streamed = true;
        c.bodyDone = false;
        if (req.ContentLength >= 0) {
            c.bodyLeft = req.ContentLength;
            h.append("Content-Length: ").append(std::to_string(req.ContentLength)).append("\r\n\r\n");
        } else {
            c.chunked = true;
            h.append("Transfer-Encoding: chunked\r\n\r\n");
        }
    } else {
        h.append(bodyless ? "\r\n" : "Content-Length: 0\r\n\r\n");
    }
    c.parser = newParser(c.headOnly);

    c.conn = c.client->take(c.hostport, c.streamed);
    if (c.conn) {
        c.reused = true;
        c.phase = Phase::kSend;
        return;
    }
    dial(c);
}

// A pooled connection turned out to be closed before any answer came: the
// request goes again, once, on a new connection, when all of it is still here.
bool retryFresh(PlainCall& c) {
    if (!c.reused || c.retried || c.streamed || c.answerBytes) return false;
    c.retried = true;
    c.conn.reset();
    c.headPending = true;
    c.sent = 0;
    c.uploadDone = false;
    c.parser = newParser(c.headOnly);
    dial(c);
    return true;
}

// ---- driving a call ----------------------------------------------------------------

// The next piece of a streamed body, framed; false when reading it failed
// (the call has failed then).
bool nextPiece(PlainCall& c) {
    c.headPending = false;
    c.out.clear();
    c.tail.clear();
    c.pieceLen = 0;
    c.sent = 0;
    if (!c.chunked && c.bodyLeft == 0) {
        c.bodyDone = true;
        return true;
    }
    const size_t want =
        c.chunked ? kSendPiece : static_cast<size_t>(std::min<int64_t>(c.bodyLeft, kSendPiece));
    if (c.piece.size() < want) c.piece.resize(want);
    auto r = c.req.Body->Read(std::span<uint8_t>(c.piece.data(), want));
    if (r.err && r.err != io::ErrEOF) {
        c.fail(c.transportError(r.err.Message(), false, r.err));
        return false;
    }
    c.pieceLen = r.n;
    if (c.chunked) {
        if (r.n > 0) {
            char size[24];
            const int len = std::snprintf(size, sizeof size, "%zx\r\n", r.n);
            c.out.assign(size, static_cast<size_t>(len));
            c.tail = "\r\n";
        }
        if (r.err == io::ErrEOF) {
            c.tail += "0\r\n\r\n";
            c.bodyDone = true;
        }
        return true;
    }
    c.bodyLeft -= static_cast<int64_t>(r.n);
    if (c.bodyLeft == 0) c.bodyDone = true;
    if (r.err == io::ErrEOF && c.bodyLeft > 0) {
        const Error short_ = Error::New("http: request body ended before its ContentLength");
        c.fail(c.transportError(short_.Message(), false, short_));
        return false;
    }
    return true;
}

// Sends what is pending without waiting: >0 when some went, -1 with errno
// otherwise (EAGAIN: the socket is full).
ssize_t sendPending(PlainCall& c) {
    iovec iov[3];
    int n = 0;
    size_t skip = c.sent;
    auto add = [&](const void* p, size_t len) {
        if (skip >= len) {
            skip -= len;
            return;
        }
        iov[n].iov_base = const_cast<char*>(static_cast<const char*>(p) + skip);
        iov[n].iov_len = len - skip;
        skip = 0;
        ++n;
    };
    const std::string& first = c.headPending ? c.head : c.out;
    add(first.data(), first.size());
    add(c.piece.data(), c.pieceLen);
    add(c.tail.data(), c.tail.size());
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n);
    for (;;) {
        ssize_t k = ::sendmsg(c.conn->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR) continue;
        if (k > 0) c.sent += static_cast<size_t>(k);
        if (k == 0) errno = EPIPE;
        return k > 0 ? k : -1;
    }
}

size_t pendingSize(const PlainCall& c) {
    return (c.headPending ? c.head.size() : c.out.size()) + c.pieceLen + c.tail.size();
}

// Feeds the buffered bytes to the head parser; true once the head of the
// final answer is in (or the call failed).
bool parseHead(PlainCall& c) {
    PlainConn& k = *c.conn;
    while (k.buffered() > 0) {
        error_code ec;
        const size_t n = c.parser->put(boost::asio::const_buffer(k.in.data() + k.r, k.buffered()), ec);
        k.r += n;
        if (ec == bhttp::error::need_more) return false;
        if (ec) {
            c.fail(c.transportError("malformed answer: " + ec.message()));
            return true;
        }
        if (!c.parser->is_header_done()) continue;
        if (c.parser->status >= 100 && c.parser->status < 200 && c.parser->status != 101) {
            c.parser = newParser(c.headOnly);  // an interim answer: the final one follows
            continue;
        }
        return true;
    }
    return false;
}

// What the answer's body is framed by, once its head is in.
void startBody(PlainCall& c) {
    AnswerParser& p = *c.parser;
    if (c.headOnly || p.is_done()) {
        c.framing = Framing::kNone;
    } else if (p.chunked()) {
        c.framing = Framing::kChunked;
    } else if (auto cl = p.content_length()) {
        c.framing = Framing::kLength;
        c.left = static_cast<int64_t>(*cl);
    } else {
        c.framing = Framing::kToEOF;
    }
    c.phase = Phase::kAnswered;
}

// Reads what the socket has into the connection's buffer: >0 bytes read, 0 at
// the end of the stream, -1 for nothing yet (errno EAGAIN) or a failure (errno).
ssize_t readSome(PlainConn& k) {
    if (k.r == k.w) k.r = k.w = 0;
    if (k.in.size() < kReadBufSize) k.in.resize(kReadBufSize);
    if (k.w == k.in.size()) {
        if (k.r > 0) {
            std::memmove(k.in.data(), k.in.data() + k.r, k.buffered());
            k.w -= k.r;
            k.r = 0;
        } else if (k.in.size() < kMaxAnswerHead + kReadBufSize) {
            k.in.resize(std::min(k.in.size() * 2, kMaxAnswerHead + kReadBufSize));
        }
    }
    if (k.w == k.in.size()) {
        errno = EMSGSIZE;  // a head or chunk line longer than the buffer may grow
        return -1;
    }
    for (;;) {
        ssize_t n = ::recv(k.fd, k.in.data() + k.w, k.in.size() - k.w, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) k.w += static_cast<size_t>(n);
        return n;
    }
}

// Moves the call on as far as it goes without waiting. `revents` says what
// its socket is ready for.
void step(PlainCall& c, short revents) {
    for (;;) {
        switch (c.phase) {
            case Phase::kConnect: {
                if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
                int e = 0;
                socklen_t len = sizeof e;
                if (getsockopt(c.conn->fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
                if (e != 0) {
                    c.dialErr = e;
                    c.conn.reset();
                    dialNext(c);
                    revents = 0;
                    continue;
                }
                c.phase = Phase::kSend;
                continue;
            }
            case Phase::kSend: {
                if (c.streamed && (revents & (POLLIN | POLLHUP | POLLERR))) {
                    revents = static_cast<short>(revents & ~(POLLIN | POLLHUP | POLLERR));
                    // An interim answer ("100 Continue") is dropped and the
                    // body goes on; a final one before the body is all there
                    // ends the sending, and the connection ends with the answer.
                    const ssize_t n = readSome(*c.conn);
                    if (n > 0) c.answerBytes = true;
                    const bool interimOnly = n > 0 && !parseHead(c) && c.phase == Phase::kSend;
                    if (!interimOnly && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                        if (c.phase == Phase::kFailed) return;
                        c.uploadCut = true;
                        c.markUploadDone();
                        c.phase = Phase::kHead;
                        revents = POLLIN;
                        continue;
                    }
                }
                bool restarted = false;
                while (c.sent < pendingSize(c)) {
                    if (sendPending(c) > 0) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                    const int e = errno;
                    if (retryFresh(c)) {
                        revents = 0;
                        restarted = true;
                        break;
                    }
                    // An answer may be waiting even though the server stopped reading.
                    if (c.streamed) {
                        c.uploadCut = true;
                        c.markUploadDone();
                        c.phase = Phase::kHead;
                        restarted = true;
                        break;
                    }
                    return c.fail(c.sysError("write", e));
                }
                if (restarted) continue;
                if (!c.bodyDone) {
                    if (!nextPiece(c)) return;
                    continue;
                }
                c.markUploadDone();
                c.phase = Phase::kHead;
                revents = 0;
                continue;
            }
            case Phase::kHead: {
                if (parseHead(c)) {
                    if (c.phase != Phase::kFailed) startBody(c);
                    return;
                }
                if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
                ssize_t n = readSome(*c.conn);
                if (n > 0) {
                    c.answerBytes = true;
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                const int e = n < 0 ? errno : 0;
                if (retryFresh(c)) {
                    revents = 0;
                    continue;
                }
                if (e != 0) return c.fail(c.sysError("read", e));
                return c.fail(c.transportError(c.answerBytes ? "the connection closed in the answer's head"
                                                             : "empty reply from server"));
            }
            case Phase::kAnswered:
            case Phase::kFailed: return;
        }
    }
}

short eventsOf(const PlainCall& c) {
    switch (c.phase) {
        case Phase::kConnect: return POLLOUT;
        case Phase::kSend: return static_cast<short>(c.streamed ? (POLLOUT | POLLIN) : POLLOUT);
        case Phase::kHead: return POLLIN;
        default: return 0;
    }
}

bool waiting(const PlainCall& c) {
    return c.phase != Phase::kAnswered && c.phase != Phase::kFailed;
}

// Fails a waiting call whose context ended or whose connect or header
// deadline passed; otherwise lowers `wait` to its nearest deadline.
void checkTimes(PlainCall& c, SteadyClock::time_point now, SteadyClock::duration& wait) {
    if (!waiting(c)) return;
    if (c.watchCtx && c.ctx.Err()) {
        Error ce = c.ctx.Err();
        return c.fail(c.transportError(ce.Message(), false, ce));
    }
    if (c.phase == Phase::kConnect && c.dialBounded) {
        if (now >= c.dialDeadline)
            return c.fail(c.transportError(SysError("dial", c.hostport, ETIMEDOUT).Message(), true));
        wait = std::min<SteadyClock::duration>(wait, c.dialDeadline - now);
    }
    const Duration headerTimeout = c.client->opts.ResponseHeaderTimeout;
    if (c.phase == Phase::kHead && headerTimeout > Duration::zero()) {
        const auto due = c.uploadDoneAt + headerTimeout;
        if (now >= due) return c.fail(c.transportError("timeout awaiting response headers", true));
        wait = std::min<SteadyClock::duration>(wait, due - now);
    }
}

// Drives `calls` until each has its answer head or has failed, calling
// `onReady(i)` as each does; a call is not touched after its onReady.
void drive(std::span<PlainCall*> calls, const std::function<void(size_t)>& onReady,
           std::optional<SteadyClock::time_point> deadline, const std::function<void()>& onDeadline) {
    const size_t n = calls.size();
    std::vector<bool> reported(n, false);
    size_t left = n;
    auto report = [&](size_t i) {
        if (reported[i] || waiting(*calls[i])) return;
        reported[i] = true;
        --left;
        onReady(i);
    };
    // A call with its connection ready sends at once; the others wait for theirs.
    for (size_t i = 0; i < n; ++i) {
        if (calls[i]->phase == Phase::kSend) step(*calls[i], POLLOUT);
        report(i);
    }
    std::vector<pollfd> fds;
    std::vector<size_t> index;
    while (left > 0) {
        const auto now = SteadyClock::now();
        SteadyClock::duration wait = kPollInterval;
        fds.clear();
        index.clear();
        for (size_t i = 0; i < n; ++i) {
            if (reported[i]) continue;  // handed over: it may be gone
            PlainCall& c = *calls[i];
            checkTimes(c, now, wait);
            if (!waiting(c)) {
                report(i);
                continue;
            }
            fds.push_back(pollfd{c.conn->fd, eventsOf(c), 0});
            index.push_back(i);
        }
        if (fds.empty()) continue;
        if (deadline && onDeadline) {
            if (now >= *deadline) {
                deadline.reset();
                onDeadline();
                continue;
            }
            wait = std::min<SteadyClock::duration>(wait, *deadline - now);
        }
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        const int got = ::poll(fds.data(), fds.size(), std::max(ms, 0));
        if (got <= 0) continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            step(*calls[index[k]], fds[k].revents);
            report(index[k]);
        }
    }
}

// Waits until `fd` is readable, the call's context ends (its error) or the
// wait fails; empty when readable.
Error waitReadable(PlainCall& c) {
    for (;;) {
        if (c.watchCtx) {
            if (Error ce = c.ctx.Err()) return c.transportError(ce.Message(), false, ce);
        }
        pollfd p{c.conn->fd, POLLIN, 0};
        const int got = ::poll(&p, 1, static_cast<int>(kPollInterval.count()));
        if (got > 0) return {};
        if (got < 0 && errno != EINTR) return c.sysError("poll", errno);
    }
}

class PlainBody final : public io::ReadCloser {
public:
    explicit PlainBody(std::unique_ptr<PlainCall> c) : c_(std::move(c)) {
        if (c_->framing == Framing::kNone || (c_->framing == Framing::kLength && c_->left == 0))
            c_->finish({});
    }
    ~PlainBody() override { ignoreError(Close(), "destructor"); }

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (closed_) return {0, io::ErrClosedPipe};
        if (p.empty()) return {0, {}};
        PlainCall& c = *c_;
        if (c.finished) return {0, c.finalErr ? c.finalErr : io::ErrEOF};
        return c.framing == Framing::kChunked ? readChunked(p) : readRaw(p);
    }

    // Closing before the end drops the connection.
    Error Close() override {
        if (closed_) return {};
        closed_ = true;
        c_->finish(io::ErrClosedPipe);
        return {};
    }

private:
    // A body of declared length, or one that ends with the connection.
    io::ReadResult readRaw(std::span<uint8_t> p) {
        PlainCall& c = *c_;
        PlainConn& k = *c.conn;
        size_t want = p.size();
        if (c.framing == Framing::kLength)
            want = static_cast<size_t>(std::min<int64_t>(c.left, int64_t(want)));
        size_t got = 0;
        if (k.buffered() > 0) {
            got = std::min(want, k.buffered());
            std::memcpy(p.data(), k.in.data() + k.r, got);
            k.r += got;
        } else {
            for (;;) {
                ssize_t n = ::recv(k.fd, p.data(), want, MSG_DONTWAIT);
                if (n > 0) {
                    got = static_cast<size_t>(n);
                    break;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (Error e = waitReadable(c)) return fail(e);
                    continue;
                }
                if (n == 0) {
                    if (c.framing == Framing::kToEOF) {
                        c.finish({});
                        return {0, io::ErrEOF};
                    }
                    return fail(io::ErrUnexpectedEOF);
                }
                return fail(c.sysError("read", errno));
            }
        }
        if (c.framing == Framing::kLength) {
            c.left -= static_cast<int64_t>(got);
            if (c.left == 0) c.finish({});  // the connection goes back before the caller asks again
        }
        return {got, {}};
    }

    io::ReadResult readChunked(std::span<uint8_t> p) {
        PlainCall& c = *c_;
        AnswerParser& ps = *c.parser;
        ps.dst = p.data();
        ps.dstCap = p.size();
        ps.dstLen = 0;
        int idle = 0;  // parser steps in a row that took nothing
        while (ps.dstLen == 0 && !ps.is_done()) {
            PlainConn& k = *c.conn;
            error_code ec;
            size_t n = 0;
            if (k.buffered() > 0) n = ps.put(boost::asio::const_buffer(k.in.data() + k.r, k.buffered()), ec);
            k.r += n;
            if (ec && ec != bhttp::error::need_more)
                return fail(c.transportError("malformed answer: " + ec.message()));
            if (n > 0 || (!ec && k.buffered() > 0 && ++idle < 4)) continue;
            idle = 0;
            // Chunked bodies are parsed out of the buffer: a large one reads in large pieces.
            if (k.r == k.w && k.in.size() < kChunkedReadBufSize) k.in.resize(kChunkedReadBufSize);
            ssize_t got = readSome(k);
            if (got > 0) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (Error e = waitReadable(c)) return fail(e);
                continue;
            }
            if (got == 0) return fail(io::ErrUnexpectedEOF);
            return fail(c.sysError("read", errno));
        }
        const size_t n = ps.dstLen;
        ps.dst = nullptr;
        ps.dstCap = ps.dstLen = 0;
        // The chunk's end and the last chunk, when they are here already, end
        // the body now, so its connection goes back to the pool.
        if (!ps.is_done()) {
            PlainConn& k = *c.conn;
            for (int i = 0; i < 4 && k.buffered() > 0 && !ps.is_done(); ++i) {
                error_code ec;
                const size_t used = ps.put(boost::asio::const_buffer(k.in.data() + k.r, k.buffered()), ec);
                k.r += used;
                if (ec) break;
            }
        }
        if (ps.is_done()) c.finish({});
        if (n == 0) return {0, io::ErrEOF};
        return {n, {}};
    }

    io::ReadResult fail(Error e) {
        c_->finish(e);
        return {0, e};
    }

    std::unique_ptr<PlainCall> c_;
    bool closed_ = false;
};

std::unique_ptr<PlainCall> newCall(const std::shared_ptr<PlainClient::Impl>& impl, const Context& ctx,
                                   ClientRequest req) {
    auto c = std::make_unique<PlainCall>();
    c->client = impl;
    c->ctx = ctx;
    c->watchCtx = &ctx.Done() != &Context().Done();
    c->req = std::move(req);
    return c;
}

// What Do returns once the call has its answer head or has failed.
Result<ClientResponse> responseOf(std::unique_ptr<PlainCall> c) {
    if (c->phase == Phase::kFailed) return c->err;
    ClientResponse resp;
    AnswerParser& p = *c->parser;
    resp.StatusCode = p.status;
    resp.Status = std::to_string(p.status) + (p.reason.empty() ? "" : " " + p.reason);
    resp.Proto = p.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    resp.Header = std::move(p.header);
    if (c->framing == Framing::kLength) resp.ContentLength = c->left;
    if (c->framing == Framing::kNone && !c->headOnly) resp.ContentLength = 0;
    if (c->headOnly) {
        const std::string cl = resp.Header.Get("Content-Length");
        auto v = ParseInt(TrimSpace(cl), 10, 64);
        if (!cl.empty() && v.ok() && *v >= 0) resp.ContentLength = *v;
    }
    resp.Body = std::make_unique<PlainBody>(std::move(c));
    return resp;
}

}  // namespace
}  // namespace plainclient

struct PlainAccess {
    static const std::shared_ptr<PlainClient::Impl>& impl(PlainClient& c) { return c.impl_; }
};

PlainClient::PlainClient(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

PlainClient::~PlainClient() {
    CloseIdleConnections();
}

const ClientOptions& PlainClient::Options() const {
    return impl_->opts;
}

bool PlainClient::Serves(const ClientOptions& options, std::string_view url) {
    std::string_view authority, target;
    return plainclient::splitURL(url, authority, target) && !options.FollowRedirects &&
           !ProxyMayApply(options);
}

void PlainClient::CloseIdleConnections() {
    std::unordered_map<std::string, std::vector<std::unique_ptr<plainclient::PlainConn>>> drop;
    std::lock_guard<std::mutex> l(impl_->mu);
    drop.swap(impl_->idle);
}

Result<ClientResponse> PlainClient::Do(const Context& ctx, ClientRequest req) {
    using namespace plainclient;
    auto c = newCall(impl_, ctx, std::move(req));
    startCall(*c);
    PlainCall* one[] = {c.get()};
    drive(one, [](size_t) {}, std::nullopt, {});
    return responseOf(std::move(c));
}

void DoConcurrently(std::span<PlainConcurrentRequest> requests,
                    const std::function<void(size_t, Result<ClientResponse>)>& onAnswer,
                    std::optional<std::chrono::steady_clock::time_point> deadline,
                    const std::function<void()>& onDeadline) {
    using namespace plainclient;
    const size_t n = requests.size();
    std::vector<std::unique_ptr<PlainCall>> owned(n);
    std::vector<PlainCall*> calls(n);
    for (size_t i = 0; i < n; ++i) {
        owned[i] =
            newCall(PlainAccess::impl(*requests[i].client), requests[i].ctx, std::move(requests[i].req));
        calls[i] = owned[i].get();
        startCall(*owned[i]);
    }
    drive(
        calls, [&](size_t i) { onAnswer(i, responseOf(std::move(owned[i]))); }, deadline, onDeadline);
}

Result<int64_t> ReadPlainAnswerForTest(int fd, std::string_view method) {
    using namespace plainclient;
    auto impl = std::make_shared<PlainClient::Impl>(ClientOptions{});
    auto c = newCall(impl, Context::Background(), ClientRequest{});
    c->op = TransportOp(method);
    c->url = "http://test/";
    c->headOnly = EqualFold(method, "HEAD");
    c->parser = newParser(c->headOnly);
    c->conn = std::make_unique<PlainConn>(::dup(fd));
    c->uploadDone = true;
    c->phase = Phase::kHead;
    PlainCall* one[] = {c.get()};
    drive(one, [](size_t) {}, std::nullopt, {});
    auto resp = responseOf(std::move(c));
    if (!resp.ok()) return resp.err();
    std::vector<uint8_t> buf(4096);
    int64_t total = 0;
    for (;;) {
        auto r = resp->Body->Read(buf);
        total += static_cast<int64_t>(r.n);
        if (r.err == io::ErrEOF) return total;
        if (r.err) return r.err;
    }
}

}  // namespace vorex::http
