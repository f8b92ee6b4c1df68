// The peer REST protocol on loopback: peer servers on their own ports in one
// process, reached by the peer client. The node check, the argument checks
// and their texts, the server information, service signals, the event and
// listener operations (against a stand-in of the notification system, which
// is not built yet), and the trace stream from one node to another.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/iam/iam_store.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/peer/peer_rest_test_util.h"
#include "cmd/rest/client.h"
#include "cmd/util/server_values.h"
#include "testutil/temp_dir.h"

namespace vorex::testing {
namespace {

using namespace std::chrono_literals;

// What a stand-in notification system was asked.
class RecordingNotificationSys final : public peerNotificationSys {
public:
    // Each call leaves one line in calls, so a test can check both that the system was reached and
    // with what.
    void RemoveNotification(const std::string& bucket) override { calls.push_back("remove " + bucket); }
    // Knows a single target, ID "1" in bucket "b". The Name is not compared, and the question
    // leaves no line in calls.
    bool RemoteTargetExist(const std::string& bucket, const event::TargetID& id) override {
        return bucket == "b" && id.ID == "1";
    }
    // Notes only the first target of the list; at(0) throws on an empty one, so a handler has to
    // pass at least one. With failSend set, that target comes back paired with an error, whose
    // text the client is expected to hand on.
    std::vector<event::TargetIDErr> send(const std::string& bucket, const event::Event& ev,
                                         const std::vector<event::TargetID>& ids) override {
        calls.push_back("send " + bucket + " " + ev.S3.Object.Key + " " + ids.at(0).String());
        if (failSend) return {{ids.at(0), Error::New("target is offline")}};
        return {};
    }
    // The map is kept whole, so a test can compare it with the one the client sent and prove that
    // it survived encoding and decoding.
    void AddRulesMap(const std::string& bucket, const event::RulesMap& rules) override {
        calls.push_back("rules " + bucket);
        lastRules = rules;
    }
    // The line carries remoteID and the client's host, which a test can predict. localID gets a
    // generated Name, so it is kept apart in lastLocalID for looser checks.
    Error AddRemoteTarget(const std::string& bucket, const event::TargetID& localID, const event::TargetID& remoteID,
                          std::shared_ptr<peerRESTClient> client, const event::RulesMap& rules) override {
        calls.push_back("listen " + bucket + " " + remoteID.String() + " via " + client->String());
        lastLocalID = localID;
        lastRules = rules;
        return {};
    }
    void RemoveRemoteTarget(const std::string& bucket, const event::TargetID& id) override {
        calls.push_back("unlisten " + bucket + " " + id.String());
    }
    std::vector<std::string> GetARNList() override { return {"arn:vorex:sqs::1:webhook"}; }

