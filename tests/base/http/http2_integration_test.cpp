// The HTTP/2 connection server over TLS: protocol choice, the handler's view
// of a request, bodies streamed both ways, Debian's nghttp and curl as
// clients, and hostile peers (floods, endless header blocks, a client that
// never reads), each of which ends its own connection while the others are
// served.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/http/http2.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "h2_raw_client.h"
#include "test_certs.h"
#include "test_util.h"

namespace vorex::http {
namespace {

using namespace std::chrono_literals;
using testing::RawH2Client;

// Runs a shell command, returning its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {"", -1};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

bool onPath(const std::string& tool) {
    return run("command -v " + tool + " >/dev/null 2>&1 && echo yes").first == "yes\n";
}

std::string sha256Hex(EVP_MD_CTX* ctx) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s.push_back(hex[md[i] >> 4]);
        s.push_back(hex[md[i] & 15]);
    }
    return s;
}

// Byte i of the patterned answers.
uint8_t pattern(uint64_t i) {
    return static_cast<uint8_t>((i * 7 + (i >> 13)) & 0xff);
}

class HTTP2 : public ::testing::Test {
protected:
    void start(Handler h, ServerOptions o = {}, ConnOptions co = {},
               std::vector<std::string> protos = {"http/1.1", "h2"}) {
        auto pair = ca.Issue("localhost", "DNS:localhost,IP:127.0.0.1");
        auto cert = TLSCertificate::FromPEM(pair.cert, pair.key);
        ASSERT_TRUE(cert.ok()) << cert.err().Message();
        ServerTLSConfig cfg;
        cfg.Certificate = *cert;
        cfg.NextProtos = std::move(protos);
        auto tls = ServerTLS::New(cfg);
        ASSERT_TRUE(tls.ok()) << tls.err().Message();
        o.TLS = *tls;
        o.Handler = std::move(h);
        auto s = SimpleServer::Start("127.0.0.1:0", std::move(o), std::move(co));
        ASSERT_TRUE(s.ok()) << s.err().Message();
        srv = std::move(*s);
    }

    // Stops the server (waiting for its handlers) before the test's locals
    // that handlers use go away.
    ScopeGuard<std::function<void()>> stopFirst() {
        return ScopeGuard<std::function<void()>>([this] {
            if (srv) srv->Close();
        });
    }

    std::unique_ptr<RawH2Client> dial(std::string_view alpn = "\x02h2") {
        auto c = RawH2Client::Dial(srv->Addr(), alpn);
        EXPECT_TRUE(c) << "TLS connection to " << srv->Addr() << " failed";
        return c;
    }

    // A plain GET on a fresh connection: the server still serves others.
    std::string freshGet(const std::string& path = "/") {
        auto c = dial();
        if (!c || !c->Start() || !c->Send(c->Request(1, "GET", path, true))) return "";
        return c->StatusOf(1);
    }

    testing::TestCA ca;
    std::unique_ptr<SimpleServer> srv;
};

void okHandler(ResponseWriter& w, Request&) {
    ignoreError(w.WriteString("ok").err, "test");
}

// Reads the answer of stream 1 to its end into `body`, calling `onData` after
// each of its DATA frames; fails the test when a stream or the connection
// ends first.
void readBody(RawH2Client& c, std::string& body,
              const std::function<void(const testing::RawFrame&)>& onData) {
    bool ended = false;
    while (!ended) {
        auto f = c.Next();
        ASSERT_TRUE(f) << "the answer stopped after " << body.size() << " bytes";
        ASSERT_NE(f->type, NGHTTP2_RST_STREAM);
        ASSERT_NE(f->type, NGHTTP2_GOAWAY);
        // Every header block goes through the decoder: its table follows them all.
        if (f->type == NGHTTP2_HEADERS) (void)c.Decode(*f);
        if (f->stream != 1) continue;
        if (f->type == NGHTTP2_DATA) {
            body += f->payload;
            onData(*f);
        }
        ended =
            (f->type == NGHTTP2_DATA || f->type == NGHTTP2_HEADERS) && (f->flags & NGHTTP2_FLAG_END_STREAM);
    }
}

