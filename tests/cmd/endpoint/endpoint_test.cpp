// Endpoints, the endpoint list and the setup type: every rule of endpoint
// creation against fixed resolver answers and a fixed set of local addresses.
#include "cmd/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "base/sync.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/util/server_values.h"
#include "cmd/util/ui_errors.h"
#include "pkg/net/fixed_net.h"

namespace vorex {
namespace {

using net::testing::FixedResolver;
using net::testing::ScopedNet;
using Texts = std::vector<std::string>;
using Sets = std::vector<std::vector<std::string>>;

// This machine is 127.0.0.1, 10.0.0.1 and ::1 for the test's lifetime.
class ScopedLocalIPs {
public:
    // The initializer list copies the current sets before the body overwrites them; saving them
    // any later would store the test addresses and lose the real ones.
    ScopedLocalIPs() : v4_(localIPv4Set), v6_(localIPv6Set) {
        localIPv4Set = set::CreateStringSet("127.0.0.1", "10.0.0.1");
        localIPv6Set = set::CreateStringSet("::1");
    }
    // The sets are globals shared by the whole test binary, so leaving them changed would alter
    // locality in later tests.
    ~ScopedLocalIPs() {
        localIPv4Set = v4_;
        localIPv6Set = v6_;
    }

private:
    set::StringSet v4_, v6_;
};

std::map<std::string, Texts> baseTable() {
    std::map<std::string, Texts> t{
        {"localhost", {"127.0.0.1", "::1"}},
        {"a", {"10.0.0.1"}},
        {"host1", {"10.0.0.1"}},
        {"b", {"10.0.0.2"}},
        {"lo", {"127.0.0.1"}},
        {"node1", {"10.0.0.5", "127.0.1.1"}},
    };
    for (int i = 1; i <= 33; ++i) t["h" + std::to_string(i)] = {"10.0.1." + std::to_string(i)};
    return t;
}

// Every test here sees the same machine and names.
class EndpointTest : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so both guards are set up before the test
    // body and undone after it.
    ScopedLocalIPs ips_;
    ScopedNet net_{std::make_shared<FixedResolver>(baseTable())};
};

// Which form an error has.
enum class Kind { None, Plain, FS, Erasure };

// FS and erasure errors share the type uiErr and are told apart by their action text. A uiErr with
// some other action counts as Plain, like an error that is no uiErr.
Kind kindOf(const Error& err) {
    if (!err) return Kind::None;
    const uiErr* ue = err.As<uiErr>();
    if (ue == nullptr) return Kind::Plain;
    if (ue->action == uiErrFSEndpoint().action) return Kind::FS;
    if (ue->action == uiErrErasureEndpoints().action) return Kind::Erasure;
    return Kind::Plain;
}

// For a uiErr the bare msg is compared, without relying on how Message() puts the error's parts
// together.
std::string textOf(const Error& err) {
    if (const uiErr* ue = err.As<uiErr>()) return ue->msg;
    return err.Message();
}

// Both ends are included: a prefix of "/d" with 1 and 4 gives /d1, /d2, /d3 and /d4.
Texts urls(const std::string& prefix, int from, int to) {
    Texts out;
    for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

Texts strings(const EndpointList& l) {
    Texts out;
    for (const Endpoint& e : l) out.push_back(e.String());
    return out;
}

std::vector<bool> locality(const EndpointList& l) {
    std::vector<bool> out;
    for (const Endpoint& e : l) out.push_back(e.IsLocal);
    return out;
}

TEST_F(EndpointTest, NewEndpointTable) {
    struct Case {
        std::string arg;
        std::string err;  // empty: accepted
        EndpointType type = EndpointTypePath;
        // The defaults let a refused row give just its argument and error text, and a path row
        // leave out the host.
        std::string str{};
        std::string host{};
    };
    const std::vector<Case> cases = {
        {"", "empty or root endpoint is not supported"},
        {"/", "empty or root endpoint is not supported"},
        {"\\", "empty or root endpoint is not supported"},
        {"/d1", "", EndpointTypePath, "/d1"},
        {"/d1//x/../y/", "", EndpointTypePath, "/d1/y"},
        {"d1", "", EndpointTypePath, "d1"},
        {"http://host1/d", "", EndpointTypeURL, "http://host1/d", "host1"},
        {"HTTP://host1/d", "", EndpointTypeURL, "http://host1/d", "host1"},
        {"https://host1:9000/d//e/", "", EndpointTypeURL, "https://host1:9000/d/e", "host1"},
        {"http://[::1]:9000/d", "", EndpointTypeURL, "http://[::1]:9000/d", "::1"},
        {"http://[fe80::1%25eth0]:9000/d", "", EndpointTypeURL, "http://[fe80::1%25eth0]:9000/d", "fe80::1"},
        {"http://host1", "empty or root path is not supported in URL endpoint"},
        {"http://host1/", "empty or root path is not supported in URL endpoint"},
        {"http://host1/d/..", "empty or root path is not supported in URL endpoint"},
        {"192.168.1.10", "invalid URL endpoint format: missing scheme http or https"},
        {"192.168.1.10:9000/d", "invalid URL endpoint format: missing scheme http or https"},
        {"fe80::1", "invalid URL endpoint format: missing scheme http or https"},
        {"ftp://host1/d", "invalid URL endpoint format"},
        {"http://user@host1/d", "invalid URL endpoint format"},
        {"http://host1/d?", "invalid URL endpoint format"},
        {"http://host1/d?x=1", "invalid URL endpoint format"},
        {"http://host1/d#f", "invalid URL endpoint format"},
        {"http://host1:0/d", "invalid URL endpoint format: port number must be between 1 to 65535"},
        {"http://host1:65536/d", "invalid URL endpoint format: port number must be between 1 to 65535"},
        {"http://host1:/d", "invalid URL endpoint format: invalid port number"},
        {"http://host1:12345678901234567890/d", "invalid URL endpoint format: invalid port number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        Result<Endpoint> ep = NewEndpoint(c.arg);
        if (!c.err.empty()) {
            ASSERT_FALSE(ep.ok());
            EXPECT_EQ(ep.err().Message(), c.err);
            // At this level errors are plain; the setup-specific form is added by CreateEndpoints,
            // which knows whether it is dealing with FS or erasure.
            EXPECT_EQ(ep.err().As<uiErr>(), nullptr);
            continue;
        }
        ASSERT_TRUE(ep.ok()) << ep.err().Message();
        EXPECT_EQ(ep->Type(), c.type);
        EXPECT_EQ(ep->String(), c.str);
        EXPECT_EQ(ep->HostName, c.host);
        // A path is local from the start. A URL stays not local until its host has been resolved,
        // even for host1, which is this machine.
        EXPECT_EQ(ep->IsLocal, c.type == EndpointTypePath);
        EXPECT_EQ(ep->SetIndex, 0);
    }
}

TEST_F(EndpointTest, NewEndpointListRules) {
    struct Case {
        Texts args;
        std::string err;
    };
    // Duplicates are found after cleaning, so "/d1/" becomes "/d1" and clashes with the first
    // entry. An error in a single endpoint is prefixed with the quoted argument, as the "/" row
    // shows.
    const std::vector<Case> cases = {
        {{"/d1", "/d2", "/d3", "/d4"}, ""},
        {{"/d1", "/d1/"}, "duplicate endpoints found"},
        {{"/d1", "http://host1/d2"}, "mixed style endpoints are not supported"},
        {{"http://host1/d1", "https://host1/d2"}, "mixed scheme is not supported"},
        {{"/d1", "/"}, "'/': empty or root endpoint is not supported"},
    };
    for (const Case& c : cases) {
        Result<EndpointList> l = NewEndpointList(c.args);
        if (c.err.empty()) {
            ASSERT_TRUE(l.ok()) << l.err().Message();
            // An accepted list keeps the order of its arguments, which the later set indexes and
            // drive order build on.
            EXPECT_EQ(strings(*l), c.args);
        } else {
            ASSERT_FALSE(l.ok());
            EXPECT_EQ(l.err().Message(), c.err);
        }
    }
}

TEST_F(EndpointTest, ListAccessors) {
    Result<EndpointList> l = NewEndpointList({"https://a:9000/d1", "https://a:9000/d2", "https://b:9000/d1"});
    ASSERT_TRUE(l.ok());
    // Three endpoints on two hosts: a appears twice but counts once.
    EXPECT_EQ(l->Nodes(), 2);
    EXPECT_TRUE(l->IsHTTPS());
    EXPECT_EQ(l->GetString(0), "https://a:9000/d1");
    // An index outside the list, here -1 and 3 for three entries, gives an empty string instead of
    // an error.
    EXPECT_EQ(l->GetString(-1), "");
    EXPECT_EQ(l->GetString(3), "");
    Result<EndpointList> p = NewEndpointList({"/d1", "/d2"});
    ASSERT_TRUE(p.ok());
    // Paths have no host, so a list of them counts as one node, not zero.
    EXPECT_EQ(p->Nodes(), 1);
    EXPECT_FALSE(p->IsHTTPS());
}

TEST(SetupType, Texts) {
    EXPECT_EQ(String(SetupTypeFS), "mode-server-fs");
    EXPECT_EQ(String(SetupTypeXL), "mode-server-xl");
    EXPECT_EQ(String(SetupTypeDistXL), "mode-server-distributed-xl");
    EXPECT_EQ(String(SetupTypeGateway), "mode-gateway-");
    // The numeric values are pinned as well as the texts, so reordering the enumerators or adding
    // one in front fails here.
    EXPECT_EQ(static_cast<int>(SetupTypeFS), 1);
    EXPECT_EQ(static_cast<int>(SetupTypeDistXL), 3);
}

TEST_F(EndpointTest, CreateEndpointsTable) {
    struct Case {
        std::string name;
        std::string serverAddr;
        Sets sets;
        SetupType setup = SetupType::Unknown;  // on success
        Texts endpoints{};                     // on success
        std::vector<bool> local{};             // on success, when not empty
        std::string addr{};                    // on success, when not empty
        // A kind other than None marks a row that must be refused; the success fields of such a
        // row are not looked at.
        Kind kind = Kind::None;
        std::string err{};
    };
    // Gives a's four drives followed by b's four. The order matters because the "distributed" row
    // expects four true and then four false.
    Texts ab;
    for (const char* h : {"a", "b"}) {
        for (int i = 1; i <= 4; ++i) ab.push_back(std::string("http://") + h + ":9000/d" + std::to_string(i));
    }
    // One local address with two ports. The paths are a1 to a4 and b1 to b4 because the same path
    // on two ports of one address is refused.
    Texts sameHost = urls("http://127.0.0.1:9001/a", 1, 4);
    for (const std::string& u : urls("http://127.0.0.1:9002/b", 1, 4)) sameHost.push_back(u);
    // Both lists start with the local host a, as a list with no local endpoint is refused for that
    // reason first. Adding h1 to h31 makes 32 servers, and h1 to h32 makes 33, one on either side
    // of the limit.
    Texts hosts32, hosts33;
    hosts33.push_back("http://a:9000/d");
    hosts32.push_back("http://a:9000/d");
    for (int i = 1; i <= 32; ++i) {
        hosts33.push_back("http://h" + std::to_string(i) + ":9000/d");
        if (i <= 31) hosts32.push_back("http://h" + std::to_string(i) + ":9000/d");
    }
    // Paths are expected in text order, not number order, so /d10 to /d16 come between /d1 and
    // /d2.
    Texts sorted16 = {"/d1", "/d10", "/d11", "/d12", "/d13", "/d14", "/d15", "/d16"};
    for (int i = 2; i <= 9; ++i) sorted16.push_back("/d" + std::to_string(i));

    const std::vector<Case> cases = {
        {"fs", ":9000", {{"/d1"}}, SetupTypeFS, {"/d1"}, {true}},
        {"fs url",
         ":9000",
         {{"http://host1/d"}},
         {},
         {},
         {},
         {},
         Kind::FS,
         "use path style endpoint for FS setup"},
        {"fs bad", ":9000", {{"/"}}, {}, {}, {}, {}, Kind::Plain, "empty or root endpoint is not supported"},
        {"bad server addr", ":0", {{"/d1"}}, {}, {}, {}, {}, Kind::Plain, ""},
        {"xl paths",
         ":9000",
         {{"/d1", "/d2", "/d3", "/d4"}},
         SetupTypeXL,
         {"/d1", "/d2", "/d3", "/d4"},
         {true, true, true, true}},
        {"xl two sets", ":9000", {{"/d1", "/d2"}, {"/d3", "/d4"}}, SetupTypeXL, {"/d1", "/d2", "/d3", "/d4"}},
        {"xl duplicate",
         ":9000",
         {{"/d1", "/d1/"}},
         {},
         {},
         {},
         {},
         Kind::Erasure,
         "duplicate endpoints found"},
        {"duplicate across sets",
         ":9000",
         {{"/d1", "/d2"}, {"/d3", "/d1"}},
         {},
         {},
         {},
         {},
         Kind::Erasure,
         "duplicate endpoints found"},
        {"bad text in set",
         ":9000",
         {{"/d1", "ftp://host1/d"}},
         {},
         {},
         {},
         {},
         Kind::Erasure,
         "'ftp://host1/d': invalid URL endpoint format"},
        {"mixed style across sets",
         ":9000",
         {{"/d1", "/d2"}, {"http://a/d3", "http://a/d4"}},
         {},
         {},
         {},
         {},
         Kind::Erasure,
         "mixed style endpoints are not supported"},
        {"mixed scheme across sets",
         ":9000",
         {{"http://a:9000/d1", "http://a:9000/d2"}, {"https://b:9000/d3", "https://b:9000/d4"}},
         {},
         {},
         {},
         {},
         Kind::Erasure,
         "mixed scheme is not supported"},
        {"all local urls",
         ":9000",
         {urls("http://127.0.0.1:9000/d", 1, 4)},
         SetupTypeXL,
         {"/d1", "/d2", "/d3", "/d4"},
         {true, true, true, true},
         ":9000"},
        {"local hosts named twice",
         "127.0.0.1:9000",
         {{"http://localhost:9000/d1", "http://localhost:9000/d2", "http://127.0.0.1:9000/d3",
           "http://127.0.0.1:9000/d4"}},
         SetupTypeXL,
         {"/d1", "/d2", "/d3", "/d4"},
         {},
         ":9000"},
        {"sixteen local urls sorted",
         ":9000",
         {urls("http://127.0.0.1:9000/d", 1, 16)},
         SetupTypeXL,
         sorted16},
        {"distributed",
         ":9000",
         {ab},
         SetupTypeDistXL,
         ab,
         {true, true, true, true, false, false, false, false}},
        {"distributed wrong port",
         ":9001",
         {ab},
         {},
         {},
         {},
         {},
         Kind::Erasure,
         "server address and local endpoint have different ports"},
        {"no local",
         ":9000",
         {urls("http://b:9000/d", 1, 4)},
         {},
         {},
         {},
         {},
         Kind::Erasure,
         "no endpoint pointing to the local machine is found"},
        {"one machine two ports",
         ":9001",
         {sameHost},
         SetupTypeDistXL,
         sameHost,
         {true, true, true, true, false, false, false, false}},
        {"port not among several",
         ":9003",
         {sameHost},
         {},
         {},
         {},
         {},
         Kind::Erasure,
         "port number in server address must match with one of the port in local endpoints"},
        {"path on two ports",
         ":9000",
         {{"http://host1/d1", "http://host1:9001/d1", "http://b/d2", "http://b/d3"}},
         {},
         {},
         {},
         {},
         Kind::Erasure,
         "path '/d1' can not be served by different port on same address"},
        {"path on two local names",
         ":9000",
         {{"http://a:9000/d1", "http://host1:9000/d1", "http://b:9000/d1", "http://b:9000/d2"}},
         {},
         {},
         {},
         {},
         Kind::Erasure,
         "path '/d1' can not be served by different port on same address"},
        {"loopback only",
         ":9000",
         {{"http://lo:9000/d1", "http://lo:9000/d2", "http://b:9000/d3", "http://b:9000/d4"}},
         {},
         {},
         {},
         {},
         Kind::Plain,
         "'lo:9000' resolves to loopback address is not allowed for distributed XL"},
        {"missing ports added",
         ":9000",
         {{"http://a/d1", "http://a/d2", "http://b/d3", "http://b/d4"}},
         SetupTypeDistXL,
         {"http://a:9000/d1", "http://a:9000/d2", "http://b:9000/d3", "http://b:9000/d4"}},
        {"ipv6 port added",
         ":9000",
         {{"http://a/d1", "http://a/d2", "http://[::2]/d3", "http://[::2]/d4"}},
         SetupTypeDistXL,
         {"http://a:9000/d1", "http://a:9000/d2", "http://[::2]:9000/d3", "http://[::2]:9000/d4"}},
        {"32 servers", ":9000", {hosts32}, SetupTypeDistXL, hosts32},
        {"33 servers",
         ":9000",
         {hosts33},
         {},
         {},
         {},
         {},
         Kind::Plain,
         "Unsupported number of endpoints ([" + Join(hosts33, " ") +
             "]), total number of servers cannot be more than 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<CreateEndpointsResult> r = CreateEndpoints(c.serverAddr, c.sets);
        if (c.kind != Kind::None) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(kindOf(r.err()), c.kind);
            // The "bad server addr" row gives no text, so just the kind of its error is checked.
            if (!c.err.empty()) {
                EXPECT_EQ(textOf(r.err()), c.err);
            }
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.err().Message();
        EXPECT_EQ(r->setupType, c.setup);
        EXPECT_EQ(strings(r->endpoints), c.endpoints);
        if (!c.local.empty()) {
            EXPECT_EQ(locality(r->endpoints), c.local);
        }
        // The server address comes back as it was passed in unless the row names another one.
        EXPECT_EQ(r->serverAddr, c.addr.empty() ? c.serverAddr : c.addr);
    }
}

TEST_F(EndpointTest, CreateEndpointsSetIndexes) {
    // SetIndex is the position of the inner list an endpoint came from, not of its host: d1 and d2
    // get 0, d3 and d4 get 1, though a and b appear in both sets.
    Result<CreateEndpointsResult> r = CreateEndpoints(
        ":9000", {{"http://a:9000/d1", "http://b:9000/d2"}, {"http://a:9000/d3", "http://b:9000/d4"}});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    std::vector<int> idx;
    for (const Endpoint& e : r->endpoints) idx.push_back(e.SetIndex);
    EXPECT_EQ(idx, (std::vector<int>{0, 0, 1, 1}));
}

// A drive with other file systems mounted below it is refused, in the form
// of its setup. /dev has sub-mounts on nearly every Linux machine.
TEST_F(EndpointTest, CrossDeviceMountsRefused) {
    std::ifstream mounts("/proc/mounts");
    std::string line;
    // The space before /dev/ ties the match to the start of a later field, so "devpts /dev/pts"
    // counts. A device such as /dev/sda1 at the start of a line does not, nor does the mount of
    // /dev itself.
    bool subMounts = false;
    while (std::getline(mounts, line)) subMounts = subMounts || line.find(" /dev/") != std::string::npos;
    // Without sub-mounts /dev would be an acceptable drive and the refusals below could not
    // happen, so the test is skipped rather than failed.
    if (!subMounts) GTEST_SKIP() << "nothing mounted below /dev";

    Result<CreateEndpointsResult> fsr = CreateEndpoints(":9000", {{"/dev"}});
    ASSERT_FALSE(fsr.ok());
    EXPECT_EQ(kindOf(fsr.err()), Kind::FS);
    EXPECT_TRUE(textOf(fsr.err()).starts_with("Cross-device mounts detected on path (/dev)"))
        << textOf(fsr.err());

    // The position in the list doesn't matter: /dev is second here, and the whole list is refused
    // for it.
    Result<CreateEndpointsResult> xl = CreateEndpoints(":9000", {{"/d1", "/dev", "/d3", "/d4"}});
    ASSERT_FALSE(xl.ok());
    EXPECT_EQ(kindOf(xl.err()), Kind::Erasure);
    EXPECT_TRUE(textOf(xl.err()).starts_with("Cross-device mounts detected on path (/dev)"));

    // Drives of URL endpoints are not looked at before their locality is known.
    Result<CreateEndpointsResult> urls = CreateEndpoints(
        ":9000", {{"http://a:9000/dev", "http://a:9000/d2", "http://b:9000/d3", "http://b:9000/d4"}});
    EXPECT_TRUE(urls.ok()) << urls.err().Message();
}

TEST_F(EndpointTest, FSEndpointErrorTexts) {
    uiErr e = uiErrFSEndpoint();
    EXPECT_EQ(e.msg, "Invalid endpoint for standalone FS mode");
    EXPECT_EQ(e.action, "Please check the FS endpoint");
    EXPECT_EQ(e.help,
              "FS mode requires only one writable disk path.\nExample 1:\n   $ vorex server /data/vorex/");
}

// A local name that resolves while locality is settled but not afterwards
// is a condition the start-up cannot continue from.
class FlakyResolver : public net::Resolver {
public:
    Result<std::vector<std::string>> LookupHost(std::string_view host) const override {
        // fetch_add returns the count before the increment, so lookups 1 and 2 of "f" are answered
        // and the third goes to the base table, which has no "f". The host test comes first, so
        // lookups of other names are not counted.
        if (host == "f" && calls_.fetch_add(1) < 2) return std::vector<std::string>{"10.0.0.1"};
        return inner_.LookupHost(host);
    }

private:
    FixedResolver inner_{baseTable()};
    // Mutable because LookupHost is const, and atomic so that lookups from several threads still
    // count correctly.
    mutable std::atomic<int> calls_{0};
};

TEST(EndpointDeathTest, UnresolvableLocalHostIsFatal) {
    // In this style the child process runs the test binary again up to the death test instead of
    // going on from a bare fork, which is more reliable when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The guards are created inside the statement, so the globals are replaced in the child
    // process that exits and stay untouched in the parent. The two drives on "f" use up the two
    // good answers while locality is settled, and the next lookup of "f" fails.
    EXPECT_EXIT(
        {
            ScopedLocalIPs ips;
            ScopedNet net(std::make_shared<FlakyResolver>());
            (void)CreateEndpoints(
                ":9000", {{"http://f:9000/d1", "http://f:9000/d2", "http://b:9000/d3", "http://b:9000/d4"}});
        },
        ::testing::ExitedWithCode(1), "");  // the fatal text goes to the console on standard output
}

TEST_F(EndpointTest, CreateServerEndpoints) {
    // The pattern expands to /d1 through /d8, which form one set of eight drives.
    ServerEndpointsResult r = createServerEndpoints(":9000", {"/d{1...8}"});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.setupType, SetupTypeXL);
    EXPECT_EQ(r.setCount, 1);
    EXPECT_EQ(r.drivesPerSet, 8);
    EXPECT_EQ(r.endpoints.size(), 8u);

    r = createServerEndpoints(":9000", {"/d1"});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.setupType, SetupTypeFS);
    EXPECT_EQ(r.setCount, 1);
    EXPECT_EQ(r.drivesPerSet, 1);

    // After a failure the result still holds the address it was given, but the rest is at its
    // defaults: no endpoints, a setup type of -1 and counts of 0. A caller has to check err before
    // using them.
    r = createServerEndpoints(":9000", {"/d1", "/d1"});
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.serverAddr, ":9000");
    EXPECT_TRUE(r.endpoints.empty());
    EXPECT_EQ(static_cast<int>(r.setupType), -1);
    EXPECT_EQ(r.setCount, 0);
    EXPECT_EQ(r.drivesPerSet, 0);
}

// Gives every drive its own host, h1, h2 and so on, and sets IsLocal straight from the pattern, so
// no lookup takes part in the outcome.
EndpointList withLocality(const std::vector<bool>& local) {
    EndpointList l;
    for (size_t i = 0; i < local.size(); ++i) {
        Endpoint e = *NewEndpoint("http://h" + std::to_string(i + 1) + ":9000/d");
        e.IsLocal = local[i];
        l.push_back(e);
    }
    return l;
}

TEST(checkEndpointsSubOptimal, Balance) {
    const Texts args = {"x1", "x2"};
    struct Case {
        std::vector<bool> local;
        SetupType setup;
        bool wantErr;
    };
    // The first and third rows both have two local drives out of four, but adjacent ones are
    // refused and alternating ones pass, so the order decides and not the count. The last row
    // repeats the first pattern for XL, where it is accepted.
    const std::vector<Case> cases = {
        {{true, true, false, false}, SetupTypeDistXL, true},
        {{false, true, true, true}, SetupTypeDistXL, true},
        {{true, false, true, false}, SetupTypeDistXL, false},
        {{true, true, false, false}, SetupTypeXL, false},
    };
    for (const Case& c : cases) {
        // The args just fill in the message, which is why they need not match the endpoints.
        Error err = checkEndpointsSubOptimal(args, c.setup, withLocality(c.local));
        EXPECT_EQ(static_cast<bool>(err), c.wantErr);
        if (err) {
            EXPECT_EQ(err.Message(),
                      "Too many disk args are local, input is in sub-optimal order. Please review input "
                      "args: [x1 x2]");
        }
    }
}

class ScopedServerAddr {
public:
    // Both globals are copied into the members before the body replaces them, so the destructor
    // can put them back even when an assertion leaves the test early.
    ScopedServerAddr(std::string host, std::string port) : host_(serverHost), port_(serverPort) {
        serverHost = std::move(host);
        serverPort = std::move(port);
    }
    ~ScopedServerAddr() {
        serverHost = host_;
        serverPort = port_;
    }

private:
    std::string host_, port_;
};

TEST_F(EndpointTest, Peers) {
    EndpointList paths = *NewEndpointList({"/d1", "/d2"});
    {
        ScopedServerAddr s("", "9000");
        EXPECT_EQ(GetLocalPeer(paths), "127.0.0.1:9000");
        EXPECT_TRUE(GetRemotePeers(paths).empty());
    }
    {
        // An IPv6 host is put in brackets, since "::1:9000" would not show where the port begins.
        ScopedServerAddr s("::1", "9000");
        EXPECT_EQ(GetLocalPeer(paths), "[::1]:9000");
    }
    // This port has to agree with the ":9001" given to CreateEndpoints: a:9001 and a:9002 are the
    // same machine, and the port tells which of them is this server.
    ScopedServerAddr s("", "9001");
    Result<CreateEndpointsResult> r = CreateEndpoints(
        ":9001", {{"http://a:9001/d1", "http://a:9002/d2", "http://b:9001/d3", "http://b:9001/d4"}});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(GetLocalPeer(r->endpoints), "a:9001");
    // a:9002 is a remote peer although it shares the address, because another server process
    // answers there. b:9001 holds two drives but is listed once.
    EXPECT_EQ(GetRemotePeers(r->endpoints), (Texts{"a:9002", "b:9001"}));
}

TEST_F(EndpointTest, DomainIPs) {
    EXPECT_TRUE(domainIPs(set::CreateStringSet("node1:9000")).Equals(set::CreateStringSet("10.0.0.5")));
    // A name that can't be resolved and the malformed "x:y:z" are passed over, and the addresses
    // of the other names are still returned.
    EXPECT_TRUE(domainIPs(set::CreateStringSet("node1", "b:9000", "unknown:1", "x:y:z"))
                    .Equals(set::CreateStringSet("10.0.0.5", "10.0.0.2")));
    updateDomainIPs(set::CreateStringSet("node1:9000"));
    EXPECT_TRUE(bucketDomainIPs.Equals(set::CreateStringSet("10.0.0.5")));
    // updateDomainIPs stores its result in a global, which is emptied here so that later tests
    // don't see 10.0.0.5.
    bucketDomainIPs = set::StringSet();
}

// ---- locality resolution with retries ----------------------------------------

// Fails lookups of "late" until `answerAfter` calls have been made; each call
// is counted and announced.
class LateResolver : public net::Resolver {
public:
    explicit LateResolver(int answerAfter) : answerAfter_(answerAfter) {}
    Result<std::vector<std::string>> LookupHost(std::string_view host) const override {
        if (host != "late") return inner_.LookupHost(host);
        // The counter is raised before the comparison, so n starts at 1 and answerAfter_ is the
        // number of failures: with 3, calls 1 to 3 fail and call 4 is answered.
        const int n = ++calls_;
        // Testing for the first call means the signal is closed once, however many retries follow.
        if (n == 1) firstCall.Close();
        if (n > answerAfter_) return std::vector<std::string>{"10.0.0.1"};
        return net::DNSError(std::string(host), "no such host", true, false);
    }
    int calls() const { return calls_.load(); }
    // Public so that a test can wait until the resolving thread has made its first attempt, and
    // mutable because LookupHost is const.
    mutable Signal firstCall;

private:
    FixedResolver inner_{baseTable()};
    const int answerAfter_;
    mutable std::atomic<int> calls_{0};
};

class ResolveTest : public ::testing::Test {
protected:
    // osSignals is shared by the whole process. A signal still queued after one test would
    // interrupt the next UpdateIsLocal, so the queue is drained here.
    void TearDown() override {
        while (osSignals.TryRecv()) {
        }
    }
    ResolveOptions opts(bool docker, bool k8s) {
        ResolveOptions o;
        o.clock = &clock_;
        // The flags are captured by value because the parameters are gone by the time the resolver
        // calls these functions. The clock is passed by address and lives as long as the fixture.
        o.isDocker = [docker] { return docker; };
        o.isKubernetes = [k8s] { return k8s; };
        return o;
    }
    ScopedLocalIPs ips_;
    ManualClock clock_;
};

TEST_F(ResolveTest, OutsideOrchestratorsAFailureIsReturned) {
    // The test keeps its own pointer next to the one held by the net guard, so the resolver's
    // counters stay readable. A second lookup would succeed here, so getting the error proves that
    // there was no retry.
    auto r = std::make_shared<LateResolver>(1);
    ScopedNet net(r);
    EndpointList l = *NewEndpointList({"http://late:9000/d1", "http://b:9000/d2"});
    Error err = l.UpdateIsLocal(opts(false, false));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "lookup late: no such host");
}

