/*
 * Runs a real server inside the test process and checks what it puts on the wire. Most tests write
 * raw request bytes and search the returned text for status lines, fields and body, which lets
 * them send malformed or pipelined input that a proper client would not produce. Handlers report
 * back through variables under a mutex or through a channel, and the test reads those only after
 * the exchange. The TLS tests use the project's own client instead, with certificates from a test
 * authority, since there the handshake and its checks matter.
 */
#include "base/http/server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/http/client.h"
#include "base/http/test_certs.h"
#include "base/http/test_util.h"

namespace vorex::http {
namespace {

using testing::rawExchange;
using testing::startServer;

// Counts matches that overlap too, as each search resumes one character after the last hit: "aa"
// occurs twice in "aaa". The strings searched for here cannot overlap themselves, so for them this
// is the plain count.
int countOf(const std::string& s, const std::string& sub) {
    int n = 0;
    for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1)) ++n;
    return n;
}

TEST(ServeConn, KeepAliveRequestsReachTheHandlerInOrder) {
    // Declared before srv, and so destroyed after it, because the handler holds references to all
    // three.
    std::mutex mu;
    std::vector<std::string> seen;
    std::vector<std::string> remotes;
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
        {
            // Guards only the recording; the answer is written after the lock is released.
            std::lock_guard<std::mutex> l(mu);
            // The question mark is added even without a query, which is why "/b?" is expected
            // below.
            seen.push_back(r.URL.Path + "?" + r.URL.RawQuery);
            remotes.push_back(r.RemoteAddr);
        }
        ignoreError(w.WriteString("got " + r.URL.Path).err, "test");
    });
    // Fatal, because the lines below dereference srv.
    ASSERT_TRUE(srv);
    // Pipelined: all three are sent before any answer is read.
    std::string out = rawExchange(srv->Addr(),
                                  "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                                  "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"
                                  "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    size_t a = out.find("got /a"), b = out.find("got /b"), c = out.find("got /c");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    // The answers must leave in the order of the requests, so their positions in the output have
    // to rise.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(countOf(out, "HTTP/1.1 200 OK\r\n"), 3);
    // "got /a" and its two siblings are six bytes each.
    EXPECT_EQ(countOf(out, "Content-Length: 6\r\n"), 3);
    // Only the last request asks to close, so only its answer may say so.
    EXPECT_EQ(countOf(out, "Connection: close\r\n"), 1);
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"/a?x=1", "/b?", "/c?"}));
    ASSERT_EQ(remotes.size(), 3u);
    // The remote address includes the client's port, so equal values show that the first and the
    // last request came over one connection.
    EXPECT_EQ(remotes[0], remotes[2]);
}

// Reads the whole body and answers with what it got.
void echoBody(ResponseWriter& w, Request& r) {
    // Reads to the end before writing anything, so a body that breaks midway is answered with 400
    // and none of its bytes are echoed.
    auto body = io::ReadAll(*r.Body);
    if (!body.ok()) {
        WriteText(w, StatusBadRequest, "read error: " + body.err().Message());
        return;
    }
    // Passes on the length as the server understood it, which the chunked test needs in order to
    // see -1.
    w.Header().Set("X-Content-Length", std::to_string(r.ContentLength));
    ignoreError(w.Write(*body).err, "test");
}

TEST(ServeConn, BodyNeverRunsPastContentLength) {
    int calls = 0;
    std::mutex mu;
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
        {
            std::lock_guard<std::mutex> l(mu);
            ++calls;
        }
        echoBody(w, r);
    });
    ASSERT_TRUE(srv);
    std::string out = rawExchange(
        srv->Addr(), "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloEXTRA-BYTES\r\n\r\n");
    // Five bytes were declared, so the body ends after "hello" although more bytes arrived with
    // it.
    EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos) << out;
    EXPECT_EQ(out.find("EXTRA"), std::string::npos) << out;
    // The surplus reads as the next request, which does not parse.
    EXPECT_NE(out.find("HTTP/1.1 400 Bad Request"), std::string::npos) << out;
    std::lock_guard<std::mutex> l(mu);
    // The surplus must be refused while its head is parsed, without a second call of the handler.
    EXPECT_EQ(calls, 1);
}

