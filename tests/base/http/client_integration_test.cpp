/*
 * Runs two HTTP clients against servers started inside the test process and compares what each
 * side saw. The typed tests repeat for both clients, while the plain ones cover behaviour checked
 * on the library-based client alone. In the usual pattern a handler records facts under a mutex,
 * the test makes its calls and reads each body to the end, then takes the mutex and compares.
 * Bodies have to be finished before the next call where a test expects the connection to be
 * reused. Channels and signals fix the order between handler and caller, with time limits on the
 * waits.
 */
#include "base/http/client.h"

#include "base/http/plain_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/chan.h"
#include "base/http/test_util.h"
#include "base/scope_guard.h"
#include "base/task.h"

namespace vorex::http {
namespace {

using testing::startServer;

// The tests below run against both clients: the library-based one and the
// lean plain-TCP one, which must behave the same for what both do.
template <class C>
struct ConcurrentOf;
// The primary template has no definition, so a client type added to ClientKinds without a
// specialization here stops the concurrent test from compiling.
template <>
struct ConcurrentOf<Client> {
    using type = ConcurrentRequest;
};
template <>
struct ConcurrentOf<PlainClient> {
    using type = PlainConcurrentRequest;
};

template <class C>
class Clients : public ::testing::Test {};
using ClientKinds = ::testing::Types<Client, PlainClient>;
TYPED_TEST_SUITE(Clients, ClientKinds);

// Reads to the end, which also frees the connection for another call. A read error is recorded
// with EXPECT because ASSERT cannot be used in a function that returns a value; the caller then
// gets an empty string, so the test fails even where an empty body was expected.
std::string readBody(ClientResponse& resp) {
    auto b = io::ReadAll(*resp.Body);
    EXPECT_TRUE(b.ok()) << b.err().Message();
    return b.ok() ? std::string(b->begin(), b->end()) : "";
}

TYPED_TEST(Clients, RefusedConnectionIsATransportError) {
    // A port that was just free: nothing listens there.
    auto fd = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    // The address has to be taken while the socket is open, since the descriptor means nothing
    // after close. The system picked the port because the listen address asked for port 0.
    std::string addr = SocketLocalAddr(*fd);
    ::close(*fd);
    ClientOptions o;
    o.ConnectTimeout = std::chrono::seconds(5);
    TypeParam c(o);
    ClientRequest req;
    req.Method = "POST";
    req.URL = "http://" + addr + "/vorex/x?";
    auto resp = c.Do(Context(), req);
    ASSERT_FALSE(resp.ok());
    // The type of resp depends on TypeParam, so the word template is needed for As<TransportError>
    // to parse as a template call.
    const auto* te = resp.err().template As<TransportError>();
    ASSERT_NE(te, nullptr) << resp.err().Message();
    // Op is the method with only its first letter in upper case: "POST" gives "Post". The message
    // starts with it too, followed by the quoted URL, in which the bare trailing "?" must survive.
    EXPECT_EQ(te->Op, "Post");
    EXPECT_TRUE(resp.err().Message().starts_with("Post \"http://" + addr + "/vorex/x?\": "))
        << resp.err().Message();

    // The method is still POST from the call above. A URL that cannot be used is reported through
    // the same error type as a failed connection, so callers need one check for both.
    req.URL = "not a url";
    resp = c.Do(Context(), req);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(IsTransportError(resp.err()));
}

TYPED_TEST(Clients, AnswersOfAnyStatusAreResponses) {
    std::mutex mu;
    Header seen;
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
        {
            std::lock_guard<std::mutex> l(mu);
            // Overwritten by each request, so the checks after the loop look at the header of the
            // last case, "/empty".
            seen = r.Header;
        }
        if (r.URL.Path == "/forbidden") {
            WriteText(w, StatusForbidden, "file not found");
        } else if (r.URL.Path == "/redirect") {
            w.Header().Set("Location", "/elsewhere");
            w.WriteHeader(StatusFound);
        } else if (r.URL.Path == "/gzip") {
            // The field promises gzip but the body is plain text. A client that tried to decode it
            // would fail or return something else, so getting the text back shows that the body
            // was left alone.
            w.Header().Set("Content-Encoding", "gzip");
            ignoreError(w.WriteString("not really gzip").err, "test");
        } else {
            w.WriteHeader(StatusNotFound);
        }
    });
    ASSERT_TRUE(srv);
    TypeParam c;
    struct Case {
        const char* path;
        int status;
        const char* statusText;
        const char* body;
    } cases[] = {
        {"/forbidden", 403, "403 Forbidden", "file not found"},
        {"/redirect", 302, "302 Found", ""},          // redirects are not followed
        {"/gzip", 200, "200 OK", "not really gzip"},  // bodies come as they are
        {"/empty", 404, "404 Not Found", ""},
    };
    // One client makes all four calls, so each answer is also read correctly after a different
    // kind of answer, including the two with empty bodies.
    for (const auto& cs : cases) {
        ClientRequest req;
        req.URL = srv->URL() + cs.path;
        req.Header.Set("X-Vorex-Time", "t");
        auto resp = c.Do(Context(), req);
        ASSERT_TRUE(resp.ok()) << resp.err().Message();
        EXPECT_EQ(resp->StatusCode, cs.status) << cs.path;
        EXPECT_EQ(resp->Status, cs.statusText) << cs.path;
        EXPECT_EQ(readBody(*resp), cs.body) << cs.path;
    }
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(seen.Get("X-Vorex-Time"), "t");
    // curl adds fields such as Accept by itself unless told otherwise. These checks hold both
    // clients to sending none of the three when the caller did not set them.
    EXPECT_FALSE(seen.Has("Accept-Encoding"));
    EXPECT_FALSE(seen.Has("Accept"));
    EXPECT_FALSE(seen.Has("Expect"));
}

