// The identity store with its records in a real etcd on loopback: two stores
// stand for two servers of a cluster.
#include <gtest/gtest.h>

#include "cmd/config/config_etcd.h"
#include "cmd/iam/iam_etcd_store.h"
#include "cmd/iam/iam_store.h"
#include "cmd/iam/iam_test_util.h"
#include "pkg/etcd/client.h"
#include "pkg/etcd/etcd_server.h"
#include "pkg/iam/policy/action.h"

namespace vorex {
namespace {

using testing::IAMFixture;

// The time allowed for a change to travel through etcd's watch to the other store. It is an upper
// limit, since the polling ends as soon as the change shows.
constexpr auto kSeen = std::chrono::seconds(2);

// A view of the caller's characters without a copy, so the text has to outlive its use.
std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Members are destroyed in reverse order, so the fixture goes while the etcd server and its client
// still exist.
struct EtcdIAM {
    etcd::testing::RunningEtcd etcd;
    IAMFixture f;

    // Returns once the store's watch is open. A test can then change a record straight away and
    // rely on the watch reporting it. The short retry delay keeps a reopened watch within kSeen.
    std::shared_ptr<IAMSys> store() {
        auto o = f.options();
        o.etcdClient = etcd.client;
        o.watchRetryDelay = std::chrono::milliseconds(10);
        // Expiry is judged by real time here, matching the UTCNow from which the test computes its
        // expiry.
        o.clock = &realClock();
        auto s = f.store(o, true);
        EXPECT_TRUE(IAMSysTestPeer::waitWatchOpened(*s, std::chrono::seconds(10)));
        return s;
    }
    // Turns an error into text, so one comparison covers both a record's content and its absence.
    std::string key(const std::string& k) {
        auto v = readConfigEtcd(Context::Background(), *etcd.client, k);
        if (!v.ok()) return "error: " + v.err().Message();
        return std::string(v->begin(), v->end());
    }
};

TEST(IAMEtcd, KvsToSet) {
    std::vector<etcd::KeyValue> kvs = {{"config/iam/users/bob/policy.json", ""},
                                       {"config/iam/users/bob/identity.json", ""},
                                       {"config/iam/users/alice/identity.json", ""},
                                       {"config/iam/users/x", ""},
                                       {"config/iam/users/a/b/identity.json", ""}};
    // Each key loses the prefix and its last part, and what is left is the entry.
    // "bob/policy.json" and "bob/identity.json" both give "bob", "a/b/identity.json" gives "a/b",
    // and "x", which has no folder, gives ".".
    EXPECT_EQ(etcdKvsToSet("config/iam/users/", kvs), (std::set<std::string>{".", "a/b", "alice", "bob"}));
}

TEST(IAMEtcd, ChangesReachTheOtherServer) {
    EtcdIAM e;
    ASSERT_TRUE(e.etcd.ok);
    auto a = e.store();
    auto b = e.store();
    auto policies = b->ListPolicies();
    ASSERT_TRUE(policies.ok());
    // Nothing has been stored yet, so these three are the built-in policies.
    EXPECT_EQ(policies->size(), 3u);

    ASSERT_FALSE(a->SetUser("alice", UserInfo{"alicesecret", "", "enabled"}));
    // The empty policy name is left out of the document instead of being written as an empty text.
    EXPECT_EQ(e.key("config/iam/users/alice/identity.json"), R"({"secretKey":"alicesecret","status":"enabled"})");
    EXPECT_TRUE(testing::eventually([&] { return b->GetUser("alice").second; }, kSeen));
    ASSERT_FALSE(a->SetUserPolicy("alice", "readwrite"));
    EXPECT_TRUE(testing::eventually([&] { return b->GetUserPolicy("alice").value_or("") == "readwrite"; }, kSeen));

    auto p = iampolicy::ParseConfig(
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::a/*"]}]})");
    ASSERT_FALSE(p.err);
    ASSERT_FALSE(a->SetPolicy("getonly", *p.policy));
    EXPECT_TRUE(testing::eventually([&] { return b->ListPolicies()->count("getonly") == 1; }, kSeen));
    ASSERT_FALSE(a->DeletePolicy("getonly"));
    EXPECT_TRUE(testing::eventually([&] { return b->ListPolicies()->count("getonly") == 0; }, kSeen));

    // Deleting only the mapping's key drops the credential too, everywhere;
    // a full reload brings the credential back.
    ASSERT_FALSE(deleteConfigEtcd(Context::Background(), *e.etcd.client, "config/iam/users/alice/policy.json"));
    // An empty access key means that the user has left memory. The second value would not show
    // this, because it is also false for a user that is present but not valid.
    EXPECT_TRUE(testing::eventually([&] { return b->GetUser("alice").first.AccessKey.empty(); }, kSeen));
    EXPECT_TRUE(testing::eventually([&] { return a->GetUser("alice").first.AccessKey.empty(); }, kSeen));
    // The identity record is still in etcd, so a full load finds it again. The mapping's key is
    // gone, hence the error for the policy below.
    ASSERT_FALSE(b->Load(e.f.obj));
    EXPECT_TRUE(b->GetUser("alice").second);
    EXPECT_EQ(b->GetUserPolicy("alice").err(), errUserDoesNotExist);

    // A key under none of the three prefixes changes nothing.
    ASSERT_FALSE(saveConfigEtcd(Context::Background(), *e.etcd.client, "config/iam/format.json", bytes("{}")));
    // Only the second store has loaded alice again, and the first deletes her record all the same.
    // Her disappearance from the second store also shows that its watch still works after the
    // unrelated key.
    ASSERT_FALSE(a->DeleteUser("alice"));
    EXPECT_TRUE(testing::eventually([&] { return b->GetUser("alice").first.AccessKey.empty(); }, kSeen));
    EXPECT_TRUE(b->ListUsers()->empty());

    // On etcd the per-record reloads leave the work to the watch.
    EXPECT_FALSE(b->LoadUser(e.f.obj, "nobody", false));
    // Neither name exists, yet there is no error, because nothing is read here. On the object
    // store the same call for a missing policy gives errConfigFileNotFound.
    EXPECT_FALSE(b->LoadPolicy(e.f.obj, "nothing"));
}

TEST(IAMEtcd, TemporaryUsers) {
    EtcdIAM e;
    ASSERT_TRUE(e.etcd.ok);
    // Expired while nobody ran: deleted by the first load.
    ASSERT_FALSE(saveConfigEtcd(Context::Background(), *e.etcd.client, "config/iam/sts/OLD1/identity.json",
                                bytes(R"({"secretKey":"oldsecret1","expiration":"2019-12-31T00:00:00Z","sessionToken":"t"})")));
    ASSERT_FALSE(saveConfigEtcd(Context::Background(), *e.etcd.client, "config/iam/sts/OLD1/policy.json",
                                bytes(R"("readonly")")));
    // The expired record has to be in etcd before this, because the load that deletes it is part
    // of creating the store.
    auto a = e.store();
    EXPECT_FALSE(a->GetUser("OLD1").second);
    EXPECT_EQ(e.key("config/iam/sts/OLD1/identity.json"), "error: config file not found");
    EXPECT_EQ(e.key("config/iam/sts/OLD1/policy.json"), "error: config file not found");

    auto b = e.store();
    const Time exp = UTCNow().Add(std::chrono::hours(1));
    ASSERT_FALSE(a->SetTempUser("STS1", auth::Credentials{"STS1", "stssecret1", exp, "tok", ""}, "readonly"));
    EXPECT_TRUE(testing::eventually([&] { return b->GetUser("STS1").second; }, kSeen));
    EXPECT_TRUE(testing::eventually([&] { return b->GetUserPolicy("STS1").value_or("") == "readonly"; }, kSeen));
    // A temporary user cannot have its status changed. The next check shows that the refused call
    // wrote no permanent record under users either.
    EXPECT_EQ(a->SetUserStatus("STS1", "disabled"), errInvalidArguments);
    EXPECT_EQ(e.key("config/iam/users/STS1/identity.json"), "error: config file not found");
}

TEST(IAMEtcd, InitWithEtcdUnreachableFailsAtOnce) {
    IAMFixture f;
    etcd::Config cfg;
    etcd::testing::RefusingPort refusing;
    cfg.Endpoints = {"http://127.0.0.1:" + std::to_string(refusing.Port())};
    // Bounds the wait for an endpoint that cannot answer, so the test stays short even if the
    // connection is not refused at once.
    cfg.RequestTimeout = std::chrono::milliseconds(300);
    auto client = etcd::Client::New(cfg);
    // Creating a client succeeds without a reachable server; the failure shows up at Init.
    ASSERT_TRUE(client.ok());
    auto o = f.options();
    o.etcdClient = *client;
    auto s = f.store(o, false);
    Error err = s->Init(Context::Background(), f.obj);
    // The store was created without being initialised, so the test adds it to the fixture's list
    // itself, and does so even though Init failed.
    f.started.push_back(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "etcd setup is unreachable, please check your endpoints [" + cfg.Endpoints[0] + "]");
}

}  // namespace
}  // namespace vorex
