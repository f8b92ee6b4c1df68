// The HTTP/1.1 connection server. Boost.Beast's parser reads the request head
// and decodes chunked bodies; Content-Length bodies are read straight into the
// handler's buffer, and answers are framed here, so that header spellings and
// buffering stay ours.
#include "base/http/server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"

namespace vorex::http {

namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

constexpr size_t kReadBufSize = 64 * 1024;
// Body bytes kept before the first send: an answer that fits is sent with an
// exact Content-Length in one write.
constexpr size_t kWriteBufSize = 16 * 1024;
// Reads at least this large go straight into the handler's buffer.
constexpr size_t kDirectReadMin = 16 * 1024;
// An unread request body up to this size is read and dropped after the
// handler, to keep the connection; a longer one closes it.
constexpr int64_t kMaxPostHandlerDrain = 256 * 1024;

std::string_view sv(string_view s) {
    return {s.data(), s.size()};
}

// ---- client hang-up detection -------------------------------------------------
// One process-wide thread waits on every served socket for the peer's hang-up
// (EPOLLRDHUP), so a handler that does not read learns that its client went
// away: the request's context is cancelled.

class PeerWatch {
public:
    void Fire() {
        CancelFunc c;
        {
            std::lock_guard<std::mutex> l(mu_);
            gone_ = true;
            c = cancel_;
        }
        if (c) c();
    }
    // Installs the cancel function of the current request; cancels at once
    // when the peer is gone already.
    void SetCancel(CancelFunc c) {
        bool gone;
        {
            std::lock_guard<std::mutex> l(mu_);
            cancel_ = c;
            gone = gone_;
        }
        if (gone && c) c();
    }
    bool Gone() const {
        std::lock_guard<std::mutex> l(mu_);
        return gone_;
    }

private:
    mutable std::mutex mu_;
    bool gone_ = false;  // guarded by mu_
    CancelFunc cancel_;  // guarded by mu_
};

class HangupMonitor {
public:
    static HangupMonitor& Get() {
        static HangupMonitor* m = new HangupMonitor();  // lives as long as the process
        return *m;
    }

    // Watches `fd` until Remove; false when it cannot be watched.
    bool Add(int fd, const std::shared_ptr<PeerWatch>& w, uint64_t& id) {
        if (epfd_ < 0 || fd < 0) return false;
        {
            std::lock_guard<std::mutex> l(mu_);
            id = ++next_;
            watches_[id] = w;
        }
        epoll_event ev{};
        ev.events = EPOLLRDHUP | EPOLLET;
        ev.data.u64 = id;
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            std::lock_guard<std::mutex> l(mu_);
            watches_.erase(id);
            return false;
        }
        return true;
    }

    void Remove(int fd, uint64_t id) {
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
        std::lock_guard<std::mutex> l(mu_);
        watches_.erase(id);
    }

private:
    HangupMonitor() {
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epfd_ >= 0) std::thread([this] { run(); }).detach();
    }

    void run() {
        epoll_event evs[64];
        for (;;) {
            int n = epoll_wait(epfd_, evs, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                std::shared_ptr<PeerWatch> w;
                {
                    std::lock_guard<std::mutex> l(mu_);
                    auto it = watches_.find(evs[i].data.u64);
                    if (it != watches_.end()) w = it->second;
                }
                if (w) w->Fire();
            }
        }
    }

    int epfd_ = -1;
    std::mutex mu_;
    uint64_t next_ = 0;                                                 // guarded by mu_
    std::unordered_map<uint64_t, std::shared_ptr<PeerWatch>> watches_;  // guarded by mu_
};

// ---- per-connection state -------------------------------------------------------

struct ConnServer {
    ConnServer(Conn& c, const ServerOptions& o) : conn(c), opts(o), in(kReadBufSize) {}

    Conn& conn;
    const ServerOptions& opts;
    std::optional<TLSState> tls;
    std::string remote;
    std::shared_ptr<PeerWatch> watch = std::make_shared<PeerWatch>();

    std::vector<uint8_t> in;
    size_t r = 0;  // unread bytes are in[r, w)
    size_t w = 0;
    Error readErr;  // the connection's read error, sticky