TEST(Client, RedirectsAreFollowedWhenAsked) {
    auto srv = startServer([](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/from") {
            // The Location is relative, so the client has to resolve it against the server's own
            // URL. The handler answers "arrived" for paths other than "/from", and that text can
            // only come from a second request.
            w.Header().Set("Location", "/to");
            w.WriteHeader(StatusTemporaryRedirect);
            return;
        }
        ignoreError(w.WriteString("arrived").err, "test");
    });
    ASSERT_TRUE(srv);
    ClientOptions o;
    o.FollowRedirects = true;
    Client c(o);
    ClientRequest req;
    req.URL = srv->URL() + "/from";
    auto resp = c.Do(Context(), req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(readBody(*resp), "arrived");
}

// A client that keeps no idle connections closes each one after its answer
// (and used to crash putting it back).
TEST(Client, NoIdleConnectionsKept) {
    auto srv = startServer([](ResponseWriter& w, Request&) { ignoreError(w.WriteString("ok").err, "test"); });
    ASSERT_TRUE(srv);
    ClientOptions o;
    o.MaxIdleConnsPerHost = 0;
    Client c(o);
    // The first call alone would not show a connection wrongly put back; the later ones run on
    // whatever state the earlier answers left behind.
    for (int i = 0; i < 3; i++) {
        ClientRequest req;
        req.URL = srv->URL() + "/";
        auto resp = c.Do(Context(), req);
        ASSERT_TRUE(resp.ok()) << resp.err().Message();
        EXPECT_EQ(readBody(*resp), "ok");
    }
}

// Streams request bodies in and answers with their size and pattern check.
void patternSink(ResponseWriter& w, Request& r) {
    // The answer holds three numbers: bytes received, position of the first wrong byte (-1 if
    // none) and the announced length. An 8 MiB body sent with its length gives "8388608 -1
    // 8388608"; the same body sent chunked gives "8388608 -1 -1".
    testing::PatternChecker check;
    auto c = io::Copy(check, *r.Body);
    // These fields are set before WriteText because the header goes out with the answer. They
    // report how the request was framed, which the client cannot otherwise see.
    w.Header().Set("X-Expect", r.Header.Get("Expect"));
    w.Header().Set("X-Chunked", r.TransferEncoding.empty() ? "no" : "yes");
    WriteText(w, c.err ? StatusBadRequest : StatusOK,
              std::to_string(check.n) + " " + std::to_string(check.firstBad) + " " +
                  std::to_string(r.ContentLength));
}

TYPED_TEST(Clients, RequestBodiesStream) {
    auto srv = startServer(patternSink);
    ASSERT_TRUE(srv);
    TypeParam c;
    const int64_t n = 8 << 20;
    struct Case {
        const char* name;
        int64_t declared;
        bool expect;
        std::string want;
        const char* chunked;
    } cases[] = {
        {"known length", n, false, std::to_string(n) + " -1 " + std::to_string(n), "no"},
        {"chunked", -1, false, std::to_string(n) + " -1 -1", "yes"},
        {"expect continue", n, true, std::to_string(n) + " -1 " + std::to_string(n), "no"},
    };
    for (const auto& cs : cases) {
        // Made anew for each case, since a reader is used up by one request. It is declared before
        // the request, which holds only a pointer to it.
        testing::PatternReader body(n, 100000);
        ClientRequest req;
        req.Method = "PUT";
        req.URL = srv->URL() + "/put";
        req.Body = &body;
        // A declared length of -1 means unknown, so the client has to use chunked encoding and the
        // server sees no length.
        req.ContentLength = cs.declared;
        if (cs.expect) req.Header.Set("Expect", "100-continue");
        auto resp = c.Do(Context(), req);
        ASSERT_TRUE(resp.ok()) << cs.name << ": " << resp.err().Message();
        EXPECT_EQ(resp->StatusCode, 200) << cs.name;
        EXPECT_EQ(readBody(*resp), cs.want) << cs.name;
        EXPECT_EQ(resp->Header.Get("X-Chunked"), cs.chunked) << cs.name;
        // The first two cases also require an empty value here: curl may add "Expect:
        // 100-continue" to large uploads by itself, and that must not happen unless the caller
        // asked for it.
        EXPECT_EQ(resp->Header.Get("X-Expect"), cs.expect ? "100-continue" : "") << cs.name;
    }
    // A body shorter than its declared length fails the call.
    testing::PatternReader shortBody(100);
    ClientRequest req;
    req.Method = "PUT";
    req.URL = srv->URL() + "/put";
    req.Body = &shortBody;
    req.ContentLength = 1000;
    auto resp = c.Do(Context(), req);
    // 900 of the announced bytes never come. The failure may appear in Do or only when the
    // answer's body is read, depending on how far the exchange got, so either is accepted.
    if (resp.ok()) {
        EXPECT_FALSE(io::ReadAll(*resp->Body).ok());
    } else {
        EXPECT_TRUE(IsTransportError(resp.err()));
    }
    // POST without a body announces an empty one.
    req = ClientRequest{};
    // The fresh request above drops the old Body pointer and the length of 1000, which would
    // otherwise be sent again.
    req.Method = "POST";
    req.URL = srv->URL() + "/put";
    resp = c.Do(Context(), req);
    ASSERT_TRUE(resp.ok());
    // Read as: no bytes, no mismatch, and an announced length of 0 rather than the -1 of an
    // unknown one.
    EXPECT_EQ(readBody(*resp), "0 -1 0");
}

