// The event record's JSON form and the delivery envelope.
#include "pkg/event/event.h"

#include <gtest/gtest.h>

namespace vorex::event {
namespace {

Event sample() {
    Event e;
    e.EventVersion = "2.0";
    e.EventSource = "vorex:s3";
    e.EventTime = "2019-07-02T18:48:01Z";
    e.EventName = ObjectCreatedPut;
    e.S3.Bucket.Name = "b";
    e.S3.Object.Key = "a%2Fb";
    e.S3.Object.Sequencer = "1";
    return e;
}

TEST(Event, EmptyValuesOfTheObjectAreLeftOut) {
    std::string json = MarshalEvent(sample());
    EXPECT_EQ(json,
              R"({"eventVersion":"2.0","eventSource":"vorex:s3","awsRegion":"","eventTime":"2019-07-02T18:48:01Z",)"
              R"("eventName":"s3:ObjectCreated:Put","userIdentity":{"principalId":""},"requestParameters":{},)"
              R"("responseElements":{},"s3":{"s3SchemaVersion":"","configurationId":"",)"
              R"("bucket":{"name":"b","ownerIdentity":{"principalId":""},"arn":""},)"
              R"("object":{"key":"a%2Fb","sequencer":"1"}},"source":{"host":"","port":"","userAgent":""}})");
}

TEST(Event, MapsInByteOrderAndHTMLCharactersEscaped) {
    Event e = sample();
    e.S3.Object.UserMetadata = {{"b", "2"}, {"a", "1"}, {"B", "<&>"}};
    std::string json = MarshalEvent(e);
    EXPECT_NE(json.find(R"("userMetadata":{"B":"\u003c\u0026\u003e","a":"1","b":"2"})"), std::string::npos) << json;
}

TEST(Event, ReadsKeysInAnyOrder) {
    auto e = UnmarshalEvent(
        R"({"s3":{"object":{"sequencer":"9","size":5,"key":"k"},"bucket":{"name":"x"}},"eventName":"s3:ObjectRemoved:Delete","extra":[1]})");
    ASSERT_TRUE(e.ok()) << e.err().Message();
    EXPECT_EQ(e->EventName, ObjectRemovedDelete);
    EXPECT_EQ(e->S3.Object.Size, 5);
    EXPECT_EQ(e->S3.Object.Key, "k");
    EXPECT_EQ(e->S3.Bucket.Name, "x");
}

TEST(Event, ReadingRefusesBadRecords) {
    struct Case {
        std::string json;
        bool invalidName;
    };
    std::vector<Case> cases = {
        {"", false},
        {"{", false},
        {R"({"s3":{}})", false},
        {R"({"eventName":null})", false},
        {"[]", false},
        {R"({"eventName":"s3:ObjectCreated:Nope"})", true},
        {R"({"eventName":1})", false},
        {R"({"s3":{"object":{"size":"5"}}})", false},
        {R"({"s3":{"object":{"size":1.5}}})", false},
        {R"({"s3":{"object":{"size":18446744073709551615}}})", false},
        {R"({"requestParameters":{"a":1}})", false},
        {R"({"s3":[]})", false},
    };
    for (const auto& c : cases) {
        auto e = UnmarshalEvent(c.json);
        ASSERT_FALSE(e.ok()) << c.json;
        EXPECT_EQ(e.err().As<ErrInvalidEventName>() != nullptr, c.invalidName) << c.json;
    }
}

TEST(Log, Envelope) {
    Event e = sample();
    EXPECT_EQ(MarshalLog(Log{e.EventName, "b/a/b", {e}}),
              R"({"EventName":"s3:ObjectCreated:Put","Key":"b/a/b","Records":[)" + MarshalEvent(e) + "]}");
}

}  // namespace
}  // namespace vorex::event
