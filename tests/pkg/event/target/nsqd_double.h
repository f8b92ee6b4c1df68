// A loopback stand-in for an NSQ daemon, speaking the part of its protocol
// that a producer uses: the magic "  V2", IDENTIFY with its feature answer,
// the TLS upgrade, PUB, NOP, and the response and error frames, with
// heartbeats on request. It records what every connection sent, so tests
// hold the producer to the protocol (a contract test: no daemon is
// packaged for Debian).
//
// Thread safety: one thread per accepted connection; the records are read
// under the double's lock.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/conn.h"
#include "base/http/tls.h"
#include "base/io.h"

namespace vorex::target::testing {

struct NSQDBehaviour {
    bool negotiate = true;  // answer IDENTIFY with a JSON feature list (else "OK")
    bool offerTLS = false;  // set "tls_v1" in that list when the client asks for it
    std::shared_ptr<http::ServerTLS> tls;
    std::string errorFrame;       // answer every PUB with this error (else "OK")
    bool heartbeatFirst = false;  // send a heartbeat before answering a PUB
};

class NSQDDouble {
public:
    using Behaviour = NSQDBehaviour;
    struct Record {
        std::string magic;
        nlohmann::json identify;
        bool upgraded = false;
        std::vector<std::pair<std::string, std::string>> pubs;  // topic, body
        int nops = 0;
    };

    NSQDDouble() : NSQDDouble(Behaviour{}) {}
    explicit NSQDDouble(Behaviour b) : b_(std::move(b)) {
        auto fd = http::ListenTCP("127.0.0.1:0");
        EXPECT_TRUE(fd.ok());
        fd_ = *fd;
        addr_ = http::SocketLocalAddr(fd_);
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard<std::mutex> l(mu_);
                records_.emplace_back();
                size_t i = records_.size() - 1;
                workers_.emplace_back([this, c, i] { serve(c, i); });
            }
        });
    }
    ~NSQDDouble() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::vector<std::thread> ws;
        {
            std::lock_guard<std::mutex> l(mu_);
            ws.swap(workers_);
        }
        for (auto& w : ws) w.join();
    }
    NSQDDouble(const NSQDDouble&) = delete;
    NSQDDouble& operator=(const NSQDDouble&) = delete;

    const std::string& addr() const { return addr_; }
    std::vector<Record> Records() {
        std::lock_guard<std::mutex> l(mu_);
        return records_;
    }

private:
    static std::string frame(int32_t type, const std::string& data) {
        uint32_t size = static_cast<uint32_t>(data.size() + 4);
        std::string out;
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((size >> s) & 0xff));
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<char>((static_cast<uint32_t>(type) >> s) & 0xff));
        return out + data;
    }
    static bool readLine(io::Reader& r, std::string& line) {
        line.clear();
        uint8_t c;
        while (!io::ReadFull(r, std::span<uint8_t>(&c, 1)).err) {
            if (c == '\n') return true;
            line.push_back(static_cast<char>(c));
        }
        return false;
    }
    static bool readBody(io::Reader& r, std::string& body) {
        uint8_t sz[4];
        if (io::ReadFull(r, sz).err) return false;
        body.resize((size_t(sz[0]) << 24) | (size_t(sz[1]) << 16) | (size_t(sz[2]) << 8) | sz[3]);
        return !io::ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size())).err;
    }
    static bool send(http::Conn& c, const std::string& s) {
        return !c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())).err;
    }

    void serve(int fd, size_t i) {
        http::TCPConn tcp(fd, http::ConnOptions{std::chrono::seconds(20), std::chrono::seconds(20), {}, {}});
        http::Conn* c = &tcp;
        std::unique_ptr<http::TLSConn> tlsConn;
        std::string magic(4, '\0');
        if (io::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(magic.data()), 4)).err) return;
        update(i, [&](Record& r) { r.magic = magic; });
        std::string line, body;
        while (readLine(*c, line)) {
            if (line == "IDENTIFY") {
                if (!readBody(*c, body)) return;
                auto j = nlohmann::json::parse(body, nullptr, false);
                update(i, [&](Record& r) { r.identify = j; });
                bool upgrade = b_.offerTLS && j.is_object() && j.value("tls_v1", false);
                std::string answer =
                    b_.negotiate ? nlohmann::json{{"max_msg_size", 1048576}, {"tls_v1", upgrade}}.dump()
                                 : "OK";
                if (!send(*c, frame(0, answer))) return;
                if (upgrade) {
                    auto t = b_.tls->Handshake(tcp);
                    if (!t.ok()) return;
                    tlsConn = std::move(*t);
                    c = tlsConn.get();
                    update(i, [&](Record& r) { r.upgraded = true; });
                    if (!send(*c, frame(0, "OK"))) return;
                }
            } else if (line.rfind("PUB ", 0) == 0) {
                if (!readBody(*c, body)) return;
                update(i, [&](Record& r) { r.pubs.emplace_back(line.substr(4), body); });
                if (b_.heartbeatFirst) {
                    if (!send(*c, frame(0, "_heartbeat_"))) return;
                    if (!readLine(*c, line) || line != "NOP") return;
                    update(i, [&](Record& r) { ++r.nops; });
                }
                if (!b_.errorFrame.empty()) {
                    (void)send(*c, frame(1, b_.errorFrame));
                    return;  // the daemon ends a connection after such an error
                }
                if (!send(*c, frame(0, "OK"))) return;
            } else if (line == "NOP") {
                update(i, [&](Record& r) { ++r.nops; });
            } else {
                (void)send(*c, frame(1, "E_INVALID invalid command"));
                return;
            }
        }
    }

    template <class F>
    void update(size_t i, F f) {
        std::lock_guard<std::mutex> l(mu_);
        f(records_[i]);
    }

    const Behaviour b_;
    int fd_ = -1;
    std::string addr_;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;  // guarded by mu_
    std::vector<Record> records_;       // guarded by mu_
};

}  // namespace vorex::target::testing