TEST_F(HTTP2, ALPNFollowsTheServersOrder) {
    auto stop = stopFirst();
    start(okHandler);
    struct Case {
        const char* name;
        std::string_view offer;
        const char* chosen;
    } cases[] = {
        {"h2 alone", "\x02h2", "h2"},
        {"h2 first, then http/1.1", "\x02h2\x08http/1.1", "http/1.1"},
        {"http/1.1 alone", "\x08http/1.1", "http/1.1"},
    };
    for (const auto& c : cases) {
        auto cl = dial(c.offer);
        ASSERT_TRUE(cl) << c.name;
        EXPECT_EQ(cl->ALPN(), c.chosen) << c.name;
    }
}

TEST_F(HTTP2, HandlerSeesTheRequest) {
    std::mutex mu;
    Request seen;
    std::string body;
    auto stop = stopFirst();
    start([&](ResponseWriter& w, Request& r) {
        auto b = io::ReadAll(*r.Body);
        std::lock_guard<std::mutex> l(mu);
        seen.Method = r.Method;
        seen.RequestURI = r.RequestURI;
        seen.URL = r.URL;
        seen.Proto = r.Proto;
        seen.ProtoMajor = r.ProtoMajor;
        seen.Host = r.Host;
        seen.Header = r.Header;
        seen.ContentLength = r.ContentLength;
        seen.RemoteAddr = r.RemoteAddr;
        seen.TLS = r.TLS;
        if (b.ok()) body.assign(b->begin(), b->end());
        w.Header().Set("X-Echo", "yes");
        w.WriteHeader(StatusCreated);
    });
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Send(
        c->Request(1, "PUT", "/b/o%20x?q=1", false,
                   {{"content-length", "5"}, {"x-amz-meta-a", "v"}, {"cookie", "a=1"}, {"cookie", "b=2"}})));
    ASSERT_TRUE(c->Send(testing::frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "hello")));
    EXPECT_EQ(c->StatusOf(1), "201");
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(seen.Method, "PUT");
    EXPECT_EQ(seen.RequestURI, "/b/o%20x?q=1");
    EXPECT_EQ(seen.URL.Path, "/b/o x");
    EXPECT_EQ(seen.URL.RawQuery, "q=1");
    EXPECT_EQ(seen.Proto, "HTTP/2.0");
    EXPECT_EQ(seen.ProtoMajor, 2);
    EXPECT_EQ(seen.Host, "localhost");
    EXPECT_EQ(seen.Header.Get("X-Amz-Meta-A"), "v");
    EXPECT_EQ(seen.Header.Get("Cookie"), "a=1; b=2");
    EXPECT_EQ(seen.ContentLength, 5);
    EXPECT_FALSE(seen.RemoteAddr.empty());
    ASSERT_TRUE(seen.TLS.has_value());
    EXPECT_EQ(seen.TLS->NegotiatedProtocol, "h2");
    EXPECT_EQ(body, "hello");
}

TEST_F(HTTP2, BodiesStreamBothWays) {
    // The handler sees the body's first bytes before the client sent the
    // rest, and the client sees the answer's first bytes before the handler
    // finished.
    Chan<int> firstRead(1), releaseAnswer(1);
    auto stop = stopFirst();
    start([&](ResponseWriter& w, Request& r) {
        uint8_t buf[1024];
        auto got = io::ReadFull(*r.Body, buf);
        if (got.err) return;
        firstRead.Send(1);
        auto rest = io::ReadAll(*r.Body);
        ignoreError(w.WriteString("part one;").err, "test");
        ignoreError(w.Flush(), "test");
        releaseAnswer.RecvFor(30s);
        ignoreError(w.WriteString("part two").err, "test");
    });
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Send(c->Request(1, "POST", "/s", false)));
    ASSERT_TRUE(c->Send(testing::frame(NGHTTP2_DATA, 0, 1, std::string(1024, 'a'))));
    ASSERT_TRUE(firstRead.RecvFor(30s).has_value()) << "the handler did not get the body's start";
    ASSERT_TRUE(c->Send(testing::frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "tail")));
    EXPECT_EQ(c->StatusOf(1), "200");
    auto d = c->Until(NGHTTP2_DATA);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, "part one;");
    EXPECT_FALSE(d->flags & NGHTTP2_FLAG_END_STREAM);
    releaseAnswer.Send(1);
    d = c->Until(NGHTTP2_DATA);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, "part two");
}

