// The diagnostic admin routes over loopback on one node: service status and
// actions, server information, performance figures, profiling, top locks and
// the trace stream, each refused to anyone but the owner.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "cmd/admin/admin_diagnostics.h"
#include "cmd/admin/admin_test_client.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/nslock/lock_rest_server.h"
#include "cmd/peer/peer_services.h"
#include "cmd/util/build_info.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/profiler.h"
#include "cmd/util/server_values.h"
#include "testutil/eventually.h"
#include "testutil/zip_entries.h"

namespace vorex::admintest {
namespace {

using namespace std::chrono_literals;

using testutil::zipEntries;

// Runs each test against a server whose peer services are partly replaced: service signals are
// recorded in a list instead of reaching a main loop, and the stop signal belongs to the test.
// What is replaced is process-wide, so TearDown has to put it back.
class AdminDiagnostics : public AdminServer {
protected:
    void SetUp() override {
        AdminServer::SetUp();
        // A full copy is kept, taken after the base SetUp and put back before the base TearDown,
        // so the two set-ups nest.
        savedServices = *currentPeerRESTServices();
        peerRESTServices s = savedServices;
        // A start one hour ago gives the uptime checks a value they can bound.
        s.serverStartTime = UTCNow().Add(-1h);
        // The callback holds a pointer to this fixture and must not outlive it; restoring the
        // saved services in TearDown removes it. It takes the lock because a handler may call it
        // from a server thread while the test reads the list.
        s.serviceSignal = [this](const std::string& sig) {
            std::lock_guard l(mu);
            signals.push_back(sig);
        };
        // Closing this signal is how a test plays the server's shutdown.
        s.serviceDone = stopping;
        setPeerRESTServices(std::move(s));
        clearProfiler();
    }
    void TearDown() override {
        clearProfiler();
        isDistributedErasure = false;
        setPeerRESTServices(savedServices);
        AdminServer::TearDown();
    }
    // Stops and forgets the active profiler under one hold of its lock. An error from Stop is
    // ignored because a download may have stopped the profile already.
    static void clearProfiler() {
        std::lock_guard<std::mutex> l(activeProfilerLock());
        if (auto p = activeProfiler()) ignoreError(p->Stop(), "the test's own profile");
        setActiveProfiler(nullptr);
    }
    // Returns a copy, so the caller can inspect it without the lock while further signals come in.
    std::vector<std::string> signalsSent() {
        std::lock_guard l(mu);
        return signals;
    }
    // Only the host part of the local address, without the port: profiling entries and file names
    // use this form, whereas "addr" in other answers is compared with the full host value.
    std::string localNode() { return net::ParseHost(GetLocalPeer(serverEndpoints))->String(); }

    // A trace request whose answer is read as it streams.
    struct stream {
        // Stays empty if the request failed, so a test checks it before it calls next().
        std::optional<http::ClientResponse> resp;
        // Bytes read but not yet returned. One read can bring several records or a part of one, so
        // the rest has to survive between calls.
        std::string buffered;
        // The next record, or null at the end of the stream.
        std::optional<nlohmann::json> next() {
            for (;;) {
                // One record is one line. If a read brings a whole line and the first half of
                // another, the line is returned and the half stays until later reads complete it.
                if (auto nl = buffered.find('\n'); nl != std::string::npos) {
                    // Parsing is told not to throw, so a malformed line gives a discarded value,
                    // which differs from the nullopt that marks the end.
                    auto j = nlohmann::json::parse(buffered.substr(0, nl), nullptr, false);
                    buffered.erase(0, nl + 1);
                    return j;
                }
                uint8_t buf[4096];
                auto res = resp->Body->Read(buf);
                // Bytes that arrive together with an error are still used; only an error without
                // bytes ends the stream. A last line without its line break is dropped.
                if (res.n == 0 && res.err) return std::nullopt;
                buffered.append(reinterpret_cast<const char*>(buf), res.n);
            }
        }
    };
    // Starts the trace, waits for its subscription, runs `traffic` and gives
    // the stream once its first record arrived.
    stream startTrace(const std::string& query, const std::function<void()>& traffic) {
        // Counted before the thread starts, so that a higher count later means this request has
        // subscribed.
        const size_t before = traceHub.NumSubscribers();
        stream s;
        // The request blocks until the answer begins, which takes a first record, so it needs its
        // own thread while this one makes the traffic. The thread writes s.resp, and nobody reads
        // it before the join.
        std::thread t([&] {
            const std::string target = "/vorex/admin/v1/trace" + query;
            http::ClientRequest req;
            req.Method = "GET";
            req.URL = server->URL() + target;
            authtest::signOpts so;
            so.host = host;
            // The signature covers the path, the query and the host, so the same target string
            // must be used here and in the URL.
            req.Header = authtest::signedV4("GET", target, sigtest::kOwner, so).Header;
            auto resp = client.Do(Context::Background(), std::move(req));
            if (resp.ok()) s.resp = std::move(*resp);
        });
        // Traffic sent before the subscription exists would leave no record in the stream. A
        // timeout is only noted and the code goes on, because leaving here would destroy a thread
        // that was not joined and end the whole process.
        EXPECT_TRUE(testutil::eventually([&] { return traceHub.NumSubscribers() > before; }, 60s));
        traffic();
        t.join();
        return s;
    }