    // One line per noted call, in order of arrival: a verb, the bucket, then details. Tests
    // compare whole lines, so a change of format breaks them. No lock guards the list; the tests
    // read it after the client call that caused the entry has returned.
    std::vector<std::string> calls;
    bool failSend = false;
    event::RulesMap lastRules;
    event::TargetID lastLocalID;
};

// A raw POST of `op` with `query` and `body`, and the answer's status and text.
struct RawAnswer {
    // Stays 0 when no answer came at all, which no expected status equals.
    int status = 0;
    std::string body;
};

// Builds the request by hand, so a test can send empty, misspelt or missing arguments and any
// body. The token is always made for the present moment and only the time header carries `at`; a
// shifted `at` therefore tests the clock check alone and not the token's lifetime.
RawAnswer rawPeerCall(const PeerNode& node, const std::string& op, const std::string& query,
                      const std::string& body = "", OwnerCredentials cred = kPeerOwner, Time at = UTCNow()) {
    http::Client c;
    http::ClientRequest req;
    req.Method = "POST";
    req.URL = node.URL() + std::string(peerRESTPrefix) + "/" + op + (query.empty() ? "" : "?" + query);
    req.Header.Set("Authorization", "Bearer " + newAuthToken(cred, UTCNow()));
    req.Header.Set("X-Vorex-Time", FormatRFC3339Nano(at));
    // The reader views the bytes of `body` without copying, and the request holds only a pointer
    // to the reader. Both live until this function returns, after the answer has been read.
    io::BytesReader br(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    req.Body = &br;
    req.ContentLength = static_cast<int64_t>(body.size());
    auto resp = c.Do(Context::Background(), std::move(req));
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The conditional
    // keeps err() from being asked of a good result.
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.err().Message());
    if (!resp.ok()) return {};
    auto text = io::ReadAll(*resp->Body);
    return {resp->StatusCode, text.ok() ? std::string(text->begin(), text->end()) : std::string()};
}

// Publishes one object layer and one services record for the whole process, which the nodes of a
// test then use. Nodes are locals of the test body, so they are stopped before TearDown withdraws
// what they work on.
class PeerRESTTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto fs = NewFSObjectLayer(dir.path());
        ASSERT_TRUE(fs.ok()) << fs.err().Message();
        setObjectLayer(*fs);
        services.notification = notif;
        // Three hours back, so that the uptime a node reports has a known lower bound.
        services.serverStartTime = UTCNow().Add(-3h);
        // Signals are collected here and not acted on, so a stop request does not end the test
        // process.
        services.serviceSignal = [this](const std::string& s) { signals.push_back(s); };
        scope = std::make_unique<PeerServicesScope>(services);
    }
    void TearDown() override {
        // The published record holds a lambda that captures this fixture, so it has to be replaced
        // before the fixture is destroyed.
        scope.reset();
        setObjectLayer(nullptr);
    }

    testutil::TempDir dir;
    std::shared_ptr<RecordingNotificationSys> notif = std::make_shared<RecordingNotificationSys>();
    std::vector<std::string> signals;
    // The scope gets a copy, so a change to this record after SetUp does not reach the nodes. The
    // copy shares notif, so setting notif->failSend in a test does.
    peerRESTServices services;
    std::unique_ptr<PeerServicesScope> scope;
};

// Follows the fixture's values through the handler, the encoding and the client's decoding.
TEST_F(PeerRESTTest, ServerInfoDecodesWithAValidToken) {
    PeerNode node;
    auto res = node.client()->ServerInfo();
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(res.info.StorageInfo.Backend.Type, BackendType::FS);
    EXPECT_GT(res.info.StorageInfo.Total, 0u);
    // The start time lies three hours back; the upper bound leaves a slow run an hour of slack.
    EXPECT_GE(res.info.Properties.Uptime, 3h);
    EXPECT_LT(res.info.Properties.Uptime, 4h);
    EXPECT_EQ(res.info.Properties.SQSARN, std::vector<std::string>{"arn:vorex:sqs::1:webhook"});
    EXPECT_FALSE(res.info.Properties.Version.empty());
}

TEST_F(PeerRESTTest, ServerInfoBeforeStartUpFinished) {
    PeerNode node;
    // Hides the fixture's record behind an empty one. The object layer is still set, so the empty
    // record alone causes the refusal. Being declared after the node, the scope ends first and
    // puts the fixture's record back.
    PeerServicesScope notStarted(peerRESTServices{});
    auto c = node.client();
    auto res = c->ServerInfo();
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.Message(), "Server not initialized, please try again");
    EXPECT_TRUE(c->IsOnline()) << "an error answer leaves the peer online";
}

