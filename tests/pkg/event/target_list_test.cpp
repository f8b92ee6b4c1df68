/*
 * Checks the text form and ordering of target identities, and that a target list refuses a second
 * target under an identity it already holds, using stubs that carry nothing but an identity.
 */
#include "pkg/event/target_list.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorex::event {
namespace {

class StubTarget final : public Target {
public:
    explicit StubTarget(TargetID id) : id_(std::move(id)) {}
    Error Close() override { return {}; }
    TargetID ID() const override { return id_; }

private:
    TargetID id_;
};

TEST(TargetID, TextForm) {
    EXPECT_EQ((TargetID{"1", "webhook"}).String(), "1:webhook");
    // The ids are equal, so the name decides: "amqp" sorts before "webhook".
    EXPECT_LT((TargetID{"1", "amqp"}), (TargetID{"1", "webhook"}));
}

TEST(TargetList, AddRefusesAnIdentityAlreadyPresent) {
    auto list = NewTargetList();
    EXPECT_TRUE(list->List().empty());
    auto first = std::make_shared<StubTarget>(TargetID{"1", "amqp"});
    ASSERT_FALSE(list->Add(first));
    ASSERT_FALSE(list->Add(std::make_shared<StubTarget>(TargetID{"2", "amqp"})));
    // A separate object with an equal identity is refused, so identities are compared, not
    // pointers.
    Error err = list->Add(std::make_shared<StubTarget>(TargetID{"1", "amqp"}));
    EXPECT_EQ(err.Message(), "target 1:amqp already exists");
    EXPECT_TRUE(list->Exists({"1", "amqp"}));
    EXPECT_FALSE(list->Exists({"1", "nats"}));
    auto ids = list->List();
    // Sorted first, so the test does not depend on the order List returns.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<TargetID>{{"1", "amqp"}, {"2", "amqp"}}));
}

}  // namespace
}  // namespace vorex::event
