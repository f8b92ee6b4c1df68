/*
 * Runs the etcd client against a real server process, plus a few checks that need no server. Most
 * tests start a RunningEtcd, which gives a client that has already read from the server once, and
 * then write, read, delete or watch keys through it. The failure tests build their own Client over
 * ports that refuse or stay silent and bound each call with shortContext. The TLS tests start an
 * EtcdServer with certificates from a throwaway authority and wait for it through the very client
 * under test. The EtcdWatch tests feed text straight to the watch message parser and the prefix
 * range helper.
 */
#include "pkg/etcd/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/http/test_certs.h"
#include "base/task.h"
#include "pkg/etcd/etcd_server.h"

namespace vorex::etcd {
namespace {

using testing::EtcdServer;
using testing::RunningEtcd;

// Hands the cancel function out through the reference because the context is the return value.
// Callers call it once they are done with the context.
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
    // The cases cover a space and a slash in the key, an empty value, bytes that are not UTF-8,
    // and non-ASCII text. The binary value is given its length of 3 because a plain literal would
    // end at its leading zero byte.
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
        // Reading a deleted key succeeds with a count of 0; a missing key is not an error.
        got = etcd.client->Get(ctx, c.key);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->Count, 0);
        EXPECT_TRUE(got->Kvs.empty());
    }
}

// "cf" is a prefix of both stored keys and "cfg" is a prefix of "cfg.old", so a Get or Delete that
// treated its key as a prefix would show up here.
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
    // Deleting a key that was not there succeeds too.
    ASSERT_FALSE(etcd.client->Delete(ctx, "never-there"));
    got = etcd.client->Get(ctx, "cfg.old");
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->Kvs.size(), 1u);
    EXPECT_EQ(got->Kvs[0].Value, "2");
}

TEST(EtcdClient, SecondEndpointAnswersWhenTheFirstIsDown) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    testing::RefusingPort deadPort;
    std::string dead = "http://127.0.0.1:" + std::to_string(deadPort.Port());
    // The dead address comes first in the list, so the calls below have to get past it. deadPort
    // stays in scope for the whole test, which keeps its port refusing.
    auto c = Client::New(Config{{dead, etcd.server.Endpoint()}, {}});
    ASSERT_TRUE(c.ok());
    CancelFunc cancel;
    // A generous bound, so that a client stuck on the dead endpoint fails the test instead of
    // hanging it.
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
    // etcd itself refuses an empty key. The request reaches the server and is answered, which
    // makes this an EtcdError and not a connection failure.
    Error err = etcd.client->Put(ctx, "", "v");
    ASSERT_TRUE(err);
    ASSERT_NE(err.As<EtcdError>(), nullptr) << err.Message();
    EXPECT_NE(err.Message().find("key is not provided"), std::string::npos) << err.Message();
    // An answer from the cluster is described as an unexpected error with its text. The
    // "unreachable" wording is for calls that ran out of time, as the next test shows.
    Error text = describeFailure(ctx, err, *etcd.client);
    EXPECT_EQ(text.Message(), "unexpected error " + err.Message() + " returned by etcd setup, please check your endpoints [" +
                                  etcd.server.Endpoint() + "]");
}

TEST(EtcdClient, UnreachableEndpointsEndWithTheDeadline) {
    // A refused port, and a listener that never answers.
    int hole = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes incoming connections up to the backlog without an accept call. A client
    // therefore connects and sends its request, then waits for a reply that does not come.
    ASSERT_EQ(::listen(hole, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len);
    std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    testing::RefusingPort refusedPort;
    std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort.Port());
    // Each endpoint is tried alone and then both together, so neither kind of failure can hide the
    // other.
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
        // A refused connection fails at once, yet the expected error is the deadline. The client
        // has to keep trying until the context ends instead of returning the first refusal.
        EXPECT_TRUE(Is(got.err(), errDeadlineExceeded)) << got.err().Message();
        // Far above the 400 ms deadline, to allow for a slow machine while still catching a call
        // that ignores its context.
        EXPECT_LT(took, std::chrono::seconds(10));
        // Matches the form of EndpointsText: square brackets, with a single space between
        // endpoints.
        std::string list = "[" + endpoints[0] + (endpoints.size() > 1 ? " " + endpoints[1] : "") + "]";
        EXPECT_EQ(describeFailure(ctx, got.err(), **c).Message(),
                  "etcd setup is unreachable, please check your endpoints " + list);
        cancel();
    }
    ::close(hole);
}

