// Event names, target identities, ARNs and sets of identities.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/event/arn.h"
#include "pkg/event/config.h"
#include "pkg/event/name.h"
#include "pkg/event/target_id.h"

namespace vorex::event {
namespace {

TEST(Name, ParseAndTextForms) {
    for (int v = 1; v <= 10; ++v) {
        Name n(v);
        auto back = ParseName(n.String());
        ASSERT_TRUE(back.ok()) << v;
        EXPECT_EQ(*back, n);
    }
    EXPECT_EQ(ObjectCreatedPut.String(), "s3:ObjectCreated:Put");
    EXPECT_EQ(Name().String(), "");
    EXPECT_EQ(Name(11).String(), "");

    for (std::string bad : {"s3:objectcreated:put", "s3:ObjectCreated:Put ", " s3:ObjectCreated:Put", "", "*"}) {
        auto r = ParseName(bad);
        ASSERT_FALSE(r.ok()) << bad;
        ASSERT_NE(r.err().As<ErrInvalidEventName>(), nullptr);
        EXPECT_EQ(r.err().Message(), "invalid event name '" + bad + "'");
        EXPECT_TRUE(IsEventError(r.err()));
    }
}

TEST(Name, Expand) {
    struct Case {
        Name n;
        std::vector<Name> want;
    };
    std::vector<Case> cases = {
        {ObjectAccessedAll, {ObjectAccessedGet, ObjectAccessedHead}},
        {ObjectCreatedAll,
         {ObjectCreatedCompleteMultipartUpload, ObjectCreatedCopy, ObjectCreatedPost, ObjectCreatedPut}},
        {ObjectRemovedAll, {ObjectRemovedDelete}},
        {ObjectCreatedPut, {ObjectCreatedPut}},
        {Name(42), {Name(42)}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.n.Expand(), c.want) << c.n.String();
}

TEST(Name, JSON) {
    nlohmann::json j = ObjectRemovedDelete;
    EXPECT_EQ(j.dump(), R"("s3:ObjectRemoved:Delete")");
    auto n = NameFromJSON(nlohmann::json("s3:ObjectAccessed:Head"));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, ObjectAccessedHead);
    auto bad = NameFromJSON(nlohmann::json("s3:Nope"));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.err().As<ErrInvalidEventName>(), nullptr);
    auto notString = NameFromJSON(nlohmann::json(3));
    ASSERT_FALSE(notString.ok());
    EXPECT_EQ(notString.err().As<ErrInvalidEventName>(), nullptr);
}

TEST(TargetID, TextFormAndParsing) {
    EXPECT_EQ((TargetID{"1", "webhook"}).String(), "1:webhook");
    struct Case {
        std::string in;
        bool ok;
        TargetID want;
    };
    std::vector<Case> cases = {
        {"1:webhook", true, {"1", "webhook"}},
        {":webhook", true, {"", "webhook"}},
        {"1:", true, {"1", ""}},
        {"webhook", false, {}},
        {"a:b:c", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto r = TargetIDFromJSON(nlohmann::json(c.in));
        EXPECT_EQ(r.ok(), c.ok) << c.in;
        if (r.ok()) {
            EXPECT_EQ(*r, c.want);
        } else {
            EXPECT_EQ(r.err().Message(), "invalid TargetID format '" + c.in + "'");
        }
    }
    EXPECT_FALSE(TargetIDFromJSON(nlohmann::json::array()).ok());
    nlohmann::json j = TargetID{"2", "amqp"};
    EXPECT_EQ(j.dump(), R"("2:amqp")");
}

TEST(ARN, TextForm) {
    TargetID id{"1", "webhook"};
    EXPECT_EQ(id.ToARN("us-east-1").String(), "arn:vorex:sqs:us-east-1:1:webhook");
    EXPECT_EQ(id.ToARN("").String(), "arn:vorex:sqs::1:webhook");
    EXPECT_EQ(ARN().String(), "");
}

TEST(ARN, Parse) {
    struct Case {
        std::string in;
        bool ok;
        std::string region, id, kind;
    };
    std::vector<Case> cases = {
        {"arn:vorex:sqs::1:webhook", true, "", "1", "webhook"},
        {"arn:vorex:sqs:us-east-1:1:webhook", true, "us-east-1", "1", "webhook"},
        {"arn:vorex:sqs:us-east-1:1:", false, "", "", ""},
        {"arn:vorex:sqs:us-east-1::webhook", false, "", "", ""},
        {"arn:vorex:sqs:us-east-1:1:web:hook", false, "", "", ""},
        {"arn:aws:sqs:us-east-1:1:webhook", false, "", "", ""},
        {"arn:vorex:sqs", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto r = parseARN(c.in);
        EXPECT_EQ(r.ok(), c.ok) << c.in;
        if (r.ok()) {
            EXPECT_EQ(r->region, c.region);
            EXPECT_EQ(r->ID, c.id);
            EXPECT_EQ(r->Name, c.kind);
            auto again = parseARN(r->String());
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(*again, *r);
        } else {
            ASSERT_NE(r.err().As<ErrInvalidARN>(), nullptr);
            EXPECT_EQ(r.err().Message(), "invalid ARN '" + c.in + "'");
        }
    }
}

TEST(TargetIDSet, Operations) {
    TargetID a{"1", "webhook"}, b{"2", "amqp"}, c{"3", "kafka"};
    TargetIDSet s = NewTargetIDSet({a, b});
    TargetIDSet absent;
    EXPECT_EQ(s.Union(absent), s);
    EXPECT_EQ(absent.Union(s), s);
    EXPECT_EQ(s.Difference(absent), s);
    EXPECT_TRUE(absent.Difference(s).empty());
    EXPECT_TRUE(s.Difference(s).empty());
    EXPECT_EQ(s.Union(NewTargetIDSet({c})), NewTargetIDSet({a, b, c}));
    EXPECT_EQ(s.Difference(NewTargetIDSet({b, c})), NewTargetIDSet({a}));
    EXPECT_EQ(s.size(), 2u);  // operands stay as they were

    TargetIDSet clone = s.Clone();
    clone.add(c);
    EXPECT_FALSE(s.contains(c));

    EXPECT_EQ(absent.String(), "[]");
    std::string text = s.String();
    EXPECT_TRUE(text == "[1:webhook 2:amqp]" || text == "[2:amqp 1:webhook]") << text;
    EXPECT_EQ(s.ToSlice().size(), 2u);
}

}  // namespace
}  // namespace vorex::event