    // Reused between requests.
    std::string out;
    std::string body;

    size_t buffered() const { return w - r; }
    const char* data() const { return reinterpret_cast<const char*>(in.data() + r); }

    // Reads more bytes; false on the end of the stream or an error (readErr).
    bool fill(size_t cap) {
        if (readErr) return false;
        if (r > 0 && (w == in.size() || r == w)) {
            std::memmove(in.data(), in.data() + r, w - r);
            w -= r;
            r = 0;
        }
        if (w == in.size()) {
            if (in.size() >= cap) {
                readErr = Error::New("http: buffer limit reached");
                return false;
            }
            in.resize(std::min(cap, in.size() * 2));
        }
        auto res = conn.Read({in.data() + w, in.size() - w});
        if (res.n == 0) {
            readErr = res.err ? res.err : io::ErrUnexpectedEOF;
            return false;
        }
        w += res.n;
        return true;
    }

    bool sendRaw(std::string_view s) { return !conn.Write(io::AsBytes(s)).err; }
};

// The request head's parser; for chunked bodies it also decodes the body into
// the buffer of the body read in progress.
class HeadParser final : public bhttp::basic_parser<true> {
public:
    HeadParser(Request& req, size_t maxLine) : req_(req), maxLine_(maxLine) {}

    int errStatus = 0;  // the answer a failed head asks for (0: 400)
    std::string errText;
    bool gotLine = false;
    bool headerDone = false;
    bool expect100 = false;
    bool keepAliveToken = false;
    bool hostSeen = false;
    bool closeToken = false;
    std::string target;
    int version = 11;

    // The destination of chunked body bytes during one read.
    uint8_t* dst = nullptr;
    size_t dstCap = 0;
    size_t dstLen = 0;

private:
    void on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                         error_code& ec) override {
        gotLine = true;
        if (method.size() + target.size() + 10 > maxLine_) {
            errStatus = StatusRequestURITooLong;
            ec = bhttp::error::header_limit;
            return;
        }
        req_.Method = std::string(sv(method));
        this->target = std::string(sv(target));
        this->version = version;
    }

    void on_response_impl(int, string_view, int, error_code&) override {}

    void on_field_impl(bhttp::field, string_view name, string_view value, error_code& ec) override {
        if (headerDone) return;  // trailer fields are not passed on
        std::string_view v = sv(value);
        if (!ValidHeaderFieldValue(v)) {
            errText = "invalid header field value";
            ec = bhttp::error::bad_value;
            return;
        }
        std::string key = CanonicalHeaderKey(sv(name));
        if (key == "Host") {
            if (hostSeen) {
                errText = "too many Host headers";
                ec = bhttp::error::bad_field;
                return;
            }
            hostSeen = true;
            req_.Host = std::string(v);
            return;
        }
        if (key == "Connection") {
            for (const auto& tok : Split(v, ",")) {
                auto t = TrimSpace(tok);
                if (EqualFold(t, "close")) closeToken = true;
                if (EqualFold(t, "keep-alive")) keepAliveToken = true;
            }
        }
        req_.Header.Add(key, std::string(v));
    }

    void on_header_impl(error_code&) override { headerDone = true; }
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(string_view, error_code&) override { return 0; }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        size_t n = std::min(body.size(), dstCap - dstLen);
        if (n > 0) std::memcpy(dst + dstLen, body.data(), n);
        dstLen += n;
        return n;
    }

    void on_finish_impl(error_code&) override {}

    Request& req_;
    const size_t maxLine_;
};

class HTTP1Writer;

// The request body's state on the connection. The handler holds a BodyHandle;
// the state stays with the connection loop, which drains it afterwards.
class BodyState {
public:
    BodyState(ConnServer& cs, HeadParser* parser, bool chunked, int64_t length, bool expect100)
        : cs_(cs), parser_(parser), chunked_(chunked), remaining_(length), expect100_(expect100) {
        done_ = !chunked && length <= 0;
    }

    io::ReadResult Read(std::span<uint8_t> p);

    bool Done() const { return done_; }
    bool Failed() const { return static_cast<bool>(err_); }
    bool ContinuePending() const { return expect100_ && !continueSent_ && !done_; }
    void SetWriter(HTTP1Writer* w) { writer_ = w; }
    void Detach() { detached_ = true; }