// A reset of the stream, or a connection that breaks the protocol, while the
// handler runs (the lone handler, on the connection's own thread) cancels
// the request's context; a broken connection ends, others are served.
TEST_F(HTTP2, ResetOrBrokenConnectionCancelsTheRequestContext) {
    Chan<int> started(1), cancelled(1);
    auto stop = stopFirst();
    start([&](ResponseWriter& w, Request& r) {
        if (r.URL.Path != "/wait") return okHandler(w, r);
        started.Send(1);
        if (r.Context().Done().WaitFor(30s)) cancelled.Send(1);
    });
    struct Case {
        const char* name;
        std::string frame;
        bool connectionEnds;
    } cases[] = {
        {"reset", testing::frame(NGHTTP2_RST_STREAM, 0, 1, testing::be32(NGHTTP2_CANCEL)), false},
        // DATA on stream 0 is a connection error.
        {"broken connection", testing::frame(NGHTTP2_DATA, 0, 0, "x"), true},
    };
    for (const auto& tc : cases) {
        auto c = dial();
        ASSERT_TRUE(c) << tc.name;
        ASSERT_TRUE(c->Start()) << tc.name;
        ASSERT_TRUE(c->Send(c->Request(1, "GET", "/wait", true))) << tc.name;
        ASSERT_TRUE(started.RecvFor(30s).has_value()) << tc.name;
        ASSERT_TRUE(c->Send(tc.frame)) << tc.name;
        EXPECT_TRUE(cancelled.RecvFor(30s).has_value())
            << tc.name << ": the handler's context was not cancelled";
        if (tc.connectionEnds) {
            EXPECT_TRUE(c->EndsWithin(60s)) << tc.name << ": the connection was not closed";
        } else {
            ASSERT_TRUE(c->Send(c->Request(3, "GET", "/", true))) << tc.name;
            EXPECT_EQ(c->StatusOf(3), "200") << tc.name;
        }
        EXPECT_EQ(freshGet(), "200") << tc.name;
    }
}

// A client that hangs up cancels every running handler's request at once,
// the lone one on the connection's thread and those on tasks beside it, as
// an HTTP/1.1 client's hang-up does; the stall time-out (5 minutes) that
// would end the connection later is far beyond the wait here.
TEST_F(HTTP2, HangUpCancelsEveryRunningHandler) {
    Chan<int> started(4), cancelled(4);
    auto stop = stopFirst();
    start([&](ResponseWriter& w, Request& r) {
        if (r.URL.Path != "/wait") return okHandler(w, r);
        started.Send(1);
        if (r.Context().Done().WaitFor(10min)) cancelled.Send(1);
    });
    for (int handlers : {1, 3}) {
        auto c = dial();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Start());
        // One after the other: the first runs on the connection's thread,
        // the later ones arrive while it runs and go to tasks.
        for (int i = 0; i < handlers; ++i) {
            ASSERT_TRUE(c->Send(c->Request(1 + 2 * i, "GET", "/wait", true)));
            ASSERT_TRUE(started.RecvFor(60s).has_value()) << handlers << " handlers: handler " << i;
        }
        c->Disconnect();
        for (int i = 0; i < handlers; ++i) {
            EXPECT_TRUE(cancelled.RecvFor(60s).has_value())
                << handlers << " handlers: " << i << " of them cancelled after the hang-up";
        }
        EXPECT_EQ(freshGet(), "200") << handlers << " handlers";
    }
}

