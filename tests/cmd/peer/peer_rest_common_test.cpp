// The peer records in the node-to-node encoding: every field survives the
// round trip, and malformed records are refused with a decoding error.
#include "cmd/peer/peer_rest_common.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "cmd/peer/peer_rest_client.h"
#include "cmd/util/http_trace.h"

namespace vorex {
namespace {

using namespace std::chrono_literals;

// Encodes a value and decodes it into a fresh one, so that a field the encoding drops shows up
// with its default and not with the original value. T must be default-constructible. A decoding
// error fails the test but still returns what was read, as ASSERT cannot be used here.
template <class T>
T roundTrip(const T& v) {
    T out{};
    Error err = rest::Decode(rest::Encode(v), out);
    EXPECT_FALSE(err) << err.Message();
    return out;
}

TEST(PeerRecords, ServerInfoDataTravelsWhole) {
    ServerInfoData d;
    d.StorageInfo.Used = 1;
    // Two to the 40th does not fit in 32 bits, so a size narrowed on the way would come back
    // changed.
    d.StorageInfo.Total = 1ull << 40;
    d.StorageInfo.Available = 7;
    d.StorageInfo.Backend.Type = BackendType::Erasure;
    d.StorageInfo.Backend.OnlineDisks = 7;
    d.StorageInfo.Backend.OfflineDisks = 1;
    d.StorageInfo.Backend.StandardSCParity = 4;
    d.StorageInfo.Backend.Sets = {{{"uuid-1", "http://n1/d1", "ok"}}};
    d.ConnStats = {10, 20, 0};
    d.HTTPStats.TotalGETStats = {5, "1s"};
    d.HTTPStats.SuccessDELETEStats = {2, "0s"};
    // One nanosecond short of five hours: any rounding to a coarser unit would turn this into 5 h
    // and fail the comparison below.
    d.Properties.Uptime = -1ns + 5h;
    d.Properties.Version = "2019-07-23T05:18:00Z";
    d.Properties.CommitID = std::string(40, 'a');
    d.Properties.DeploymentID = "dep";
    d.Properties.Region = "us-east-1";
    d.Properties.SQSARN = {"arn:vorex:sqs::1:webhook"};

    ServerInfoData got = roundTrip(d);
    EXPECT_EQ(got.StorageInfo.Total, d.StorageInfo.Total);
    EXPECT_EQ(got.StorageInfo.Backend.Type, BackendType::Erasure);
    EXPECT_EQ(got.StorageInfo.Backend.OfflineDisks, 1);
    ASSERT_EQ(got.StorageInfo.Backend.Sets.size(), 1u);
    // Sets is a list of lists, so both levels of nesting have to survive for this lookup to work.
    EXPECT_EQ(got.StorageInfo.Backend.Sets[0][0].Endpoint, "http://n1/d1");
    EXPECT_EQ(got.ConnStats.TotalOutputBytes, 20u);
    EXPECT_EQ(got.HTTPStats.TotalGETStats.AvgDuration, "1s");
    EXPECT_EQ(got.HTTPStats.SuccessDELETEStats.Count, 2u);
    EXPECT_EQ(got.Properties.Uptime, d.Properties.Uptime);
    EXPECT_EQ(got.Properties.CommitID, d.Properties.CommitID);
    EXPECT_EQ(got.Properties.SQSARN, d.Properties.SQSARN);
}

TEST(PeerRecords, PerformanceRecordsKeepTheirFloats) {
    // 0.1, 0.2 and 0.3 have no exact binary form, so passing through a 32-bit float would change
    // them and break the exact comparison.
    ServerCPULoadInfo cpu{"n1:9000", "", {{0.5, 1.25, 0.125, ""}}, {{0.1, 0.2, 0.3, "x"}}};
    auto c = roundTrip(cpu);
    EXPECT_EQ(c.Load, cpu.Load);
    EXPECT_EQ(c.HistoricLoad, cpu.HistoricLoad);
    ServerDrivesPerfInfo perf{"n1:9000", "e", {{"/d1", "", 1.5e9, 2.5e9}}};
    auto p = roundTrip(perf);
    ASSERT_EQ(p.Perf.size(), 1u);
    // The initializer gives the write speed before the read speed; the two values differ so that a
    // swap in the encoding would be noticed.
    EXPECT_EQ(p.Perf[0].WriteSpeed, 1.5e9);
    EXPECT_EQ(p.Perf[0].ReadSpeed, 2.5e9);
    EXPECT_EQ(p.Error, "e");
}

TEST(PeerRecords, EventRulesPolicyAndListener) {
    event::Event ev;
    ev.EventVersion = "2.0";
    ev.EventName = event::ObjectRemovedDelete;
    ev.S3.Bucket.Name = "b";
    // The key is held in escaped form. It must arrive as "a%2Fb", since unescaping it in transit
    // would yield "a/b", another key.
    ev.S3.Object.Key = "a%2Fb";
    ev.S3.Object.UserMetadata = {{"k", "v"}};
    auto req = roundTrip(sendEventRequest{ev, {"1", "webhook"}});
    EXPECT_EQ(req.Event, ev);
    EXPECT_EQ(req.TargetID.String(), "1:webhook");

    event::RulesMap rules = event::NewRulesMap({event::ObjectCreatedAll}, "images/*", {"1", "webhook"});
    // The second rule has its own event, pattern and target, so a round trip that merged or
    // dropped entries would not compare equal.
    rules.add({event::ObjectRemovedDelete}, "*", {"2", "amqp"});
    EXPECT_EQ(roundTrip(rules), rules);

    auto parsed = policy::ParseConfig(
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::b/*"]}]})",
        "b");
    ASSERT_FALSE(parsed.err) << parsed.err.Message();
    EXPECT_EQ(roundTrip(*parsed.policy), *parsed.policy);

    listenBucketNotificationReq l{{event::ObjectCreatedPut}, "", {"7", "listen"}, *net::ParseHost("10.0.0.1:9000")};
    auto got = roundTrip(l);
    EXPECT_EQ(got.EventNames, l.EventNames);
    EXPECT_EQ(got.Addr.String(), "10.0.0.1:9000");
    // The host travels together with the fact that a port was given; the text form alone would not
    // prove that the flag was restored.
    EXPECT_TRUE(got.Addr.IsPortSet);
}

TEST(PeerRecords, LocksAndHealState) {
    GetLocksResp locks;
    // The first time has a part below one second, which the equality check would miss if times
    // were cut to whole seconds.
    locks["bucket/object"] = {{true, "n1:9000", "/vorex/lock", "uid", Time::FromUnix(1, 5), Time::FromUnix(2), "src"}};
    EXPECT_EQ(roundTrip(locks), locks);
    // A negative count shows that the number is carried as signed.
    BgHealState st{-3, Time::FromUnix(1600000000, 123)};
    auto s = roundTrip(st);
    EXPECT_EQ(s.ScannedItemsCount, -3);
    EXPECT_EQ(s.LastHealActivity, st.LastHealActivity);
}

TEST(PeerRecords, TraceRecordKeepsHeaderSpelling) {
    trace::Info info;
    info.NodeName = "n1";
    info.FuncName = "s3.PutObject";
    info.ReqInfo.Time = Time::FromUnix(5, 7);
    info.ReqInfo.Headers.SetExact("X-Amz-Meta-Key", "v");
    // A second value under the same name: both must come back, in the order added, and not just
    // the last one.
    info.ReqInfo.Headers.AddExact("X-Amz-Meta-Key", "w");
    info.ReqInfo.Headers.SetExact("Authorization", "");
    info.ReqInfo.Body = {1, 2, 3};
    info.RespInfo.StatusCode = 204;
    auto got = roundTrip(info);
    EXPECT_EQ(got.ReqInfo.Headers.Values("X-Amz-Meta-Key"), (std::vector<std::string>{"v", "w"}));
    EXPECT_TRUE(got.ReqInfo.Headers.Has("Authorization"));
    EXPECT_EQ(got.ReqInfo.Body, info.ReqInfo.Body);
    EXPECT_EQ(got.ReqInfo.Time, info.ReqInfo.Time);
    EXPECT_EQ(got.RespInfo.StatusCode, 204);
}

// Each case is a well-formed encoding whose content is wrong, so the refusal has to come from the
// record's own decoder. A true Error means that decoding failed.
TEST(PeerRecords, MalformedRecordsAreRefused) {
    // A known event name travels as text: an unknown one is an error.
    rest::Encoder e;
    e.ArrayHeader(1);
    e.Str("s3:NoSuchEvent");
    std::vector<event::Name> names;
    EXPECT_TRUE(rest::Decode(e.Bytes(), names));

    event::Event ev;
    rest::Encoder bad;
    // An event is expected to hold JSON inside the string; this string is read without trouble,
    // but its content does not parse.
    bad.Str("{not json");
    EXPECT_TRUE(rest::Decode(bad.Bytes(), ev));

    policy::Policy p;
    rest::Encoder empty;
    empty.Str("");
    EXPECT_TRUE(rest::Decode(empty.Bytes(), p));

    BackendType t;
    rest::Encoder big;
    // 99 is no BackendType value, so it must be refused and not cast into the enum.
    big.Int(99);
    EXPECT_TRUE(rest::Decode(big.Bytes(), t));

    // A list that claims more entries than arrived.
    rest::Encoder lie;
    lie.MapHeader(1);
    lie.Str("r");
    // The header promises a million entries and the bytes stop right there, so decoding has to run
    // out of input and report it.
    lie.ArrayHeader(1000000);
    GetLocksResp locks;
    EXPECT_TRUE(rest::Decode(lie.Bytes(), locks));
}

TEST(PeerClients, AllLocalEndpointsHaveNoPeers) {
    // Plain paths name no host, so they count as local and leave no remote hosts. An empty host
    // list is a valid single-node setup and gives an empty client list, not an error.
    auto endpoints = NewEndpointList({"/d1", "/d2"});
    ASSERT_TRUE(endpoints.ok()) << endpoints.err().Message();
    auto hosts = getRemoteHosts(*endpoints);
    EXPECT_TRUE(hosts.empty());
    auto clients = getRestClients(hosts);
    ASSERT_TRUE(clients.ok());
    EXPECT_TRUE(clients->empty());
}

TEST(TraceRedaction, AuthorizationKeepsOnlyItsAccessKey) {
    struct Case {
        std::string in, want;
    };
    // The key is what stands between "Credential=" and the first slash in the first form, and
    // between "AWS " and the colon in the second. A bearer token has no access key, so nothing of
    // it is kept. A bare key is returned as it is, which lets redaction run twice.
    const Case cases[] = {
        {"AWS4-HMAC-SHA256 Credential=AKID/20200101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=ab",
         "AKID"},
        {"AWS AKID:c2lnbmF0dXJl", "AKID"},
        {"Bearer eyJhbGciOi.payload.sig", ""},
        {"AKID", "AKID"},  // already redacted
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(authorizationAccessKey(c.in), c.want) << c.in;
    }
}

TEST(TraceRedaction, IsIdempotentAndCoversSecurityTokenBodies) {
    trace::Info info;
    // The values eyJ, abc and zz occur nowhere else in this query, so searching for them shows
    // whether each of the three parameters lost its value.
    info.ReqInfo.RawQuery = "Action=AssumeRoleWithWebIdentity&WebIdentityToken=eyJ&token=abc&Signature=zz";
    info.ReqInfo.Headers.Set("Authorization", "AWS AKID:sig");
    info.ReqInfo.Headers.Set("X-Amz-Server-Side-Encryption-Customer-Key", "a2V5");
    // One-byte bodies are enough: both are replaced as a whole by a fixed marker, whatever they
    // held.
    info.ReqInfo.Body = {'x'};
    info.RespInfo.Body = {'y'};
    redactTraceInfo(info);
    EXPECT_EQ(info.ReqInfo.Headers.Get("Authorization"), "AKID");
    EXPECT_EQ(info.ReqInfo.Headers.Get("X-Amz-Server-Side-Encryption-Customer-Key"), "");
    EXPECT_EQ(info.ReqInfo.RawQuery.find("eyJ"), std::string::npos);
    EXPECT_EQ(info.ReqInfo.RawQuery.find("abc"), std::string::npos);
    EXPECT_EQ(info.ReqInfo.RawQuery.find("zz"), std::string::npos);
    EXPECT_EQ(std::string(info.ReqInfo.Body.begin(), info.ReqInfo.Body.end()), "<BODY>");
    EXPECT_EQ(std::string(info.RespInfo.Body.begin(), info.RespInfo.Body.end()), "<BODY>");
    // A record may be redacted more than once, so a second pass over the result must change
    // neither the access key nor the query.
    trace::Info again = info;
    redactTraceInfo(again);
    EXPECT_EQ(again.ReqInfo.Headers.Get("Authorization"), "AKID");
    EXPECT_EQ(again.ReqInfo.RawQuery, info.ReqInfo.RawQuery);
}

}  // namespace
}  // namespace vorex