    // Reads and drops up to `limit` more bytes; true when the body ended.
    bool Drain(int64_t limit) {
        uint8_t buf[16 * 1024];
        while (!done_ && !err_ && limit > 0) {
            auto r = read({buf, static_cast<size_t>(std::min<int64_t>(limit, sizeof buf))});
            limit -= static_cast<int64_t>(r.n);
            if (r.err && r.err != io::ErrEOF) return false;
        }
        return done_;
    }

private:
    io::ReadResult read(std::span<uint8_t> p);
    io::ReadResult fail(Error e) {
        if (e == io::ErrEOF || !e) e = io::ErrUnexpectedEOF;
        err_ = e;
        cs_.watch->Fire();  // the client is gone or the stream is broken
        return {0, err_};
    }
    io::ReadResult failFraming() {
        err_ = Error::New("http: malformed chunked encoding");
        return {0, err_};
    }

    ConnServer& cs_;
    HeadParser* parser_;
    const bool chunked_;
    int64_t remaining_;
    const bool expect100_;
    bool continueSent_ = false;
    bool done_ = false;
    bool detached_ = false;
    Error err_;
    HTTP1Writer* writer_ = nullptr;
};

class BodyHandle final : public io::ReadCloser {
public:
    explicit BodyHandle(BodyState& s) : s_(&s) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (closed_) return {0, ErrBodyReadAfterClose};
        return s_->Read(p);
    }
    Error Close() override {
        closed_ = true;
        return {};
    }

private:
    BodyState* s_;
    bool closed_ = false;
};

std::string httpDate() {
    thread_local int64_t sec = -1;
    thread_local std::string text;
    Time now = UTCNow();
    if (now.Unix() != sec) {
        sec = now.Unix();
        text = FormatHTTPDate(now);
    }
    return text;
}

void appendHex(std::string& out, size_t n) {
    char buf[20];
    int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
    out.append(buf, static_cast<size_t>(len));
}

class HTTP1Writer final : public ResponseWriter {
public:
    HTTP1Writer(ConnServer& cs, Request& req, BodyState& body)
        : cs_(cs), req_(req), body_(body), out_(cs.out), buf_(cs.body), isHead_(req.Method == MethodHead) {
        out_.clear();
        buf_.clear();
    }

    http::Header& Header() override { return header_; }

    void WriteHeader(int code) override {
        if (wroteHeader_) return;
        if (code < 100 || code > 999) code = StatusInternalServerError;
        if (code < 200) return;  // interim answers are not sent by handlers
        wroteHeader_ = true;
        status_ = code;
        sent_ = header_;
        bodyAllowed_ = !(code == StatusNoContent || code == StatusNotModified);
        sent_.Del("Transfer-Encoding");
        if (bodyAllowed_ || code == StatusNotModified) {
            std::string cl = sent_.Get("Content-Length");
            if (!cl.empty()) {
                auto n = ParseInt(TrimSpace(cl), 10, 64);
                if (n.ok() && *n >= 0) {
                    declared_ = *n;
                } else {
                    sent_.Del("Content-Length");
                }
            }
        }
        if (code == StatusNoContent) sent_.Del("Content-Length");
        if (!bodyAllowed_ || code == StatusNotModified) declared_ = -1;
    }

    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (!wroteHeader_) WriteHeader(StatusOK);
        if (err_) return {0, err_};
        if (!bodyAllowed_) return {0, ErrBodyNotAllowed};
        if (isHead_) return {p.size(), {}};
        if (declared_ >= 0 && written_ + static_cast<int64_t>(p.size()) > declared_)
            return {0, ErrContentLength};
        written_ += static_cast<int64_t>(p.size());
        if (buf_.size() + p.size() <= kWriteBufSize) {
            buf_.append(reinterpret_cast<const char*>(p.data()), p.size());
            return {p.size(), {}};
        }
        if (!committed_) commit(false);
        if (Error e = sendBody(p)) return {0, e};
        return {p.size(), {}};
    }

    Error Flush() override {
        if (!wroteHeader_) WriteHeader(StatusOK);
        if (err_) return err_;
        if (!committed_) commit(false);
        return sendBody({});
    }

    bool ClientGone() const override { return static_cast<bool>(err_) || cs_.watch->Gone(); }
    bool HeaderWritten() const override { return wroteHeader_; }

    bool Committed() const { return committed_; }
    bool CloseAfter() const { return closeAfter_ || static_cast<bool>(err_); }

    // Ends the answer after the handler returned.
    void Finish() {
        if (!wroteHeader_) WriteHeader(StatusOK);
        if (err_) return;
        if (!committed_) commit(true);
        if (chunked_) {
            frameBuffered();
            out_ += "0\r\n\r\n";
        } else {
            out_ += buf_;
            buf_.clear();
        }
        sendOut();
        if (declared_ >= 0 && written_ < declared_ && bodyAllowed_ && !isHead_) closeAfter_ = true;
    }

    // An answer for a handler that failed before sending anything.
    void Reset() {
        header_.Clear();
        sent_.Clear();
        out_.clear();
        buf_.clear();
        wroteHeader_ = false;
        declared_ = -1;
        written_ = 0;
        closeAfter_ = true;
    }