// The answer's header goes out with lower-case names, every value of a field,
// values cleaned of CR and LF, without the connection's own fields, and
// with the Content-Length of an answer that came whole and a Date.
TEST_F(HTTP2, AnswerHeaderGoesOutAsTheHandlerSetIt) {
    auto stop = stopFirst();
    start([](ResponseWriter& w, Request&) {
        w.Header().Set("X-Echo", "yes");
        w.Header().Add("X-Multi", "one");
        w.Header().Add("X-Multi", "two");
        w.Header().Set("X-Split", "a\r\nb");
        w.Header().Set("Connection", "close");
        w.Header().Set("Transfer-Encoding", "chunked");
        w.WriteHeader(StatusAccepted);
        ignoreError(w.Write(io::AsBytes(std::string_view("hello"))).err, "test");
    });
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Send(c->Request(1, "GET", "/", true)));
    std::vector<std::pair<std::string, std::string>> fields;
    for (;;) {
        auto f = c->Next();
        ASSERT_TRUE(f);
        if (f->type != NGHTTP2_HEADERS) continue;
        fields = c->Decode(*f);
        break;
    }
    std::multimap<std::string, std::string> got(fields.begin(), fields.end());
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{":status", "202"}));
    auto values = [&](const std::string& n) {
        std::vector<std::string> out;
        for (auto [it, end] = got.equal_range(n); it != end; ++it) out.push_back(it->second);
        return out;
    };
    EXPECT_EQ(values("x-echo"), std::vector<std::string>{"yes"});
    EXPECT_EQ(values("x-multi"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(values("x-split"), std::vector<std::string>{"a  b"});
    EXPECT_EQ(values("content-length"), std::vector<std::string>{"5"});
    EXPECT_EQ(values("date").size(), 1u);
    EXPECT_EQ(got.count("connection"), 0u);
    EXPECT_EQ(got.count("transfer-encoding"), 0u);
    for (const auto& [n, v] : fields) {
        EXPECT_EQ(n, ToLower(n)) << n;
    }
}

TEST_F(HTTP2, HandlerFailureAnswers500) {
    auto stop = stopFirst();
    start([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    EXPECT_EQ(freshGet(), "500");
}

TEST_F(HTTP2, HeaderListBeyondTheLimitAnswers431) {
    ServerOptions o;
    o.MaxHeaderBytes = 4096;
    std::atomic<int> calls{0};
    auto stop = stopFirst();
    start(
        [&](ResponseWriter& w, Request& r) {
            calls++;
            okHandler(w, r);
        },
        o);
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Send(c->Request(1, "GET", "/", true, {{"x-big", std::string(5000, 'b')}})));
    EXPECT_EQ(c->StatusOf(1), "431");
    ASSERT_TRUE(c->Send(c->Request(3, "GET", "/", true, {{"x-small", "s"}})));
    EXPECT_EQ(c->StatusOf(3), "200");
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(HTTP2, StreamsBeyondTheBoundAreRefused) {
    ServerOptions o;
    o.HTTP2.MaxConcurrentStreams = 2;
    Chan<int> release(0);
    std::atomic<int> running{0};
    auto stop = stopFirst();
    start(
        [&](ResponseWriter& w, Request& r) {
            running++;
            release.RecvFor(30s);
            okHandler(w, r);
        },
        o);
    auto c = dial();
    ASSERT_TRUE(c);
    // The three requests go out before the server's SETTINGS are acknowledged.
    ASSERT_TRUE(c->Start());
    std::string burst;
    for (uint32_t id : {1u, 3u, 5u}) burst += c->Request(id, "GET", "/", true);
    ASSERT_TRUE(c->Send(burst));
    auto rst = c->Until(NGHTTP2_RST_STREAM);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->stream, 5u);
    EXPECT_EQ(rst->ErrorCode(), static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
    release.Close();
    EXPECT_EQ(c->StatusOf(1), "200");
    EXPECT_LE(running.load(), 2);
}

// Many small answers finished by their handlers at about the same time: each
// arrives whole and on its own stream, whichever thread sends it.
TEST_F(HTTP2, ConcurrentSmallAnswersArriveWhole) {
    auto stop = stopFirst();
    start([](ResponseWriter& w, Request& r) {
        std::string body(4096, static_cast<char>('a' + r.URL.Path.size() % 26));
        ignoreError(w.WriteString(body).err, "test");
    });
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());
    constexpr int kStreams = 64;
    // Room for every answer in the connection's window.
    std::string burst = testing::frame(NGHTTP2_WINDOW_UPDATE, 0, 0, testing::be32(1 << 20));
    for (int i = 0; i < kStreams; ++i) {
        burst += c->Request(static_cast<uint32_t>(2 * i + 1), "GET",
                            "/" + std::string(static_cast<size_t>(i), 'p'), true);
    }
    ASSERT_TRUE(c->Send(burst));
    std::map<uint32_t, std::string> bodies;
    std::set<uint32_t> ended;
    while (ended.size() < kStreams) {
        auto f = c->Next();
        ASSERT_TRUE(f) << "the connection ended after " << ended.size() << " answers";
        ASSERT_NE(f->type, NGHTTP2_RST_STREAM) << "stream " << f->stream << " was reset";
        ASSERT_NE(f->type, NGHTTP2_GOAWAY);
        if (f->type == NGHTTP2_DATA) bodies[f->stream] += f->payload;
        if ((f->type == NGHTTP2_DATA || f->type == NGHTTP2_HEADERS) && (f->flags & NGHTTP2_FLAG_END_STREAM)) {
            ended.insert(f->stream);
        }
    }
    for (int i = 0; i < kStreams; ++i) {
        const uint32_t id = static_cast<uint32_t>(2 * i + 1);
        EXPECT_EQ(bodies[id], std::string(4096, static_cast<char>('a' + (i + 1) % 26))) << "stream " << id;
    }
}

// The idle time-out still ends a connection whose last answer its handler
// sent itself, without the connection's thread being woken for it.
TEST_F(HTTP2, IdleConnectionEndsAfterTheIdleTimeout) {
    ServerOptions o;
    o.IdleTimeout = 1s;
    auto stop = stopFirst();
    start(okHandler, o);
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());
    for (uint32_t id : {1u, 3u}) {
        ASSERT_TRUE(c->Send(c->Request(id, "GET", "/", true)));
        ASSERT_EQ(c->StatusOf(id), "200");
    }
    const auto began = std::chrono::steady_clock::now();
    auto goaway = c->Until(NGHTTP2_GOAWAY, 60s);
    ASSERT_TRUE(goaway) << "no GOAWAY: the idle connection stayed open";
    EXPECT_EQ(goaway->ErrorCode(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
}

// Every flood ends its own connection; a new connection is served meanwhile.
TEST_F(HTTP2, FloodsCloseTheirConnection) {
    ServerOptions o;
    o.MaxHeaderBytes = 64 << 10;
    o.HTTP2.ResetBurst = 100;
    o.HTTP2.ResetRate = 10;
    std::atomic<int> calls{0};
    auto stop = stopFirst();
    start(
        [&](ResponseWriter& w, Request& r) {
            calls++;
            okHandler(w, r);
        },
        o);
    struct Case {
        const char* name;
        std::function<std::string(RawH2Client&)> flood;
    } cases[] = {
        {"rapid reset",
         [](RawH2Client& c) {
             std::string s;
             for (uint32_t i = 0; i < 2000; ++i) {
                 uint32_t id = 2 * i + 1;
                 s += c.Request(id, "GET", "/", true);
                 s += testing::frame(NGHTTP2_RST_STREAM, 0, id, testing::be32(NGHTTP2_CANCEL));
             }
             return s;
         }},
        {"endless CONTINUATION",
         [](RawH2Client& c) {
             std::string block = c.HeaderBlock("GET", "/");
             std::string s = testing::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, block);
             for (int i = 0; i < 10000; ++i)
                 s += testing::frame(NGHTTP2_CONTINUATION, 0, 1, std::string(16, '\x40'));
             return s;
         }},
        {"SETTINGS flood",
         [](RawH2Client&) {
             std::string s;
             for (int i = 0; i < 20000; ++i) s += testing::settingsFrame({{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}});
             return s;
         }},
    };
    for (const auto& tc : cases) {
        auto c = dial();
        ASSERT_TRUE(c) << tc.name;
        ASSERT_TRUE(c->Start()) << tc.name;
        (void)c->Send(tc.flood(*c));  // the server may close before all of it is sent
        EXPECT_TRUE(c->EndsWithin(60s)) << tc.name << ": the connection was not closed";
        EXPECT_EQ(freshGet(), "200") << tc.name << ": another connection is not served";
    }
    // The reset streams ran at most the reset bound's worth of handlers.
    EXPECT_LE(calls.load(), 2000 / 2 + 10);
}

// A client that floods PINGs and never reads fills its own socket and stops
// being read from: the server holds it no longer than the write time-out.
TEST_F(HTTP2, PingFloodWithoutReadingIsBounded) {
    ConnOptions co;
    co.WriteTimeout = 2s;
    auto stop = stopFirst();
    start(okHandler, {}, co);
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());
    std::string pings;
    for (int i = 0; i < 4096; ++i) pings += testing::frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
    auto until = std::chrono::steady_clock::now() + 60s;
    bool stopped = false;
    while (std::chrono::steady_clock::now() < until) {
        if (!c->Send(pings)) {
            stopped = true;
            break;
        }
    }
    EXPECT_TRUE(stopped) << "the server kept reading a client that never reads";
    EXPECT_EQ(freshGet(), "200");
    EXPECT_TRUE(c->EndsWithin(60s));
}

// A client that opens its windows wide and never reads: the handler's
// writes wait, then fail, having handed over a bounded amount.
TEST_F(HTTP2, ClientThatNeverReadsStallsOnlyItsStream) {
    ServerOptions o;
    o.HTTP2.StreamStallTimeout = 2s;
    ConnOptions co;
    co.WriteTimeout = 2s;
    Chan<int64_t> handed(1);
    auto stop = stopFirst();
    start(
        [&](ResponseWriter& w, Request& r) {
            if (r.URL.Path != "/big") return okHandler(w, r);
            std::vector<uint8_t> piece(1 << 20, 'x');
            int64_t total = 0;
            for (int i = 0; i < 1024; ++i) {
                auto res = w.Write(piece);
                total += static_cast<int64_t>(res.n);
                if (res.err) break;
            }
            handed.Send(total);
        },
        o, co);
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE}}));
    ASSERT_TRUE(
        c->Send(testing::frame(NGHTTP2_WINDOW_UPDATE, 0, 0, testing::be32(NGHTTP2_MAX_WINDOW_SIZE - 65535))));
    ASSERT_TRUE(c->Send(c->Request(1, "GET", "/big", true)));
    EXPECT_EQ(freshGet(), "200");
    auto total = handed.RecvFor(120s);
    ASSERT_TRUE(total.has_value()) << "the handler's writes never gave up";
    // The socket buffers, the connection's send buffers and one piece.
    EXPECT_LT(*total, int64_t{64} << 20);
}

