// A connection for the harnesses that serve raw client bytes: the client sent
// the input and then closed its side; what the server writes is dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/http/conn.h"
#include "base/http/handler.h"

namespace vorex::fuzz {

class MemConn final : public http::Conn {
public:
    // Reads hand out at most `maxRead` bytes each.
    MemConn(const uint8_t* data, size_t size, size_t maxRead) : data_(data), size_(size), maxRead_(maxRead) {}

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (off_ >= size_) return {0, io::ErrEOF};
        size_t n = std::min({p.size(), size_ - off_, maxRead_});
        std::copy_n(data_ + off_, n, p.data());
        off_ += n;
        return {n, {}};
    }
    io::WriteResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
    Error Close() override { return {}; }
    void Shutdown() override { off_ = size_; }
    void SetReadTimeout(Duration) override {}
    int Fd() const override { return -1; }
    std::string RemoteAddr() const override { return "127.0.0.1:50000"; }
    std::string LocalAddr() const override { return "127.0.0.1:9000"; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t maxRead_;
    size_t off_ = 0;
};

// The connection harnesses' handler: reads the whole body and answers with
// what it saw.
inline void EchoRequest(http::ResponseWriter& w, http::Request& r) {
    uint8_t buf[512];
    size_t total = 0;
    for (;;) {
        auto res = r.Body->Read(buf);
        total += res.n;
        if (res.err) break;
    }
    w.Header().Set("X-Seen", std::to_string(total));
    std::string reply = r.Method + " " + r.URL.Path + " " + r.Host;
    (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
}

}  // namespace vorex::fuzz