TEST_F(PeerRESTTest, NodeCheckRefusesWithItsText) {
    PeerNode node;
    struct Case {
        const char* name;
        OwnerCredentials cred;
        Time at;
        std::string want;  // empty: only 403 matters
    };
    // Each case spoils one thing: the access key, the secret, or the time header. The last one has
    // a valid token, so only the header can be the reason.
    const Case cases[] = {
        {"another owner's access key", {"someoneelse", kPeerOwner.SecretKey}, UTCNow(),
         "Authentication failed, check your access credentials"},
        {"another secret", {kPeerOwner.AccessKey, "othersecret1"}, UTCNow(), ""},
        {"clock 16 minutes ahead", kPeerOwner, UTCNow().Add(16min), "is too apart with server time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = rawPeerCall(node, "deletebucket", "bucket=b", "", c.cred, c.at);
        EXPECT_EQ(a.status, 403);
        if (!c.want.empty()) {
            EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
        }
    }
    EXPECT_TRUE(notif->calls.empty()) << "nothing was done";

    // Without a token at all.
    http::Client hc;
    // Written out because rawPeerCall always adds a token and a time header.
    http::ClientRequest req;
    req.Method = "POST";
    req.URL = node.URL() + "/vorex/peer/v2/serverinfo";
    auto resp = hc.Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->StatusCode, 403);
}

// The credentials are good in all these calls, so a 403 comes from the handler and the text tells
// which check refused.
TEST_F(PeerRESTTest, ArgumentChecksAnswerTheirTexts) {
    PeerNode node;
    struct Case {
        const char* op;
        const char* query;
        int status;
        const char* want;
    };
    // In the cases with an empty value the key is present, so the route matches and the handler
    // answers. The last four name a bucket but send no body: setbucketpolicy reports the decoding
    // failure, the other three answer with the general argument text.
    const Case cases[] = {
        {"deletebucket", "bucket=", 403, "Bucket name is missing"},
        {"signalservice", "signal=", 403, "signal name is missing"},
        {"signalservice", "signal=servicestop", 403,
         "unsupported signal: only restart and stop signals are supported"},
        {"startprofiling", "profiler=", 403, "profiler name is missing"},
        {"startprofiling", "profiler=nonsense", 403, "profiler type unknown"},
        {"reloadformat", "dry-run=", 403, "dry run parameter is missing"},
        {"reloadformat", "dry-run=yes", 403, "Invalid arguments specified"},
        {"setbucketpolicy", "bucket=b", 403, "rest: cannot decode"},
        {"targetexists", "bucket=b", 403, "Invalid arguments specified"},
        {"sendevent", "bucket=b", 403, "Invalid arguments specified"},
        {"listenbucketnotification", "bucket=b", 403, "Invalid arguments specified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + "?" + c.query);
        auto a = rawPeerCall(node, c.op, c.query);
        EXPECT_EQ(a.status, c.status);
        EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
    }
    // Without the key the route does not match: the router's not-found answer.
    auto a = rawPeerCall(node, "deletebucket", "");
    // Compare "bucket=" above: with the key present the handler answers 403, without it the router
    // answers 405 and the handler never runs.
    EXPECT_EQ(a.status, 405);
    EXPECT_NE(a.body.find("MethodNotAllowed"), std::string::npos);
    EXPECT_TRUE(notif->calls.empty());
    EXPECT_TRUE(signals.empty());
}

// An Error converts to true when it holds a failure, so EXPECT_FALSE means that the call
// succeeded.
TEST_F(PeerRESTTest, SignalServiceHandsStopAndRestartToTheMainLoop) {
    PeerNode node;
    auto c = node.client();
    EXPECT_FALSE(c->SignalService("serviceStop"));
    EXPECT_FALSE(c->SignalService("serviceRestart"));
    // The names are matched by case: "servicestop" is not "serviceStop".
    Error bad = c->SignalService("servicestop");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad.Message(), "unsupported signal: only restart and stop signals are supported");
    // The refused name is absent, and the two accepted ones arrive in the order they were sent.
    EXPECT_EQ(signals, (std::vector<std::string>{"serviceStop", "serviceRestart"}));

    // Published while the node is already running, and it takes effect on the next call: the node
    // looks the record up per request and does not keep the one from its construction. An empty
    // record has no signal function to call.
    PeerServicesScope noMainLoop(peerRESTServices{});
    EXPECT_EQ(c->SignalService("serviceStop").Message(), errPeerServiceUnavailable.Message());
}

