// The lean HTTP client's answer reader over bytes from a server: any input is
// read to an answer, an error or the end, never a crash or a hang. The first
// byte picks the request's method (HEAD answers have no body).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/http/plain_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A socket buffer holds it whole, so one thread can write it all first.
    if (size == 0 || size > 100000) return 0;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    size_t off = 1;
    while (off < size) {
        ssize_t n = ::send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);
    (void)vorex::http::ReadPlainAnswerForTest(sv[0], (data[0] & 1) ? "HEAD" : "GET");
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
}