private:
    void commit(bool final) {
        committed_ = true;
        http::Header& h = sent_;
        if (final && !body_.Done()) {
            // Keep the connection only when the rest of the body can be read
            // now; a client waiting for "100 Continue" may never send it.
            if (body_.ContinuePending() || !body_.Drain(kMaxPostHandlerDrain)) closeAfter_ = true;
        }
        if (!bodyAllowed_ || isHead_) {
            // no framing: the answer has no body
        } else if (declared_ >= 0) {
            // the handler's Content-Length
        } else if (final) {
            declared_ = static_cast<int64_t>(buf_.size());
            h.Set("Content-Length", std::to_string(buf_.size()));
        } else if (req_.ProtoMajor == 1 && req_.ProtoMinor >= 1) {
            chunked_ = true;
            h.Set("Transfer-Encoding", "chunked");
        } else {
            closeAfter_ = true;  // HTTP/1.0 without a length: the end of the stream ends the body
        }
        for (const auto& v : h.Values("Connection")) {
            if (Contains(ToLower(v), "close")) closeAfter_ = true;
        }
        if (req_.Close) closeAfter_ = true;
        if (closeAfter_) {
            h.Set("Connection", "close");
        } else if (req_.ProtoMinor == 0) {
            h.Set("Connection", "keep-alive");
        }
        if (!h.Has("Date")) h.Set("Date", httpDate());
        out_ += "HTTP/1.1 ";
        out_ += StatusLine(status_);
        out_ += "\r\n";
        h.AppendWire(out_);
        out_ += "\r\n";
    }

    void frameBuffered() {
        if (buf_.empty()) return;
        if (chunked_) {
            appendHex(out_, buf_.size());
            out_ += buf_;
            out_ += "\r\n";
        } else {
            out_ += buf_;
        }
        buf_.clear();
    }

    // Sends the head, the buffered bytes and `p`.
    Error sendBody(std::span<const uint8_t> p) {
        frameBuffered();
        if (!p.empty()) {
            if (chunked_) appendHex(out_, p.size());
            if (out_.size() + p.size() <= kWriteBufSize) {
                out_.append(reinterpret_cast<const char*>(p.data()), p.size());
                if (chunked_) out_ += "\r\n";
            } else {
                if (!sendOut()) return err_;
                if (auto r = cs_.conn.Write(p); r.err) return setErr(r.err);
                if (chunked_) out_ += "\r\n";  // goes out with the next send
                return {};
            }
        }
        if (!sendOut()) return err_;
        return {};
    }

    bool sendOut() {
        if (out_.empty()) return true;
        auto r = cs_.conn.Write(io::AsBytes(out_));
        out_.clear();
        if (r.err) {
            ignoreError(setErr(r.err), "kept in err_ and seen by the next call");
            return false;
        }
        return true;
    }

    Error setErr(Error e) {
        err_ = e;
        cs_.watch->Fire();
        return err_;
    }

    ConnServer& cs_;
    Request& req_;
    BodyState& body_;
    std::string& out_;  // bytes to send before anything else (head, framing)
    std::string& buf_;  // body bytes not yet framed
    http::Header header_;
    http::Header sent_;  // the header as fixed by WriteHeader
    const bool isHead_;
    int status_ = StatusOK;
    bool wroteHeader_ = false;
    bool committed_ = false;
    bool chunked_ = false;
    bool bodyAllowed_ = true;
    bool closeAfter_ = false;
    int64_t declared_ = -1;
    int64_t written_ = 0;
    Error err_;
};

