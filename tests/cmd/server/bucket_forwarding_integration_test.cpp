// Bucket forwarding between two servers on loopback: the node under test
// runs the whole chain and router, the other deployment is a small server
// that echoes what it received. The bucket DNS store is a fake (the
// federation's store is not built yet).
#include "cmd/server/bucket_forwarding.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/http/test_util.h"
#include "base/strings.h"
#include "cmd/server/http_middleware.h"
#include "cmd/server/routers.h"
#include "cmd/util/server_values.h"
#include "pkg/dns/dns_errors.h"
#include "pkg/dns/config.h"
#include "pkg/handlers/source_ip.h"

namespace vorex {
namespace {

dns::SrvRecord record(std::string host, int port) {
    dns::SrvRecord r;
    r.Host = std::move(host);
    r.Port = port;
    return r;
}

// Only lookups reach the store from forwarding.
class fakeStore final : public dns::Config {
public:
    Error Put(const std::string&) override { return Error::New("not used"); }
    Result<std::vector<dns::SrvRecord>> List() override { return Error::New("not used"); }
    Error Delete(const std::string&) override { return Error::New("not used"); }
    // An unknown bucket gives errNoEntriesFound rather than an empty list; the /nowhere/o case
    // ends in 404 NoSuchBucket through it.
    Result<std::vector<dns::SrvRecord>> Get(const std::string& bucket) override {
        std::lock_guard l(mu);
        auto it = records.find(bucket);
        if (it == records.end()) return dns::errNoEntriesFound;
        return it->second;
    }
    // Guards records, which server threads read through Get while a test may replace an entry.
    // SetUp fills the map without it because the store is not published yet.
    std::mutex mu;
    std::map<std::string, std::vector<dns::SrvRecord>> records;
};

// One request as the remote server received it, copied by value so that a test can look at it
// after the handler has returned.
struct seen {
    std::string method, target, host, body;
    http::Header header;
};

// The status stays 0 when no response arrived at all, so a transport failure cannot pass for an
// HTTP answer.
struct answer {
    int status = 0;
    std::string body;
};

// A request goes from Do to local, the node under test, which looks its bucket up in store and
// either answers itself or forwards to remote, whose handler records it in got. The domains, the
// domain addresses and the DNS store are process-wide, so TearDown must undo what SetUp changes.
class federation : public ::testing::Test {
protected:
    void SetUp() override {
        // The remote server starts first because its port is known only then and goes into the
        // record of bucket "far".
        remote = http::testing::startServer([this](http::ResponseWriter& w, http::Request& r) {
            seen s{r.Method, r.RequestURI, r.Host, "", r.Header};
            auto b = io::ReadAll(*r.Body);
            if (b.ok()) s.body.assign(b->begin(), b->end());
            {
                std::lock_guard l(mu);
                got.push_back(s);
            }
            w.Header().Set("X-Remote", "yes");
            w.WriteHeader(201);
            ignoreError(w.WriteString("from remote").err, "test");
        });
        const auto port = std::stoi(std::string(Cut(remote->Addr(), ":").after));
        store = std::make_shared<fakeStore>();
        store->records["far"] = {record("127.0.0.1", port)};
        // This address is also added to bucketDomainIPs below, which makes "near" a bucket of this
        // deployment although it has a record.
        store->records["near"] = {record("127.0.0.9", 9000)};
        domainsBefore = bucketDomains.Get();
        bucketDomains.Store({"example.com"});
        bucketDomainIPs.Add("127.0.0.9");
        bucketDNSStore.store(store);
        auto h = configureServerHandler(EndpointList{});
        ASSERT_TRUE(h.ok());
        local = http::testing::startServer(criticalErrorHandler(*h));
    }
    void TearDown() override {
        // Both servers are closed before the globals their handlers use are put back.
        local->Close();
        remote->Close();
        bucketDNSStore.store(nullptr);
        bucketDomainIPs.Remove("127.0.0.9");
        bucketDomains.Store(domainsBefore);
    }

    // Sends one request to the local node and reads the whole answer. A transport failure fails
    // the test and returns a default answer.
    answer Do(std::string method, std::string path, http::Header header = {}, std::string body = "") {
        http::ClientRequest req;
        req.Method = std::move(method);
        req.URL = local->URL() + path;
        req.Header = std::move(header);
        // The request holds a plain pointer to this reader, so it has to outlive the Do call.
        io::StringReader br(body);
        req.Body = &br;
        req.ContentLength = static_cast<int64_t>(body.size());
        auto resp = client.Do(Context::Background(), std::move(req));
        EXPECT_TRUE(resp.ok()) << resp.err().Message();
        if (!resp.ok()) return {};
        answer a{resp->StatusCode, ""};
        auto b = io::ReadAll(*resp->Body);
        if (b.ok()) a.body.assign(b->begin(), b->end());
        ignoreError(resp->Body->Close(), "read whole");
        return a;
    }
    // Returns a copy taken under the lock, since the remote handler may append from its own
    // thread.
    std::vector<seen> Seen() {
        std::lock_guard l(mu);
        return got;
    }