// ---- a lone request, run by the connection's own thread --------------------------------

// While a lone handler runs, a later stream on its connection is served, and
// the connection is served as before once the handler is done.
TEST_F(HTTP2, LoneHandlerLeavesLaterStreamsServed) {
    Chan<int> started(1), release(0);
    auto stop = stopFirst();
    start([&](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/wait") {
            started.Send(1);
            release.RecvFor(30s);
        }
        okHandler(w, r);
    });
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Send(c->Request(1, "GET", "/wait", true)));
    ASSERT_TRUE(started.RecvFor(30s).has_value());
    for (uint32_t id : {3u, 5u}) {
        ASSERT_TRUE(c->Send(c->Request(id, "GET", "/", true)));
        EXPECT_EQ(c->StatusOf(id), "200") << "stream " << id << " waited for the lone handler";
    }
    release.Close();
    EXPECT_EQ(c->StatusOf(1), "200");
    for (uint32_t id : {7u, 9u, 11u}) {
        ASSERT_TRUE(c->Send(c->Request(id, "GET", "/", true)));
        EXPECT_EQ(c->StatusOf(id), "200") << "stream " << id;
    }
}

// A lone handler's long answer reaches the client while the handler still
// writes it, piece by piece; the next lone request is served after it.
TEST_F(HTTP2, LoneHandlersLongAnswerTricklesOut) {
    constexpr size_t kPiece = 100 << 10;
    constexpr int kPieces = 6;
    Chan<int> received(1);
    auto stop = stopFirst();
    start([&](ResponseWriter& w, Request& r) {
        if (r.URL.Path != "/long") return okHandler(w, r);
        std::vector<uint8_t> piece(kPiece);
        for (int i = 0; i < kPieces; ++i) {
            for (size_t j = 0; j < kPiece; ++j) piece[j] = pattern(i * kPiece + j);
            if (w.Write(piece).err || w.Flush()) return;
            // The next piece only once the client has this one.
            if (!received.RecvFor(30s)) return;
        }
    });
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20}}));
    ASSERT_TRUE(c->Send(testing::frame(NGHTTP2_WINDOW_UPDATE, 0, 0, testing::be32(16 << 20))));
    ASSERT_TRUE(c->Send(c->Request(1, "GET", "/long", true)));
    std::string body;
    readBody(*c, body, [&](const testing::RawFrame& f) {
        if ((body.size() - f.payload.size()) / kPiece != body.size() / kPiece) received.Send(1);
    });
    ASSERT_EQ(body.size(), kPiece * kPieces);
    for (size_t i = 0; i < body.size(); ++i) {
        ASSERT_EQ(static_cast<uint8_t>(body[i]), pattern(i)) << "byte " << i;
    }
    for (uint32_t id : {3u, 5u}) {
        ASSERT_TRUE(c->Send(c->Request(id, "GET", "/", true)));
        EXPECT_EQ(c->StatusOf(id), "200") << "stream " << id;
    }
}