io::ReadResult BodyState::Read(std::span<uint8_t> p) {
    if (detached_) return {0, ErrBodyReadAfterClose};
    if (ContinuePending()) {
        // Once the final answer is on its way the client sends the body
        // after its own wait; "100 Continue" would come too late.
        continueSent_ = true;
        if (writer_ && !writer_->Committed() && !cs_.sendRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
            return fail(io::ErrUnexpectedEOF);
        }
    }
    return read(p);
}

io::ReadResult BodyState::read(std::span<uint8_t> p) {
    if (done_) return {0, io::ErrEOF};
    if (err_) return {0, err_};
    if (p.empty()) return {};
    const size_t cap = cs_.opts.MaxHeaderBytes + kReadBufSize;
    if (!chunked_) {
        size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(p.size())));
        size_t n = 0;
        if (cs_.buffered() == 0 && want >= kDirectReadMin) {
            auto r = cs_.conn.Read(p.first(want));
            if (r.n == 0) return fail(r.err);
            n = r.n;
        } else {
            if (cs_.buffered() == 0 && !cs_.fill(cap)) return fail(cs_.readErr);
            n = std::min(want, cs_.buffered());
            std::memcpy(p.data(), cs_.in.data() + cs_.r, n);
            cs_.r += n;
        }
        remaining_ -= static_cast<int64_t>(n);
        if (remaining_ == 0) {
            done_ = true;
            return {n, io::ErrEOF};
        }
        return {n, {}};
    }
    parser_->dst = p.data();
    parser_->dstCap = p.size();
    parser_->dstLen = 0;
    for (;;) {
        if (cs_.buffered() > 0) {
            error_code ec;
            size_t n = parser_->put(boost::asio::const_buffer(cs_.data(), cs_.buffered()), ec);
            cs_.r += n;
            if (parser_->is_done()) {
                done_ = true;
                return {parser_->dstLen, io::ErrEOF};
            }
            if (ec && ec != bhttp::error::need_more) return failFraming();
            if (parser_->dstLen > 0) return {parser_->dstLen, {}};
            if (!ec) continue;
        }
        if (!cs_.fill(cap)) return fail(cs_.readErr);
    }
}

void sendErrorAnswer(ConnServer& cs, int status, std::string_view detail) {
    std::string line = StatusLine(status);
    std::string out = "HTTP/1.1 " + line +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + line;
    if (!detail.empty()) {
        out += ": ";
        out += detail;
    }
    cs.sendRaw(out);
}

enum class HeadOutcome { kOk, kClosed, kFailed };

