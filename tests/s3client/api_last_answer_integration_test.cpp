// The answer an earlier attempt got is kept when the last attempt fails in
// transport: a loopback double that answers once with 503 SlowDown and then
// hangs up on every connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/s3client_test_env.h"

namespace vorex::s3client {
namespace {

using namespace testing;

// Serves connections one at a time on its own thread. The first gets a complete 503 answer; every
// later one is accepted and closed without a byte, which the client sees as a transport failure.
class HangUpAfterOneAnswer {
public:
    HangUpAfterOneAnswer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address was zeroed, so the port is 0 and the system picks a free one. `getsockname`
        // then reads back which.
        socklen_t len = sizeof(a);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because `serve()` uses the listening socket at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~HangUpAfterOneAnswer() {
        // The thread must have ended before the socket is closed, or it could poll a descriptor
        // that is no longer its own.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop look at `stop_` regularly; without it the destructor
            // could wait forever for a connection.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // The old value is compared, so just the first connection sees 0.
            if (connections_++ == 0) {
                std::string req;
                char buf[4096];
                // Reads up to the blank line that ends the headers; the GET has no body to wait
                // for.
                while (req.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
                const std::string body = errorDoc("SlowDown");
                // Closing the connection forces the next attempt to open a new one, which is then
                // hung up on.
                const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/xml\r\n"
                                           "Connection: close\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body;
                (void)!::write(c, answer.data(), answer.size());
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    // Both atomics are shared between the serving thread and the test's thread.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST(ExecuteMethod, KeepsTheLastAnswerWhenTheFinalAttemptFailsInTransport) {
    HangUpAfterOneAnswer server;
    InstantClock clock;
    auto c = clientOf(server.addr(), false, clock);
    requestMetadata md;
    md.bucketName = "bucket";
    md.objectName = "obj";
    // Without a given region the lookup would use up the only answer.
    md.bucketLocation = "us-east-1";
    auto r = c->executeMethod(Context::Background(), "GET", md);
    // Error and response are both set: the error from the last attempt, the response from the
    // earlier one.
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message().find("127.0.0.1"), std::string::npos) << r.err.Message();
    ASSERT_TRUE(r.resp.has_value());
    EXPECT_EQ(r.resp->StatusCode, 503);
    EXPECT_EQ(ToErrorResponse(httpRespToErrorResponse(&*r.resp, "bucket", "obj")).Code, "SlowDown");
    EXPECT_GE(server.connections(), 2);
}

}  // namespace
}  // namespace vorex::s3client
