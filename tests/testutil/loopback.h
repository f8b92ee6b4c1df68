// Loopback addresses for tests of network clients: a port that was free a
// moment ago (for a server the test starts), and one that refuses
// connections for as long as its object lives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vorex::testutil {

namespace detail {
// A socket bound to a free loopback port, and that port.
inline int boundLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}
}  // namespace detail

inline int freeLoopbackPort() {
    int port = 0;
    ::close(detail::boundLoopback(port));
    return port;
}

// Bound and never listening, so no server started beside the test can take
// the port the way it can take a port returned by freeLoopbackPort.
class RefusingAddr {
public:
    RefusingAddr() : fd_(detail::boundLoopback(port_)) {}
    ~RefusingAddr() { ::close(fd_); }
    RefusingAddr(const RefusingAddr&) = delete;
    RefusingAddr& operator=(const RefusingAddr&) = delete;

    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;
    int fd_;
};

}  // namespace vorex::testutil