// Requests that came together run one after another on the connection's
// thread; one that blocks does not hold back the others, which go to tasks
// after a short wait and are answered while it still runs.
TEST_F(HTTP2, RequestsThatCameTogetherDoNotWaitForABlockedOne) {
    Chan<int> release(0);
    auto stop = stopFirst();
    start([&](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/wait") release.RecvFor(60s);
        okHandler(w, r);
    });
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());
    std::string burst = c->Request(1, "GET", "/wait", true);
    for (uint32_t id : {3u, 5u, 7u}) burst += c->Request(id, "GET", "/", true);
    ASSERT_TRUE(c->Send(burst));
    // The answers come in any order.
    std::set<uint32_t> answered;
    while (answered.size() < 3) {
        auto f = c->Next();
        ASSERT_TRUE(f) << "answered before the blocked one: " << answered.size();
        ASSERT_NE(f->type, NGHTTP2_RST_STREAM);
        if (f->type != NGHTTP2_HEADERS) continue;
        ASSERT_NE(f->stream, 1u);
        for (auto& [n, v] : c->Decode(*f)) {
            if (n == ":status") {
                EXPECT_EQ(v, "200") << "stream " << f->stream;
            }
        }
        answered.insert(f->stream);
    }
    release.Close();
    EXPECT_EQ(c->StatusOf(1), "200");
}

