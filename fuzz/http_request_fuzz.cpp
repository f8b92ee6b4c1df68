// The HTTP/1.1 connection server over bytes from a client: any input is
// served, answered with an error or dropped, never a crash or a hang. The
// handler reads the whole body and answers with what it saw.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/http/server.h"

namespace {

// A connection whose client sent `in` and then closed its side; what the
// server writes is dropped.
class MemConn final : public vorex::http::Conn {
public:
    MemConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    vorex::io::ReadResult Read(std::span<uint8_t> p) override {
        if (off_ >= size_) return {0, vorex::io::ErrEOF};
        // Small reads: the parser must cope with a head split anywhere.
        size_t n = std::min({p.size(), size_ - off_, size_t{7}});
        std::copy_n(data_ + off_, n, p.data());
        off_ += n;
        return {n, {}};
    }
    vorex::io::WriteResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
    vorex::Error Close() override { return {}; }
    void Shutdown() override { off_ = size_; }
    void SetReadTimeout(vorex::Duration) override {}
    int Fd() const override { return -1; }
    std::string RemoteAddr() const override { return "127.0.0.1:1"; }
    std::string LocalAddr() const override { return "127.0.0.1:2"; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vorex::http::ServerOptions opts = [] {
        vorex::http::ServerOptions o;
        o.MaxHeaderBytes = 4096;
        o.MaxRequestLineBytes = 1024;
        o.Handler = [](vorex::http::ResponseWriter& w, vorex::http::Request& r) {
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
        };
        return o;
    }();
    MemConn conn(data, size);
    vorex::http::ServeConn(conn, opts);
    return 0;
}
