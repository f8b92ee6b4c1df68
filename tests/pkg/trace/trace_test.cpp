/*
 * Pins the JSON form of a trace record: exact text and key order, which empty fields are dropped,
 * and what FromJSON accepts. The full-record tests share one sample, so a change to it must also
 * be made in the expected text.
 */
#include "pkg/trace/trace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorex::trace {
namespace {

Info sample() {
    Info t;
    t.NodeName = "node1";
    t.FuncName = "s3.PutObject";
    // These seconds are the start of 2020 in UTC, and 500000000 nanoseconds print as the fraction
    // .5.
    t.ReqInfo.Time = Time::FromUnix(1577836800, 500000000);
    t.ReqInfo.Method = "PUT";
    t.ReqInfo.Path = "/b/o";
    t.ReqInfo.RawQuery = "a=1";
    t.ReqInfo.Headers.Set("X-B", "2");
    // Values under one name keep the order in which they were added, "1" before "0", while the
    // names come out sorted, so A precedes X-B.
    t.ReqInfo.Headers.Add("A", "1");
    t.ReqInfo.Headers.Add("A", "0");
    // Bodies are written as base64, so these two bytes become "aGk=".
    t.ReqInfo.Body = {'h', 'i'};
    t.ReqInfo.Client = "127.0.0.1:5000";
    t.RespInfo.Time = Time::FromUnix(1577836801);
    t.RespInfo.Headers.Set("Etag", "\"x\"");
    t.RespInfo.Body = {bodyPlaceholder.begin(), bodyPlaceholder.end()};
    t.RespInfo.StatusCode = 200;
    return t;
}

TEST(TraceInfo, JSONHasTheFieldsInOrder) {
    EXPECT_EQ(ToJSON(sample()),
              R"({"nodename":"node1","funcname":"s3.PutObject",)"
              R"("request":{"time":"2020-01-01T00:00:00.5Z","method":"PUT","path":"/b/o","rawquery":"a=1",)"
              R"("headers":{"A":["1","0"],"X-B":["2"]},"body":"aGk=","client":"127.0.0.1:5000"},)"
              R"("response":{"time":"2020-01-01T00:00:01Z","headers":{"Etag":["\"x\""]},"body":"PEJPRFk+",)"
              R"("statuscode":200}})");
}

TEST(TraceInfo, EmptyFieldsAreLeftOut) {
    Info t;
    t.ReqInfo.Method = "GET";
    auto j = nlohmann::json::parse(ToJSON(t));
    EXPECT_EQ(j["request"].size(), 3u);  // time, method, client
    EXPECT_TRUE(j["request"].contains("client"));
    EXPECT_EQ(j["response"].size(), 1u);  // time only
    EXPECT_EQ(j["response"]["time"], "0001-01-01T00:00:00Z");
}

TEST(TraceInfo, RoundTrips) {
    Info t = sample();
    auto back = FromJSON(ToJSON(t));
    ASSERT_TRUE(back.ok()) << back.err().Message();
    // Comparing the two texts covers all the serialized fields at once.
    EXPECT_EQ(ToJSON(*back), ToJSON(t));
    EXPECT_EQ(back->RespInfo.StatusCode, 200);
    EXPECT_EQ(back->ReqInfo.Body, t.ReqInfo.Body);

    // Refused in turn: a root that is not an object, an unreadable time, and a status code given
    // as a string.
    EXPECT_FALSE(FromJSON("[]").ok());
    EXPECT_FALSE(FromJSON(R"({"request":{"time":"x"},"response":{}})").ok());
    EXPECT_FALSE(FromJSON(R"({"request":{},"response":{"statuscode":"200"}})").ok());
}

}  // namespace
}  // namespace vorex::trace
