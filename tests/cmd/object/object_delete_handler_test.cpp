#include <gtest/gtest.h>

#include <string>

#include "cmd/api/s3_handler_test_env.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using s3test::S3Handlers;

class DeleteObject : public S3Handlers {
protected:
    void TearDown() override {
        wormEnabled = false;
        S3Handlers::TearDown();
    }
};

TEST_F(DeleteObject, AnswersAndEffects) {
    put("d/1");
    put("d/2");
    put("d/3");
    struct Case {
        std::string target;
        int status;
        std::string code;
        std::string gone;  // the object removed by the request
    } cases[] = {
        {"/photos/d/1", 204, "", "d/1"},
        {"/photos/d/missing", 204, "", ""},
        {"/photos/d/2?versionId=null", 204, "", "d/2"},
        {"/photos/d/3?versionId=NULL", 404, "NoSuchVersion", ""},
        {"/photos/d/3?versionId=abc", 404, "NoSuchVersion", ""},
        {"/photos/d/3?versionId=", 204, "", "d/3"},
        {"/nobucket/d/1", 404, "NoSuchBucket", ""},
    };
    for (const Case& c : cases) {
        const bool before = c.gone.empty() || exists(c.gone);
        EXPECT_TRUE(before) << c.target;
        auto w = send("DELETE", c.target);
        EXPECT_EQ(w.status, c.status) << c.target << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), c.code) << c.target;
        if (c.status == 204) {
            EXPECT_TRUE(w.body.empty()) << c.target;
            EXPECT_FALSE(w.sentHeader.Has("Content-Type")) << c.target;
        }
        if (!c.gone.empty()) {
            EXPECT_FALSE(exists(c.gone)) << c.target;
        }
    }
}

// A name with a line break is an object's name: its DELETE never reaches the
// bucket (here empty, so a bucket deletion would succeed), its GET never
// lists the bucket.
TEST_F(DeleteObject, LineBreakInANameStaysOnTheObject) {
    ASSERT_FALSE(sets->MakeBucketWithLocation(Context::Background(), "empty", ""));
    for (const std::string name : {"a%0D%0Ab", "a%0Ab", "%0A", "a%0D"}) {
        auto del = send("DELETE", "/empty/" + name);
        // The object route's answers: nothing to delete, or a name refused.
        EXPECT_TRUE(del.status == 204 || del.status == 400) << name << ": " << del.status << " " << del.body;
        EXPECT_TRUE(sets->GetBucketInfo(Context::Background(), "empty").ok()) << name << ": " << del.body;
        auto get = send("GET", "/empty/" + name);
        EXPECT_NE(get.status, 200) << name << ": " << get.body;
        EXPECT_EQ(get.body.find("<ListBucketResult"), std::string::npos) << name;
    }
}

TEST_F(DeleteObject, RefusalsComeFirst) {
    put("w/1");
    auto w = serve(authtest::anonymous("DELETE", "/photos/w/1"));
    EXPECT_EQ(w.status, 403) << w.body;
    EXPECT_EQ(codeOf(w.body), "AccessDenied");
    // Read-only rights do not delete.
    w = send("DELETE", "/photos/w/1", {}, authtest::kAlice);
    EXPECT_EQ(w.status, 403) << w.body;

    wormEnabled = true;
    for (const std::string target : {"/photos/w/1", "/photos/w/missing"}) {
        w = send("DELETE", target);
        EXPECT_EQ(w.status, 405) << target << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), "MethodNotAllowed") << target;
    }
    // The authorisation error comes before write-once mode.
    w = serve(authtest::anonymous("DELETE", "/photos/w/1"));
    EXPECT_EQ(codeOf(w.body), "AccessDenied");
    wormEnabled = false;
    EXPECT_TRUE(exists("w/1"));

    setObjectLayer(nullptr);
    w = send("DELETE", "/photos/w/1");
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(codeOf(w.body), "XVorexServerNotInitialized");
}

// With more drives gone than the parity covers, a delete is an error, never
// a 204, and the object is whole once the drives are back.
TEST_F(DeleteObject, LostQuorumIsAnErrorAndTheObjectStays) {
    put("q/kept", "precious bytes");
    // Four drives, two of them parity: three gone leave no write quorum.
    for (int i = 1; i < 4; i++) driveGone(i, true);
    auto w = send("DELETE", "/photos/q/kept");
    EXPECT_NE(w.status, 204) << w.body;
    EXPECT_GE(w.status, 500) << w.body;
    EXPECT_FALSE(codeOf(w.body).empty()) << w.body;
    for (int i = 1; i < 4; i++) driveGone(i, false);

    auto data = testing::getText(*sets, "photos", "q/kept");
    ASSERT_TRUE(data.ok()) << data.err().Message();
    EXPECT_EQ(*data, "precious bytes");
    // And with the drives back the delete goes through.
    w = send("DELETE", "/photos/q/kept");
    EXPECT_EQ(w.status, 204) << w.body;
    EXPECT_FALSE(exists("q/kept"));
}

}  // namespace
}  // namespace vorex
