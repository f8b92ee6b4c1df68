// The writing side of the HTTP/1.1 connection server: the ResponseWriter
// that frames a handler's answer (exact Content-Length when it fits the
// buffer, chunked otherwise, or the end of the stream for HTTP/1.0).
//
// Internal to the connection server. Thread safety: belongs to the
// connection's thread; ClientGone may be asked from the handler's tasks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/http/handler.h"
#include "base/http/server_reader.h"

namespace vorex::http::h1 {

class HTTP1Writer final : public ResponseWriter {
public:
    HTTP1Writer(ConnServer& cs, Request& req, BodyState& body);

    http::Header& Header() override { return header_; }
    void WriteHeader(int code) override;
    io::WriteResult Write(std::span<const uint8_t> p) override;
    Error Flush() override;

    bool ClientGone() const override { return static_cast<bool>(err_) || cs_.watch->Gone(); }
    bool HeaderWritten() const override { return wroteHeader_; }

    bool Committed() const { return committed_; }
    bool CloseAfter() const { return closeAfter_ || static_cast<bool>(err_); }

    // Ends the answer after the handler returned.
    void Finish();

    // An answer for a handler that failed before sending anything.
    void Reset();

private:
    void commit(bool final);
    void frameBuffered();

    // Sends the head, the buffered bytes and `p`.
    Error sendBody(std::span<const uint8_t> p);

    bool sendOut();
    Error setErr(Error e);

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

}  // namespace vorex::http::h1
