// The idle-connection side of bench/http/run.sh: opens N connections to a
// server, makes one GET on each (so each is a kept-alive connection waiting
// for its next request), prints "ready N" and holds them for the given
// number of seconds.
//
//   vorex_http_bench_idle_client 127.0.0.1:8080 10000 30
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/conn.h"
#include "base/io.h"

using namespace vorex;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST:PORT N SECONDS\n", argv[0]);
        return 2;
    }
    const std::string addr = argv[1];
    const int n = std::atoi(argv[2]);
    const int hold = std::atoi(argv[3]);
    const std::string get = "GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::vector<std::unique_ptr<http::TCPConn>> conns;
    http::ConnOptions o;
    o.ReadTimeout = std::chrono::seconds(10);
    uint8_t buf[4096];
    for (int i = 0; i < n; ++i) {
        auto c = http::DialTCP(addr, o);
        if (!c.ok()) {
            std::fprintf(stderr, "idle client: connection %d: %s\n", i, c.err().Message().c_str());
            return 1;
        }
        if ((*c)->Write(io::AsBytes(get)).err) return 1;
        // Both servers answer "ok" in one small packet.
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos || !got.ends_with("ok")) {
            auto r = (*c)->Read(buf);
            if (r.err) {
                std::fprintf(stderr, "idle client: connection %d: %s\n", i, r.err.Message().c_str());
                return 1;
            }
            got.append(reinterpret_cast<char*>(buf), r.n);
        }
        conns.push_back(std::move(*c));
    }
    std::printf("ready %d\n", n);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    return 0;
}
