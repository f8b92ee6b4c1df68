// The reading side of the HTTP/1.1 connection server: the per-connection
// state with its read buffer and read time-outs, the request head's parser,
// and the request body as the handler reads it.
//
// Internal to the connection server (src/base/http/server*.cpp); includes
// Boost.Beast. Thread safety: everything here belongs to the connection's
// thread, except PeerWatch (see hangup_monitor.h).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/conn.h"
#include "base/http/conn_buffer.h"
#include "base/http/handler.h"
#include "base/http/hangup_monitor.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/strings.h"

namespace vorex::http::h1 {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// Body bytes kept before the first send: an answer that fits is sent with an
// exact Content-Length in one write.
constexpr size_t kWriteBufSize = 16 * 1024;
// Reads at least this large go straight into the handler's buffer.
constexpr size_t kDirectReadMin = 16 * 1024;
// An unread request body up to this size is read and dropped after the
// handler, to keep the connection; a longer one closes it.
constexpr int64_t kMaxPostHandlerDrain = 256 * 1024;
// Reused answer buffers that grew beyond this are given back after the request.
constexpr size_t kKeepOutBufMax = 4 * kWriteBufSize;

inline std::string_view sv(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// What the connection is waiting for; each phase has its own read time-out.
enum class ReadPhase { kIdle, kHead, kBody };

// ---- per-connection state -------------------------------------------------------

struct ConnServer {
    ConnServer(Conn& c, const ServerOptions& o);

    Conn& conn;
    const ServerOptions& opts;
    std::optional<TLSState> tls;
    std::string remote;
    std::shared_ptr<PeerWatch> watch = std::make_shared<PeerWatch>();

    ConnBuffer in;
    size_t r = 0;  // unread bytes are in[r, w)
    size_t w = 0;
    Error readErr;  // the connection's read error, sticky

    // Reused between requests.
    std::string out;
    std::string body;

    // The connection ends with a request body left unread (an answer given
    // before it): it is closed lingering (lingerBeforeClose).
    bool lingerOnClose = false;

    size_t buffered() const { return w - r; }
    const char* data() const { return reinterpret_cast<const char*>(in.data() + r); }

    // Waiting for a request: the idle time-out until its first byte; the head
    // must then be complete within the header time-out.
    void StartIdle() { phase_ = ReadPhase::kIdle; }
    void StartHead();
    void StartBody() { phase_ = ReadPhase::kBody; }
    ReadPhase Phase() const { return phase_; }

    // Reads more bytes into `in`, growing it up to `cap`; false on the end of
    // the stream, a time-out or an error (readErr).
    bool fill(size_t cap);
    // One read from the connection under the current phase's time-out.
    io::ReadResult readConn(std::span<uint8_t> p);
    // Gives the read buffer back while nothing is buffered (between requests)
    // and drops answer buffers that grew large, or all of them with `all`.
    void releaseIdle(bool all = false);

    bool sendRaw(std::string_view s) { return !conn.Write(io::AsBytes(s)).err; }

private:
    // Sets the connection's read time-out for the next read; false when the
    // head's time is already up.
    bool armTimeout();

    ReadPhase phase_ = ReadPhase::kHead;
    std::chrono::steady_clock::time_point headDeadline_;
    Duration armed_{-1};  // the time-out set on the connection, -1: none set yet
};

// The request head's parser; for chunked bodies it also decodes the body into
// the buffer of the body read in progress.
class HeadParser final : public bhttp::basic_parser<true> {
public:
    HeadParser(Request& req, size_t maxLine, size_t maxFields)
        : req_(req), maxLine_(maxLine), maxFields_(maxFields) {}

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
    void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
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

    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

    void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value, error_code& ec) override {
        if (headerDone) return;  // trailer fields are not passed on
        if (++fields_ > maxFields_) {
            errStatus = StatusRequestHeaderFieldsTooLarge;
            errText = "too many header fields";
            ec = bhttp::error::header_limit;
            return;
        }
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
        req_.Header.AddExact(key, std::string(v));  // already in canonical form
    }

    void on_header_impl(error_code&) override { headerDone = true; }
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view, error_code&) override { return 0; }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
        size_t n = std::min(body.size(), dstCap - dstLen);
        if (n > 0) std::memcpy(dst + dstLen, body.data(), n);
        dstLen += n;
        return n;
    }

    void on_finish_impl(error_code&) override {}

    Request& req_;
    const size_t maxLine_;
    const size_t maxFields_;
    size_t fields_ = 0;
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
    // The client asked for "100 Continue" before a body that is empty: that
    // interim answer still has to precede the final one, since some clients
    // otherwise take the final answer for the interim one they waited for and
    // misread the next answer on the connection.
    bool ContinueOwed() const { return expect100_ && !continueSent_ && done_; }
    void ContinueSent() { continueSent_ = true; }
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
    // Bytes to gather before the chunk parser runs again (see read).
    static constexpr size_t kMinChunkedRest = 5;
    size_t chunkNeed_ = 0;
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

// Sends a plain-text error answer and asks for the connection to close.
void sendErrorAnswer(ConnServer& cs, int status, std::string_view detail);

enum class HeadOutcome { kOk, kClosed, kFailed };

// Reads one request head into `req`. On failure the error answer has been sent.
HeadOutcome readHead(ConnServer& cs, HeadParser& p, Request& req);

}  // namespace vorex::http::h1