TYPED_TEST(Clients, HeaderReturnsFirstAndTheBodyStreams) {
    auto release = MakeChan<int>(1);
    const int64_t n = 16 << 20;
    auto srv = startServer([&](ResponseWriter& w, Request&) {
        // Five bytes of "first" plus 16 MiB of pattern, 16777221 in all. Announcing the total up
        // front lets the client report ContentLength before the rest exists.
        w.Header().Set("Content-Length", std::to_string(n + 5));
        ignoreError(w.WriteString("first").err, "test");
        // Without the flush the header and "first" could stay in the server's buffer. Do would
        // then wait for the header while the handler waits for the release, until the handler's
        // ten seconds run out.
        ignoreError(w.Flush(), "test");
        // The rest only after the caller has seen the header.
        ASSERT_TRUE(release->RecvFor(std::chrono::seconds(10)).has_value());
        testing::PatternReader pr(n);
        ignoreError(io::Copy(w, pr).err, "test");
    });
    ASSERT_TRUE(srv);
    TypeParam c;
    ClientRequest req;
    req.URL = srv->URL() + "/big";
    auto resp = c.Do(Context(), req);
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    EXPECT_EQ(resp->ContentLength, n + 5);
    // Sent only after Do has returned. A client that collected the whole body inside Do would
    // never get here in time, and the handler's wait would fail.
    release->Send(1);
    uint8_t head[5];
    // Takes exactly the five bytes before the pattern, so that the checker starts on the pattern's
    // first byte; one byte more or less would show up as a mismatch.
    ASSERT_FALSE(io::ReadFull(*resp->Body, head).err);
    EXPECT_EQ(std::string(head, head + 5), "first");
    testing::PatternChecker check;
    auto cr = io::Copy(check, *resp->Body);
    EXPECT_FALSE(cr.err);
    EXPECT_EQ(check.n, n);
    EXPECT_EQ(check.firstBad, -1);
}

// A large body arrives whole and in order whatever the reader's buffer: small
// buffers are served from the staged bytes, large ones straight from curl
// (which is paused while such a buffer is full). The connection is reused
// after each body.
TYPED_TEST(Clients, LargeBodiesArriveWholeThroughAnyReadSize) {
    const int64_t n = 6 << 20;
    std::mutex mu;
    std::vector<std::string> remotes;
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
        {
            std::lock_guard<std::mutex> l(mu);
            remotes.push_back(r.RemoteAddr);
        }
        // Without a declared length the server has to mark the end of the body in another way, so
        // the two paths test both ways of finding it.
        if (r.URL.Path == "/sized") w.Header().Set("Content-Length", std::to_string(n));
        testing::PatternReader pr(n, 300000);
        ignoreError(io::Copy(w, pr).err, "test");
    });
    ASSERT_TRUE(srv);
    TypeParam c;
    for (const char* path : {"/sized", "/chunked"}) {
        // Some sizes do not divide the 6291456 bytes evenly, so the last read is a short one. With
        // 20000 there are 314 full buffers and 11456 bytes over; with the largest, 3145735, the
        // second read ends 14 bytes short of a full buffer.
        for (size_t bufSize : {size_t{4096}, size_t{20000}, size_t{256 << 10}, size_t{1 << 20},
                               size_t{(3 << 20) + 7}}) {
            SCOPED_TRACE(std::string(path) + " read size " + std::to_string(bufSize));
            ClientRequest req;
            req.URL = srv->URL() + path;
            auto resp = c.Do(Context(), req);
            ASSERT_TRUE(resp.ok()) << resp.err().Message();
            std::vector<uint8_t> buf(bufSize);
            testing::PatternChecker check;
            auto cr = io::CopyBuffer(check, *resp->Body, buf);
            EXPECT_FALSE(cr.err) << cr.err.Message();
            EXPECT_EQ(check.n, n);
            EXPECT_EQ(check.firstBad, -1);
        }
    }
    std::lock_guard<std::mutex> l(mu);
    // Two paths times five sizes make ten requests. RemoteAddr includes the client's port, so ten
    // equal values mean that one connection carried them all, which requires each body to have
    // been consumed to its end.
    ASSERT_EQ(remotes.size(), 10u);
    for (const auto& r : remotes) EXPECT_EQ(r, remotes[0]);
}