    std::mutex mu;
    std::vector<std::string> signals;  // guarded by mu
    peerRESTServices savedServices;
    // The fixture is built anew for each test, so a signal closed in one test is open again in the
    // next.
    std::shared_ptr<Signal> stopping = std::make_shared<Signal>();
};

TEST_F(AdminDiagnostics, ServiceStatusAndServerInformationOfOneNode) {
    answer st = Do("GET", "/vorex/admin/v1/service");
    ASSERT_EQ(st.status, 200) << st.body;
    EXPECT_EQ(st.header.Get("Content-Type"), "application/json");
    auto sj = st.json();
    EXPECT_EQ(sj["serverVersion"]["version"], std::string(buildVersion));
    EXPECT_EQ(sj["serverVersion"]["commitID"], std::string(buildCommitID));
    // One node: its own uptime, about the hour since the published start.
    EXPECT_GE(sj["uptime"].get<int64_t>(), std::chrono::nanoseconds(1h).count());
    // Uptime is a count of nanoseconds: one hour is 3600000000000, and the upper bound leaves a
    // slow run another hour.
    EXPECT_LT(sj["uptime"].get<int64_t>(), std::chrono::nanoseconds(2h).count());

    answer info = Do("GET", "/vorex/admin/v1/info");
    ASSERT_EQ(info.status, 200) << info.body;
    auto ij = info.json();
    ASSERT_TRUE(ij.is_array());
    // The answer is a list with one entry for each node, even when there is only one.
    ASSERT_EQ(ij.size(), 1u) << info.body;
    const auto& node = ij[0];
    EXPECT_EQ(node["error"], "");
    EXPECT_EQ(node["addr"], host);
    const auto& storage = node["data"]["storage"];
    EXPECT_EQ(storage["Backend"]["Type"], 2);
    // The four drives must agree in both places: the online count here and the single set of four
    // entries below.
    EXPECT_EQ(storage["Backend"]["OnlineDisks"], 4);
    ASSERT_EQ(storage["Backend"]["Sets"].size(), 1u);
    ASSERT_EQ(storage["Backend"]["Sets"][0].size(), 4u);
    EXPECT_TRUE(storage["Backend"]["Sets"][0][0].contains("endpoint"));
    EXPECT_GT(storage["Total"].get<uint64_t>(), 0u);
    EXPECT_TRUE(node["data"]["network"].contains("transferred"));
    // The key itself must be absent; a zero value would fail.
    EXPECT_FALSE(node["data"]["network"].contains("throughput"));
    EXPECT_TRUE(node["data"]["http"]["totalGETs"].contains("avgDuration"));
    EXPECT_EQ(node["data"]["server"]["commitID"], std::string(buildCommitID));
    EXPECT_GE(node["data"]["server"]["uptime"].get<int64_t>(), std::chrono::nanoseconds(1h).count());
    EXPECT_TRUE(node["data"]["server"]["sqsARN"].is_array());
}

TEST_F(AdminDiagnostics, ServiceActionsAnswerBeforeSignalling) {
    struct action {
        std::string body;
        int status;
        std::string code;
        std::string signal;  // what reaches the main loop
    };
    // Two kinds of refusal are kept apart. A JSON object whose action is missing or unknown,
    // "Stop" with a capital included, is MalformedPOSTRequest; a body that is no such object, or
    // whose action is not a string, is XVorexRequestBodyParse. The last body is valid JSON with a
    // known action, so only its length can be the reason for the refusal.
    for (const action& c : std::vector<action>{
             {R"({"action":"restart"})", 200, "", "serviceRestart"},
             {R"({"action":"stop"})", 200, "", "serviceStop"},
             {R"({"action":"Stop"})", 400, "MalformedPOSTRequest", ""},
             {R"({})", 400, "MalformedPOSTRequest", ""},
             {"", 400, "XVorexRequestBodyParse", ""},
             {"not json", 400, "XVorexRequestBodyParse", ""},
             {R"(["restart"])", 400, "XVorexRequestBodyParse", ""},
             {R"({"action":5})", 400, "XVorexRequestBodyParse", ""},
             {R"({"action":"restart","pad":")" + std::string(8192, 'x') + R"("})", 400,
              "XVorexRequestBodyParse", ""},
         }) {
        // The cases share one growing list of signals, so each compares with the length it found
        // at its start.
        const size_t sentBefore = signalsSent().size();
        answer a = Do("POST", "/vorex/admin/v1/service", sendOpts().Body(c.body));
        EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40) << a.body;
        if (c.status == 200) {
            EXPECT_EQ(a.body, "");
            EXPECT_FALSE(a.header.Has("Content-Type"));
            // The signal may come after the client already has the answer, hence the wait. The
            // exact count also shows that one request sends one signal.
            ASSERT_TRUE(testutil::eventually([&] { return signalsSent().size() == sentBefore + 1; }, 60s));
            EXPECT_EQ(signalsSent().back(), c.signal);
        } else {
            EXPECT_EQ(a.code(), c.code) << c.body.substr(0, 40);
            EXPECT_EQ(signalsSent().size(), sentBefore) << c.body.substr(0, 40);
        }
    }
}

// Three callers are turned away for different reasons: a known user who is not the owner, a
// request without a signature, and the owner's access key with a wrong secret.
TEST_F(AdminDiagnostics, OnlyTheOwnerIsServed) {
    struct route {
        std::string method, target, body;
    };
    // Here the owner would get 405 for top locks and 400 for the download, so the 403 expected
    // below shows that the caller is checked before the state of the server. The stop action and
    // the CPU profile would work for the owner, which gives the checks after the loop their
    // meaning.
    const std::vector<route> routes = {
        {"GET", "/vorex/admin/v1/service", ""},
        {"POST", "/vorex/admin/v1/service", R"({"action":"stop"})"},
        {"GET", "/vorex/admin/v1/info", ""},
        {"GET", "/vorex/admin/v1/performance?perfType=cpu", ""},
        {"POST", "/vorex/admin/v1/profiling/start?profilerType=cpu", ""},
        {"GET", "/vorex/admin/v1/profiling/download", ""},
        {"GET", "/vorex/admin/v1/top/locks", ""},
        {"GET", "/vorex/admin/v1/trace", ""},
    };
    // Only the secret differs from the owner's, so the key is found and the signature check is
    // what fails.
    auth::Credentials wrongSecret = sigtest::kOwner;
    wrongSecret.SecretKey = "not-the-owner-secret";
    for (const route& rt : routes) {
        answer alice = Do(rt.method, rt.target, sendOpts().Body(rt.body).Cred(authtest::kAlice));
        EXPECT_EQ(alice.status, 403) << rt.target;
        EXPECT_EQ(alice.code(), "AccessDenied") << rt.target << alice.body;
        answer anon = Do(rt.method, rt.target, sendOpts().Body(rt.body).Unsigned());
        EXPECT_EQ(anon.status, 403) << rt.target;
        answer forged = Do(rt.method, rt.target, sendOpts().Body(rt.body).Cred(wrongSecret));
        EXPECT_EQ(forged.code(), "SignatureDoesNotMatch") << rt.target << forged.body;
        EXPECT_EQ(forged.header.Get("Content-Type"), "application/json") << rt.target;
    }
    // Nothing was done for them.
    EXPECT_TRUE(signalsSent().empty());
    EXPECT_FALSE(activeProfiler());
    EXPECT_EQ(traceHub.NumSubscribers(), 0u);
}

TEST_F(AdminDiagnostics, PerformanceFiguresByType) {
    for (std::string type : {"cpu", "mem", "drive"}) {
        answer a = Do("GET", "/vorex/admin/v1/performance?perfType=" + type);
        ASSERT_EQ(a.status, 200) << type << a.body;
        auto j = a.json();
        ASSERT_TRUE(j.is_array()) << type;
        ASSERT_EQ(j.size(), 1u) << type << a.body;
        EXPECT_EQ(j[0]["addr"], host) << type;
        // On success the "error" key is left out, unlike in the info answer, where it is present
        // and empty.
        EXPECT_FALSE(j[0].contains("error")) << type << a.body;
    }
    // The type must match exactly: another case, an empty value and an unknown word are all
    // answered with 405.
    for (std::string type : {"disk", "", "CPU"}) {
        answer a = Do("GET", "/vorex/admin/v1/performance?perfType=" + type);
        EXPECT_EQ(a.status, 405) << type;
        EXPECT_EQ(a.code(), "MethodNotAllowed") << type;
    }
}

TEST_F(AdminDiagnostics, ProfilingStartAndDownload) {
    answer none = Do("GET", "/vorex/admin/v1/profiling/download");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.code(), "XVorexAdminProfilerNotEnabled") << none.body;
    EXPECT_EQ(none.json()["Message"],
              "Unable to perform the requested operation because profiling is not enabled");

