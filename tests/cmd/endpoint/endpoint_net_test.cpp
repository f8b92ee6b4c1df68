/*
 * Checks the address side of server start-up: which addresses belong to this machine, whether the
 * --address value is acceptable, whether its port is free, and which URLs the banner shows. Names
 * and interfaces come from fixed tables installed by ScopedNet, so results do not depend on the
 * DNS or network cards of the machine. The local address sets are process-wide variables that
 * isLocalHost and CheckLocalServerAddr consult, and ScopedLocalIPs swaps them for one test. The
 * port tests are the exception and open real loopback sockets.
 */
#include "cmd/endpoint/endpoint_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "base/strings.h"

#include "cmd/util/ui_errors.h"
#include "pkg/net/fixed_net.h"

namespace vorex {
namespace {

using Texts = std::vector<std::string>;
using net::testing::FixedInterfaces;
using net::testing::FixedResolver;
using net::testing::ScopedNet;

// Replaces the local address sets for one test.
class ScopedLocalIPs {
public:
    // The members copy the old sets before the body overwrites them, so the destructor has the
    // originals to put back.
    ScopedLocalIPs(set::StringSet v4, set::StringSet v6) : v4_(localIPv4Set), v6_(localIPv6Set) {
        localIPv4Set = std::move(v4);
        localIPv6Set = std::move(v6);
    }
    ~ScopedLocalIPs() {
        // These are globals, so two tests that swap them must not run at the same time in one
        // process.
        localIPv4Set = v4_;
        localIPv6Set = v6_;
    }

private:
    set::StringSet v4_, v6_;
};

std::shared_ptr<FixedResolver> testResolver() {
    // A name missing here fails with "no such host", which the tests use through "nowhere".
    // "mapped" holds an IPv4 address in IPv6 form, to check that it is treated as 10.0.0.2.
    return std::make_shared<FixedResolver>(std::map<std::string, Texts>{
        {"localhost", {"127.0.0.1", "::1"}},
        {"node1", {"10.0.0.2"}},
        {"remote.example", {"10.9.9.9"}},
        {"mapped", {"::ffff:10.0.0.2"}},
    });
}

TEST(sortIPs, LastOctetOrder) {
    struct Case {
        Texts in, want;
    } cases[] = {
        {{"10.0.0.1", "127.0.0.1", "10.0.0.5", "192.168.1.3"},
         {"10.0.0.5", "192.168.1.3", "10.0.0.1", "127.0.0.1"}},
        {{"127.0.0.1", "10.0.0.1", "node1", "10.0.0.9", "other"},
         {"node1", "other", "10.0.0.9", "10.0.0.1", "127.0.0.1"}},
        {{"127.0.0.1", "10.0.0.1"}, {"10.0.0.1", "127.0.0.1"}},
        {{"::ffff:10.0.0.7", "10.0.0.8"}, {"10.0.0.8", "10.0.0.7"}},
        {{"::ffff:10.0.0.7"}, {"::ffff:10.0.0.7"}},  // one element: unchanged
        {{"node1"}, {"node1"}},
        {{}, {}},
    };
    // Lists of two or more come back with mapped addresses rewritten as plain IPv4, while a list
    // of one is returned as it was given.
    for (const Case& c : cases) EXPECT_EQ(sortIPs(c.in), c.want) << listText(c.in);
}

TEST(isHostIP, WithPortsAndZones) {
    // A port, brackets or a zone do not stop a text from being an address, but an octet above 255
    // does.
    struct Case {
        std::string in;
        bool want;
    } cases[] = {
        {"10.0.0.1", true},    {"10.0.0.1:9000", true}, {"[::1]:9000", true},
        {"::1", true},         {"fe80::1%eth0", true},  {"[fe80::1%eth0]:80", true},
        {"node1", false},      {"node1:9000", false},   {"", false},
        {"10.0.0.256", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isHostIP(c.in), c.want) << c.in;
}

TEST(getHostIP, CanonicalAddressSet) {
    ScopedNet scoped(testResolver());
    EXPECT_TRUE(getHostIP("localhost")->Equals(set::CreateStringSet("127.0.0.1", "::1")));
    EXPECT_TRUE(getHostIP("mapped")->Equals(set::CreateStringSet("10.0.0.2")));
    // Another spelling of the same address ends up in its short form; without that, comparing sets
    // of texts would miss matches.
    EXPECT_TRUE(getHostIP("0:0::1")->Equals(set::CreateStringSet("::1")));
    Result<set::StringSet> missing = getHostIP("nowhere");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.err().Message(), "lookup nowhere: no such host");
}

TEST(isLocalHost, ByAddressSets) {
    ScopedNet scoped(testResolver());
    ScopedLocalIPs ips(set::CreateStringSet("127.0.0.1", "10.0.0.2"), set::CreateStringSet("::1"));
    EXPECT_TRUE(*isLocalHost("node1"));
    EXPECT_TRUE(*isLocalHost("localhost"));
    EXPECT_TRUE(*isLocalHost("::1"));
    EXPECT_TRUE(*isLocalHost("mapped"));
    EXPECT_FALSE(*isLocalHost("remote.example"));
    // A failed lookup is reported as an error and not as "not local", so a caller can tell the two
    // apart.
    EXPECT_FALSE(isLocalHost("nowhere").ok());
}

TEST(mustGetLocalIP, SplitsByFamily) {
    ScopedNet scoped(testResolver(), std::make_shared<FixedInterfaces>(Texts{"127.0.0.1", "10.0.0.2", "::1",
                                                                             "fe80::1", "::ffff:10.1.1.1"}));
    EXPECT_TRUE(mustGetLocalIP4().Equals(set::CreateStringSet("127.0.0.1", "10.0.0.2", "10.1.1.1")));
    EXPECT_TRUE(mustGetLocalIP6().Equals(set::CreateStringSet("::1", "fe80::1")));
}

TEST(mustGetLocalIP, UnreadableListIsFatal) {
    ScopedNet scoped(testResolver(), std::make_shared<FixedInterfaces>(Error::New("no interfaces")));
    // The call ends the process, so gtest runs it in a child and checks the exit code there; the
    // other tests carry on.
    EXPECT_EXIT(mustGetLocalIP4(), ::testing::ExitedWithCode(1), "");
}

TEST(mustSplitHostPort, CutsZoneOrDies) {
    net::HostPort hp = mustSplitHostPort("[fe80::1%eth0]:9000");
    // The zone is cut from the host along with the brackets, leaving an address that can be
    // compared with the local sets.
    EXPECT_EQ(hp.Host, "fe80::1");
    EXPECT_EQ(hp.Port, "9000");
    EXPECT_EQ(mustSplitHostPort(":9000").Host, "");
    // Without a colon there is no port to split off, and the function exits instead of returning
    // an error.
    EXPECT_EXIT(mustSplitHostPort("9000"), ::testing::ExitedWithCode(1), "");
}

TEST(initLocalIPSets, FromInterfaceList) {
    // initLocalIPSets writes the globals. This guard empties them first, so the values checked
    // below must come from the call, and restores them afterwards.
    ScopedLocalIPs keep({}, {});
    ScopedNet scoped(testResolver(), std::make_shared<FixedInterfaces>(Texts{"127.0.0.1", "::1"}));
    initLocalIPSets();
    EXPECT_TRUE(localIPv4Set.Equals(set::CreateStringSet("127.0.0.1")));
    EXPECT_TRUE(localIPv6Set.Equals(set::CreateStringSet("::1")));
}

TEST(apiEndpointsFor, BannerURLs) {
    const set::StringSet v4 = set::CreateStringSet("127.0.0.1", "10.0.0.2");
    const set::StringSet v6 = set::CreateStringSet("::1");
    // Without a host there is one URL per address: IPv4 first with loopback behind the others,
    // then IPv6 in brackets.
    EXPECT_EQ(apiEndpointsFor("", "9000", false, v4, v6),
              (Texts{"http://10.0.0.2:9000", "http://127.0.0.1:9000", "http://[::1]:9000"}));
    // A given host replaces the address lists altogether, and the port stays in the URL even when
    // it is the usual one for https.
    EXPECT_EQ(apiEndpointsFor("node1", "443", true, v4, v6), (Texts{"https://node1:443"}));
    EXPECT_EQ(apiEndpointsFor("", "9000", true, set::CreateStringSet("10.0.0.2"), {}),
              (Texts{"https://10.0.0.2:9000"}));
}

TEST(getAPIEndpoints, FromProcessValues) {
    ScopedLocalIPs ips(set::CreateStringSet("127.0.0.1", "10.0.0.2"), set::CreateStringSet("::1"));
    // Saved and restored by hand, so the checks up to the restoring lines are EXPECTs: a failed
    // ASSERT would return early and leave the changed values to later tests.
    const std::string host = serverHost, port = serverPort;
    const bool tls = tlsEnabled;
    serverHost = "";
    serverPort = "9000";
    tlsEnabled = false;
    EXPECT_EQ(getAPIEndpoints(),
              (Texts{"http://10.0.0.2:9000", "http://127.0.0.1:9000", "http://[::1]:9000"}));
    serverHost = "node1";
    tlsEnabled = true;
    EXPECT_EQ(getAPIEndpoints(), (Texts{"https://node1:9000"}));
    serverHost = host;
    serverPort = port;
    tlsEnabled = tls;
}

TEST(uiErrAddressFlag, Texts) {
    // The percent sign has to come through as it is, so the text must not be read as a format. The
    // check after next shows that a fresh error still has its default message.
    uiErr e = uiErrAddressFlag().Msg("100% wrong");
    EXPECT_EQ(e.msg, "100% wrong");
    EXPECT_EQ(uiErrAddressFlag().msg, "--address input is invalid");
    EXPECT_EQ(e.action, "Please check --address parameter");
    EXPECT_EQ(e.help,
              "--address binds to a specific ADDRESS:PORT, ADDRESS can be an IPv4/IPv6 address or hostname "
              "(default "
              "port is ':9000')\n\tExamples: --address ':443'\n\t\t  --address '172.16.34.31:9000'\n\t\t  "
              "--address '[fe80::da00:a6c8:e3ae:ddd7]:9000'");
}

TEST(CheckLocalServerAddr, Table) {
    ScopedNet scoped(testResolver());
    ScopedLocalIPs ips(set::CreateStringSet("127.0.0.1", "10.0.0.2"), set::CreateStringSet("::1"));
    const std::string badAddress = "--address input is invalid";
    // Message and text are compared separately: for ":http" the message is "invalid port number",
    // while the text is the parser's own.
    struct Case {
        std::string addr;
        bool ok;
        std::string msg;   // the uiErr's message
        std::string text;  // the error's text
    } cases[] = {
        {":9000", true, "", ""},
        {"0.0.0.0:9000", true, "", ""},
        {"[::]:9000", true, "", ""},
        {"127.0.0.1:9000", true, "", ""},
        {"node1:9000", true, "", ""},
        {"[::1]:9000", true, "", ""},
        {"[fe80::1%eth0]:9000", false, "host in server address should be this server",
         "host in server address should be this server"},
        {":65535", true, "", ""},
        {":0", false, "port number must be between 1 to 65535", "port number must be between 1 to 65535"},
        {":65536", false, "port number must be between 1 to 65535", "port number must be between 1 to 65535"},
        {":-1", false, "port number must be between 1 to 65535", "port number must be between 1 to 65535"},
        {"9000", false, badAddress, "address 9000: missing port in address"},
        {":http", false, "invalid port number", "strconv.ParseInt: parsing \"http\": invalid syntax"},
        {":", false, "invalid port number", "strconv.ParseInt: parsing \"\": invalid syntax"},
        {"remote.example:9000", false, "host in server address should be this server",
         "host in server address should be this server"},
    };
    for (const Case& c : cases) {
        Error err = CheckLocalServerAddr(c.addr);
        if (c.ok) {
            EXPECT_FALSE(err) << c.addr << ": " << err.Message();
            continue;
        }
        ASSERT_TRUE(err) << c.addr;
        const uiErr* ue = err.As<uiErr>();
        ASSERT_NE(ue, nullptr) << c.addr;
        EXPECT_EQ(ue->msg, c.msg) << c.addr;
        EXPECT_EQ(ue->action, "Please check --address parameter") << c.addr;
        EXPECT_EQ(err.Message(), c.text) << c.addr;
    }
    // A name that does not resolve: the resolver's error as it is.
    Error err = CheckLocalServerAddr("nowhere:9000");
    ASSERT_TRUE(err);
    // Not a uiErr, so this failure comes without the --address advice the cases above carry.
    EXPECT_EQ(err.As<uiErr>(), nullptr);
    EXPECT_EQ(err.Message(), "lookup nowhere: no such host");
}

// A listening socket on a loopback address and a port the system picks.
class loopbackListener {
public:
    loopbackListener(int family) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        // Zeroed, so the port stays 0 and bind lets the system choose one. The storage type is
        // large enough for either family.
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*sin);
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = in6addr_loopback;
            len = sizeof(*sin6);
        }
        // The port has to be listened on, not just bound, to look like a running server. On
        // failure fd_ goes back to -1, which makes ok() false and keeps the destructor from
        // closing the descriptor again.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 1) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // getsockname reads the buffer's size from len and writes the real length back, so it is
        // reset to the full size first.
        len = sizeof(ss);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        // The port is stored in network byte order; without ntohs, port() would name a different
        // one.
        port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ~loopbackListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string port() const { return std::to_string(port_); }
    // Frees the port before the object goes away. port_ is kept, so port() still tells which one
    // to try again, and -1 stops a second close.
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST(checkPortAvailability, PortInUse) {
    ScopedNet scoped(testResolver());
    loopbackListener l(AF_INET);
    ASSERT_TRUE(l.ok());
    // "localhost" resolves to an IPv4 and an IPv6 address, and this listener holds just the IPv4
    // one, so one busy address is enough for an error.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        Error err = checkPortAvailability(host, l.port());
        ASSERT_TRUE(err) << host;
        // The system's error code must survive in the returned error, since that is how a busy
        // port is told from other failures.
        EXPECT_EQ(errnoOf(err), EADDRINUSE) << host;
        EXPECT_EQ(err.Message().rfind("listen tcp", 0), 0u) << err.Message();
    }
    // Once the port is free again, every network passes; "tcp6" on an IPv4
    // host cannot listen at all, which is not an error.
    l.close();
    EXPECT_FALSE(checkPortAvailability("127.0.0.1", l.port()));
}

TEST(checkPortAvailability, IPv6InUse) {
    loopbackListener l(AF_INET6);
    // A machine may have IPv6 turned off, and that says nothing about the code under test, so the
    // test is skipped there.
    if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    Error err = checkPortAvailability("::1", l.port());
    ASSERT_TRUE(err);
    EXPECT_EQ(errnoOf(err), EADDRINUSE);
    EXPECT_EQ(err.Message().rfind("listen tcp", 0), 0u) << err.Message();
}

TEST(checkPortAvailability, UnresolvableOrBadPortIsNotInUse) {
    ScopedNet scoped(testResolver());
    // Just a port in use is reported. A host that does not resolve or a port that is no number
    // gives no error here; for --address, CheckLocalServerAddr reports both.
    EXPECT_FALSE(checkPortAvailability("nowhere", "9000"));
    EXPECT_FALSE(checkPortAvailability("127.0.0.1", "http"));
}

}  // namespace
}  // namespace vorex