TEST_F(PeerRESTTest, ReloadFormatAcceptsTheFlagInAnyCase) {
    PeerNode node;
    // Past the argument check the action answers: the FS backend has no
    // format to reload.
    EXPECT_EQ(node.client()->ReloadFormat(false).Message(), "Not Implemented");
    // "TRUE" gets as far as the action's own answer. A value that does not parse, such as "yes",
    // would give "Invalid arguments specified".
    auto a = rawPeerCall(node, "reloadformat", "dry-run=TRUE");
    EXPECT_EQ(a.body, "Not Implemented");
    // With the layer gone the answer changes from "Not Implemented", so the layer is checked
    // before the backend is asked.
    setObjectLayer(nullptr);
    EXPECT_EQ(node.client()->ReloadFormat(true).Message(), "Server not initialized, please try again");
}

TEST_F(PeerRESTTest, IdentityOperationsCheckTheObjectLayerFirst) {
    PeerNode node;
    // The store belongs to the whole process and is put back by the last line of this test. Keep
    // to EXPECT in between: a failing ASSERT would return early and leave later tests with the
    // wrong store.
    auto saved = identityStore.load();
    identityStore.store(nullptr);
    // Without a store the object-layer check answers before the arguments.
    auto a = rawPeerCall(node, "loaduser", "user=&user-temp=maybe");
    EXPECT_EQ(a.body, "Server not initialized, please try again");

    // With a store in place the same operations get as far as their argument checks.
    identityStore.store(IAMSys::New());
    // The flag is good here, so the empty name is the only thing left to refuse.
    a = rawPeerCall(node, "loaduser", "user=&user-temp=true");
    EXPECT_EQ(a.body, "username is missing");
    a = rawPeerCall(node, "loaduser", "user=alice&user-temp=maybe");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "strconv.ParseBool: parsing \"maybe\": invalid syntax");
    a = rawPeerCall(node, "deletepolicy", "policy=");
    EXPECT_EQ(a.body, "policyName is missing");
    identityStore.store(saved);
}

TEST_F(PeerRESTTest, EventOperationsReachTheNotificationSystem) {
    PeerNode node;
    auto c = node.client();
    auto exists = c->RemoteTargetExist("b", {"1", "webhook"});
    ASSERT_TRUE(exists.ok()) << exists.err().Message();
    EXPECT_TRUE(*exists);
    // A target the peer does not know is a good answer holding false, not an error.
    exists = c->RemoteTargetExist("b", {"2", "webhook"});
    ASSERT_TRUE(exists.ok());
    EXPECT_FALSE(*exists);

    event::Event ev;
    ev.EventName = event::ObjectCreatedPut;
    ev.S3.Object.Key = "photo.jpg";
    // The first target is the forwarding one on the calling side, the second the one at the peer.
    // Delivery uses the second, hence "1:webhook" in the line.
    EXPECT_FALSE(c->SendEvent("b", {"1", "local+x"}, {"1", "webhook"}, ev));
    EXPECT_EQ(notif->calls.back(), "send b photo.jpg 1:webhook");

    // A failed delivery is the peer's 403: returned, the forwarding target stays.
    notif->failSend = true;
    EXPECT_EQ(c->SendEvent("b", {"1", "local+x"}, {"1", "webhook"}, ev).Message(), "target is offline");
    EXPECT_EQ(notif->calls.back(), "send b photo.jpg 1:webhook");

    // An answer that does not decode: the error comes back and the
    // forwarding target is removed on this node.
    notif->failSend = false;
    // The node answers this before its router sees the request, so no "send" line is added and the
    // next entry can only be the client's clean-up.
    node.failNext(1, 200, "not a record");
    Error undecodable = c->SendEvent("b", {"1", "local+x"}, {"1", "webhook"}, ev);
    ASSERT_TRUE(undecodable);
    EXPECT_NE(undecodable.Message().find("rest: cannot decode"), std::string::npos) << undecodable.Message();
    EXPECT_EQ(notif->calls.back(), "unlisten b 1:local+x");

    // A request without an event delivers nothing.
    const std::vector<uint8_t> noEvent = rest::Encode(sendEventRequest{{}, {"1", "webhook"}});
    // The encoded bytes go through a string built from iterators, which keeps zero bytes that a C
    // string would cut off at.
    auto a = rawPeerCall(node, "sendevent", "bucket=b", std::string(noEvent.begin(), noEvent.end()));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "Invalid arguments specified");

    event::RulesMap rules = event::NewRulesMap({event::ObjectCreatedAll}, "images/*", {"1", "webhook"});
    EXPECT_FALSE(c->PutBucketNotification("b", rules));
    EXPECT_EQ(notif->lastRules, rules);

    EXPECT_FALSE(c->DeleteBucket("b"));
    EXPECT_EQ(notif->calls.back(), "remove b");
}