// One pooled connection serves calls of different forms in turn: nothing of
// one call's method, body or header fields carries over to the next.
TYPED_TEST(Clients, CallsOnOneConnectionDoNotInheritEachOthersSettings) {
    std::mutex mu;
    std::vector<std::string> seen;  // method, body length, "X-One" of each request
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
        auto body = io::ReadAll(*r.Body);
        {
            std::lock_guard<std::mutex> l(mu);
            // 999 marks a body that could not be read. It matches neither of the lengths expected
            // below, 5 and 0, so a failed read cannot pass unnoticed.
            seen.push_back(r.Method + " " + std::to_string(body.ok() ? body->size() : 999) + " " +
                           r.Header.Get("X-One"));
        }
        // The HEAD answer announces two bytes as well but carries none. A client that waited for
        // them would hang or take the next answer's bytes as this body.
        w.Header().Set("Content-Length", "2");
        ignoreError(w.WriteString("ok").err, "test");
    });
    ASSERT_TRUE(srv);
    TypeParam c;
    auto call = [&](const std::string& method, const std::string& body, bool header) {
        // The request keeps a plain pointer to this reader, so the reader is declared first and
        // lives until the call is finished.
        io::BytesReader br(io::AsBytes(body));
        ClientRequest req;
        req.Method = method;
        req.URL = srv->URL() + "/";
        // For an empty string Body and ContentLength keep their defaults, which is the state of a
        // call made without a body.
        if (!body.empty()) {
            req.Body = &br;
            req.ContentLength = static_cast<int64_t>(body.size());
        }
        if (header) req.Header.Set("X-One", "1");
        auto resp = c.Do(Context(), req);
        ASSERT_TRUE(resp.ok()) << resp.err().Message();
        ignoreError(io::Copy(io::Discard, *resp->Body).err, "test");
    };
    // Each call leaves something the next must not pick up: PUT its body and X-One, HEAD its mode
    // without an answer body, POST its method, DELETE its method and X-One. In the expected list a
    // trailing space means that X-One was absent.
    call("PUT", "hello", true);
    call("HEAD", "", false);
    call("GET", "", false);
    call("POST", "", false);
    call("DELETE", "", true);
    call("GET", "", false);
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"PUT 5 1", "HEAD 0 ", "GET 0 ", "POST 0 ", "DELETE 0 1",
                                              "GET 0 "}));
}

// A plain path and query go out exactly as written; forms the library
// rewrites (dot segments, fragments) arrive rewritten as before, on the same
// pooled connection.
TEST(Client, RequestTargetsArriveAsWritten) {
    std::mutex mu;
    std::string target;
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
        std::lock_guard<std::mutex> l(mu);
        target = r.RequestURI;
        ignoreError(w.WriteString("x").err, "test");
    });
    ASSERT_TRUE(srv);
    ClientOptions o;
    // A proxy set in the environment would receive absolute URLs, and the targets compared here
    // would not match.
    o.ProxyFromEnvironment = false;
    Client c(o);
    // In "/a/./b/../c?d=.." the "." segment vanishes and "b" is cancelled by "..", which leaves
    // "/a/c"; the ".." in the query is not a path segment and stays. Dots inside a name, as in
    // "names..ok", stay too. An empty path becomes "/", also in front of a query.
    struct Case {
        const char* sent;
        const char* arrived;
    } cases[] = {
        {"/vorex/storage/v7/mnt/d1/statfile?file-path=a%2Fxl.json&instance-id=1-2&volume=b",
         "/vorex/storage/v7/mnt/d1/statfile?file-path=a%2Fxl.json&instance-id=1-2&volume=b"},
        {"/p?", "/p?"},
        {"/sp%20ace/x?q=a+b&r=%7E", "/sp%20ace/x?q=a+b&r=%7E"},
        {"/a/./b/../c?d=..", "/a/c?d=.."},
        {"/a/..", "/"},
        {"/x#fragment", "/x"},
        {"", "/"},
        {"?only=query", "/?only=query"},
        {"/dots.in/names..ok", "/dots.in/names..ok"},
    };
    for (const auto& cs : cases) {
        ClientRequest req;
        req.Method = "POST";
        req.URL = srv->URL() + cs.sent;
        auto resp = c.Do(Context(), req);
        ASSERT_TRUE(resp.ok()) << cs.sent << ": " << resp.err().Message();
        EXPECT_EQ(readBody(*resp), "x");
        // Taken only after the answer has been read, and released at the end of each pass. The
        // handler holds the same mutex while it answers, so locking before the call would block
        // both sides.
        std::lock_guard<std::mutex> l(mu);
        EXPECT_EQ(target, cs.arrived) << cs.sent;
    }
}

