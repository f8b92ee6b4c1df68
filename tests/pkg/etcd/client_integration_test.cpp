#include "pkg/etcd/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/http/test_certs.h"
#include "pkg/etcd/etcd_server.h"

namespace vorex::etcd {
namespace {

using testing::EtcdServer;
using testing::RunningEtcd;

Context shortContext(std::chrono::milliseconds d, CancelFunc& cancel) {
    auto [ctx, c] = WithTimeout(Context::Background(), d);
    cancel = c;
    return ctx;
}

TEST(EtcdClient, PutGetDeleteRoundTrip) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Context ctx;
    struct Case {
        std::string key, value;
    };
    for (const Case& c : {Case{"config/config.json", "{\"version\": \"33\"}"}, Case{"a key/with spaces", ""},
                          Case{"bin\x01\xff", std::string("\0\x02\xfe", 3)}, Case{"utf8/ключ", "значение"}}) {
        SCOPED_TRACE(c.key);
        ASSERT_FALSE(etcd.client->Put(ctx, c.key, c.value));
        auto got = etcd.client->Get(ctx, c.key);
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(got->Count, 1);
        ASSERT_EQ(got->Kvs.size(), 1u);
        EXPECT_EQ(got->Kvs[0].Key, c.key);
        EXPECT_EQ(got->Kvs[0].Value, c.value);
        ASSERT_FALSE(etcd.client->Delete(ctx, c.key));
        got = etcd.client->Get(ctx, c.key);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->Count, 0);
        EXPECT_TRUE(got->Kvs.empty());
    }
}

TEST(EtcdClient, GetAndDeleteTouchExactlyTheKey) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Context ctx;
    ASSERT_FALSE(etcd.client->Put(ctx, "cfg", "1"));
    ASSERT_FALSE(etcd.client->Put(ctx, "cfg.old", "2"));
    auto got = etcd.client->Get(ctx, "cf");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Count, 0);
    ASSERT_FALSE(etcd.client->Delete(ctx, "cfg"));
    ASSERT_FALSE(etcd.client->Delete(ctx, "never-there"));
    got = etcd.client->Get(ctx, "cfg.old");
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->Kvs.size(), 1u);
    EXPECT_EQ(got->Kvs[0].Value, "2");
}

TEST(EtcdClient, SecondEndpointAnswersWhenTheFirstIsDown) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    std::string dead = "http://127.0.0.1:" + std::to_string(testing::freePort());
    auto c = Client::New(Config{{dead, etcd.server.Endpoint()}, {}});
    ASSERT_TRUE(c.ok());
    CancelFunc cancel;
    Context ctx = shortContext(std::chrono::seconds(20), cancel);
    ASSERT_FALSE((*c)->Put(ctx, "k", "v"));
    auto got = (*c)->Get(ctx, "k");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->Kvs.at(0).Value, "v");
    cancel();
}

TEST(EtcdClient, ClusterErrorsCarryTheClusterMessage) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Context ctx;
    Error err = etcd.client->Put(ctx, "", "v");
    ASSERT_TRUE(err);
    ASSERT_NE(err.As<EtcdError>(), nullptr) << err.Message();
    EXPECT_NE(err.Message().find("key is not provided"), std::string::npos) << err.Message();
    Error text = describeFailure(ctx, err, *etcd.client);
    EXPECT_EQ(text.Message(), "unexpected error " + err.Message() + " returned by etcd setup, please check your endpoints [" +
                                  etcd.server.Endpoint() + "]");
}

TEST(EtcdClient, UnreachableEndpointsEndWithTheDeadline) {
    // A refused port, and a listener that never answers.
    int hole = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(hole, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len);
    std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::string refused = "http://127.0.0.1:" + std::to_string(testing::freePort());
    for (const auto& endpoints : {std::vector<std::string>{refused}, std::vector<std::string>{silent},
                                  std::vector<std::string>{refused, silent}}) {
        auto c = Client::New(Config{endpoints, {}});
        ASSERT_TRUE(c.ok());
        CancelFunc cancel;
        Context ctx = shortContext(std::chrono::milliseconds(400), cancel);
        auto start = std::chrono::steady_clock::now();
        auto got = (*c)->Get(ctx, "k");
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(Is(got.err(), errDeadlineExceeded)) << got.err().Message();
        EXPECT_LT(took, std::chrono::seconds(10));
        std::string list = "[" + endpoints[0] + (endpoints.size() > 1 ? " " + endpoints[1] : "") + "]";
        EXPECT_EQ(describeFailure(ctx, got.err(), **c).Message(),
                  "etcd setup is unreachable, please check your endpoints " + list);
        cancel();
    }
    ::close(hole);
}

TEST(EtcdClient, NewRefusesBadEndpointLists) {
    EXPECT_FALSE(Client::New(Config{}).ok());
    EXPECT_FALSE(Client::New(Config{{"127.0.0.1:2379"}, {}}).ok());
    auto c = Client::New(Config{{"http://127.0.0.1:2379/", "https://h:1"}, {}});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->EndpointsText(), "[http://127.0.0.1:2379 https://h:1]");
}

TEST(EtcdClient, TLSWithClientCertificates) {
    http::testing::TestCA ca;
    auto serverPair = ca.Issue("etcd", "DNS:localhost,IP:127.0.0.1");
    auto clientPair = ca.Issue("vorex", "DNS:vorex");
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorex-etcd-tls-XXXXXX").string();
    std::string dir = ::mkdtemp(tmpl.data());
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    };
    testing::EtcdTLS tls{write("server.crt", serverPair.cert), write("server.key", serverPair.key),
                         write("ca.crt", ca.CertPEM())};
    EtcdServer server(&tls);
    Config cfg{{server.Endpoint()}, {}};
    cfg.TLS.RootCAsPEM = ca.CertPEM();
    cfg.TLS.CertPEM = clientPair.cert;
    cfg.TLS.KeyPEM = clientPair.key;
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(server.WaitReady(**c));
    Context ctx;
    ASSERT_FALSE((*c)->Put(ctx, "tls", "yes"));
    auto got = (*c)->Get(ctx, "tls");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->Kvs.at(0).Value, "yes");

    // Without a client certificate the server refuses the connection.
    Config anon{{server.Endpoint()}, {}};
    anon.TLS.RootCAsPEM = ca.CertPEM();
    auto a = Client::New(anon);
    ASSERT_TRUE(a.ok());
    CancelFunc cancel;
    Context shortCtx = shortContext(std::chrono::milliseconds(500), cancel);
    EXPECT_FALSE((*a)->Get(shortCtx, "tls").ok());
    cancel();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorex::etcd
