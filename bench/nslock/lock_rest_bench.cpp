// The distributed mutex over four lock servers on loopback (this process's
// table and three lock REST servers on their own ports): one write
// lock+unlock pair per iteration, beside bare HTTP round trips of the same
// size (a LockArgs-sized POST answered by a lockResponse-sized reply) to a
// server that does nothing else, in the same run. A pair is one try (the own
// table on the caller, the three others side by side from the caller's
// thread) and three releases side by side, each a node-checked round trip.
// A bare round of three such calls at once is the second reference.
// Run: lock_rest_bench --benchmark_min_time=2s
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/http/plain_client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "cmd/auth/node_auth.h"
#include "cmd/nslock/lock_rest_server.h"
#include "lokra/drwmutex.h"
#include "lokra/lokra.h"

namespace {

using namespace vorex;

const OwnerCredentials kOwner{"benchowner", "benchsecret1"};

lokra::LockArgs sampleArgs() {
    return lokra::LockArgs{"7b0f9c2e-1d3a-4f5b-8c6d-0e1f2a3b4c5d", "bucket/photos/2026/12/img-0001.jpg",
                           "127.0.0.1:9000", "/vorex/lock", "[xl_object_write.cpp:120:xlObjects::putObject()]"};
}

// One lock REST server on its own loopback port.
struct RemoteNode {
    RemoteNode() {
        http::ServerOptions so;
        so.Handler = router.AsHandler();
        auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(so));
        if (!s.ok()) throw std::runtime_error(s.err().Message());
        http = std::move(*s);
        auto ll = std::make_shared<localLocker>(http->Addr(), std::string(lockServicePath));
        LockRESTServerOptions o;
        o.credentials = [] { return kOwner; };
        o.serviceDone = done;
        auto server = std::make_shared<lockRESTServer>(ll, std::vector<std::shared_ptr<lockRESTClient>>{}, o);
        ended = registerLockRESTHandlers(router, std::move(server));
    }
    ~RemoteNode() {
        http->Close();
        done->Close();
        ended->Wait();
    }
    std::shared_ptr<lockRESTClient> client() const {
        LockRESTClientOptions o;
        o.newAuthToken = [] { return newAuthToken(kOwner, UTCNow()); };
        o.proxyFromEnvironment = false;
        return newlockRESTClient(*net::ParseHost(http->Addr()), o);
    }

    http::Router router;
    std::unique_ptr<http::SimpleServer> http;
    std::shared_ptr<Signal> done = std::make_shared<Signal>();
    std::shared_ptr<Signal> ended;
};

void BM_LockUnlockPair(benchmark::State& state) {
    RemoteNode n1, n2, n3;
    std::vector<std::shared_ptr<lokra::NetLocker>> servers = {
        std::make_shared<localLocker>("127.0.0.1:9000", std::string(lockServicePath)), n1.client(), n2.client(),
        n3.client()};
    auto coord = lokra::Lokra::New(servers, 0);
    if (!coord.ok()) return state.SkipWithError(coord.err().Message().c_str());
    auto m = lokra::NewDRWMutex(Context::Background(), "bucket/photos/2026/12/img-0001.jpg", *coord);
    const auto a = sampleArgs();
    for (auto _ : state) {
        if (!m->GetLock(a.UID, a.Source, std::chrono::seconds(10))) return state.SkipWithError("lock not taken");
        m->Unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockUnlockPair)->UseRealTime();

// A server that reads each request and answers it with `reply`.
Result<std::unique_ptr<http::SimpleServer>> startReplyServer(const std::vector<uint8_t>& reply) {
    http::ServerOptions so;
    so.Handler = [&reply](http::ResponseWriter& w, http::Request& r) {
        http::DrainBody(r.Body.get());
        w.Header().Set("Content-Length", std::to_string(reply.size()));
        (void)w.Write(reply);
    };
    return http::SimpleServer::Start("127.0.0.1:0", std::move(so));
}

// The reference: one POST of an encoded LockArgs, answered by the bytes of an
// encoded lockResponse, through an HTTP client (the library-based one, and the
// lean one the node calls use) and the same server.
template <class C>
void bareRoundTrip(benchmark::State& state) {
    const std::vector<uint8_t> request = rest::Encode(sampleArgs());
    const std::vector<uint8_t> reply = rest::Encode(lockResponse{true});
    auto s = startReplyServer(reply);
    if (!s.ok()) return state.SkipWithError(s.err().Message().c_str());
    http::ClientOptions co;
    co.ProxyFromEnvironment = false;
    C client(co);
    const std::string url = (*s)->URL() + "/vorex/lock/v1/lock";
    for (auto _ : state) {
        io::BytesReader body(std::span<const uint8_t>(request.data(), request.size()));
        http::ClientRequest req;
        req.Method = "POST";
        req.URL = url;
        req.Body = &body;
        req.ContentLength = static_cast<int64_t>(request.size());
        req.BodyInMemory = true;  // as the node calls send their records
        auto resp = client.Do(Context::Background(), std::move(req));
        if (!resp.ok()) return state.SkipWithError(resp.err().Message().c_str());
        http::DrainBody(resp->Body.get());
    }
    state.SetItemsProcessed(state.iterations());
}

// A second reference: one bare round of the same requests to three servers at
// once, sent and driven from the caller's thread as the lock's calls are (a
// pair is two such rounds and the own table's calls).
void BM_BarePlainRoundOfThree(benchmark::State& state) {
    const std::vector<uint8_t> request = rest::Encode(sampleArgs());
    const std::vector<uint8_t> reply = rest::Encode(lockResponse{true});
    std::vector<std::unique_ptr<http::SimpleServer>> servers;
    std::vector<std::string> urls;
    for (int i = 0; i < 3; i++) {
        auto s = startReplyServer(reply);
        if (!s.ok()) return state.SkipWithError(s.err().Message().c_str());
        urls.push_back((*s)->URL() + "/vorex/lock/v1/lock");
        servers.push_back(std::move(*s));
    }
    http::ClientOptions co;
    co.ProxyFromEnvironment = false;
    http::PlainClient client(co);
    std::vector<io::BytesReader> bodies;
    for (auto _ : state) {
        bodies.clear();
        bodies.reserve(servers.size());
        std::vector<http::PlainConcurrentRequest> round(servers.size());
        for (size_t i = 0; i < servers.size(); i++) {
            bodies.emplace_back(std::span<const uint8_t>(request.data(), request.size()));
            round[i].client = &client;
            round[i].ctx = Context::Background();
            round[i].req.Method = "POST";
            round[i].req.URL = urls[i];
            round[i].req.Body = &bodies[i];
            round[i].req.ContentLength = static_cast<int64_t>(request.size());
            round[i].req.BodyInMemory = true;
        }
        bool failed = false;
        http::DoConcurrently(round, [&failed](size_t, Result<http::ClientResponse> r) {
            if (!r.ok()) {
                failed = true;
                return;
            }
            http::DrainBody(r->Body.get());
        });
        if (failed) return state.SkipWithError("round failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePlainRoundOfThree)->UseRealTime();

void BM_BareHTTPRoundTrip(benchmark::State& state) {
    bareRoundTrip<http::Client>(state);
}
BENCHMARK(BM_BareHTTPRoundTrip)->UseRealTime();

void BM_BarePlainRoundTrip(benchmark::State& state) {
    bareRoundTrip<http::PlainClient>(state);
}
BENCHMARK(BM_BarePlainRoundTrip)->UseRealTime();

}  // namespace
