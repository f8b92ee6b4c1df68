#include "pkg/event/rules.h"

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "pkg/event/config.h"
#include "pkg/event/stub_target.h"

namespace vorex::event {
namespace {

const TargetID kHook{"1", "webhook"};
const TargetID kAMQP{"2", "amqp"};

TEST(Rules, MatchIsTheUnionOfEveryMatchingPattern) {
    Rules r;
    r.Add("images/*", kHook);
    r.Add("*.jpg", kAMQP);
    r.Add("docs/*", kHook);
    EXPECT_EQ(r.Match("images/a.jpg"), NewTargetIDSet({kHook, kAMQP}));
    EXPECT_EQ(r.Match("images/a.png"), NewTargetIDSet({kHook}));
    EXPECT_EQ(r.Match("x/a.jpg"), NewTargetIDSet({kAMQP}));
    EXPECT_TRUE(r.Match("x/a.png").empty());
    EXPECT_TRUE(Rules().Match("anything").empty());
}

TEST(Rules, UnionAndDifference) {
    Rules a, b;
    a.Add("p*", kHook);
    b.Add("p*", kAMQP);
    b.Add("q*", kHook);
    Rules u = a.Union(b);
    EXPECT_EQ(u.patterns().at("p*"), NewTargetIDSet({kHook, kAMQP}));
    EXPECT_EQ(u.patterns().at("q*"), NewTargetIDSet({kHook}));
    EXPECT_EQ(a.patterns().size(), 1u);  // operands untouched

    Rules d = u.Difference(b);
    EXPECT_EQ(d.patterns().size(), 1u);
    EXPECT_EQ(d.patterns().at("p*"), NewTargetIDSet({kHook}));
    EXPECT_TRUE(u.Difference(u).empty());
}

TEST(RulesMap, WildcardsAreStoredUnderTheirConcreteNames) {
    RulesMap m = NewRulesMap({ObjectCreatedAll}, "*", kHook);
    ASSERT_EQ(m.names().size(), 4u);
    for (Name n : ObjectCreatedAll.Expand()) EXPECT_EQ(m.Match(n, "a"), NewTargetIDSet({kHook})) << n.String();
    EXPECT_TRUE(m.Match(ObjectCreatedAll, "a").empty());
    EXPECT_TRUE(m.Match(ObjectRemovedDelete, "a").empty());
}

TEST(RulesMap, AddAndRemove) {
    RulesMap m = NewRulesMap({ObjectCreatedPut}, "images/*", kHook);
    RulesMap listener = NewRulesMap({ObjectCreatedPut, ObjectRemovedDelete}, "*", kAMQP);
    RulesMap both = m.Clone();
    both.Add(listener);
    EXPECT_EQ(both.Match(ObjectCreatedPut, "images/a"), NewTargetIDSet({kHook, kAMQP}));
    EXPECT_EQ(both.Match(ObjectRemovedDelete, "images/a"), NewTargetIDSet({kAMQP}));

    both.Remove(listener);
    EXPECT_EQ(both, m);
    RulesMap self = m.Clone();
    self.Remove(m);
    EXPECT_TRUE(self.empty());
}

TEST(RulesMap, FromAConfiguration) {
    TargetList targets;
    ASSERT_FALSE(targets.Add(std::make_shared<testing::StubTarget>(kHook)));
    ASSERT_FALSE(targets.Add(std::make_shared<testing::StubTarget>(kAMQP)));
    const std::string xml =
        "<NotificationConfiguration>"
        "<QueueConfiguration><Event>s3:ObjectCreated:*</Event><Queue>arn:vorex:sqs::1:webhook</Queue>"
        "<Filter><S3Key><FilterRule><Name>prefix</Name><Value>images/</Value></FilterRule>"
        "<FilterRule><Name>suffix</Name><Value>.jpg</Value></FilterRule></S3Key></Filter></QueueConfiguration>"
        "<QueueConfiguration><Event>s3:ObjectRemoved:*</Event><Queue>arn:vorex:sqs::2:amqp</Queue>"
        "</QueueConfiguration></NotificationConfiguration>";
    io::BytesReader r(io::AsBytes(xml));
    auto cfg = ParseConfig(r, "", targets);
    ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
    RulesMap m = cfg->ToRulesMap();
    struct Case {
        Name name;
        std::string object;
        TargetIDSet want;
    };
    std::vector<Case> cases = {
        {ObjectCreatedPut, "images/a.jpg", {kHook}},
        {ObjectCreatedCopy, "images/deep/b.jpg", {kHook}},
        {ObjectCreatedPut, "images/a.png", {}},
        {ObjectCreatedPut, "other/a.jpg", {}},
        {ObjectRemovedDelete, "anything/at/all", {kAMQP}},
        {ObjectAccessedGet, "images/a.jpg", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(m.Match(c.name, c.object), c.want) << c.name.String() << " " << c.object;
}

}  // namespace
}  // namespace vorex::event