// With a proxy in the environment the call goes to it with the absolute
// target it needs.
TEST(Client, ProxiesFromTheEnvironmentGetAbsoluteTargets) {
    std::mutex mu;
    std::string target, host;
    auto proxy = startServer([&](ResponseWriter& w, Request& r) {
        std::lock_guard<std::mutex> l(mu);
        target = r.RequestURI;
        host = r.Host;
        ignoreError(w.WriteString("via proxy").err, "test");
    });
    ASSERT_TRUE(proxy);
    // The environment as it was, put back at the end.
    struct Saved {
        std::string name, value;
        // Tells a variable that was not set from one set to an empty value, so that the destructor
        // removes the first and restores the second.
        bool had;
    };
    // As a local object it puts the environment back even when a failed ASSERT leaves the test
    // early. It has to exist before the first setenv, because its constructor records the old
    // values.
    struct Restore {
        std::vector<Saved> vars;
        Restore() {
            for (const char* n : {"http_proxy", "no_proxy", "NO_PROXY"}) {
                const char* v = getenv(n);
                vars.push_back({n, v ? v : "", v != nullptr});
            }
        }
        ~Restore() {
            for (const auto& s : vars) {
                if (s.had) {
                    setenv(s.name.c_str(), s.value.c_str(), 1);
                } else {
                    unsetenv(s.name.c_str());
                }
            }
        }
    } restore;
    ASSERT_EQ(setenv("http_proxy", proxy->URL().c_str(), 1), 0);
    // An exemption list inherited from the surroundings could cover the test host and send the
    // call past the proxy.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");

    // Made after the variables are set, so the proxy is found whether they are read when the
    // client is built or at each call.
    Client c;  // proxies from the environment
    ClientRequest req;
    req.Method = "POST";
    // Names under .invalid are reserved and never resolve, so an answer can only have come through
    // the proxy. The proxy must see the full URL as target, and the URL's host and port, not its
    // own, in Host.
    req.URL = "http://vorex-proxy-test.invalid:9000/vorex/lock/v2/lock?uid=u&resource=r";
    auto resp = c.Do(Context(), req);
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    EXPECT_EQ(readBody(*resp), "via proxy");
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(target, req.URL);
    EXPECT_EQ(host, "vorex-proxy-test.invalid:9000");
}

TYPED_TEST(Clients, TruncatedBodyIsAnUnexpectedEnd) {
    auto srv = startServer([](ResponseWriter& w, Request&) {
        // Ten of the hundred announced bytes are written before the handler returns. The header is
        // complete, so Do succeeds and the shortfall appears only when the body is read. It must
        // not look like a normal end, or the caller would take ten bytes for the whole.
        w.Header().Set("Content-Length", "100");
        ignoreError(w.WriteString("only ten..").err, "test");
    });
    ASSERT_TRUE(srv);
    TypeParam c;
    ClientRequest req;
    req.URL = srv->URL() + "/";
    auto resp = c.Do(Context(), req);
    ASSERT_TRUE(resp.ok());
    auto body = io::ReadAll(*resp->Body);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.err(), io::ErrUnexpectedEOF);
}

TYPED_TEST(Clients, ConnectionsAreReusedAndCanBeClosed) {
    std::mutex mu;
    std::vector<std::string> remotes;
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
        {
            std::lock_guard<std::mutex> l(mu);
            remotes.push_back(r.RemoteAddr);
        }
        ignoreError(w.WriteString("x").err, "test");
    });
    ASSERT_TRUE(srv);
    TypeParam c;
    auto call = [&] {
        ClientRequest req;
        req.URL = srv->URL() + "/";
        auto resp = c.Do(Context(), req);
        ASSERT_TRUE(resp.ok());
        EXPECT_EQ(readBody(*resp), "x");
    };
    call();
    call();
    // The connection is idle by now because both bodies were read to their end. The third call
    // therefore has to open a new one, which shows as a different client port.
    c.CloseIdleConnections();
    call();
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(remotes.size(), 3u);
    EXPECT_EQ(remotes[0], remotes[1]);
    EXPECT_NE(remotes[1], remotes[2]);
}

