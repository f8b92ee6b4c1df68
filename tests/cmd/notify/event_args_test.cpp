/*
 * Checks how the arguments of a bucket event become an event record and its JSON. Each test starts
 * from putArgs, changes what it needs, converts at the fixed time kNow and compares either fields
 * or marshalled text. The conversion also reads process-wide server values (host, port, TLS, local
 * addresses, deployment ID), so the fixture replaces them before each test and puts them back
 * afterwards.
 */
#include "cmd/notify/event_args.h"

#include <gtest/gtest.h>

#include "cmd/endpoint/endpoint_net.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

// Puts the start-up values an event reads in a known state for one test.
class EventArgsTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedHost_ = serverHost;
        savedPort_ = serverPort;
        savedTLS_ = tlsEnabled;
        savedIPs_ = localIPv4Set;
        savedID_ = clusterDeploymentID.Get();
        serverHost = "";
        serverPort = "9000";
        tlsEnabled = false;
        localIPv4Set = set::StringSet{"127.0.0.1", "192.168.1.10", "10.0.0.2"};
        clusterDeploymentID.Store("4f0c1b9e-7a2d-4c55-9f3e-0d2a9b8c7e61");
    }
    void TearDown() override {
        // These globals outlive the test, so a value left behind would change what later tests in
        // the same process see.
        serverHost = savedHost_;
        serverPort = savedPort_;
        tlsEnabled = savedTLS_;
        localIPv4Set = savedIPs_;
        clusterDeploymentID.Store(savedID_);
    }

    static eventArgs putArgs() {
        eventArgs a;
        a.EventName = event::ObjectCreatedPut;
        a.BucketName = "photos";
        a.Object.Bucket = "photos";
        // The slash, space and ampersand exercise key encoding: the record must show
        // 2019%2Fa+b%26c.jpg.
        a.Object.Name = "2019/a b&c.jpg";
        a.Object.Size = 1234;
        a.Object.ETag = "d41d8cd98f00b204e9800998ecf8427e";
        a.Object.ContentType = "image/jpeg";
        a.Object.UserDefined = {{"X-Amz-Meta-B", "2"}, {"X-Amz-Meta-A", "<1>"}};
        a.ReqParams = {{"region", "us-east-1"}, {"accessKey", "vorexadmin"}, {"sourceIPAddress", "10.0.0.5"}};
        a.RespElements = {{"requestId", "15C0B1BE7F9F8A4E"}, {"content-length", "0"}};
        a.Host = "10.0.0.5";
        a.UserAgent = "agent/1.0 (x&y)";
        return a;
    }

    // 2019-07-02T18:48:01.123456789Z
    static constexpr Time kNow = Time::FromUnix(1562093281, 123456789);

private:
    std::string savedHost_, savedPort_, savedID_;
    bool savedTLS_ = false;
    set::StringSet savedIPs_;
};

TEST_F(EventArgsTest, PutRecordIsByteExact) {
    // The J delimiter is needed because the user agent ends in a parenthesis followed by a quote,
    // which would close a plain raw string. The sequencer is kNow in nanoseconds,
    // 1562093281123456789, as upper-case hex: 15ADAB9017635715. The event time drops the fraction
    // and shows 18:48:01Z.
    const std::string want =
        R"J({"eventVersion":"2.0","eventSource":"vorex:s3","awsRegion":"us-east-1",)J"
        R"J("eventTime":"2019-07-02T18:48:01Z","eventName":"s3:ObjectCreated:Put",)J"
        R"J("userIdentity":{"principalId":"vorexadmin"},)J"
        R"J("requestParameters":{"accessKey":"vorexadmin","region":"us-east-1","sourceIPAddress":"10.0.0.5"},)J"
        R"J("responseElements":{"content-length":"0","x-amz-request-id":"15C0B1BE7F9F8A4E",)J"
        R"J("x-vorex-deployment-id":"4f0c1b9e-7a2d-4c55-9f3e-0d2a9b8c7e61",)J"
        R"J("x-vorex-origin-endpoint":"http://192.168.1.10:9000"},)J"
        R"J("s3":{"s3SchemaVersion":"1.0","configurationId":"Config",)J"
        R"J("bucket":{"name":"photos","ownerIdentity":{"principalId":"vorexadmin"},"arn":"arn:aws:s3:::photos"},)J"
        R"J("object":{"key":"2019%2Fa+b%26c.jpg","size":1234,"eTag":"d41d8cd98f00b204e9800998ecf8427e",)J"
        R"J("contentType":"image/jpeg","userMetadata":{"X-Amz-Meta-A":"\u003c1\u003e","X-Amz-Meta-B":"2"},)J"
        R"J("versionId":"1","sequencer":"15ADAB9017635715"}},)J"
        R"J("source":{"host":"10.0.0.5","port":"","userAgent":"agent/1.0 (x\u0026y)"}})J";
    EXPECT_EQ(event::MarshalEvent(putArgs().toEventAt(kNow)), want);
}