    std::unique_ptr<http::SimpleServer> remote, local;
    std::shared_ptr<fakeStore> store;
    std::vector<std::string> domainsBefore;
    http::Client client;
    std::mutex mu;
    std::vector<seen> got;
};

TEST_F(federation, ForwardsBucketsOfOtherDeployments) {
    http::Header h;
    h.Set("X-Real-Ip", "6.6.6.6");
    h.Set("X-Forwarded-For", "6.6.6.6");
    h.Set("X-Forwarded-Proto", "https");
    // The escapes %20 and %2F show whether the target is passed on untouched: decoding and
    // encoding it again could change either.
    answer a = Do("PUT", "/far/some%20object?x=a%2Fb", h, "hello");
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "from remote");
    auto s = Seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].method, "PUT");
    EXPECT_EQ(s[0].target, "/far/some%20object?x=a%2Fb");  // the request line as the client wrote it
    EXPECT_EQ(s[0].host, local->Addr());                   // the client's Host is kept
    EXPECT_EQ(s[0].body, "hello");
    // The client's own forwarding headers are replaced: it is no trusted proxy.
    EXPECT_EQ(s[0].header.Get("X-Real-Ip"), "127.0.0.1");
    EXPECT_EQ(s[0].header.Get("X-Forwarded-For"), "");
    // The local server speaks plain HTTP, so the client's "https" must give way.
    EXPECT_EQ(s[0].header.Get("X-Forwarded-Proto"), "http");
    EXPECT_EQ(s[0].header.Get("X-Forwarded-Host"), local->Addr());
    EXPECT_EQ(s[0].header.Get("X-Forwarded-Port"), std::string(Cut(local->Addr(), ":").after));

    // The list keeps growing within a test, so the second forwarded request makes it two.
    EXPECT_EQ(Do("GET", "/far/o").status, 201);
    EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(federation, WhatIsNotForwarded) {
    // A bucket without records.
    answer missing = Do("GET", "/nowhere/o");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("<Code>NoSuchBucket</Code>"), std::string::npos);
    // Bucket creation, the bucket list, copies, buckets of this deployment, probes.
    Do("PUT", "/far");
    Do("GET", "/");
    http::Header copy;
    copy.Set("X-Amz-Copy-Source", "/near/o");
    // The same PUT without the copy source header would be forwarded, so the header alone keeps it
    // here.
    Do("PUT", "/far/o", copy);
    Do("GET", "/near/o");
    Do("GET", "/vorex/health/ready");
    // Checked once for all the requests above; a failure does not tell which of them got through.
    EXPECT_TRUE(Seen().empty());
}

TEST_F(federation, AnUnreachableDeploymentIsBadGateway) {
    {
        // The servers are already running, so the record is replaced under the store's lock.
        std::lock_guard l(store->mu);
        store->records["far"] = {record("127.0.0.1", 1)};
    }
    // Nothing is expected to listen on port 1. The 502 comes from the local node, as a failed call
    // would give 0.
    EXPECT_EQ(Do("GET", "/far/o").status, 502);
}

TEST(HeaderRewriter, TrustedProxyHeadersStay) {
    http::ProxyRequest out;
    out.RemoteAddr = "[fe80::1%eth0]:5000";
    out.Host = "example.com";
    out.Header.Set("X-Real-Ip", "10.1.1.1");
    out.Header.Set("X-Forwarded-Proto", "https");
    // The flag says that the sender is a trusted proxy, so the headers it set are kept and only
    // absent ones are filled in.
    headerRewriter{}.Rewrite(out, true);
    EXPECT_EQ(out.Header.Get("X-Real-Ip"), "10.1.1.1");
    EXPECT_EQ(out.Header.Get("X-Forwarded-Proto"), "https");
    // TLS is unset and the Host names no port, so the port is 80 even though the kept protocol
    // header says https.
    EXPECT_EQ(out.Header.Get("X-Forwarded-Port"), "80");
    EXPECT_EQ(out.Header.Get("X-Forwarded-Host"), "example.com");

    http::ProxyRequest other;
    other.RemoteAddr = "[fe80::1%eth0]:5000";
    other.TLS = true;
    other.Header.Set("X-Real-Ip", "10.1.1.1");
    other.Header.Set("Forwarded", "for=1.2.3.4");
    // The same sender without trust: its X-Real-Ip is replaced from RemoteAddr and its Forwarded
    // header is removed.
    headerRewriter{}.Rewrite(other, false);
    EXPECT_EQ(other.Header.Get("X-Real-Ip"), "fe80::1");  // the zone is dropped
    EXPECT_EQ(other.Header.Get("Forwarded"), "");
    EXPECT_EQ(other.Header.Get("X-Forwarded-Proto"), "https");
    EXPECT_EQ(other.Header.Get("X-Forwarded-Port"), "443");
    // The request has no Host, so the header is left out instead of being sent empty.
    EXPECT_FALSE(other.Header.Has("X-Forwarded-Host"));
}

}  // namespace
}  // namespace vorex