// With a bound on idle connections in all, a call to a second origin
// closes the first origin's idle connection; within the bound both stay.
TYPED_TEST(Clients, IdleConnectionsAreBoundedInAll) {
    std::mutex mu;
    std::vector<std::string> remotes;
    // Both servers share this handler and so one list. The calls run one after another, so entries
    // 0 and 2 belong to the first server and entry 1 to the second.
    auto handler = [&](ResponseWriter& w, Request& r) {
        {
            std::lock_guard<std::mutex> l(mu);
            remotes.push_back(r.RemoteAddr);
        }
        ignoreError(w.WriteString("x").err, "test");
    };
    auto a = startServer(handler);
    auto b = startServer(handler);
    ASSERT_TRUE(a && b);
    for (int maxIdle : {1, 2}) {
        SCOPED_TRACE("bound " + std::to_string(maxIdle));
        {
            std::lock_guard<std::mutex> l(mu);
            remotes.clear();
        }
        ClientOptions o;
        o.MaxIdleConns = maxIdle;
        // A new client for each bound starts with no connections, so nothing kept under the first
        // bound affects the second.
        TypeParam c(o);
        for (auto* srv : {a.get(), b.get(), a.get()}) {
            ClientRequest req;
            req.URL = srv->URL() + "/";
            auto resp = c.Do(Context(), req);
            ASSERT_TRUE(resp.ok()) << resp.err().Message();
            EXPECT_EQ(readBody(*resp), "x");
        }
        std::lock_guard<std::mutex> l(mu);
        ASSERT_EQ(remotes.size(), 3u);
        // With a bound of 1, finishing the call to b pushes out a's connection, and the third call
        // arrives from a new port. With 2 both stay idle, and the third call comes from the same
        // port as the first.
        if (maxIdle == 1) {
            EXPECT_NE(remotes[0], remotes[2]);
        } else {
            EXPECT_EQ(remotes[0], remotes[2]);
        }
    }
}

// A jar keeps what answers set and sends it back, on the same pooled
// connection and on new ones; a call that names no jar sends no cookie even
// on a connection that carried one; a cookie for another domain is refused.
TEST(Client, CookieJarKeepsAndSendsCookies) {
    std::mutex mu;
    std::vector<std::string> cookies;
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
        {
            std::lock_guard<std::mutex> l(mu);
            cookies.push_back(r.Header.Has("Cookie") ? r.Header.Get("Cookie") : "-");
        }
        if (r.URL.Path == "/set") {
            // Three cookies are offered: "a" for every path, "tld" for the domain com, to which
            // the test server does not belong, and "deep" for paths under "/deep" only.
            w.Header().Add("Set-Cookie", "a=1; Path=/");
            w.Header().Add("Set-Cookie", "tld=1; Domain=com; Path=/");
            w.Header().Add("Set-Cookie", "deep=2; Path=/deep");
        }
        ignoreError(w.WriteString("x").err, "test");
    });
    ASSERT_TRUE(srv);
    CookieJar jar;
    Client c;
    auto call = [&](const std::string& path, CookieJar* j) {
        ClientRequest req;
        req.URL = srv->URL() + path;
        req.Cookies = j;
        auto resp = c.Do(Context(), req);
        ASSERT_TRUE(resp.ok()) << resp.err().Message();
        EXPECT_EQ(readBody(*resp), "x");
    };
    call("/set", &jar);
    call("/", &jar);
    call("/deep/x", &jar);
    call("/", nullptr);
    // Forces the next call onto a new connection, which shows that the cookie comes from the jar
    // and not from state tied to the old connection. The second client below shows the same across
    // clients.
    c.CloseIdleConnections();
    call("/", &jar);
    Client other;
    {
        ClientRequest req;
        req.URL = srv->URL() + "/";
        req.Cookies = &jar;
        auto resp = other.Do(Context(), req);
        ASSERT_TRUE(resp.ok());
        EXPECT_EQ(readBody(*resp), "x");
    }
    std::lock_guard<std::mutex> l(mu);
    // In call order: the jar is still empty, then "a" alone, then both with the longer path first,
    // nothing without a jar, and "a" again on a new connection and from another client.
    EXPECT_EQ(cookies, (std::vector<std::string>{"-", "a=1", "deep=2; a=1", "-", "a=1", "a=1"}));
    auto lines = jar.Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_EQ(line.find("tld"), std::string::npos) << line;
}

TYPED_TEST(Clients, CancellingTheContextAbortsTheCall) {
    // Handlers for "/wait" and "/body" each send one value when they have begun, and each of the
    // two blocks below takes one, so the second does not mistake the first's signal for its own.
    auto started = MakeChan<int>(2);
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/body") {
            ignoreError(w.WriteString("some").err, "test");
            ignoreError(w.Flush(), "test");
        }
        started->Send(1);
        // Ends when the client's cancellation closes the connection.
        EXPECT_TRUE(r.Context().Done().WaitFor(std::chrono::seconds(10)));
    });
    ASSERT_TRUE(srv);
    TypeParam c;
    {
        auto [ctx, cancel] = WithCancel(Context());
        // Do blocks this thread, so the cancellation has to come from another one. It waits for
        // the handler to start, which makes sure that a request already under way is being
        // aborted.
        go([&started, cancel = cancel] {
            if (started->RecvFor(std::chrono::seconds(10))) cancel();
        });
        ClientRequest req;
        req.URL = srv->URL() + "/wait";
        auto resp = c.Do(ctx, req);
        ASSERT_FALSE(resp.ok());
        EXPECT_TRUE(IsTransportError(resp.err()));
        EXPECT_TRUE(Is(resp.err(), errContextCanceled)) << resp.err().Message();
    }
    {
        // While the body is being read.
        auto [ctx, cancel] = WithCancel(Context());
        ClientRequest req;
        req.URL = srv->URL() + "/body";
        auto resp = c.Do(ctx, req);
        ASSERT_TRUE(resp.ok());
        ASSERT_TRUE(started->RecvFor(std::chrono::seconds(10)).has_value());
        uint8_t buf[4];
        // Takes all four bytes of "some". The handler sends nothing more, so the read after
        // cancel() can end only through the cancellation, and it must report that as the cause and
        // not as a short body.
        ASSERT_FALSE(io::ReadFull(*resp->Body, buf).err);
        cancel();
        auto rest = io::ReadAll(*resp->Body);
        ASSERT_FALSE(rest.ok());
        EXPECT_TRUE(Is(rest.err(), errContextCanceled)) << rest.err().Message();
    }
    // An already-cancelled context fails at once.
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    ClientRequest req;
    req.URL = srv->URL() + "/wait";
    auto resp = c.Do(ctx, req);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.err(), errContextCanceled));
}

