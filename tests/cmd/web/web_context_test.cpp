/*
 * Checks that the log context built for a web call carries the request's details and picks the
 * prefix over the object name, and that object lists survive storage as JSON text.
 */
#include "cmd/web/web_context.h"

#include <gtest/gtest.h>

#include "cmd/logger/reqinfo.h"

namespace vorex {
namespace {

// Stands in for a method's arguments, handing over just the values a case has set.
struct Facts final : ToKeyValuer {
    KeyValueMap m;
    KeyValueMap ToKeyValue() const override { return m; }
};

TEST(WebContext, ObjectNameIsThePrefixElseTheObject) {
    http::Request r;
    r.RemoteAddr = "10.0.0.9:5555";
    r.Header.Set("User-Agent", "browser/1");
    struct Case {
        std::string prefix, object, want;
    };
    for (const auto& c : {Case{"photos/", "", "photos/"}, Case{"", "", ""}, Case{"", "o", "o"},
                          Case{"p/", "o", "p/"}}) {
        Facts f;
        f.m.SetBucket("b");
        f.m.SetMarker("m");
        // Empty values are not set at all, so these cases cover absent keys, not empty ones.
        if (!c.prefix.empty()) f.m.SetPrefix(c.prefix);
        if (!c.object.empty()) f.m.SetObject(c.object);
        const Context ctx = newWebContext(r, f, "webListObjects");
        auto info = logger::GetReqInfo(ctx);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->API, "webListObjects");
        EXPECT_EQ(info->BucketName, "b");
        EXPECT_EQ(info->ObjectName, c.want);
        EXPECT_EQ(info->UserAgent, "browser/1");
        EXPECT_EQ(info->RemoteHost, "10.0.0.9");
        EXPECT_TRUE(info->RequestID.empty());
        EXPECT_FALSE(ctx.Done().IsClosed());
    }
}

TEST(WebContext, ObjectListsRoundTripAsJSONText) {
    KeyValueMap m;
    EXPECT_TRUE(m.Objects().empty());
    m.SetObjects({"a", "b/"});
    EXPECT_EQ(m.Raw().at("Objects"), R"(["a","b/"])");
    EXPECT_EQ(m.Objects(), (std::vector<std::string>{"a", "b/"}));
    // A key that was never set reads as empty.
    EXPECT_EQ(m.Bucket(), "");
}

}  // namespace
}  // namespace vorex