// An empty list and an address without a scheme are refused when the client is made, before any
// connection. A trailing slash is accepted and dropped from the stored endpoint.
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
    // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
    // buffer.
    std::string dir = ::mkdtemp(tmpl.data());
    auto write = [&](const std::string& name, const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before its path is handed on.
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    };
    testing::EtcdTLS tls{write("server.crt", serverPair.cert), write("server.key", serverPair.key),
                         write("ca.crt", ca.CertPEM())};
    EtcdServer server(&tls);
    Config cfg{{server.Endpoint()}, {}};
    // This client gets its certificates as PEM text in memory; the files written above are for the
    // server.
    cfg.TLS.RootCAsPEM = ca.CertPEM();
    cfg.TLS.CertPEM = clientPair.cert;
    cfg.TLS.KeyPEM = clientPair.key;
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.ok());
    // The readiness probe goes through this TLS client, so a handshake that cannot succeed already
    // fails here, after up to 30 seconds.
    ASSERT_TRUE(server.WaitReady(**c));
    Context ctx;
    ASSERT_FALSE((*c)->Put(ctx, "tls", "yes"));
    auto got = (*c)->Get(ctx, "tls");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->Kvs.at(0).Value, "yes");

    // Without a client certificate the server refuses the connection.
    Config anon{{server.Endpoint()}, {}};
    // It trusts the server's authority but offers no pair of its own, so what is missing is the
    // client's half of the handshake.
    anon.TLS.RootCAsPEM = ca.CertPEM();
    auto a = Client::New(anon);
    ASSERT_TRUE(a.ok());
    CancelFunc cancel;
    // The client retries until its context ends, so an expected failure needs a short deadline to
    // finish quickly.
    Context shortCtx = shortContext(std::chrono::milliseconds(500), cancel);
    EXPECT_FALSE((*a)->Get(shortCtx, "tls").ok());
    cancel();
    std::filesystem::remove_all(dir);
}

// Client certificate files named, not loaded: every handshake reads them,
// so a client made before the pair exists fails its handshakes until the
// files are there, and then connects with them.
TEST(EtcdClient, ClientCertificateFilesAreReadAtEveryHandshake) {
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
    // These two files do not exist yet. Client::New must still succeed, since only the paths are
    // given.
    cfg.TLS.CertFile = dir + "/client.crt";
    cfg.TLS.KeyFile = dir + "/client.key";
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.ok());
    {
        CancelFunc cancel;
        Context shortCtx = shortContext(std::chrono::milliseconds(500), cancel);
        EXPECT_FALSE((*c)->Get(shortCtx, "tls").ok());  // no pair to load yet
        cancel();
    }
    write("client.crt", clientPair.cert);
    write("client.key", clientPair.key);
    // The same client object is used again without being rebuilt, which shows that its earlier
    // failures did not stick.
    ASSERT_TRUE(server.WaitReady(**c));
    Context ctx;
    ASSERT_FALSE((*c)->Put(ctx, "tls", "files"));
    auto got = (*c)->Get(ctx, "tls");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->Kvs.at(0).Value, "files");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorex::etcd

namespace vorex::etcd {
namespace {

// The trailing slash in the prefix keeps config/iam/usersx out. Keys are stored with users/b
// before users/a and are expected back in key order.
TEST(EtcdClient, GetPrefixListsEveryKeyUnderIt) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    Context ctx;
    for (const char* k : {"config/iam/users/b/identity.json", "config/iam/users/a/identity.json",
                          "config/iam/users/a/policy.json", "config/iam/usersx", "config/iam/sts/t/identity.json"}) {
        ASSERT_FALSE(etcd.client->Put(ctx, k, "value"));
    }
    auto got = etcd.client->GetPrefix(ctx, "config/iam/users/", true);
    ASSERT_TRUE(got.ok()) << got.err().Message();
    std::vector<std::string> keys;
    for (const auto& kv : got->Kvs) {
        keys.push_back(kv.Key);
        EXPECT_EQ(kv.Value, "");  // keys only
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"config/iam/users/a/identity.json", "config/iam/users/a/policy.json",
                                              "config/iam/users/b/identity.json"}));
    // With false as the last argument the values come along as well.
    got = etcd.client->GetPrefix(ctx, "config/iam/sts/", false);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->Kvs.size(), 1u);
    EXPECT_EQ(got->Kvs[0].Value, "value");
    // A prefix that matches nothing gives an empty list, not an error.
    got = etcd.client->GetPrefix(ctx, "config/none/", true);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->Kvs.empty());
}

