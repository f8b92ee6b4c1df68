// Helpers for the HTTP tests: raw exchanges on a socket and patterned streams.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/conn.h"
#include "base/http/server.h"
#include "base/io.h"

namespace vorex::http::testing {

inline std::unique_ptr<SimpleServer> startServer(Handler h, ServerOptions o = {}) {
    o.Handler = std::move(h);
    auto s = SimpleServer::Start("127.0.0.1:0", std::move(o));
    EXPECT_TRUE(s.ok()) << s.err().Message();
    return s.ok() ? std::move(*s) : nullptr;
}

// Reads from `c` until the peer closes (or 10 s pass without data).
inline std::string readToEnd(Conn& c) {
    std::string out;
    uint8_t buf[16 * 1024];
    for (;;) {
        auto r = c.Read(buf);
        out.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) break;
    }
    return out;
}

// Sends `raw` on a new connection and returns everything the server sends
// until it closes the connection.
inline std::string rawExchange(const std::string& addr, const std::string& raw) {
    ConnOptions o;
    o.ReadTimeout = std::chrono::seconds(10);
    auto c = DialTCP(addr, o);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return "";
    EXPECT_FALSE((*c)->Write(io::AsBytes(raw)).err);
    return readToEnd(**c);
}

// A node that is frozen: it accepts connections (the system completes them)
// and never reads or answers on them.
class FrozenNode {
public:
    FrozenNode() {
        auto fd = http::ListenTCP("127.0.0.1:0");
        EXPECT_TRUE(fd.ok());
        fd_ = *fd;
        addr_ = http::SocketLocalAddr(fd_);
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard<std::mutex> l(mu_);
                conns_.push_back(c);
            }
        });
    }
    ~FrozenNode() {
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        for (int c : conns_) ::close(c);
    }
    std::string URL() const { return "http://" + addr_; }
    size_t Accepted() {
        std::lock_guard<std::mutex> l(mu_);
        return conns_.size();
    }

private:
    int fd_ = -1;
    std::string addr_;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> conns_;  // guarded by mu_
};

inline uint8_t patternByte(int64_t i) {
    return static_cast<uint8_t>((i * 31 + 7) ^ (i >> 13));
}

// `n` bytes of a fixed pattern, handed out in reads of at most `chunk` bytes.
class PatternReader final : public io::Reader {
public:
    explicit PatternReader(int64_t n, size_t chunk = 1 << 20) : n_(n), chunk_(chunk) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (off_ >= n_) return {0, io::ErrEOF};
        size_t k = static_cast<size_t>(
            std::min<int64_t>({static_cast<int64_t>(p.size()), n_ - off_, static_cast<int64_t>(chunk_)}));
        for (size_t i = 0; i < k; ++i) p[i] = patternByte(off_ + static_cast<int64_t>(i));
        off_ += static_cast<int64_t>(k);
        return {k, {}};
    }

private:
    int64_t n_;
    size_t chunk_;
    int64_t off_ = 0;
};

// Counts bytes and checks them against the pattern.
class PatternChecker final : public io::Writer {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override {
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i] != patternByte(n + static_cast<int64_t>(i)) && firstBad < 0)
                firstBad = n + static_cast<int64_t>(i);
        }
        n += static_cast<int64_t>(p.size());
        return {p.size(), {}};
    }
    int64_t n = 0;
    int64_t firstBad = -1;
};

}  // namespace vorex::http::testing