// Reads one request head into `req`. On failure the error answer has been sent.
HeadOutcome readHead(ConnServer& cs, HeadParser& p, Request& req) {
    const ServerOptions& o = cs.opts;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.MaxHeaderBytes, UINT32_MAX)));
    p.body_limit(boost::none);
    const size_t cap = o.MaxHeaderBytes + kReadBufSize;
    bool any = cs.buffered() > 0;
    for (;;) {
        if (cs.buffered() > 0) {
            error_code ec;
            size_t n = p.put(boost::asio::const_buffer(cs.data(), cs.buffered()), ec);
            cs.r += n;
            if (!ec) break;
            if (ec != bhttp::error::need_more) {
                int status = p.errStatus;
                if (status == 0 && ec == bhttp::error::bad_version) status = StatusHTTPVersionNotSupported;
                if (status == 0 && ec == bhttp::error::header_limit) {
                    status = p.gotLine ? StatusRequestHeaderFieldsTooLarge : StatusRequestURITooLong;
                }
                if (status == 0) status = StatusBadRequest;
                sendErrorAnswer(cs, status, p.errText);
                return HeadOutcome::kFailed;
            }
            if (!p.gotLine) {
                std::string_view pending(cs.data(), cs.buffered());
                size_t eol = pending.find('\n');
                if ((eol == std::string_view::npos && pending.size() > o.MaxRequestLineBytes) ||
                    (eol != std::string_view::npos && eol > o.MaxRequestLineBytes)) {
                    sendErrorAnswer(cs, StatusRequestURITooLong, "");
                    return HeadOutcome::kFailed;
                }
            }
        }
        if (!cs.fill(cap)) {
            // A client that closes between requests ends the connection quietly.
            if (!any && cs.buffered() == 0) return HeadOutcome::kClosed;
            if (cs.readErr == io::ErrEOF || cs.readErr == ErrTimeout) return HeadOutcome::kClosed;
            sendErrorAnswer(cs, StatusRequestHeaderFieldsTooLarge, "");
            return HeadOutcome::kFailed;
        }
        any = true;
    }

    // The head parsed: check what the parser leaves to us.
    auto refuse = [&](int status, std::string_view text) {
        sendErrorAnswer(cs, status, text);
        return HeadOutcome::kFailed;
    };
    if (p.version >= 20) return refuse(StatusHTTPVersionNotSupported, "");
    if (p.version < 10) return refuse(StatusBadRequest, "unsupported protocol version");
    req.ProtoMajor = p.version / 10;
    req.ProtoMinor = p.version % 10;
    req.Proto = req.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
    req.RequestURI = p.target;
    auto u = ParseRequestURI(p.target);
    if (!u.ok()) return refuse(StatusBadRequest, "malformed request target");
    req.URL = std::move(*u);
    if (req.Host.empty()) req.Host = req.URL.Host;
    // HTTP/1.1 requires the field itself (it may be empty).
    if (req.ProtoMinor >= 1 && !p.hostSeen && req.URL.Host.empty()) {
        return refuse(StatusBadRequest, "missing required Host header");
    }
    const auto& te = req.Header.Values("Transfer-Encoding");
    if (!te.empty()) {
        if (te.size() != 1 || !EqualFold(TrimSpace(te[0]), "chunked") || !p.chunked()) {
            return refuse(StatusNotImplemented, "unsupported transfer encoding");
        }
        req.TransferEncoding = {"chunked"};
    }
    if (p.chunked()) {
        req.ContentLength = -1;
    } else if (auto cl = p.content_length()) {
        if (*cl > static_cast<uint64_t>(INT64_MAX)) return refuse(StatusBadRequest, "bad Content-Length");
        req.ContentLength = static_cast<int64_t>(*cl);
    }
    std::string expect = req.Header.Get("Expect");
    if (!expect.empty()) {
        if (EqualFold(TrimSpace(expect), "100-continue") && req.ProtoMinor >= 1) {
            p.expect100 = true;
        } else {
            return refuse(StatusExpectationFailed, "");
        }
    }
    req.Close = req.ProtoMinor == 0 ? !p.keepAliveToken : p.closeToken;
    return HeadOutcome::kOk;
}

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
    }
}

}  // namespace

void ServeConn(Conn& conn, const ServerOptions& options) {
    std::unique_ptr<TLSConn> tlsConn;
    Conn* c = &conn;
    std::optional<TLSState> tls;
    if (options.TLS) {
        auto t = options.TLS->Handshake(conn);
        if (!t.ok()) return;
        tlsConn = std::move(*t);
        tls = tlsConn->State();
        c = tlsConn.get();
    }
    ConnServer cs(*c, options);
    cs.tls = std::move(tls);
    cs.remote = conn.RemoteAddr();
    uint64_t watchId = 0;
    bool watched = HangupMonitor::Get().Add(conn.Fd(), cs.watch, watchId);
    // The negotiated protocol picks the connection server; HTTP/2 joins here.
    serveHTTP1(cs);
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
    bool closed = false;     // guarded by mu
    std::set<Conn*> active;  // guarded by mu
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
    ::shutdown(s_->lfd, SHUT_RDWR);
    if (s_->acceptor.joinable()) s_->acceptor.join();
    ::close(s_->lfd);
    s_->wg.Wait();
}

}  // namespace vorex::http
