// The HTTP/1.1 connection server over bytes from a client: any input is
// served, answered with an error or dropped, never a crash or a hang. The
// handler reads the whole body and answers with what it saw.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/http/server.h"
#include "fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vorex::http::ServerOptions opts = [] {
        vorex::http::ServerOptions o;
        o.MaxHeaderBytes = 4096;
        o.MaxRequestLineBytes = 1024;
        o.Handler = vorex::fuzz::EchoRequest;
        return o;
    }();
    // Small reads: the parser must cope with a head split anywhere.
    vorex::fuzz::MemConn conn(data, size, 7);
    vorex::http::ServeConn(conn, opts);
    return 0;
}