TYPED_TEST(Clients, ResponseHeaderTimeout) {
    // The server reads each request whole and answers none while the test
    // runs: only the client's own time-out can end the wait, however slowly
    // either side is scheduled.
    auto unanswered = std::make_shared<Signal>();
    auto srv = startServer([unanswered](ResponseWriter& w, Request& r) {
        (void)io::ReadAll(*r.Body);
        (void)unanswered->WaitFor(std::chrono::minutes(5));
        w.WriteHeader(StatusOK);
    });
    ASSERT_TRUE(srv);
    // Declared after srv and so destroyed before it: handlers still waiting are released first,
    // instead of sitting out their five minutes while the server goes down.
    auto answerAtTheEnd = makeScopeGuard([unanswered] { unanswered->Close(); });
    ClientOptions o;
    o.ResponseHeaderTimeout = std::chrono::milliseconds(200);
    TypeParam c(o);
    // Without a body, and after a body of declared length: the wait for the
    // header starts once the request is out in both.
    const std::string payload = "{\"a\":1}";
    // The second pass uses the same client, so it also shows that a timed-out call leaves the
    // client usable.
    for (bool withBody : {false, true}) {
        io::BytesReader body(io::AsBytes(payload));
        ClientRequest req;
        req.URL = srv->URL() + "/slow";
        if (withBody) {
            req.Method = "POST";
            req.Body = &body;
            req.ContentLength = static_cast<int64_t>(payload.size());
        }
        auto resp = c.Do(Context(), req);
        ASSERT_FALSE(resp.ok()) << withBody;
        const auto* te = resp.err().template As<TransportError>();
        ASSERT_NE(te, nullptr) << withBody;
        EXPECT_TRUE(te->IsTimeout) << withBody;
    }
}

}  // namespace
}  // namespace vorex::http

namespace vorex::http {
namespace {

// Several requests driven together from one thread: each answer reaches its
// own index whatever the order, a refused one fails alone, the pooled
// connections serve a second round, and the deadline callback runs while one
// answer is still held back (the calls then go on to their end).
TYPED_TEST(Clients, ConcurrentRequestsAnswerEachInTurn) {
    auto gate = std::make_shared<Signal>();
    // Answers once the gate opens or after 20 seconds. The limit means that a deadline callback
    // that never runs ends in a failed count below and not in a hang.
    auto slow = startServer([gate](ResponseWriter& w, Request& r) {
        DrainBody(r.Body.get());
        (void)gate->WaitFor(std::chrono::seconds(20));
        (void)w.Write(io::AsBytes(std::string("slow")));
    });
    auto fast = startServer([](ResponseWriter& w, Request& r) {
        auto b = io::ReadAll(*r.Body);
        (void)w.Write(io::AsBytes("fast:" + (b.ok() ? std::string(b->begin(), b->end()) : "")));
    });
    auto fd = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    const std::string refused = SocketLocalAddr(*fd);
    ::close(*fd);

    ClientOptions o;
    o.ProxyFromEnvironment = false;
    o.ConnectTimeout = std::chrono::seconds(5);
    // One client per request, created outside the loop so that connections pooled in round 0 are
    // there for round 1.
    TypeParam a(o), b(o), c(o);
    const std::string body = "payload";
    for (int round = 0; round < 2; ++round) {
        // Round 0 reads this reader to its end, so each round needs its own.
        io::BytesReader rb(io::AsBytes(body));
        std::vector<typename ConcurrentOf<TypeParam>::type> reqs(3);
        reqs[0].client = &a;
        reqs[0].req.URL = slow->URL() + "/s";
        reqs[1].client = &b;
        reqs[1].req.Method = "POST";
        reqs[1].req.URL = fast->URL() + "/f";
        reqs[1].req.Body = &rb;
        reqs[1].req.ContentLength = static_cast<int64_t>(body.size());
        reqs[2].client = &c;
        reqs[2].req.URL = "http://" + refused + "/r";
        std::vector<std::string> got(3);
        std::vector<int> order;
        int deadlines = 0;
        const bool held = round == 0;
        // In round 1 nothing is held back, so the calls may all end before the deadline callback
        // gets a turn. That is why its count is checked in round 0 only.
        if (!held) gate->Close();
        // The deadline is the present moment, so it is due as soon as the calls start. In round 0
        // the slow answer depends on the callback opening the gate, so a run that waited for all
        // answers before calling it would stall.
        DoConcurrently(
            reqs,
            [&](size_t i, Result<ClientResponse> r) {
                order.push_back(static_cast<int>(i));
                got[i] = r.ok() ? readBody(*r) : "error: " + r.err().Message();
            },
            std::chrono::steady_clock::now(), [&] {
                ++deadlines;
                gate->Close();
            });
        EXPECT_EQ(got[0], "slow");
        EXPECT_EQ(got[1], "fast:payload");
        EXPECT_TRUE(got[2].starts_with("error: ")) << got[2];
        // Three callbacks together with three non-empty results mean one callback for each index.
        // The order itself is left open, as it depends on timing.
        ASSERT_EQ(order.size(), 3u);
        if (held) {
            EXPECT_EQ(deadlines, 1) << "the held answer can only come after it";
        }
    }
}

}  // namespace
}  // namespace vorex::http

