/*
 * Turns what a handler writes into one framed answer on the connection. Body bytes gather in buf_;
 * commit chooses the framing once and puts the head into out_, which sendOut then empties onto the
 * connection. Until that choice is made, Finish can still give a short answer its exact length,
 * while an overflowing Write or a Flush forces the choice early. The first send error stays in
 * err_ and stops later calls.
 */
#include "base/http/server_writer.h"

#include <cstdio>

#include "base/http/answer_head.h"
#include "base/strings.h"
#include "base/time.h"

namespace vorex::http::h1 {

namespace {

// Formats the date at most once per second and thread; the start value -1 makes the first call
// format it.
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

// A chunk's size line: 16384 gives "4000\r\n". A 64-bit size needs at most 16 digits, so 20 bytes
// also hold the line end and the terminator.
void appendHex(std::string& out, size_t n) {
    char buf[20];
    int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
    out.append(buf, static_cast<size_t>(len));
}

}  // namespace

HTTP1Writer::HTTP1Writer(ConnServer& cs, Request& req, BodyState& body)
    : cs_(cs), req_(req), body_(body), out_(cs.out), buf_(cs.body), isHead_(req.Method == MethodHead) {
    out_.clear();
    buf_.clear();
}

// The first code that FixAnswerHead accepts wins. sent_ is a copy, so header changes the handler
// makes afterwards no longer reach the answer.
void HTTP1Writer::WriteHeader(int code) {
    if (wroteHeader_) return;
    sent_ = header_;
    AnswerHead head;
    if (!FixAnswerHead(code, sent_, head)) return;
    wroteHeader_ = true;
    status_ = head.Status;
    bodyAllowed_ = head.BodyAllowed;
    declared_ = head.Declared;
}

io::WriteResult HTTP1Writer::Write(std::span<const uint8_t> p) {
    if (!wroteHeader_) WriteHeader(StatusOK);
    if (err_) return {0, err_};
    if (!bodyAllowed_) return {0, ErrBodyNotAllowed};
    if (isHead_) return {p.size(), {}};
    // A write past the declared length is refused whole: with 10 declared and 8 written, 3 more
    // bytes send nothing.
    if (declared_ >= 0 && written_ + static_cast<int64_t>(p.size()) > declared_) return {0, ErrContentLength};
    written_ += static_cast<int64_t>(p.size());
    if (buf_.size() + p.size() <= kWriteBufSize) {
        buf_.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    if (!committed_) commit(false);
    if (Error e = sendBody(p)) return {0, e};
    return {p.size(), {}};
}

Error HTTP1Writer::Flush() {
    if (!wroteHeader_) WriteHeader(StatusOK);
    if (err_) return err_;
    // More body may follow, so without a declared length this settles on chunks or on closing at
    // the end.
    if (!committed_) commit(false);
    return sendBody({});
}

void HTTP1Writer::Finish() {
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
    // With 100 bytes declared and 60 written, the client still waits for 40; only closing ends
    // that answer.
    if (declared_ >= 0 && written_ < declared_ && bodyAllowed_ && !isHead_) closeAfter_ = true;
}

// Valid only before commit, since committed_ and chunked_ keep their values.
void HTTP1Writer::Reset() {
    header_.Clear();
    sent_.Clear();
    out_.clear();
    buf_.clear();
    wroteHeader_ = false;
    declared_ = -1;
    written_ = 0;
    closeAfter_ = true;
}

void HTTP1Writer::commit(bool final) {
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
        // Nothing was sent yet, so buf_ holds the whole body and its size is the exact length.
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
    // Comes after every step that can set closeAfter_, because the head must announce the close.
    // HTTP/1.0 closes by default, so keeping the connection has to be stated there.
    if (closeAfter_) {
        h.Set("Connection", "close");
    } else if (req_.ProtoMinor == 0) {
        h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", httpDate());
    if (body_.ContinueOwed()) {
        out_ += "HTTP/1.1 100 Continue\r\n\r\n";
        body_.ContinueSent();
    }
    out_ += "HTTP/1.1 ";
    out_ += StatusLine(status_);
    out_ += "\r\n";
    h.AppendWire(out_);
    out_ += "\r\n";
}

void HTTP1Writer::frameBuffered() {
    // An empty chunk would read as the end of the body.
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

Error HTTP1Writer::sendBody(std::span<const uint8_t> p) {
    frameBuffered();
    if (!p.empty()) {
        if (chunked_) appendHex(out_, p.size());
        if (out_.size() + p.size() <= kWriteBufSize) {
            out_.append(reinterpret_cast<const char*>(p.data()), p.size());
            if (chunked_) out_ += "\r\n";
        } else {
            // What is in out_ must go first. With 100 buffered bytes and a chunked p of 20000,
            // out_ carries the "64" chunk and the line "4e20", then p is sent without copying.
            if (!sendOut()) return err_;
            if (auto r = cs_.conn.Write(p); r.err) return setErr(r.err);
            if (chunked_) out_ += "\r\n";  // goes out with the next send
            return {};
        }
    }
    if (!sendOut()) return err_;
    return {};
}

bool HTTP1Writer::sendOut() {
    if (out_.empty()) return true;
    auto r = cs_.conn.Write(io::AsBytes(out_));
    // Cleared on failure too, so a broken send is never repeated.
    out_.clear();
    if (r.err) {
        ignoreError(setErr(r.err), "kept in err_ and seen by the next call");
        return false;
    }
    return true;
}

Error HTTP1Writer::setErr(Error e) {
    err_ = e;
    // Wakes whoever watches the peer, as a failed send means the answer can't arrive.
    cs_.watch->Fire();
    return err_;
}
}  // namespace vorex::http::h1
