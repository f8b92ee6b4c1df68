// The connection server over a scripted in-memory connection: the client's
// bytes arrive in exactly the pieces given, so splits that TCP would merge
// can be tested.
#include "base/http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorex::http {
namespace {

// Hands out one piece per read, then the end of the stream; keeps what the server writes.
class ScriptedConn final : public Conn {
public:
    explicit ScriptedConn(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (next_ >= pieces_.size()) return {0, io::ErrEOF};
        std::string& piece = pieces_[next_];
        size_t n = std::min(p.size(), piece.size());
        std::copy_n(piece.data(), n, p.data());
        piece.erase(0, n);
        if (piece.empty()) ++next_;
        return {n, {}};
    }
    io::WriteResult Write(std::span<const uint8_t> p) override {
        written.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    Error Close() override { return {}; }
    void Shutdown() override { next_ = pieces_.size(); }
    void SetReadTimeout(Duration) override {}
    int Fd() const override { return -1; }
    std::string RemoteAddr() const override { return "127.0.0.1:1"; }
    std::string LocalAddr() const override { return "127.0.0.1:2"; }

    std::string written;

private:
    std::vector<std::string> pieces_;
    size_t next_ = 0;
};

TEST(ServeConn, ChunkedBodySplitAnywhere) {
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::string wantBody;  // what the handler read; "!" when the read failed
    } cases[] = {
        // The last chunk's line, then a byte on its own: the parser must not
        // be handed fewer bytes than it insists on.
        {"last chunk then one byte", {head, "0\r\n", "h"}, "!"},
        {"last chunk then its end", {head, "0\r\n", "\r", "\n"}, ""},
        {"byte by byte", {head, "3", "\r", "\n", "a", "b", "c", "\r", "\n", "0", "\r", "\n", "\r", "\n"}, "abc"},
        {"after data, last chunk split", {head, "2\r\nxy\r\n", "0\r\n", "\r\n"}, "xy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        ServerOptions o;
        o.Handler = [&](ResponseWriter& w, Request& r) {
            auto body = io::ReadAll(*r.Body);
            got = body.ok() ? std::string(body->begin(), body->end()) : "!";
            ignoreError(w.WriteString("done").err, "test");
        };
        ScriptedConn conn(c.pieces);
        ServeConn(conn, o);
        EXPECT_EQ(got, c.wantBody);
        EXPECT_EQ(conn.written.find("HTTP/1.1 200 OK\r\n"), 0u) << conn.written;
    }
}

}  // namespace
}  // namespace vorex::http
