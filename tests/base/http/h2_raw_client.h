// A small HTTP/2-over-TLS client that writes frames by hand, for tests that
// play a hostile or careless peer: floods, resets, endless header blocks, a
// client that never reads. Header blocks are compressed with the library's
// encoder; everything else is raw frames.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/conn.h"

namespace vorex::http::testing {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct RawFrame {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t stream = 0;
    std::string payload;
    // The error code of RST_STREAM and GOAWAY.
    uint32_t ErrorCode() const {
        size_t at = type == NGHTTP2_GOAWAY ? 4 : 0;
        if (payload.size() < at + 4) return 0;
        auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(payload[at + i])); };
        return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    }
};

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(payload.size() >> 16));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    f += be32(stream & 0x7fffffff);
    f += payload;
    return f;
}

inline std::string settingsFrame(std::vector<std::pair<uint16_t, uint32_t>> entries = {}) {
    std::string p;
    for (auto [id, v] : entries) {
        p.push_back(static_cast<char>(id >> 8));
        p.push_back(static_cast<char>(id));
        p += be32(v);
    }
    return frame(NGHTTP2_SETTINGS, 0, 0, p);
}

class RawH2Client {
public:
    // Connects to `addr` over TLS offering `alpn` ("h2" alone by default),
    // certificate unchecked. Null on failure.
    static std::unique_ptr<RawH2Client> Dial(const std::string& addr, std::string_view alpn = "\x02h2") {
        // Writes to a connection the server closed fail instead of ending the test.
        ::signal(SIGPIPE, SIG_IGN);
        ConnOptions o;
        auto c = DialTCP(addr, o);
        if (!c.ok()) return nullptr;
        auto cl = std::unique_ptr<RawH2Client>(new RawH2Client(std::move(*c)));
        timeval tv{10, 0};
        setsockopt(cl->tcp_->Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(cl->tcp_->Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        cl->ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_alpn_protos(cl->ctx_, reinterpret_cast<const unsigned char*>(alpn.data()),
                                static_cast<unsigned>(alpn.size()));
        cl->ssl_ = SSL_new(cl->ctx_);
        SSL_set_fd(cl->ssl_, cl->tcp_->Fd());
        SSL_set_tlsext_host_name(cl->ssl_, "localhost");
        if (SSL_connect(cl->ssl_) != 1) return nullptr;
        nghttp2_hd_deflate_new(&cl->deflater_, 4096);
        nghttp2_hd_inflate_new(&cl->inflater_);
        return cl;
    }

    ~RawH2Client() {
        if (deflater_) nghttp2_hd_deflate_del(deflater_);
        if (inflater_) nghttp2_hd_inflate_del(inflater_);
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    std::string ALPN() const {
        const unsigned char* p = nullptr;
        unsigned n = 0;
        SSL_get0_alpn_selected(ssl_, &p, &n);
        return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
    }

    // False once a write failed (the server closed, or stopped reading
    // for longer than the socket's send time-out).
    bool Send(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            size_t n = 0;
            if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n) != 1) {
                ERR_clear_error();
                return false;
            }
            done += n;
        }
        return true;
    }

    // Hangs up: the server reads the end of the stream (no TLS close).
    void Disconnect() { tcp_->Shutdown(); }

    // The connection preface with our SETTINGS.
    bool Start(std::vector<std::pair<uint16_t, uint32_t>> settings = {}) {
        return Send(std::string(kClientPreface) + settingsFrame(std::move(settings)));
    }