    // Kinds this node cannot make: 200, with this node's failure in its entry.
    struct kind {
        std::string type, error;
    };
    // Names match exactly, so "CPU" is unknown while "block" is known but not supported, each with
    // its own message. The "mem" entry holds only while the test program runs without tcmalloc.
    for (const kind& k : std::vector<kind>{
             {"heap", "profiler type unknown"},
             {"CPU", "profiler type unknown"},
             {"block", "block profiling is not supported by this server"},
             {"mutex", "mutex profiling is not supported by this server"},
             {"trace", "trace profiling is not supported by this server"},
             {"mem", "mem profiling needs the tcmalloc allocator, which this server is not running with"},
         }) {
        answer a = Do("POST", "/vorex/admin/v1/profiling/start?profilerType=" + k.type);
        ASSERT_EQ(a.status, 200) << k.type << a.body;
        auto j = a.json();
        ASSERT_EQ(j.size(), 1u) << a.body;
        EXPECT_EQ(j[0]["nodeName"], localNode());
        EXPECT_EQ(j[0]["success"], false) << k.type;
        EXPECT_EQ(j[0]["error"], k.error) << k.type;
        EXPECT_FALSE(activeProfiler()) << k.type;
    }
    // None of the failed starts may leave a profiler behind that a download could find.
    EXPECT_EQ(Do("GET", "/vorex/admin/v1/profiling/download").code(), "XVorexAdminProfilerNotEnabled");