TEST(EtcdClient, WatchSeesPutsAndDeletesUnderThePrefix) {
    RunningEtcd etcd;
    ASSERT_TRUE(etcd.ok);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The watch is opened before the writes, so that both changes below fall into what it reports.
    auto w = etcd.client->Watch(ctx, "config/iam");
    ASSERT_TRUE(w.ok()) << w.err().Message();
    Context bg;
    // Lies outside the prefix; if it were reported, it would be the first entry in seen and break
    // the comparison.
    ASSERT_FALSE(etcd.client->Put(bg, "elsewhere/key", "1"));
    ASSERT_FALSE(etcd.client->Put(bg, "config/iam/users/a/identity.json", "1"));
    ASSERT_FALSE(etcd.client->Delete(bg, "config/iam/users/a/identity.json"));
    std::vector<std::pair<WatchEvent::Type, std::string>> seen;
    // One response may carry several events or none, so the loop counts events and not calls to
    // Next.
    while (seen.size() < 2) {
        auto r = (*w)->Next();
        ASSERT_TRUE(r.ok()) << r.err().Message();
        for (const auto& ev : r->Events) seen.emplace_back(ev.type, ev.Key);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<WatchEvent::Type, std::string>>{
                        {WatchEvent::Type::Put, "config/iam/users/a/identity.json"},
                        {WatchEvent::Type::Delete, "config/iam/users/a/identity.json"}}));
    // Cancelling the context ends a waiting Next.
    go([cancel = cancel] { cancel(); });
    auto r = (*w)->Next();
    EXPECT_FALSE(r.ok());
    cancel();
}

// Keys arrive in base64, so YQ== is "a" and Yg== is "b". An event without a type is a put, because
// the JSON form leaves out default values. A cancelled watch, an error object, an unknown type, a
// bad key or an event without a key makes the whole message fail.
TEST(EtcdWatch, Messages) {
    struct Case {
        const char* text;
        bool ok;
        bool created;
        size_t events;
    };
    const Case cases[] = {
        {R"({"result":{"header":{"revision":"3"},"created":true}})", true, true, 0},
        {R"({"result":{"events":[{"kv":{"key":"YQ=="}},{"type":"DELETE","kv":{"key":"Yg=="}}]}})", true, false, 2},
        {R"({"result":{"events":[{"type":"PUT","kv":{"key":"YQ=="}}]}})", true, false, 1},
        {R"({"result":{"canceled":true,"cancel_reason":"compacted"}})", false, false, 0},
        {R"({"error":{"grpc_code":14,"message":"unavailable"}})", false, false, 0},
        {R"({"result":{"events":[{"type":"BOGUS","kv":{"key":"YQ=="}}]}})", false, false, 0},
        {R"({"result":{"events":[{"kv":{"key":"!!"}}]}})", false, false, 0},
        {R"({"result":{"events":[{}]}})", false, false, 0},
        {R"({"result":{"events":{}}})", false, false, 0},
        {R"({"result":5})", false, false, 0},
        {"not json", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parseWatchMessage(c.text);
        ASSERT_EQ(r.ok(), c.ok);
        // For refused messages the created and events columns are only placeholders, and there is
        // no result to compare them with.
        if (!c.ok) continue;
        EXPECT_EQ(r->Created, c.created);
        EXPECT_EQ(r->Events.size(), c.events);
    }
    auto r = parseWatchMessage(R"({"result":{"events":[{"kv":{"key":"YQ=="}},{"type":"DELETE","kv":{"key":"Yg=="}}]}})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Events[0].Key, "a");
    EXPECT_EQ(r->Events[0].type, WatchEvent::Type::Put);
    EXPECT_EQ(r->Events[1].Key, "b");
    EXPECT_EQ(r->Events[1].type, WatchEvent::Type::Delete);
}

// The range end is the first key after all keys with the prefix, found by raising the last byte:
// config/iam becomes config/ian. A trailing 0xff cannot be raised, so it is dropped and the byte
// before it goes up. When nothing is left, a single zero byte is the result, which etcd takes as
// "no upper end".
TEST(EtcdWatch, PrefixRangeEnd) {
    EXPECT_EQ(prefixRangeEnd("config/iam"), "config/ian");
    EXPECT_EQ(prefixRangeEnd("a\xff"), "b");
    EXPECT_EQ(prefixRangeEnd("\xff\xff"), std::string(1, '\0'));
    EXPECT_EQ(prefixRangeEnd(""), std::string(1, '\0'));
}

}  // namespace
}  // namespace vorex::etcd