    // The compressed header block of a GET of `path` plus `extra` fields.
    std::string HeaderBlock(const std::string& method, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        std::vector<std::pair<std::string, std::string>> all = {
            {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
        all.insert(all.end(), extra.begin(), extra.end());
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : all) {
            nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                           n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
        ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                          nva.data(), nva.size());
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    std::string Request(uint32_t stream, const std::string& method, const std::string& path, bool endStream,
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (endStream ? NGHTTP2_FLAG_END_STREAM : 0);
        return frame(NGHTTP2_HEADERS, flags, stream, HeaderBlock(method, path, extra));
    }

    // The fields of a HEADERS frame's block (END_HEADERS set), in order.
    std::vector<std::pair<std::string, std::string>> Decode(const RawFrame& f) {
        std::vector<std::pair<std::string, std::string>> out;
        std::string_view block = f.payload;
        if (f.flags & NGHTTP2_FLAG_PADDED)
            block = block.substr(1, block.size() - 1 - static_cast<uint8_t>(block[0]));
        if (f.flags & NGHTTP2_FLAG_PRIORITY) block = block.substr(5);
        const auto* in = reinterpret_cast<const uint8_t*>(block.data());
        size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (n < 0) break;
            in += n;
            left -= static_cast<size_t>(n);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                 std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                break;
            }
            if (n == 0 && left == 0) break;
        }
        return out;
    }

    // The ":status" of the next HEADERS frame on `stream` ("" when the
    // stream was reset or the connection ended first).
    std::string StatusOf(uint32_t stream) {
        for (;;) {
            auto f = Next();
            if (!f || f->type == NGHTTP2_GOAWAY) return "";
            if (f->stream != stream) {
                // Other streams' header blocks go through the decoder too: its table follows them all.
                if (f->type == NGHTTP2_HEADERS) (void)Decode(*f);
                continue;
            }
            if (f->type == NGHTTP2_RST_STREAM) return "";
            if (f->type != NGHTTP2_HEADERS) continue;
            for (auto& [n, v] : Decode(*f)) {
                if (n == ":status" && v != "100") return v;
            }
        }
    }

    // The next frame, or none once the connection ended or `timeout` passed
    // without one.
    std::optional<RawFrame> Next(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (buf_.size() < 9 || buf_.size() < 9 + frameLen()) {
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            char tmp[16384];
            size_t n = 0;
            if (SSL_read_ex(ssl_, tmp, sizeof tmp, &n) != 1) {
                int e = SSL_get_error(ssl_, 0);
                ERR_clear_error();
                if ((e == SSL_ERROR_SYSCALL || e == SSL_ERROR_WANT_READ) && errno == EAGAIN) continue;
                return std::nullopt;
            }
            buf_.append(tmp, n);
        }
        RawFrame f;
        size_t len = frameLen();
        f.type = static_cast<uint8_t>(buf_[3]);
        f.flags = static_cast<uint8_t>(buf_[4]);
        f.stream = (static_cast<uint32_t>(static_cast<uint8_t>(buf_[5])) << 24 |
                    static_cast<uint32_t>(static_cast<uint8_t>(buf_[6])) << 16 |
                    static_cast<uint32_t>(static_cast<uint8_t>(buf_[7])) << 8 |
                    static_cast<uint32_t>(static_cast<uint8_t>(buf_[8]))) &
                   0x7fffffff;
        f.payload = buf_.substr(9, len);
        buf_.erase(0, 9 + len);
        return f;
    }

    // Reads frames until one of `type` arrives (returned) or the connection ends.
    std::optional<RawFrame> Until(uint8_t type, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            auto f = Next(timeout);
            if (!f) return std::nullopt;
            if (f->type == type) return f;
        }
        return std::nullopt;
    }

    // True when the server ends the connection (GOAWAY, or the stream's end)
    // within `timeout`; frames before are dropped.
    bool EndsWithin(std::chrono::seconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            auto f = Next(timeout);
            if (!f || f->type == NGHTTP2_GOAWAY) return true;
        }
        return false;
    }

private:
    explicit RawH2Client(std::unique_ptr<TCPConn> tcp) : tcp_(std::move(tcp)) {}
    size_t frameLen() const {
        return static_cast<size_t>(static_cast<uint8_t>(buf_[0])) << 16 |
               static_cast<size_t>(static_cast<uint8_t>(buf_[1])) << 8 | static_cast<uint8_t>(buf_[2]);
    }

    std::unique_ptr<TCPConn> tcp_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    nghttp2_hd_deflater* deflater_ = nullptr;
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::string buf_;
};

}  // namespace vorex::http::testing