namespace vorex::http {
namespace {

// The bytes a raw listener receives for one request, up to the end of a body
// of `bodyLen` bytes; answered with an empty 200.
template <class C>
std::string captureRequest(C& c, ClientRequest req, size_t bodyLen) {
    auto fd = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    if (!fd.ok()) return "";
    const std::string addr = SocketLocalAddr(*fd);
    // Callers pass only the path and query, because the port is not known until the listener
    // exists.
    req.URL = "http://" + addr + req.URL;
    auto got = std::make_shared<std::string>();
    auto captured = std::make_shared<Signal>();
    auto done = std::make_shared<Signal>();
    // The thread owns both descriptors and closes them. It may still be running when this function
    // returns, so it holds copies and shared pointers and no references to locals.
    go([addr, got, captured, done, bodyLen, lfd = *fd] {
        int cfd = ::accept(lfd, nullptr, nullptr);
        std::string in;
        char buf[4096];
        for (;;) {
            const size_t head = in.find("\r\n\r\n");
            // Four bytes for the blank line plus the body: with a head of 200 bytes before it and
            // a body of 300, reading stops at 504. Waiting for the end of the stream would not
            // work, since the client keeps the connection open for the answer.
            if (head != std::string::npos && in.size() >= head + 4 + bodyLen) break;
            ssize_t k = ::read(cfd, buf, sizeof buf);
            if (k <= 0) break;
            in.append(buf, static_cast<size_t>(k));
        }
        // Each capture has a port of its own: the Host field drops it.
        const std::string host = "Host: " + addr;
        if (size_t at = in.find(host); at != std::string::npos) in.replace(at, host.size(), "Host: listener");
        *got = in;
        // The text is stored before the signal is closed, so a waiter woken by it finds the whole
        // capture. The connection then stays open until the caller has drained the answer and
        // closes done.
        captured->Close();
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(cfd, answer.data(), answer.size());
        (void)done->WaitFor(std::chrono::seconds(20));
        ::close(cfd);
        ::close(lfd);
    });
    auto resp = c.Do(Context(), std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.err().Message();
    if (resp.ok()) DrainBody(resp->Body.get());
    EXPECT_TRUE(captured->WaitFor(std::chrono::seconds(20)));
    done->Close();
    return *got;
}

// A body small enough to go out with the head sends the very bytes it sends
// when streamed: same request line, fields, order and body.
template <class C>
class CapturedClients : public ::testing::Test {};
TYPED_TEST_SUITE(CapturedClients, ClientKinds);

TYPED_TEST(CapturedClients, BodySentWithTheHeadIsTheStreamedBodyByteForByte) {
    const std::string body(300, 'x');
    for (const std::string method : {"POST", "PUT"}) {
        std::string seen[2];
        // Pass 0 streams the body and pass 1 marks it as in memory. Client and reader are new in
        // each pass, so the flag is the only setting that differs.
        for (int inMemory = 0; inMemory < 2; ++inMemory) {
            ClientOptions o;
            o.ProxyFromEnvironment = false;
            TypeParam c(o);
            io::BytesReader rb(io::AsBytes(body));
            ClientRequest req;
            req.Method = method;
            req.URL = "/vorex/lock/v1/lock?";
            req.Header.Set("Authorization", "Bearer t");
            req.Header.Set("X-Vorex-Time", "2026-12-16T07:00:00Z");
            req.Body = &rb;
            req.ContentLength = static_cast<int64_t>(body.size());
            req.BodyInMemory = inMemory == 1;
            seen[inMemory] = captureRequest(c, std::move(req), body.size());
        }
        // Two empty captures would compare equal, so this check is what gives the comparison below
        // its meaning.
        EXPECT_FALSE(seen[0].empty());
        EXPECT_EQ(seen[1], seen[0]) << method;
        // curl adds a form Content-Type to POST bodies by default; neither way of sending may let
        // that through when the caller set none.
        EXPECT_EQ(seen[0].find("Content-Type"), std::string::npos) << seen[0];
    }
}

}  // namespace
}  // namespace vorex::http