// Answers of every size from requests that came together: a long one (the
// connection is driven by a stand-in while it is written) before, between
// or after small ones; each arrives whole on its own stream.
TEST_F(HTTP2, RequestsThatCameTogetherGetWholeAnswersOfAnySize) {
    constexpr size_t kLong = 1 << 20;
    auto stop = stopFirst();
    start([](ResponseWriter& w, Request& r) {
        if (r.URL.Path != "/long") return okHandler(w, r);
        std::vector<uint8_t> body(kLong);
        for (size_t i = 0; i < kLong; ++i) body[i] = pattern(i);
        ignoreError(w.Write(body).err, "test");
    });
    const std::vector<std::vector<std::string>> bursts = {
        {"/long", "/", "/"}, {"/", "/long", "/"}, {"/", "/", "/long"}, {"/long", "/long", "/"}};
    for (const auto& paths : bursts) {
        auto c = dial();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Start({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20}}));
        std::string burst = testing::frame(NGHTTP2_WINDOW_UPDATE, 0, 0, testing::be32(64 << 20));
        for (size_t i = 0; i < paths.size(); ++i) {
            burst += c->Request(static_cast<uint32_t>(2 * i + 1), "GET", paths[i], true);
        }
        ASSERT_TRUE(c->Send(burst));
        std::map<uint32_t, std::string> bodies;
        std::set<uint32_t> ended;
        while (ended.size() < paths.size()) {
            auto f = c->Next();
            ASSERT_TRUE(f) << paths[0] << paths[1] << paths[2] << ": ended after " << ended.size()
                           << " answers";
            ASSERT_NE(f->type, NGHTTP2_RST_STREAM) << "stream " << f->stream;
            ASSERT_NE(f->type, NGHTTP2_GOAWAY);
            if (f->type == NGHTTP2_HEADERS) (void)c->Decode(*f);
            if (f->type == NGHTTP2_DATA) bodies[f->stream] += f->payload;
            if ((f->type == NGHTTP2_DATA || f->type == NGHTTP2_HEADERS) &&
                (f->flags & NGHTTP2_FLAG_END_STREAM)) {
                ended.insert(f->stream);
            }
        }
        for (size_t i = 0; i < paths.size(); ++i) {
            const std::string& body = bodies[static_cast<uint32_t>(2 * i + 1)];
            if (paths[i] == "/") {
                EXPECT_EQ(body, "ok") << "request " << i;
                continue;
            }
            ASSERT_EQ(body.size(), kLong) << "request " << i;
            for (size_t j = 0; j < kLong; ++j)
                ASSERT_EQ(static_cast<uint8_t>(body[j]), pattern(j)) << "byte " << j;
        }
    }
}

