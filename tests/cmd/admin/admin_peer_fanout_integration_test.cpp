// The admin notifier over the cluster fan-out: a user changed through one
// node's identity store reaches another node's memory through its peer
// server on loopback.
#include "cmd/admin/admin_peer_fanout.h"

#include <gtest/gtest.h>

#include "cmd/iam/iam_test_util.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/peer/peer_rest_test_util.h"

namespace vorex {
namespace {

class AdminPeerFanOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        setObjectLayer(fx.obj);
        // The peer node's identity store: the one its server acts on.
        setIdentityStore(peerIAM);
    }
    void TearDown() override {
        setIdentityStore(nullptr);
        setObjectLayer(nullptr);
    }
    testing::IAMFixture fx;
    std::shared_ptr<IAMSys> local = fx.store();
    std::shared_ptr<IAMSys> peerIAM = fx.store();
    testing::PeerNode node;
    std::shared_ptr<adminPeerNotifier> peers =
        newAdminPeerNotifier(std::make_shared<peerFanOut>(std::vector<std::shared_ptr<peerRESTClient>>{node.client()}));
};

TEST_F(AdminPeerFanOutTest, UserChangesReachThePeer) {
    ASSERT_FALSE(local->SetUser("dave", UserInfo{"davesecret1", "", "enabled"}));
    EXPECT_FALSE(peerIAM->GetUser("dave").second) << "the peer learns of it only when told";

    auto errs = peers->LoadUser("dave", false);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].Host, node.Addr());
    EXPECT_FALSE(errs[0].Err) << errs[0].Err.Message();
    auto [cred, ok] = peerIAM->GetUser("dave");
    ASSERT_TRUE(ok);
    EXPECT_EQ(cred.SecretKey, "davesecret1");

    ASSERT_FALSE(local->DeleteUser("dave"));
    errs = peers->DeleteUser("dave");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_FALSE(errs[0].Err) << errs[0].Err.Message();
    EXPECT_FALSE(peerIAM->GetUser("dave").second);
}

TEST_F(AdminPeerFanOutTest, AnEmptyClusterTellsNobody) {
    auto none = newAdminPeerNotifier(std::make_shared<peerFanOut>(std::vector<std::shared_ptr<peerRESTClient>>{}));
    EXPECT_TRUE(none->LoadUser("dave", true).empty());
    EXPECT_TRUE(none->DeletePolicy("p").empty());
}

}  // namespace
}  // namespace vorex
