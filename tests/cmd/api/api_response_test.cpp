/*
 * Sends one request through the XML and the JSON not-found handler and checks that both answer 405
 * with the same code and resource.
 */
#include "cmd/api/api_response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

TEST(NotFoundHandler, AnswersMethodNotAllowed) {
    // The deployment ID is process-wide and comes out as HostId, so the test sets it first and
    // clears it at the end to keep it from later tests.
    clusterDeploymentID.Store("dep");
    http::Request r;
    r.URL.Path = "/bucket/obj";
    utiltest::FakeResponseWriter w;
    // RequestId in the document is taken from this response header, so it has to be set before the
    // call.
    w.Header().Set("X-Amz-Request-Id", "REQ1");
    notFoundHandler(w, r);
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/xml");
    EXPECT_EQ(w.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>MethodNotAllowed</Code>"
              "<Message>The specified method is not allowed against this resource.</Message>"
              "<Resource>/bucket/obj</Resource><RequestId>REQ1</RequestId><HostId>dep</HostId></Error>");

    utiltest::FakeResponseWriter j;
    notFoundHandlerJSON(j, r);
    EXPECT_EQ(j.status, 405);
    EXPECT_EQ(j.sentHeader.Get("Content-Type"), "application/json");
    auto doc = nlohmann::json::parse(j.body);
    EXPECT_EQ(doc["Code"], "MethodNotAllowed");
    EXPECT_EQ(doc["Resource"], "/bucket/obj");
    clusterDeploymentID.Store("");
}

}  // namespace
}  // namespace vorex
