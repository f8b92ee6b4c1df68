// The HTTP/2 connection server over bytes from a client (the connection
// preface is given, the frames are the input): any input is served, refused
// with a stream or connection error, or dropped, never a crash, a hang or a
// leak. The handler reads the whole body and answers with what it saw.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/http/http2.h"
#include "base/http/server.h"
#include "fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vorex::http::ServerOptions opts = [] {
        vorex::http::ServerOptions o;
        o.MaxHeaderBytes = 4096;
        o.MaxHeaderFields = 64;
        o.IdleTimeout = std::chrono::milliseconds(200);
        o.HTTP2.MaxConcurrentStreams = 8;
        o.HTTP2.StreamWindow = 1 << 16;
        o.HTTP2.ConnectionWindow = 1 << 18;
        o.HTTP2.StreamSendBuffer = 1 << 14;
        o.HTTP2.ConnectionSendBuffer = 1 << 16;
        // Answers the input's window settings hold back end soon.
        o.HTTP2.StreamStallTimeout = std::chrono::milliseconds(50);
        o.Handler = vorex::fuzz::EchoRequest;
        return o;
    }();
    static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::vector<uint8_t> in(kPreface.begin(), kPreface.end());
    in.insert(in.end(), data, data + size);
    // Reads of any size: frames split anywhere.
    size_t maxRead = size > 0 ? 1 + data[0] % 97 : 1;
    vorex::fuzz::MemConn conn(in.data(), in.size(), maxRead);
    vorex::http::ServeHTTP2(conn, opts, std::nullopt);
    return 0;
}