TEST_F(ResolveTest, UnderOneOrchestratorRetriesAtOnce) {
    auto r = std::make_shared<LateResolver>(3);
    ScopedNet net(r);
    EndpointList l = *NewEndpointList({"http://late:9000/d1", "http://b:9000/d2"});
    ASSERT_FALSE(l.UpdateIsLocal(opts(true, false)));
    // Three failures and then an answer make four calls. The manual clock is not advanced in this
    // test, so the retries can't have waited for it.
    EXPECT_EQ(r->calls(), 4);
    EXPECT_EQ(locality(l), (std::vector<bool>{true, false}));
}

TEST_F(ResolveTest, UnderBothOrchestratorsWaitsForTheTick) {
    auto r = std::make_shared<LateResolver>(1);
    ScopedNet net(r);
    EndpointList l = *NewEndpointList({"http://b:9000/d2", "http://late:9000/d1"});
    Signal done;
    Error err;
    // UpdateIsLocal blocks until the manual clock moves, so it runs on its own thread and leaves
    // this one free to advance the time. l and err are captured by reference and must outlive the
    // join.
    std::thread t([&] {
        err = l.UpdateIsLocal(opts(true, true));
        done.Close();
    });
    // Waiting for the first lookup makes sure that one attempt has begun before the checks. The
    // call can't have finished yet, because "late" fails once and the clock is still standing.
    r->firstCall.Wait();
    EXPECT_FALSE(done.IsClosed());
    // One step of five seconds is enough to let the second attempt run, which then succeeds.
    clock_.Advance(std::chrono::seconds(5));
    done.Wait();
    t.join();
    EXPECT_FALSE(err) << err.Message();
    // One failed call and one answered call; b, which comes first in the list, is settled as
    // remote.
    EXPECT_EQ(r->calls(), 2);
    EXPECT_EQ(locality(l), (std::vector<bool>{false, true}));
}