TEST_F(EventArgsTest, DeleteRecordOmitsTheObjectDetails) {
    eventArgs a = putArgs();
    a.EventName = event::ObjectRemovedDelete;
    std::string json = event::MarshalEvent(a.toEventAt(kNow));
    // The searched text runs from the opening to the closing brace of the object, so a size, ETag,
    // content type or metadata key left in would break the match.
    EXPECT_NE(json.find(R"J("object":{"key":"2019%2Fa+b%26c.jpg","versionId":"1","sequencer":"15ADAB9017635715"})J"),
              std::string::npos)
        << json;
}

TEST_F(EventArgsTest, EmptyObjectAndNoMetadataLeaveTheirKeysOut) {
    eventArgs a = putArgs();
    a.Object.Size = 0;
    a.Object.ETag.clear();
    a.Object.ContentType.clear();
    a.Object.UserDefined.clear();
    auto e = a.toEventAt(kNow);
    // The conversion fills in version "1" by itself, so it can only be emptied on the finished
    // event.
    e.S3.Object.VersionID.clear();
    std::string json = event::MarshalEvent(e);
    EXPECT_NE(json.find(R"J("object":{"key":"2019%2Fa+b%26c.jpg","sequencer":"15ADAB9017635715"})J"), std::string::npos)
        << json;
}

TEST_F(EventArgsTest, CompressedObjectReportsItsSizeBeforeCompression) {
    eventArgs a = putArgs();
    a.Object.Size = 100;
    a.Object.UserDefined = {{std::string(compressionKey), std::string(compressionAlgorithmV1)},
                            {std::string(actualSizeKey), "5000"}};
    // The stored size is 100, but the metadata marks the object as compressed and gives 5000 as
    // its actual size, which is what the event reports.
    EXPECT_EQ(a.toEventAt(kNow).S3.Object.Size, 5000);
}

TEST_F(EventArgsTest, ResponseElements) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> resp;
        std::string deploymentID;
        std::map<std::string, std::string> want;
    };
    const std::string origin = "http://192.168.1.10:9000";
    // A missing content length or an empty deployment ID leaves its key out, whereas the request
    // ID key stays with an empty value when there is none. The origin endpoint is present in each
    // case.
    std::vector<Case> cases = {
        {"all four", {{"requestId", "R"}, {"content-length", "7"}}, "D",
         {{"x-amz-request-id", "R"}, {"x-vorex-origin-endpoint", origin}, {"x-vorex-deployment-id", "D"},
          {"content-length", "7"}}},
        {"no length", {{"requestId", "R"}}, "D",
         {{"x-amz-request-id", "R"}, {"x-vorex-origin-endpoint", origin}, {"x-vorex-deployment-id", "D"}}},
        {"no deployment", {{"requestId", "R"}, {"content-length", "7"}}, "",
         {{"x-amz-request-id", "R"}, {"x-vorex-origin-endpoint", origin}, {"content-length", "7"}}},
        {"no response elements", {}, "", {{"x-amz-request-id", ""}, {"x-vorex-origin-endpoint", origin}}},
    };
    for (const auto& c : cases) {
        eventArgs a = putArgs();
        a.RespElements = c.resp;
        // Overrides the ID from SetUp for this case; TearDown still restores the one saved before
        // the test.
        clusterDeploymentID.Store(c.deploymentID);
        EXPECT_EQ(a.toEventAt(kNow).ResponseElements, c.want) << c.name;
    }
}

TEST_F(EventArgsTest, OriginEndpoint) {
    EXPECT_EQ(eventOriginEndpoint(), "http://192.168.1.10:9000");
    serverHost = "fe80::1";
    serverPort = "9443";
    tlsEnabled = true;
    // An IPv6 host needs brackets to keep its colons apart from the port.
    EXPECT_EQ(eventOriginEndpoint(), "https://[fe80::1]:9443");
    // Port 9443 and TLS carry over from the step above; only the host changes.
    serverHost = "node1.example.com";
    EXPECT_EQ(eventOriginEndpoint(), "https://node1.example.com:9443");
}

TEST_F(EventArgsTest, ReadBackGivesTheSameRecord) {
    auto e = putArgs().toEventAt(kNow);
    auto back = event::UnmarshalEvent(event::MarshalEvent(e));
    ASSERT_TRUE(back.ok()) << back.err().Message();
    // Equality after the round trip needs the reader to undo the JSON escapes, for instance in the
    // metadata value "<1>".
    EXPECT_EQ(*back, e);
}

}  // namespace
}  // namespace vorex