    answer started = Do("POST", "/vorex/admin/v1/profiling/start?profilerType=cpu");
    ASSERT_EQ(started.status, 200) << started.body;
    // Compared as text, so the order of the keys and the empty error string are part of what is
    // checked.
    EXPECT_EQ(started.body, R"([{"nodeName":")" + localNode() + R"(","success":true,"error":""}])");
    ASSERT_TRUE(activeProfiler());

    // The download also ends the profile that the start above began, and packs it as one file
    // named after the node.
    answer zip = Do("GET", "/vorex/admin/v1/profiling/download");
    ASSERT_EQ(zip.status, 200) << zip.body;
    EXPECT_FALSE(zip.header.Has("Content-Type"));
    auto entries = zipEntries(zip.body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "profiling-" + localNode() + ".pprof");
    EXPECT_FALSE(entries[0].second.empty());
    // The stopped profiler stays the active one until the next start.
    answer again = Do("GET", "/vorex/admin/v1/profiling/download");
    // Names and contents must both be equal: a second download hands out the same finished profile
    // again.
    EXPECT_EQ(zipEntries(again.body), entries);
}

TEST_F(AdminDiagnostics, TopLocksOnlyInDistributedMode) {
    answer single = Do("GET", "/vorex/admin/v1/top/locks");
    EXPECT_EQ(single.status, 405);
    EXPECT_EQ(single.code(), "MethodNotAllowed");

    // A lock table filled by hand, with one write and one read lock, stands in for the node's own.
    auto table = std::make_shared<localLocker>("127.0.0.1:9101", "/vorex/lock");
    ASSERT_TRUE(
        table->Lock({"uid-w", "photos/slow-put", "127.0.0.1:9102", "/vorex/lock", "[put.cpp:9]"}).reply);
    ASSERT_TRUE(table->RLock({"uid-r", "photos/read", "127.0.0.1:9101", "/vorex/lock", ""}).reply);
    auto saved = localLockServer();
    // The list of clients is empty, so the answer can come from this table alone.
    setLocalLockServer(std::make_shared<lockRESTServer>(table, std::vector<std::shared_ptr<lockRESTClient>>{},
                                                        LockRESTServerOptions{}));
    const std::string savedPeer = localPeerAddress.Get();
    localPeerAddress.Store("127.0.0.1:9101");
    isDistributedErasure = true;
    answer a = Do("GET", "/vorex/admin/v1/top/locks");
    // The three process-wide values are put back before the first assertion on the answer, because
    // a failed ASSERT leaves the test at once and would pass them on to the next one.
    isDistributedErasure = false;
    localPeerAddress.Store(savedPeer);
    setLocalLockServer(saved);

    ASSERT_EQ(a.status, 200) << a.body;
    auto j = a.json();
    ASSERT_EQ(j.size(), 2u) << a.body;
    EXPECT_EQ(j[0]["resource"], "photos/slow-put");
    EXPECT_EQ(j[0]["type"], "Write");
    EXPECT_EQ(j[0]["source"], "[put.cpp:9]");
    // The owner is the node that asked for the lock, port 9102; the server list names the node
    // whose table holds it, port 9101.
    EXPECT_EQ(j[0]["owner"], "127.0.0.1:9102");
    EXPECT_EQ(j[0]["id"], "uid-w");
    EXPECT_EQ(j[0]["serverlist"], nlohmann::json::array({"127.0.0.1:9101"}));
    EXPECT_TRUE(ParseRFC3339(j[0]["time"].get<std::string>()).ok()) << j[0]["time"];
    EXPECT_EQ(j[1]["type"], "Read");
}