TEST_F(ResolveTest, QueuedSignalInterrupts) {
    auto r = std::make_shared<LateResolver>(1000);
    ScopedNet net(r);
    EndpointList l = *NewEndpointList({"http://late:9000/d1"});
    // The signal is queued before the call starts, so it is seen ahead of any lookup and the call
    // count stays at 0.
    ASSERT_TRUE(osSignals.TrySend(15));
    Error err = l.UpdateIsLocal(opts(true, true));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "The endpoint resolution got interrupted");
    EXPECT_EQ(r->calls(), 0);
}

TEST_F(ResolveTest, SignalDuringTheWaitInterrupts) {
    auto r = std::make_shared<LateResolver>(1000);
    ScopedNet net(r);
    EndpointList l = *NewEndpointList({"http://late:9000/d1"});
    Error err;
    std::thread t([&] { err = l.UpdateIsLocal(opts(true, true)); });
    // Sending the signal before the first lookup would repeat the previous test. After it, the
    // failed attempt leaves the call waiting on a clock that nobody advances, so the signal is
    // what ends it.
    r->firstCall.Wait();
    ASSERT_TRUE(osSignals.Send(2));
    // err is written by the other thread, so it may be read only after the join.
    t.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "The endpoint resolution got interrupted");
    EXPECT_EQ(r->calls(), 1);
}

TEST_F(ResolveTest, CreateEndpointsWrapsTheInterruption) {
    auto r = std::make_shared<LateResolver>(1000);
    ScopedNet net(r);
    ASSERT_TRUE(osSignals.TrySend(15));
    // The options are passed on to the locality step, so the queued signal stops it there. The
    // plain message from UpdateIsLocal comes back in the erasure form with its text unchanged.
    Result<CreateEndpointsResult> res =
        CreateEndpoints(":9000", {{"http://late:9000/d1", "http://late:9000/d2"}}, opts(true, true));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(kindOf(res.err()), Kind::Erasure);
    EXPECT_EQ(textOf(res.err()), "The endpoint resolution got interrupted");
}

}  // namespace
}  // namespace vorex