// A listen request names the address to which events are forwarded, so the node takes only hosts
// from its clusterPeers list.
TEST_F(PeerRESTTest, ListenAcceptsOnlyAPeerOfThisCluster) {
    const net::Host member = *net::ParseHost("127.0.0.1:9001");
    // The list holds this one host; the node's own address is not in it.
    PeerNode node({member});
    auto c = node.client();

    // The bucket, events and target are well formed, so the host alone is the reason for the
    // refusal.
    Error err = c->ListenBucketNotification("b", {event::ObjectCreatedAll}, "", {"7", "listen"},
                                            *net::ParseHost("203.0.113.9:80"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Invalid arguments specified");
    EXPECT_TRUE(notif->calls.empty()) << "no target was made for an outside address";

    ASSERT_FALSE(c->ListenBucketNotification("b", {event::ObjectCreatedPut}, "", {"7", "listen"}, member));
    ASSERT_EQ(notif->calls.size(), 1u);
    EXPECT_EQ(notif->calls[0], "listen b 7:listen via 127.0.0.1:9001");
    EXPECT_EQ(notif->lastLocalID.ID, "7");
    // The peer keeps the ID and makes up a Name of its own. Only the start is fixed, so only the
    // start is checked.
    EXPECT_TRUE(notif->lastLocalID.Name.starts_with("listen+"));
    // An empty pattern listens to every object.
    EXPECT_TRUE(notif->lastRules.Match(event::ObjectCreatedPut, "any/object").contains(notif->lastLocalID));
}

TEST_F(PeerRESTTest, OfflineOnlyOnTransportFailures) {
    PeerNode node;
    auto c = node.client();
    // stop() keeps the address, so the node can come back on the same port and the client made
    // before still points at it.
    node.stop();
    EXPECT_TRUE(rest::isNetworkError(c->LoadUsers()));
    EXPECT_FALSE(c->IsOnline());
    node.start(node.Addr());
    // The next call marks it online before it tries.
    auto res = c->ServerInfo();
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_TRUE(c->IsOnline());
    // The node is still up here: Close by itself marks the client offline.
    EXPECT_FALSE(c->Close());
    EXPECT_FALSE(c->IsOnline());
}

TEST_F(PeerRESTTest, TraceStreamDeliversAnotherNodesRequest) {
    PeerNode other;
    auto c = other.client();
    // Room for 16 records, more than this test produces, so nothing waits on the reader.
    auto ch = std::make_shared<Chan<TraceRecord>>(16);
    auto done = std::make_shared<Signal>();
    auto ended = c->Trace(ch, done, false);
    // Trace returns before the peer has subscribed. A request sent earlier would be published to
    // nobody and the wait for a record below would time out.
    ASSERT_TRUE(testutil::eventually([] { return traceHub.NumSubscribers() > 0; }));

    // A peer call is under "/vorex": left out without "all".
    ASSERT_FALSE(c->ServerInfo().err);
    http::Client hc;
    http::ClientRequest req;
    req.Method = "PUT";
    // The query and the headers carry a signature, a credential and a session token, so the record
    // can show what is removed before it leaves the node.
    req.URL = other.URL() + "/bucket/photo.jpg?X-Amz-Signature=deadbeef";
    req.Header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20200101/us-east-1/s3/aws4_request, "
                                    "SignedHeaders=host, Signature=abcdef0123");
    req.Header.Set("X-Amz-Security-Token", "session-token");
    auto resp = hc.Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->StatusCode, 200);

    // The ServerInfo call was made before the PUT, so if it had been let through it would be the
    // record read here and the name check would fail.
    auto rec = ch->RecvFor(20s);
    ASSERT_TRUE(rec.has_value());
    const TraceRecord& got = *rec;
    EXPECT_EQ(got->FuncName, "s3.PutObject");
    EXPECT_EQ(got->ReqInfo.Path, "/bucket/photo.jpg");
    // Of the whole header only the access key is left, the part of Credential before the first
    // "/".
    EXPECT_EQ(got->ReqInfo.Headers.Get("Authorization"), "AKIDEXAMPLE");
    EXPECT_EQ(got->ReqInfo.Headers.Get("X-Amz-Security-Token"), "");
    // The parameter's name and "=" stay, its value is dropped.
    EXPECT_EQ(got->ReqInfo.RawQuery, "X-Amz-Signature=");
    EXPECT_EQ(got->RespInfo.StatusCode, 200);

    done->Close();
    ASSERT_TRUE(ended->WaitFor(20s)) << "closing the done queue ends the stream at once";
    // The hub is shared by the process. A subscriber left behind would let the wait at the start
    // of the next trace test pass before its own stream is up.
    EXPECT_TRUE(testutil::eventually([] { return traceHub.NumSubscribers() == 0; }));
    // Checked only after the stream has ended, when no late record can still arrive.
    EXPECT_FALSE(ch->TryRecv().has_value()) << "the peer call itself was not delivered";
}