TEST_F(AdminDiagnostics, TraceShowsRequestsButNotAdminOnesUnlessAll) {
    ASSERT_FALSE(testing::putText(*sets, "photos", "cat.jpg", "meow").err());
    // The order matters. The admin request goes first, so once the record of the object GET has
    // arrived, an admin record that was going to be shown must have come before it.
    auto traffic = [&] {
        EXPECT_EQ(Do("GET", "/vorex/admin/v1/info").status, 200);
        EXPECT_EQ(Do("GET", "/photos/cat.jpg").status, 200);
    };
    struct trial {
        std::string query;
        bool adminShown;
    };
    // Only the lower-case "true" turns admin requests on; "TRUE" counts as off.
    for (const trial& t : std::vector<trial>{{"", false}, {"?all=TRUE", false}, {"?all=true", true}}) {
        stream s = startTrace(t.query, traffic);
        ASSERT_TRUE(s.resp) << t.query;
        EXPECT_EQ(s.resp->StatusCode, 200);
        EXPECT_EQ(s.resp->Header.Get("Content-Type"), "text/event-stream");
        bool adminSeen = false;
        // Reads up to the record of the object GET, which ends the loop. Other records are passed
        // over, and a stream that ends early fails the test.
        for (;;) {
            auto rec = s.next();
            ASSERT_TRUE(rec) << t.query << ": the stream ended before the GET's record";
            const std::string path = (*rec)["request"]["path"];
            if (path.starts_with("/vorex/admin")) {
                adminSeen = true;
                EXPECT_EQ((*rec)["funcname"], "admin.ServerInfo");
            }
            if (path == "/photos/cat.jpg") {
                EXPECT_EQ((*rec)["request"]["method"], "GET");
                EXPECT_EQ((*rec)["response"]["statuscode"], 200);
                EXPECT_FALSE((*rec)["nodename"].get<std::string>().empty());
                break;
            }
        }
        EXPECT_EQ(adminSeen, t.adminShown) << t.query;
        // The client leaving ends the handler and its subscription.
        ignoreError(s.resp->Body->Close(), "leaving on purpose");
        // The next trial must start from zero subscribers. If the old one were still counted and
        // left during the wait, the count would go from 1 to 0 and back to 1, and startTrace would
        // never see it rise.
        EXPECT_TRUE(testutil::eventually([] { return traceHub.NumSubscribers() == 0; }, 60s)) << t.query;
    }
}

TEST_F(AdminDiagnostics, TraceServesBeforeTheObjectLayerAndEndsWithTheServer) {
    setObjectLayer(nullptr);
    // Shows that the object layer is really gone, and that other admin routes refuse to work
    // without it.
    EXPECT_EQ(Do("GET", "/vorex/admin/v1/info").code(), "XVorexServerNotInitialized");
    // A record published on this node reaches the stream although the
    // object layer is not there.
    stream s = startTrace("", [] {
        auto info = std::make_shared<trace::Info>();
        info->NodeName = "node-1";
        info->ReqInfo.Path = "/mybucket/object";
        info->ReqInfo.Method = "GET";
        traceHub.Publish(TraceRecord(std::move(info)));
    });
    // Put back before the first ASSERT, so that a failure below does not leave the server without
    // its object layer.
    setObjectLayer(sets);
    ASSERT_TRUE(s.resp);
    auto rec = s.next();
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["request"]["path"], "/mybucket/object");
    // The server stopping ends the stream.
    stopping->Close();
    // This read blocks until the stream ends, so it needs no separate wait. It returns null only
    // because the closed signal made the handler finish; the client has not hung up.
    EXPECT_FALSE(s.next());
    EXPECT_TRUE(testutil::eventually([] { return traceHub.NumSubscribers() == 0; }, 60s));
}

}  // namespace
}  // namespace vorex::admintest
