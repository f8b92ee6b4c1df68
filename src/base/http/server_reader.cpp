// Reading requests: the head through Boost.Beast's parser after our own
// checks of its line endings and request line, and bodies straight into the
// handler's buffer, each phase under its own read time-out.
#include "base/http/server_reader.h"

#include <algorithm>

#include "base/http/server_writer.h"

namespace vorex::http::h1 {

// ---- ConnServer -----------------------------------------------------------------

ConnServer::ConnServer(Conn& c, const ServerOptions& o) : conn(c), opts(o) {
    // The first request's head counts from the moment the connection is served.
    StartHead();
}

void ConnServer::StartHead() {
    phase_ = ReadPhase::kHead;
    headDeadline_ = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.ReadHeaderTimeout);
}

bool ConnServer::armTimeout() {
    Duration d{0};
    switch (phase_) {
        case ReadPhase::kIdle: d = opts.IdleTimeout; break;
        case ReadPhase::kBody: d = opts.BodyReadTimeout; break;
        case ReadPhase::kHead:
            if (opts.ReadHeaderTimeout > Duration::zero()) {
                d = std::chrono::duration_cast<Duration>(headDeadline_ - std::chrono::steady_clock::now());
                if (d <= Duration::zero()) return false;
            }
            break;
    }
    if (d < Duration::zero()) d = Duration::zero();
    if (d != armed_) {
        conn.SetReadTimeout(d);
        armed_ = d;
    }
    return true;
}

io::ReadResult ConnServer::readConn(std::span<uint8_t> p) {
    if (!armTimeout()) return {0, ErrTimeout};
    return conn.Read(p);
}

bool ConnServer::fill(size_t cap) {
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
        size_t want = in.size() == 0 ? ConnBuffer::kStandardSize : in.size() * 2;
        if (!in.Resize(std::min(cap, want))) {
            readErr = Error::New("http: out of memory for the read buffer");
            return false;
        }
    }
    auto res = readConn({in.data() + w, in.size() - w});
    if (res.n == 0) {
        readErr = res.err ? res.err : io::ErrUnexpectedEOF;
        return false;
    }
    w += res.n;
    return true;
}

void ConnServer::releaseIdle(bool all) {
    if (buffered() == 0) {
        in.Release();
        r = w = 0;
    }
    if (all || out.capacity() > kKeepOutBufMax) std::string().swap(out);
    if (all || body.capacity() > kKeepOutBufMax) std::string().swap(body);
}

// ---- request bodies ---------------------------------------------------------------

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
    cs_.StartBody();
    const size_t cap = cs_.opts.MaxHeaderBytes + ConnBuffer::kStandardSize;
    if (!chunked_) {
        size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(p.size())));
        size_t n = 0;
        if (cs_.buffered() == 0 && want >= kDirectReadMin) {
            auto r = cs_.readConn(p.first(want));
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
        if (cs_.buffered() > 0 && cs_.buffered() >= chunkNeed_) {
            error_code ec;
            size_t n = parser_->put(boost::asio::const_buffer(cs_.data(), cs_.buffered()), ec);
            cs_.r += n;
            if (parser_->is_done()) {
                done_ = true;
                return {parser_->dstLen, io::ErrEOF};
            }
            if (ec && ec != bhttp::error::need_more) return failFraming();
            // The parser is given the same bytes again only with more after
            // them, and never fewer than the shortest rest of a chunked body
            // ("0" CRLF CRLF): having seen the last chunk's line it asserts
            // that much, so a client sending "0\r\n" and one more byte
            // apart would otherwise abort the process.
            chunkNeed_ = ec ? std::max(cs_.buffered() + 1, kMinChunkedRest) : 0;
            if (parser_->dstLen > 0) return {parser_->dstLen, {}};
            if (!ec) continue;
        }
        if (!cs_.fill(cap)) return fail(cs_.readErr);
    }
}

// ---- request heads ----------------------------------------------------------------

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