TEST_F(PeerRESTTest, TraceStreamWithAllDeliversPeerCalls) {
    PeerNode other;
    auto c = other.client();
    auto ch = std::make_shared<Chan<TraceRecord>>(16);
    auto done = std::make_shared<Signal>();
    // The last argument asks for all calls, so the peer call that the test above leaves out is
    // delivered here.
    auto ended = c->Trace(ch, done, true);
    ASSERT_TRUE(testutil::eventually([] { return traceHub.NumSubscribers() > 0; }));
    ASSERT_FALSE(c->ServerInfo().err);
    auto rec = ch->RecvFor(20s);
    ASSERT_TRUE(rec.has_value());
    const TraceRecord& got = *rec;
    EXPECT_EQ(got->FuncName, "internal.ServerInfo");
    // The body of a peer call is replaced by a fixed marker, not copied into the record.
    EXPECT_EQ(std::string(got->ReqInfo.Body.begin(), got->ReqInfo.Body.end()), "<BODY>");
    EXPECT_EQ(got->ReqInfo.Headers.Get("Authorization"), "") << "a bearer token is no access key";
    done->Close();
    ASSERT_TRUE(ended->WaitFor(20s));
}

TEST_F(PeerRESTTest, TraceRetriesWhileThePeerIsDown) {
    PeerNode other;
    auto c = other.client();
    other.stop();
    auto ch = std::make_shared<Chan<TraceRecord>>(16);
    auto done = std::make_shared<Signal>();
    // Started while nothing listens on the port: Trace does not report that failure but keeps
    // trying, every 10 ms with the options of the test nodes.
    auto ended = c->Trace(ch, done, true);
    other.start(other.Addr());
    // A subscriber can appear only through an attempt made after the restart.
    ASSERT_TRUE(testutil::eventually([] { return traceHub.NumSubscribers() > 0; }));
    done->Close();
    ASSERT_TRUE(ended->WaitFor(20s));
}

}  // namespace
}  // namespace vorex::testing