// Large writes are lent to the connection rather than copied: the writer
// waits while a client with the default 64 KiB windows takes the answer
// frame by frame, and every byte arrives in order.
TEST_F(HTTP2, LargeWritesFollowTheClientsWindows) {
    constexpr size_t kPiece = 1 << 20;
    constexpr size_t kTail = 1000;
    auto stop = stopFirst();
    start([&](ResponseWriter& w, Request& r) {
        if (r.URL.Path != "/long") return okHandler(w, r);
        std::vector<uint8_t> piece(kPiece);
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < kPiece; ++j) piece[j] = pattern(i * kPiece + j);
            if (w.Write(piece).err) return;
        }
        piece.resize(kTail);
        for (size_t j = 0; j < kTail; ++j) piece[j] = pattern(3 * kPiece + j);
        ignoreError(w.Write(piece).err, "test");
    });
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Send(c->Request(1, "GET", "/long", true)));
    std::string body;
    readBody(*c, body, [&](const testing::RawFrame& f) {
        if (f.payload.empty()) return;
        const std::string inc = testing::be32(static_cast<uint32_t>(f.payload.size()));
        EXPECT_TRUE(c->Send(testing::frame(NGHTTP2_WINDOW_UPDATE, 0, 0, inc) +
                            testing::frame(NGHTTP2_WINDOW_UPDATE, 0, 1, inc)));
    });
    ASSERT_EQ(body.size(), 3 * kPiece + kTail);
    for (size_t i = 0; i < body.size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(body[i]), pattern(i)) << "byte " << i;
    EXPECT_EQ(freshGet(), "200");
}

// ---- Debian's clients -----------------------------------------------------------------

TEST_F(HTTP2, NghttpReportsHTTP2And200) {
    ASSERT_TRUE(onPath("nghttp")) << "nghttp is missing: install nghttp2-client (scripts/install-deps)";
    auto stop = stopFirst();
    start([](ResponseWriter& w, Request& r) {
        w.Header().Set("Content-Type", "text/plain");
        ignoreError(w.WriteString(r.Proto).err, "test");
    });
    auto [out, rc] = run("nghttp -v https://" + srv->Addr() + "/vorex/health/live 2>&1");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP/2.0"), std::string::npos) << out;
}

// curl offers "http/1.1" beside "h2" even with prior knowledge: the server
// here prefers "h2" so that curl's HTTP/2 client drives the connection.
TEST_F(HTTP2, CurlRoundTripsLargeBodies) {
    ASSERT_TRUE(onPath("curl")) << "curl is missing (scripts/install-deps)";
    constexpr uint64_t kSize = 64ull << 20;
    std::mutex mu;
    std::string stored;  // the uploaded body's digest
    auto stop = stopFirst();
    start(
        [&](ResponseWriter& w, Request& r) {
            if (r.Method == "PUT") {
                EVP_MD_CTX* ctx = EVP_MD_CTX_new();
                EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
                std::vector<uint8_t> buf(256 << 10);
                uint64_t n = 0;
                for (;;) {
                    auto res = r.Body->Read(buf);
                    EVP_DigestUpdate(ctx, buf.data(), res.n);
                    n += res.n;
                    if (res.err) break;
                }
                std::string hex = sha256Hex(ctx);
                EVP_MD_CTX_free(ctx);
                std::lock_guard<std::mutex> l(mu);
                stored = hex + " " + std::to_string(n);
                return okHandler(w, r);
            }
            w.Header().Set("Content-Length", std::to_string(kSize));
            std::vector<uint8_t> piece(1 << 20);
            for (uint64_t off = 0; off < kSize; off += piece.size()) {
                for (size_t i = 0; i < piece.size(); ++i) piece[i] = pattern(off + i);
                if (w.Write(piece).err) return;
            }
        },
        {}, {}, {"h2", "http/1.1"});
    auto dir = std::filesystem::temp_directory_path() / ("vorex-h2-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = (dir / "body").string();
    {
        std::ofstream f(file, std::ios::binary);
        std::vector<char> piece(1 << 20);
        for (uint64_t off = 0; off < kSize; off += piece.size()) {
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(pattern(off + i));
            f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    auto [sum, src] = run("sha256sum " + file + " | cut -d' ' -f1");
    ASSERT_EQ(src, 0);
    sum.pop_back();
    const std::string base = "curl -sS -k --http2 -o /dev/null -w '%{http_version} %{http_code}' ";
    auto [put, prc] = run(base + "-T " + file + " https://" + srv->Addr() + "/obj");
    EXPECT_EQ(prc, 0);
    EXPECT_EQ(put, "2 200");
    {
        std::lock_guard<std::mutex> l(mu);
        EXPECT_EQ(stored, sum + " " + std::to_string(kSize));
    }
    auto [get, grc] =
        run("curl -sS -k --http2 -w '%{http_version}' -o " + file + ".got https://" + srv->Addr() + "/obj");
    EXPECT_EQ(grc, 0);
    EXPECT_EQ(get, "2");
    auto [gsum, gsrc] = run("sha256sum " + file + ".got | cut -d' ' -f1");
    EXPECT_EQ(gsum, sum + "\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorex::http
