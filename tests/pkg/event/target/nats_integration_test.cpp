/*
 * Drives the NATS target against real nats-server processes that the tests start for themselves.
 * An event goes in through Save, and a separate subscriber on the same subject shows what reached
 * the server. Core NATS hands a message only to subscriptions that exist when it is published, so
 * the subscriber must be ready before the first Save. Construction itself connects, which is why
 * bad credentials and an absent server show up as a failed NewNATSTarget and not as a failed
 * event.
 */
#include "pkg/event/target/nats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "nats_server.h"
#include "pkg/event/target/common.h"

namespace vorex::target {
namespace {

using namespace std::chrono_literals;
using testing::NATSServer;
using testing::NATSSubscriber;

event::Event natsEvent(const std::string& escapedKey) {
    event::Event e;
    e.EventVersion = "2.0";
    e.EventSource = "vorex:s3";
    e.EventName = event::ObjectRemovedDelete;
    e.S3.Bucket.Name = "photos";
    e.S3.Object.Key = escapedKey;
    e.S3.Object.Sequencer = "1";
    return e;
}

// A gtest ASSERT macro returns void and cannot be used in a function with a result, so a bad
// address is recorded with EXPECT and the guard keeps the failed result from being dereferenced.
NATSArgs natsArgs(const std::string& address) {
    NATSArgs a;
    a.Enable = true;
    auto h = net::ParseHost(address);
    EXPECT_TRUE(h.ok()) << address;
    if (h.ok()) a.Address = *h;
    a.Subject = "bucketevents";
    return a;
}

TEST(NATSTarget, PublishesTheEnvelopeOnTheSubject) {
    NATSServer server;
    ASSERT_TRUE(server.ok());
    // The subscriber's constructor flushes its connection, so the server knows the subscription
    // before the target publishes over a connection of its own.
    NATSSubscriber sub("nats://" + server.Address(), "bucketevents");
    ASSERT_TRUE(sub.ok());
    auto t = NewNATSTarget("1", natsArgs(server.Address()));
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_EQ((*t)->ID(), (event::TargetID{"1", "nats"}));
    // Save returns an Error that is true on failure, so ASSERT_FALSE here means that the event was
    // published.
    ASSERT_FALSE((*t)->Save(natsEvent("dir%2Fx+y.txt")));
    auto m = sub.Next();
    ASSERT_TRUE(m.has_value());
    auto j = nlohmann::json::parse(*m);
    EXPECT_EQ(j["EventName"], "s3:ObjectRemoved:Delete");
    // The key is query-unescaped and put behind the bucket: "%2F" gives a slash and "+" a space,
    // so "dir%2Fx+y.txt" becomes "photos/dir/x y.txt".
    EXPECT_EQ(j["Key"], "photos/dir/x y.txt");
    ASSERT_EQ(j["Records"].size(), 1u);
    EXPECT_FALSE((*t)->Send("anything")) << "no queue: nothing to send";

    EXPECT_TRUE((*t)->Save(natsEvent("bad%zz"))) << "a key that does not unescape fails its event";
    EXPECT_FALSE((*t)->Close());
    EXPECT_TRUE((*t)->Save(natsEvent("late"))) << "a closed target publishes nothing";
    // The first message was already taken, so anything arriving now would come from the two failed
    // saves. The short limit replaces the default of 30 seconds, which this check would otherwise
    // wait out in full.
    EXPECT_FALSE(sub.Next(300ms).has_value());
}

TEST(NATSTarget, CredentialsOfThePlainConnection) {
    struct Case {
        std::string name;
        std::vector<std::string> serverFlags;
        std::string user, password, token;
        bool connects;
    };
    for (const Case& c :
         {Case{"user and password", {"--user", "alice", "--pass", "s3cret"}, "alice", "s3cret", "", true},
          Case{"wrong password", {"--user", "alice", "--pass", "s3cret"}, "alice", "nope", "", false},
          Case{"token", {"--auth", "t0ken"}, "", "", "t0ken", true},
          Case{"wrong token", {"--auth", "t0ken"}, "", "", "other", false},
          Case{"none needed", {}, "", "", "", true}}) {
        SCOPED_TRACE(c.name);
        NATSServer server(c.serverFlags);
        ASSERT_TRUE(server.ok());
        NATSArgs args = natsArgs(server.Address());
        args.Username = c.user;
        args.Password = c.password;
        args.Token = c.token;
        auto t = NewNATSTarget("1", args);
        EXPECT_EQ(t.ok(), c.connects) << (t.ok() ? "" : t.err().Message());
        if (t.ok()) {
            EXPECT_FALSE((*t)->Save(natsEvent("a")));
        }
    }
}

TEST(NATSTarget, NoServerFailsTheConstruction) {
    int port = testing::freePort();
    // No server is started on the port, so the plain and the streaming path must both fail while
    // connecting, with the same "nats:" prefix.
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        NATSArgs args = natsArgs("127.0.0.1:" + std::to_string(port));
        args.Streaming.Enable = streaming;
        args.Streaming.ClusterID = "test-cluster";
        auto t = NewNATSTarget("1", args);
        ASSERT_FALSE(t.ok());
        EXPECT_NE(t.err().Message().find("nats:"), std::string::npos) << t.err().Message();
    }
}

// The client identifier a streaming connection request carries: the first
// field (a length-delimited text) of the request.
std::string streamingClientID(const std::string& request) {
    // 0x0a is the protobuf tag of field 1 with wire type 2: (1 << 3) | 2 = 10. The length is read
    // as one byte, enough for values below 128; a 36-character identifier needs a request of at
    // least 38 bytes. A shorter request gives an empty string, which then fails the pattern.
    if (request.size() < 2 || request[0] != 0x0a) return "";
    size_t len = static_cast<unsigned char>(request[1]);
    return request.size() >= 2 + len ? request.substr(2, len) : "";
}

TEST(NATSTarget, StreamingWithoutAClusterFailsAndEachTargetHasItsOwnClientID) {
    NATSServer server;
    ASSERT_TRUE(server.ok());
    // A plain server has no streaming cluster: the connection request goes
    // unanswered. A subscriber sees the requests themselves.
    NATSSubscriber discover("nats://" + server.Address(), "_STAN.discover.test-cluster");
    ASSERT_TRUE(discover.ok());
    NATSArgs args = natsArgs(server.Address());
    args.Streaming.Enable = true;
    args.Streaming.ClusterID = "test-cluster";
    args.Streaming.MaxPubAcksInflight = 4;
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto t = NewNATSTarget("1", args);
        ASSERT_FALSE(t.ok());
        auto req = discover.Next();
        ASSERT_TRUE(req.has_value());
        ids.push_back(streamingClientID(*req));
    }
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    // Both targets were built from the same ID and arguments, so only a client identifier
    // generated per target can make these differ.
    EXPECT_NE(ids[0], ids[1]);
}

TEST(NATSTarget, StreamingServerURL) {
    struct Case {
        bool secure;
        std::string user, password, address, url;
    };
    // The colon and the at sign stay even when user and password are empty, and an IPv6 host keeps
    // its brackets.
    for (const Case& c : {Case{true, "", "", "natshost:4222", "tls://:@natshost:4222"},
                          Case{false, "", "", "natshost:4222", "nats://:@natshost:4222"},
                          Case{false, "u", "p", "10.0.0.1:4222", "nats://u:p@10.0.0.1:4222"},
                          Case{true, "u", "", "[::1]:4222", "tls://u:@[::1]:4222"}}) {
        NATSArgs args = natsArgs(c.address);
        args.Secure = c.secure;
        args.Username = c.user;
        args.Password = c.password;
        EXPECT_EQ(natsStreamingURL(args), c.url);
    }
}

}  // namespace
}  // namespace vorex::target
