#include "pkg/event/target_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/event/stub_target.h"

namespace vorex::event {
namespace {

using testing::StubTarget;

std::vector<TargetIDErr> drain(const std::shared_ptr<Chan<TargetIDErr>>& ch) {
    std::vector<TargetIDErr> out;
    while (auto v = ch->RecvFor(std::chrono::seconds(30))) out.push_back(*v);
    EXPECT_TRUE(ch->IsClosed());
    return out;
}

TEST(TargetList, AddRefusesAnIdentityAlreadyPresent) {
    auto list = NewTargetList();
    auto first = std::make_shared<StubTarget>(TargetID{"1", "webhook"});
    ASSERT_FALSE(list->Add(first));
    ASSERT_FALSE(list->Add(std::make_shared<StubTarget>(TargetID{"2", "webhook"})));
    Error err = list->Add(std::make_shared<StubTarget>(TargetID{"1", "webhook"}));
    EXPECT_EQ(err.Message(), "target 1:webhook already exists");
    EXPECT_TRUE(list->Exists({"1", "webhook"}));
    EXPECT_FALSE(list->Exists({"1", "amqp"}));
    auto ids = list->List();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<TargetID>{{"1", "webhook"}, {"2", "webhook"}}));
}

TEST(TargetList, SendReachesThePresentTargetsAndReportsFailures) {
    TargetList list;
    auto ok = std::make_shared<StubTarget>(TargetID{"1", "webhook"});
    auto failing = std::make_shared<StubTarget>(TargetID{"2", "webhook"}, Error::New("refused"));
    ASSERT_FALSE(list.Add(ok));
    ASSERT_FALSE(list.Add(failing));
    Event e;
    e.EventName = ObjectCreatedPut;
    e.S3.Bucket.Name = "b";
    auto errs = drain(list.Send(e, {{"1", "webhook"}, {"2", "webhook"}, {"9", "webhook"}}));
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].ID, (TargetID{"2", "webhook"}));
    EXPECT_EQ(errs[0].Err.Message(), "refused");
    ASSERT_EQ(ok->saved().size(), 1u);
    EXPECT_EQ(ok->saved()[0], e);
    EXPECT_EQ(failing->saved().size(), 1u);

    // None of the identities present: the queue closes without an entry.
    EXPECT_TRUE(drain(list.Send(e, {{"7", "amqp"}})).empty());
    EXPECT_TRUE(drain(list.Send(e, {})).empty());
}

TEST(TargetList, RemoveClosesReportsAndDeletes) {
    TargetList list;
    auto good = std::make_shared<StubTarget>(TargetID{"1", "webhook"});
    auto bad = std::make_shared<StubTarget>(TargetID{"2", "webhook"}, Error(), Error::New("close failed"));
    auto kept = std::make_shared<StubTarget>(TargetID{"3", "webhook"});
    ASSERT_FALSE(list.Add(good));
    ASSERT_FALSE(list.Add(bad));
    ASSERT_FALSE(list.Add(kept));
    auto errs = drain(list.Remove({{"1", "webhook"}, {"2", "webhook"}, {"8", "nats"}}));
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].ID, (TargetID{"2", "webhook"}));
    EXPECT_EQ(errs[0].Err.Message(), "close failed");
    EXPECT_TRUE(good->closed);
    EXPECT_TRUE(bad->closed);
    EXPECT_FALSE(kept->closed);
    EXPECT_EQ(list.List(), (std::vector<TargetID>{{"3", "webhook"}}));
}

}  // namespace
}  // namespace vorex::event
