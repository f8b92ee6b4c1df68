// What only the lean client does: its own answer framing, the retry on a
// pooled connection the server had closed, early answers to a streamed body
// and the URLs it refuses. What it shares with Client is tested on both in
// client_integration_test.cpp.
#include "base/http/plain_client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/test_util.h"
#include "base/task.h"

namespace vorex::http {
namespace {

// A listener whose every connection runs `serve(fd, n)` (n counts the
// connections from 0) on a task of its own.
class RawServer {
public:
    explicit RawServer(std::function<void(int fd, int n)> serve) : serve_(std::move(serve)) {
        auto fd = ListenTCP("127.0.0.1:0");
        EXPECT_TRUE(fd.ok());
        lfd_ = fd.ok() ? *fd : -1;
        addr_ = SocketLocalAddr(lfd_);
        go([this] {
            for (int n = 0;; ++n) {
                int cfd = ::accept(lfd_, nullptr, nullptr);
                if (cfd < 0 || stop_) {
                    if (cfd >= 0) ::close(cfd);
                    break;
                }
                conns_++;
                go([this, cfd, n] {
                    serve_(cfd, n);
                    ::close(cfd);
                });
            }
            ended_->Close();
        });
    }
    ~RawServer() {
        stop_ = true;
        ::shutdown(lfd_, SHUT_RDWR);
        (void)ended_->WaitFor(std::chrono::seconds(10));
        ::close(lfd_);
    }
    std::string URL() const { return "http://" + addr_; }
    int Connections() const { return conns_; }

private:
    std::function<void(int, int)> serve_;
    int lfd_ = -1;
    std::string addr_;
    std::atomic<bool> stop_{false};
    std::atomic<int> conns_{0};
    std::shared_ptr<Signal> ended_ = std::make_shared<Signal>();
};

// Reads one request head (and nothing after it); false when the peer closed.
bool readHead(int fd) {
    std::string in;
    char c;
    while (in.size() < 4 || in.compare(in.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::read(fd, &c, 1) != 1) return false;
        in.push_back(c);
    }
    return true;
}

void writeAll(int fd, const std::string& s) {
    (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

Result<std::string> call(PlainClient& c, const std::string& url, const std::string& method = "GET") {
    ClientRequest req;
    req.Method = method;
    req.URL = url;
    auto resp = c.Do(Context(), std::move(req));
    if (!resp.ok()) return resp.err();
    auto body = io::ReadAll(*resp->Body);
    if (!body.ok()) return body.err();
    return std::to_string(resp->StatusCode) + " " + std::string(body->begin(), body->end());
}

// Each answer below goes out on a connection of its own; what the caller
// reads of it, and whether the connection went back to the pool (a second
// call on it then gets the same answer on the same connection).
TEST(PlainClient, AnswersOfEveryFraming) {
    struct Case {
        const char* name;
        const char* method;
        std::string answer;
        std::string want;  // "<status> <body>", or "error: <what>"
        bool pooled;
    } cases[] = {
        {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200 hello", true},
        {"chunked with extension and trailer", "GET",
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: "
         "v\r\n\r\n",
         "201 abcde", true},
        {"to the end of the connection", "GET", "HTTP/1.1 200 OK\r\n\r\nuntil close", "200 until close",
         false},
        {"closing answer", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
         "200 ok", false},
        {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "204 ", true},
        {"head with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "200 ", true},
        {"interim answer first", "GET",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz", "200 z", true},
        {"truncated length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         "error: unexpected EOF", false},
        {"truncated chunks", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         "error: unexpected EOF", false},
        {"malformed status line", "GET", "HTTP/1.1 2x0 OK\r\n\r\n", "error: malformed", false},
        {"empty reply", "GET", "", "error: empty reply", false},
        {"head too large", "GET", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n",
         "error: malformed", false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        const std::string answer = cs.answer;
        const bool closeAfter = !cs.pooled;
        RawServer srv([answer, closeAfter](int fd, int) {
            while (readHead(fd)) {
                writeAll(fd, answer);
                if (closeAfter) break;
            }
            ::shutdown(fd, SHUT_WR);
        });
        ClientOptions o;
        o.ProxyFromEnvironment = false;
        PlainClient c(o);
        for (int round = 0; round < 2; ++round) {
            auto got = call(c, srv.URL() + "/x", cs.method);
            const std::string text = got.ok() ? *got : "error: " + got.err().Message();
            if (std::string(cs.want).starts_with("error: ")) {
                EXPECT_NE(text.find(std::string(cs.want).substr(7)), std::string::npos) << text;
                if (!got.ok() && std::string(cs.want).find("unexpected EOF") == std::string::npos) {
                    EXPECT_TRUE(IsTransportError(got.err())) << text;
                }
            } else {
                EXPECT_EQ(text, cs.want);
            }
        }
        EXPECT_EQ(srv.Connections(), cs.pooled ? 1 : 2);
    }
}

// A pooled connection the server closes after reading the next request,
// without a byte of answer: a request held whole goes again on a new
// connection; one whose body streamed fails, since its body is gone.
TEST(PlainClient, ARequestHeldWholeIsSentAgainWhenItsPooledConnectionWasClosed) {
    RawServer srv([](int fd, int n) {
        if (!readHead(fd)) return;
        if (n == 0) {
            writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
            if (!readHead(fd)) return;
            return;  // closed without answering the second request
        }
        char buf[4096];
        (void)!::read(fd, buf, sizeof buf);  // whatever body came
        writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nretry");
    });
    ClientOptions o;
    o.ProxyFromEnvironment = false;
    PlainClient c(o);
    EXPECT_EQ(*call(c, srv.URL() + "/a"), "200 first");
    const std::string body = "{\"record\":1}";
    io::BytesReader rb(io::AsBytes(body));
    ClientRequest req;
    req.Method = "POST";
    req.URL = srv.URL() + "/b";
    req.Body = &rb;
    req.ContentLength = static_cast<int64_t>(body.size());
    req.BodyInMemory = true;
    auto resp = c.Do(Context(), std::move(req));
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    auto got = io::ReadAll(*resp->Body);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(got->begin(), got->end()), "retry");
    EXPECT_EQ(srv.Connections(), 2);

    // The same with a streamed body: no second try.
    RawServer once([](int fd, int n) {
        if (!readHead(fd)) return;
        if (n == 0) {
            writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
            (void)readHead(fd);
        }
    });
    EXPECT_EQ(*call(c, once.URL() + "/a"), "200 first");
    testing::PatternReader pr(1000);
    ClientRequest streamed;
    streamed.Method = "PUT";
    streamed.URL = once.URL() + "/b";
    streamed.Body = &pr;
    streamed.ContentLength = 1000;
    auto failed = c.Do(Context(), std::move(streamed));
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(IsTransportError(failed.err())) << failed.err().Message();
    EXPECT_EQ(once.Connections(), 1);
}

// A server that answers without reading a large body: the caller gets that
// answer, the rest of the body is not sent, and the connection is not reused.
TEST(PlainClient, AnEarlyAnswerEndsAStreamedBody) {
    auto srv = testing::startServer([](ResponseWriter& w, Request&) {
        w.WriteHeader(StatusForbidden);
        ignoreError(w.WriteString("no").err, "test");
    });
    ASSERT_TRUE(srv);
    ClientOptions o;
    o.ProxyFromEnvironment = false;
    PlainClient c(o);
    for (int64_t declared : {int64_t{256} << 20, int64_t{-1}}) {
        testing::PatternReader pr(256 << 20);
        ClientRequest req;
        req.Method = "PUT";
        req.URL = srv->URL() + "/big";
        req.Body = &pr;
        req.ContentLength = declared;
        auto resp = c.Do(Context(), std::move(req));
        ASSERT_TRUE(resp.ok()) << resp.err().Message();
        EXPECT_EQ(resp->StatusCode, StatusForbidden);
        auto got = io::ReadAll(*resp->Body);
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(std::string(got->begin(), got->end()), "no");
    }
    EXPECT_EQ(*call(c, srv->URL() + "/after"), "403 no");
}

TEST(PlainClient, ServesPlainHTTPOnly) {
    ClientOptions o;
    o.ProxyFromEnvironment = false;
    EXPECT_TRUE(PlainClient::Serves(o, "http://127.0.0.1:9000/vorex/lock/v1/lock?"));
    EXPECT_TRUE(PlainClient::Serves(o, "HTTP://node1:9000"));
    ClientOptions redirects = o;
    redirects.FollowRedirects = true;
    EXPECT_FALSE(PlainClient::Serves(redirects, "http://127.0.0.1:9000/"));
    for (const char* url :
         {"https://127.0.0.1:9000/", "http://user:pw@127.0.0.1/", "http:///path", "ftp://x/", "http://h/a b",
          "http://h/x#frag", "http://h/\r\nX: y", "not a url"}) {
        EXPECT_FALSE(PlainClient::Serves(o, url)) << url;
        PlainClient c(o);
        ClientRequest req;
        req.URL = url;
        auto resp = c.Do(Context(), std::move(req));
        ASSERT_FALSE(resp.ok()) << url;
        EXPECT_TRUE(IsTransportError(resp.err())) << url;
    }
    // A method that is not a token never reaches the request line.
    PlainClient c(o);
    for (const std::string& method :
         {std::string("GE T"), std::string("GET\r\nX-Injected: 1"), std::string("GE\0T", 4)}) {
        ClientRequest req;
        req.Method = method;
        req.URL = "http://127.0.0.1:1/x";
        auto resp = c.Do(Context(), std::move(req));
        ASSERT_FALSE(resp.ok());
        EXPECT_NE(resp.err().Message().find("invalid method"), std::string::npos) << resp.err().Message();
    }
}

// The parser's harness entry reads an answer from a socket as a call does.
TEST(PlainClient, AnswerReaderOnASocket) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    writeAll(sv[1], "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
    ::shutdown(sv[1], SHUT_WR);
    auto n = ReadPlainAnswerForTest(sv[0], "GET");
    ASSERT_TRUE(n.ok()) << n.err().Message();
    EXPECT_EQ(*n, 4);
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
}  // namespace vorex::http