namespace {

// "HTTP/" digit "." digit.
bool wellFormedVersion(std::string_view v) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

// The request line without its CR: method, target and version separated by
// single spaces. A space inside the target would otherwise pass as a bad
// version.
bool wellFormedRequestLine(std::string_view line) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    if (line.find(' ', sp2 + 1) != std::string_view::npos) return false;
    return wellFormedVersion(line.substr(sp2 + 1));
}

// Checks the line endings of the head as its bytes arrive: every LF ends a
// CRLF, and the first line is a request line. The parser would read a bare LF
// as the end of the version, or wait for a CRLF that never comes.
class headScanner {
public:
    enum class Verdict { kMore, kEnd, kBad };

    // Looks at the pending head bytes not yet looked at.
    Verdict Scan(std::string_view pending) {
        for (; checked_ < pending.size(); ++checked_) {
            if (pending[checked_] != '\n') continue;
            if (checked_ == 0 || pending[checked_ - 1] != '\r') return Verdict::kBad;
            if (!lineSeen_) {
                lineSeen_ = true;
                if (!wellFormedRequestLine(pending.substr(0, checked_ - 1))) return Verdict::kBad;
            } else if (checked_ >= 3 && pending.substr(checked_ - 3, 4) == "\r\n\r\n") {
                return Verdict::kEnd;
            }
        }
        return Verdict::kMore;
    }

    // The parser took `n` bytes off the front of the pending head.
    void Consumed(size_t n) { checked_ -= std::min(n, checked_); }

private:
    size_t checked_ = 0;  // bytes of the pending head already looked at
    bool lineSeen_ = false;
};

}  // namespace

HeadOutcome readHead(ConnServer& cs, HeadParser& p, Request& req) {
    const ServerOptions& o = cs.opts;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.MaxHeaderBytes, UINT32_MAX)));
    p.body_limit(boost::none);
    const size_t cap = o.MaxHeaderBytes + ConnBuffer::kStandardSize;
    bool any = cs.buffered() > 0;
    if (any && cs.Phase() != ReadPhase::kHead) cs.StartHead();
    headScanner scanner;
    bool headEnded = false;
    for (;;) {
        if (cs.buffered() > 0) {
            std::string_view pending(cs.data(), cs.buffered());
            if (!headEnded) {
                auto verdict = scanner.Scan(pending);
                if (verdict == headScanner::Verdict::kBad) {
                    sendErrorAnswer(cs, StatusBadRequest, "malformed request line or line ending");
                    return HeadOutcome::kFailed;
                }
                headEnded = verdict == headScanner::Verdict::kEnd;
            }
            error_code ec;
            size_t n = p.put(boost::asio::const_buffer(cs.data(), cs.buffered()), ec);
            cs.r += n;
            scanner.Consumed(n);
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
                size_t eol = pending.find('\n');
                if ((eol == std::string_view::npos && pending.size() > o.MaxRequestLineBytes) ||
                    (eol != std::string_view::npos && eol > o.MaxRequestLineBytes)) {
                    sendErrorAnswer(cs, StatusRequestURITooLong, "");
                    return HeadOutcome::kFailed;
                }
            }
        }
        if (!cs.fill(cap)) {
            // A client that closes between requests, or stays silent or too
            // slow, ends the connection quietly.
            if (!any && cs.buffered() == 0) return HeadOutcome::kClosed;
            if (cs.readErr == io::ErrEOF || cs.readErr == ErrTimeout) return HeadOutcome::kClosed;
            sendErrorAnswer(cs, StatusRequestHeaderFieldsTooLarge, "");
            return HeadOutcome::kFailed;
        }
        // After an idle wait the head's time counts from its first byte.
        if (!any && cs.Phase() == ReadPhase::kIdle) cs.StartHead();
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
        // HTTP/1.0 has no chunked framing: a peer that sends it there may be
        // framing the body differently from a proxy in front of us.
        if (req.ProtoMinor == 0) return refuse(StatusBadRequest, "transfer encoding in an HTTP/1.0 request");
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

}  // namespace vorex::http::h1