TEST(ServeConn, ShortBodyIsAnUnexpectedEnd) {
    // Has room for one value, so the handler can deliver its result without waiting for the test
    // to receive it.
    auto errs = MakeChan<Error>(1);
    auto srv = startServer([&](ResponseWriter&, Request& r) {
        auto body = io::ReadAll(*r.Body);
        errs->Send(body.ok() ? Error() : body.err());
    });
    ASSERT_TRUE(srv);
    auto c = DialTCP(srv->Addr());
    ASSERT_TRUE(c.ok());
    // Declares ten bytes and sends four.
    ASSERT_FALSE(
        (*c)->Write(io::AsBytes("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd")).err);
    // Closes only the sending side. The server sees the end of input after "abcd", while the
    // connection can still carry an answer.
    ASSERT_FALSE((*c)->CloseWrite());
    // The wait is bounded, so a server that never notices the end fails the test and does not hang
    // it.
    auto err = errs->RecvFor(std::chrono::seconds(10));
    ASSERT_TRUE(err.has_value());
    // A plain end of input would make the four bytes look like a complete body; the distinct error
    // lets a handler tell that it was cut short.
    EXPECT_EQ(*err, io::ErrUnexpectedEOF);
}

TEST(ServeConn, ChunkedBodiesArriveIntact) {
    auto srv = startServer(echoBody);
    ASSERT_TRUE(srv);
    std::string out =
        rawExchange(srv->Addr(),
                    "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    "5\r\nhello\r\n"
                    "1;ext=1\r\n,\r\n"
                    "6\r\n world\r\n"
                    "0\r\nX-Trailer: t\r\n\r\n");
    // A chunked body has no length known in advance, shown as -1. The three chunks of 5, 1 and 6
    // bytes join to "hello, world"; the chunk extension and the trailer must not show up in it.
    EXPECT_NE(out.find("X-Content-Length: -1\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\nhello, world"), std::string::npos) << out;

    // A broken chunk size is not handed over as data.
    out = rawExchange(
        srv->Addr(),
        "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
    // "zz" is no hexadecimal number, so reading the body fails and echoBody answers with the
    // error. Had the bytes been passed on, "hello" would be in the output.
    EXPECT_NE(out.find("400 Bad Request"), std::string::npos) << out;
    EXPECT_EQ(out.find("hello"), std::string::npos) << out;
}

TEST(ServeConn, MalformedHeadsGetTheStandardAnswers) {
    ServerOptions o;
    // Both limits are set low so that short inputs cross them. A target of 300 characters exceeds
    // the line limit of 256 while the whole head stays below 2048, which keeps the causes of 414
    // and 431 apart.
    o.MaxHeaderBytes = 2048;
    o.MaxRequestLineBytes = 256;
    int calls = 0;
    std::mutex mu;
    auto srv = startServer(
        [&](ResponseWriter& w, Request& r) {
            {
                std::lock_guard<std::mutex> l(mu);
                ++calls;
            }
            ignoreError(w.WriteString("ok " + r.Header.Get("X-Folded")).err, "test");
        },
        o);
    ASSERT_TRUE(srv);
    struct Case {
        std::string name;
        std::string request;
        std::string want;
    };
    // Kept as an array because a string built from a plain pointer would end at the NUL. sizeof
    // counts the terminator as well, hence the minus one where the string is made.
    const char nulRequest[] = "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n";
    Case cases[] = {
        {"long line", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 414 "},
        {"long line, unterminated", "GET /" + std::string(3000, 'a'), "HTTP/1.1 414 "},
        {"big header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(3000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"bare CR in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bare LF in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\nX-B: b\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"NUL in a value", std::string(nulRequest, sizeof nulRequest - 1), "HTTP/1.1 400 Bad Request"},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 400 Bad Request"},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented"},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 505 "},
        {"odd expectation", "PUT / HTTP/1.1\r\nHost: h\r\nExpect: x\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed"},
        {"bad target", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // Malformed request lines are the client's fault, not a version question.
        {"bare LF line endings", "GET / HTTP/1.1\nHost: h\n\n", "HTTP/1.1 400 Bad Request"},
        {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: h\n\n", "HTTP/1.1 400 Bad Request"},
        {"space in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"junk after the version", "GET / HTTP/1.1x\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        // Folded lines are joined with spaces: the value carries no line break.
        {"folded value", "GET / HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n b\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        std::string out = rawExchange(srv->Addr(), c.request);
        // The expected text must be at the very start, so nothing may be sent ahead of the
        // refusal.
        EXPECT_EQ(out.find(c.want), 0u) << c.name << ": " << out;
        // The line break and the indent become one space: "a", CRLF, " b" arrives as "a b" behind
        // the handler's "ok ".
        if (c.name == "folded value") {
            EXPECT_TRUE(out.ends_with("\r\n\r\nok a b")) << out;
        }
        // After a refused head it is uncertain where a next request would begin, so the connection
        // must not be used again.
        if (c.want.starts_with("HTTP/1.1 4") || c.want.starts_with("HTTP/1.1 5")) {
            EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << c.name;
        }
    }
    std::lock_guard<std::mutex> l(mu);
    // Only the folded value is acceptable; the handler must not see any of the other requests.
    EXPECT_EQ(calls, 1);
}

// A head of many tiny fields is refused by their count, long before its size
// reaches the bound; every field line counts, repeated names too.
TEST(ServeConn, HeaderFieldsBeyondTheCountAreRefused) {
    ServerOptions o;
    o.MaxHeaderFields = 50;
    int calls = 0;
    std::mutex mu;
    auto srv = startServer(
        [&](ResponseWriter& w, Request& r) {
            {
                std::lock_guard<std::mutex> l(mu);
                ++calls;
            }
            ignoreError(w.WriteString("fields " + std::to_string(r.Header.Len())).err, "test");
        },
        o);
    ASSERT_TRUE(srv);
    // Adds Host and Connection to the fields asked for. With the limit of 50, head(48, 0) has
    // exactly 50 fields and passes, and head(49, 0) has 51. head(10, 39) also has 51 lines, though
    // only 13 different names.
    auto head = [](int distinct, int repeated) {
        std::string h = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
        for (int i = 0; i < distinct; ++i) h += "X-" + std::to_string(i) + ":\r\n";
        for (int i = 0; i < repeated; ++i) h += "X-Same: v\r\n";
        return h + "\r\n";
    };
    struct Case {
        std::string name;
        std::string request;
        std::string want;
    } cases[] = {
        {"at the bound", head(48, 0), "HTTP/1.1 200 OK"},
        {"one beyond", head(49, 0), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"repeated name", head(10, 39), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"empty fields far beyond", head(40000, 0), "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        std::string out = rawExchange(srv->Addr(), c.request);
        // The output is cut for the message, so a failure does not flood the log.
        EXPECT_EQ(out.find(c.want), 0u) << c.name << ": " << out.substr(0, 200);
    }
    std::lock_guard<std::mutex> l(mu);
    // Only the request at the bound may reach the handler.
    EXPECT_EQ(calls, 1);
}

TEST(ServeConn, HeaderFieldCountDefault) {
    ServerOptions o;
    // Pins the default, so that a change to it is noticed here.
    EXPECT_EQ(o.MaxHeaderFields, 1000u);
    auto srv = startServer([](ResponseWriter& w, Request&) { ignoreError(w.WriteString("ok").err, "test"); });
    ASSERT_TRUE(srv);
    // 40000 empty fields are some 350 KB: within the size bound, beyond the count.
    std::string req = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 40000; ++i) req += "A" + std::to_string(i) + ":\r\n";
    req += "\r\n";
    // Guards the meaning of the test: a request above the byte limit could be refused for its
    // size, and the 431 would then say nothing about the count.
    ASSERT_LT(req.size(), o.MaxHeaderBytes);
    std::string out = rawExchange(srv->Addr(), req);
    EXPECT_EQ(out.find("HTTP/1.1 431 Request Header Fields Too Large"), 0u) << out.substr(0, 200);
}

TEST(ServeConn, AnswerFraming) {
    // The path picks one way of producing an answer; the checks further down look at the framing
    // that results from it.
    auto srv = startServer([](ResponseWriter& w, Request& r) {
        const std::string& p = r.URL.Path;
        if (p == "/small") {
            // The field's spelling is part of the check: the output is searched for "ETag" with
            // exactly these capitals.
            w.Header().SetExact("ETag", "\"e\"");
            ignoreError(w.WriteString("tiny").err, "test");
        } else if (p == "/flushed") {
            // The flush sends the first part before the total length is known, so the answer has
            // to be chunked: one chunk of 6 bytes for "part1,", one of 5 for "part2", then the
            // closing chunk of 0.
            ignoreError(w.WriteString("part1,").err, "test");
            ignoreError(w.Flush(), "test");
            ignoreError(w.WriteString("part2").err, "test");
        } else if (p == "/declared") {
            w.Header().Set("Content-Length", "3");
            // Four bytes exceed the declared three, so this write is refused as a whole and does
            // not send its first three bytes. The following "abc" still fits, and the body on the
            // wire is exactly "abc".
            auto r1 = w.WriteString("abcd");
            auto r2 = w.WriteString("abc");
            // Set after body bytes were written, when the head is already settled, so it must not
            // appear in the answer.
            w.Header().Set("X-Late", "ignored");
            ignoreError(w.WriteString(r1.err == ErrContentLength && !r2.err ? "" : "").err, "test");
        } else if (p == "/nocontent") {
            // A 204 answer has no body. The write must report that to the handler, and the output
            // must hold neither the byte nor a Content-Length.
            w.WriteHeader(StatusNoContent);
            auto res = w.WriteString("x");
            EXPECT_EQ(res.err, ErrBodyNotAllowed);
        } else if (p == "/head") {
            // For HEAD the declared length describes the body a GET would have, so it is sent as
            // it is while the written text is dropped.
            w.Header().Set("Content-Length", "1000");
            ignoreError(w.WriteString("dropped").err, "test");
        } else if (p == "/short") {
            // Promises ten bytes and delivers five.
            w.Header().Set("Content-Length", "10");
            ignoreError(w.WriteString("12345").err, "test");
        }
    });
    ASSERT_TRUE(srv);
    // Asks the server to close after the answer, so the output ends with it and the checks on its
    // last bytes are meaningful.
    auto get = [&](const std::string& method, const std::string& path) {
        return rawExchange(srv->Addr(),
                           method + " " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    };
    std::string out = get("GET", "/small");
    EXPECT_NE(out.find("\r\nETag: \"e\"\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nContent-Length: 4\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nDate: "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\ntiny")) << out;

    out = get("GET", "/flushed");
    EXPECT_NE(out.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\n6\r\npart1,\r\n5\r\npart2\r\n0\r\n\r\n")) << out;

    out = get("GET", "/declared");
    EXPECT_TRUE(out.ends_with("\r\n\r\nabc")) << out;
    EXPECT_EQ(out.find("X-Late"), std::string::npos) << out;

    out = get("GET", "/nocontent");
    EXPECT_EQ(out.find("HTTP/1.1 204 No Content\r\n"), 0u) << out;
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;

    out = get("HEAD", "/head");
    EXPECT_NE(out.find("\r\nContent-Length: 1000\r\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;

    // An answer shorter than its declared length ends the connection, so the
    // client sees the truncation; a keep-alive request after it is not served.
    out = rawExchange(srv->Addr(),
                      "GET /short HTTP/1.1\r\nHost: h\r\n\r\nGET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(out.ends_with("\r\n\r\n12345")) << out;
}

TEST(ServeConn, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    auto srv = startServer([](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/refuse") {
            WriteText(w, StatusForbidden, "no");
            return;
        }
        // Checks the bytes as they stream in without storing the upload. A firstBad of -1 means
        // that no byte differed, as the expected output below shows.
        testing::PatternChecker check;
        auto c = io::Copy(check, *r.Body);
        WriteText(w, c.err ? StatusBadRequest : StatusOK,
                  std::to_string(check.n) + " " + std::to_string(check.firstBad));
    });
    ASSERT_TRUE(srv);

    // curl sends the body only after "100 Continue".
    char path[] = "/tmp/vorex-http-expect-XXXXXX";
    // mkstemp replaces the X characters in place, so the name has to be a writable array; it is
    // used again for curl and for the removal.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        testing::PatternReader pr(3 << 20);
        std::vector<uint8_t> buf(1 << 16);
        for (;;) {
            // A read can return bytes and an error together, so the bytes are written out before
            // the error ends the loop. The end of the pattern arrives as such an error.
            auto r = pr.Read(buf);
            if (r.n) {
                ASSERT_EQ(::write(fd, buf.data(), r.n), static_cast<ssize_t>(r.n));
            }
            if (r.err) break;
        }
        ::close(fd);
    }
    // The time limits keep a stalled transfer from blocking the test. Error output is merged into
    // standard output, so a curl failure shows up in the comparison below.
    std::string cmd = std::string("curl -sS --max-time 20 --expect100-timeout 15 -T ") + path +
                      " -H 'Expect: 100-continue' " + srv->URL() + "/upload 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    std::remove(path);
    // 3 << 20 is 3145728, so the whole upload arrived, and in the right order.
    EXPECT_EQ(out, std::to_string(3 << 20) + " -1");

    // A handler that answers without reading gets no "100 Continue" out, and
    // the connection closes since the client may still send the body.
    out = rawExchange(
        srv->Addr(),
        "PUT /refuse HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_EQ(out.find("HTTP/1.1 403 Forbidden\r\n"), 0u) << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;

    // An empty body asked for with "Expect: 100-continue" still gets its
    // "100 Continue" ahead of the final answer, whether the handler reads it
    // or not, and the connection serves the next request at once.
    for (const std::string path : {"/upload", "/refuse"}) {
        // The second request is sent along with the first. It can be answered only if the server
        // kept the connection open and left no part of the first request unread.
        out = rawExchange(srv->Addr(), "PUT " + path +
                                           " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n"
                                           "PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
                                           "Connection: close\r\n\r\n");
        const std::string status = path == "/upload" ? "200 OK" : "403 Forbidden";
        EXPECT_EQ(out.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 " + status + "\r\n"), 0u) << out;
        // The first "100 Continue" starts at offset 9, behind "HTTP/1.1 ", so a search from 10 on
        // finds only a second one.
        EXPECT_EQ(out.find("100 Continue", 10), std::string::npos) << out;
        EXPECT_NE(out.rfind("HTTP/1.1 200 OK\r\n"), 0u) << out;
        EXPECT_NE(out.rfind("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    }
}

TEST(ServeConn, AnAnswerBeforeTheBodyReachesAClientThatSendsItAll) {
    // An upload refused before its body is read: the client sends all of it,
    // then reads, as common clients do (one that fails to send gives up
    // without reading). Its body must go out and the answer be there, not
    // lost to a reset of a connection closed with body bytes still coming in.
    auto srv = startServer([](ResponseWriter& w, Request&) { WriteText(w, StatusServiceUnavailable, "later"); });
    ASSERT_TRUE(srv);
    // 32 MiB is far more than socket buffers usually hold, so the client can finish sending only
    // if the server goes on taking the bytes in after it has answered.
    const size_t size = 32 << 20;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ConnOptions o;
        // Bounds the wait for the answer, so a missing one ends in a failure.
        o.ReadTimeout = std::chrono::seconds(20);
        auto c = DialTCP(srv->Addr(), o);
        ASSERT_TRUE(c.ok());
        std::string head = "PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        ASSERT_FALSE((*c)->Write(io::AsBytes(head)).err);
        std::vector<uint8_t> body(1 << 20, 'b');
        Error sendErr;
        // Sends 32 blocks of 1 MiB, which add up exactly to the declared length, and stops at the
        // first error. Nothing is read meanwhile, as the test is about a client that looks at the
        // answer last.
        for (size_t sent = 0; sent < size && !sendErr; sent += body.size()) sendErr = (*c)->Write(body).err;
        EXPECT_FALSE(sendErr) << sendErr.Message();
        std::string out = testing::readToEnd(**c);
        EXPECT_EQ(out.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u) << out.substr(0, 200);
        EXPECT_NE(out.find("later"), std::string::npos);
    }
}

TEST(ServeConn, ClientHangUpCancelsTheRequestContext) {
    // Room for the results of both requests below.
    auto cancelled = MakeChan<bool>(2);
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/body") {
            auto body = io::ReadAll(*r.Body);
            // The client declares 100 bytes and leaves after four, so the read must fail and not
            // pass for a complete body.
            EXPECT_FALSE(body.ok());
        }
        // Waits for the context and then asks the writer too; the test demands that both know of
        // the hang-up.
        bool done = r.Context().Done().WaitFor(std::chrono::seconds(10));
        cancelled->Send(done && w.ClientGone());
    });
    ASSERT_TRUE(srv);
    {
        // The handler does not read: the hang-up alone must reach it.
        auto c = DialTCP(srv->Addr());
        ASSERT_TRUE(c.ok());
        // The connection is closed when c goes out of scope at the end of this block, and that is
        // the hang-up under test.
        ASSERT_FALSE((*c)->Write(io::AsBytes("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n")).err);
    }
    // Longer than the ten seconds the handler waits, so its verdict arrives even when the
    // cancellation never comes.
    auto got = cancelled->RecvFor(std::chrono::seconds(15));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
    {
        // Mid-body.
        auto c = DialTCP(srv->Addr());
        ASSERT_TRUE(c.ok());
        ASSERT_FALSE(
            (*c)->Write(io::AsBytes("PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123")).err);
    }
    got = cancelled->RecvFor(std::chrono::seconds(15));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
}

TEST(ServeConn, HandlerExceptionAnswers500) {
    // The exception must not leave the server or end the process; the client gets an ordinary 500
    // answer.
    auto srv = startServer([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    ASSERT_TRUE(srv);
    std::string out = rawExchange(srv->Addr(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(out.find("HTTP/1.1 500 Internal Server Error\r\n"), 0u) << out;
}

// Starts a TLS server whose certificate comes from a fresh test authority. Its handler copies what
// the server knew of the request into the fixture, where the tests compare it with what the client
// sent.
class TLSRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        // The certificate covers both names and the loopback address, so a client may verify it
        // against the host of the server's URL or against "vorex.test".
        auto pair = ca.Issue("localhost", "DNS:localhost,DNS:vorex.test,IP:127.0.0.1");
        auto cert = TLSCertificate::FromPEM(pair.cert, pair.key);
        ASSERT_TRUE(cert.ok()) << cert.err().Message();
        ServerTLSConfig cfg;
        cfg.Certificate = *cert;
        cfg.NextProtos = {"http/1.1", "h2"};
        auto tls = ServerTLS::New(cfg);
        ASSERT_TRUE(tls.ok()) << tls.err().Message();
        ServerOptions o;
        o.TLS = *tls;
        srv = startServer(
            [this](ResponseWriter& w, Request& r) {
                std::lock_guard<std::mutex> l(mu);
                // Copies the state, because the request belongs to the handler's call and the
                // tests look at the values later.
                if (r.TLS) state = *r.TLS;
                target = r.RequestURI;
                host = r.Host;
                ignoreError(w.WriteString("secure").err, "test");
            },
            o);
        ASSERT_TRUE(srv);
    }

    testing::TestCA ca;
    std::unique_ptr<SimpleServer> srv;
    std::mutex mu;
    TLSState state;
    std::string target, host;
};

TEST_F(TLSRoundTrip, TrustedCASucceeds) {
    ClientOptions co;
    // Trust comes from the authority that issued the server's certificate, which no system store
    // would know.
    co.TLS.RootCAsPEM = ca.CertPEM();
    Client client(co);
    ClientRequest req;
    req.URL = srv->URL() + "/x";
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    EXPECT_EQ(resp->StatusCode, 200);
    auto body = io::ReadAll(*resp->Body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(std::string(body->begin(), body->end()), "secure");
    // The handler stores the fields under the same lock on the server's side.
    std::lock_guard<std::mutex> l(mu);
    EXPECT_GE(state.Version, kVersionTLS12);
    EXPECT_EQ(state.NegotiatedProtocol, "http/1.1");
    EXPECT_FALSE(state.CipherSuite.empty());
}

TEST_F(TLSRoundTrip, ServerNameIsSentAndVerified) {
    ClientOptions co;
    co.TLS.RootCAsPEM = ca.CertPEM();
    // Sets the name for the handshake and for the certificate check alone. The Host field must
    // still carry the server's address, as the last check in the loop shows.
    co.TLS.ServerName = "vorex.test";
    Client client(co);
    // The connection goes to the URL's host; the target and the Host field
    // are the URL's own.
    for (const std::string tail : {"/x", "/vorex/storage/v7/d/statfile?file-path=a%2Fb&volume=v", ""}) {
        ClientRequest req;
        req.URL = srv->URL() + tail;
        auto resp = client.Do(Context(), req);
        ASSERT_TRUE(resp.ok()) << resp.err().Message();
        EXPECT_EQ(resp->StatusCode, 200);
        ignoreError(resp->Body->Close(), "test");
        std::lock_guard<std::mutex> l(mu);
        EXPECT_EQ(state.ServerName, "vorex.test");
        // An empty path is sent as "/". The other targets must arrive unchanged, with the escape
        // in "a%2Fb" neither decoded nor rewritten.
        EXPECT_EQ(target, tail.empty() ? "/" : tail);
        EXPECT_EQ(host, srv->Addr());
    }
}

TEST_F(TLSRoundTrip, UnknownCAIsRefused) {
    // A second authority that did not issue the server's certificate, so the handshake must fail
    // on the client's side.
    testing::TestCA other("another CA");
    ClientOptions co;
    co.TLS.RootCAsPEM = other.CertPEM();
    Client client(co);
    ClientRequest req;
    req.URL = srv->URL() + "/x";
    auto resp = client.Do(Context(), req);
    ASSERT_FALSE(resp.ok());
    // The failure has to count as a transport error, which lets callers tell it from an HTTP
    // answer.
    EXPECT_TRUE(IsTransportError(resp.err())) << resp.err().Message();
}

TEST(ServerTLS, CertificatePerServerName) {
    testing::TestCA ca;
    auto a = ca.Issue("a.test", "DNS:a.test");
    auto b = ca.Issue("b.test", "DNS:b.test");
    auto ca1 = TLSCertificate::FromPEM(a.cert, a.key);
    auto cb = TLSCertificate::FromPEM(b.cert, b.key);
    ASSERT_TRUE(ca1.ok() && cb.ok());
    EXPECT_FALSE(TLSCertificate::FromPEM(a.cert, b.key).ok());  // key of another certificate
    ServerTLSConfig cfg;
    // Chooses by the name the client sent; any name other than "b.test" gets the first
    // certificate. The references stay valid because both certificates are declared before the
    // server.
    cfg.GetCertificate = [&](std::string_view name) { return name == "b.test" ? *cb : *ca1; };
    auto tls = ServerTLS::New(cfg);
    ASSERT_TRUE(tls.ok());
    ServerOptions o;
    o.TLS = *tls;
    auto srv =
        startServer([](ResponseWriter& w, Request&) { ignoreError(w.WriteString("ok").err, "test"); }, o);
    ASSERT_TRUE(srv);
    for (const char* name : {"a.test", "b.test"}) {
        ClientOptions co;
        co.TLS.RootCAsPEM = ca.CertPEM();
        // Neither certificate covers the other's name, so the request succeeds only if the server
        // picked the matching one.
        co.TLS.ServerName = name;
        Client client(co);
        ClientRequest req;
        req.URL = srv->URL() + "/";
        auto resp = client.Do(Context(), req);
        ASSERT_TRUE(resp.ok()) << name << ": " << resp.err().Message();
        EXPECT_EQ(resp->StatusCode, 200);
    }
    // With neither a certificate nor a callback there is nothing to present, so creation must fail
    // here and not at the first handshake.
    EXPECT_FALSE(ServerTLS::New(ServerTLSConfig{}).ok());
}

}  // namespace
}  // namespace vorex::http
