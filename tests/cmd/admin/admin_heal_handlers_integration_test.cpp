// The heal routes over loopback on a four-drive erasure set: a start gives a
// client token, polling with it ends in "finished" with every drive "ok"
// after the heal; refusals, stops, force starts and the background state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/admin/admin_test_client.h"
#include "cmd/heal/background_heal.h"
#include "cmd/heal/heal_sequence.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/sets/xl_sets_test_util.h"
#include "cmd/util/server_values.h"

namespace vorex::admintest {
namespace {

using std::chrono::seconds;

// The data of a one-block shard file, without the block digest in front (a
// rebuilt shard has a key of its own, so its digest differs).
std::string shardData(const std::string& p) {
    // A file that is missing, unreadable or at most 32 bytes long gives "". A shard that was not
    // rebuilt therefore compares unequal to the data read before it was lost.
    std::ifstream in(p, std::ios::binary);
    const std::string raw(std::istreambuf_iterator<char>(in), {});
    return raw.size() > 32 ? raw.substr(32) : "";
}

// The admin server in erasure mode, with the node's heal worker and the
// admin heal registry published as start-up makes them.
class AdminHeal : public AdminServer {
protected:
    // The order matters. Erasure mode is switched on before the base SetUp builds the server, and
    // the heal worker starts after it, because the base SetUp is what fills sets. The namespace
    // locks are made once and kept for later tests in the same process.
    void SetUp() override {
        if (!namespaceLocks()) initNSLock(false);
        wasErasure = isErasureMode.exchange(true);
        AdminServer::SetUp();
        healingEnv henv;
        // The closure gets its own copy of the shared pointer, so it keeps the object layer alive
        // without reaching back into the fixture.
        auto obj = sets;
        henv.objectLayer = [obj] { return std::static_pointer_cast<ObjectLayer>(obj); };
        initBackgroundHealing(henv);
        worker = backgroundHealRoutine();
        // A fresh registry for each test, so no sequence or token from an earlier test can overlap
        // with a path used here.
        setAdminHealState(std::make_shared<allHealState>());
    }
    // Sequences are stopped while the registry is still published and the worker still runs. Then
    // the registry is withdrawn, the worker is told to end, and the base class closes the server.
    // The erasure flag goes back last, since it is shared by the whole process.
    void TearDown() override {
        if (auto s = adminHealState()) {
            // These are the paths the tests start heals on. The result is dropped because most
            // tests have no sequence left on some of them.
            for (const char* p : {"", "photos", "music"}) (void)s->stopHealSequence(p);
        }
        setAdminHealState(nullptr);
        worker->doneCh->Close();
        AdminServer::TearDown();
        isErasureMode = wasErasure;
    }

    // An empty path posts to the heal route's root, which means every bucket. The question mark is
    // added only when there is a query.
    answer heal(const std::string& path, const std::string& query, std::string body = "") {
        return Do("POST", "/vorex/admin/v1/heal/" + path + (query.empty() ? "" : "?" + query),
                  sendOpts().Body(std::move(body)));
    }
    // Polls with the token until the sequence ended; every item popped on the way.
    nlohmann::json pollUntilEnded(const std::string& path, const std::string& token, nlohmann::json& items) {
        // A poll hands over the results gathered so far and removes them from the sequence, so
        // they must be collected across polls. The returned status is the last answer, and its own
        // Items hold just the final batch.
        items = nlohmann::json::array();
        const auto until = std::chrono::steady_clock::now() + seconds(120);
        for (;;) {
            answer a = heal(path, "clientToken=" + token);
            EXPECT_EQ(a.status, 200) << a.body;
            nlohmann::json st = a.json();
            // Items is null when nothing new has arrived since the last poll.
            if (st["Items"].is_array()) {
                for (const auto& it : st["Items"]) items.push_back(it);
            }
            const std::string summary = st.value("Summary", "");
            // A refusal or the 120-second deadline also ends the loop, so a stuck heal fails the
            // caller's check on Summary instead of hanging the test.
            if (summary == "finished" || summary == "stopped" || a.status != 200 ||
                std::chrono::steady_clock::now() > until) {
                return st;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The result points into items, so it is valid while that array lives unchanged; null means no
    // match. The items must carry all three keys, because a const lookup does not create a missing
    // one. Bucket and metadata items are found with the default empty object name.
    static const nlohmann::json* findItem(const nlohmann::json& items, const std::string& type,
                                          const std::string& bucket, const std::string& object = "") {
        for (const auto& it : items) {
            if (it["type"] == type && it["bucket"] == bucket && it["object"] == object) return &it;
        }
        return nullptr;
    }
    // The fixture has a single erasure set, hence set 0; slot picks one of its four drives.
    std::string part(int slot, const std::string& bucket, const std::string& object) const {
        return drives.path(0, slot, bucket + "/" + object + "/part.1");
    }

    bool wasErasure = false;
    // Kept so that TearDown can close the worker's done channel.
    std::shared_ptr<healRoutine> worker;
};

TEST_F(AdminHeal, StartThenPollUntilFinishedWithTheFileBack) {
    // 1 << 20 is 1,048,576 bytes. The object has to fit in one block, because shardData strips a
    // single digest from the front of the file.
    const std::string data(1 << 20, 'q');
    ASSERT_TRUE(testing::putText(*sets, "photos", "2024/big.bin", data).ok());
    const std::string lost = part(1, "photos", "2024/big.bin");
    const std::string shard = shardData(lost);
    // One drive of four loses its part file; whatever else the object has on that drive stays. The
    // shard was read first, as it is the reference for the check after the heal.
    std::filesystem::remove(lost);

    answer start = heal("photos", "", R"({"recursive":true})");
    ASSERT_EQ(start.status, 200) << start.body;
    EXPECT_EQ(start.header.Get("Content-Type"), "application/json");
    nlohmann::json hss = start.json();
    const std::string token = hss.value("clientToken", "");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(hss["clientAddress"], "127.0.0.1");
    EXPECT_TRUE(ParseRFC3339(hss.value("startTime", "")).ok()) << start.body;

    nlohmann::json items;
    nlohmann::json st = pollUntilEnded("photos", token, items);
    EXPECT_EQ(st["Summary"], "finished") << st.dump();
    EXPECT_TRUE(findItem(items, "metadata", ""));
    EXPECT_TRUE(findItem(items, "bucket", "photos"));
    EXPECT_FALSE(findItem(items, "bucket", "music")) << "a bucket heal stays in its bucket";
    const nlohmann::json* obj = findItem(items, "object", "photos", "2024/big.bin");
    ASSERT_TRUE(obj) << items.dump();
    // Without the size check, the loop below would pass on an empty or short drive list.
    ASSERT_EQ((*obj)["after"]["drives"].size(), 4u);
    for (const auto& d : (*obj)["after"]["drives"]) EXPECT_EQ(d["state"], "ok") << obj->dump();
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary shard.
    EXPECT_TRUE(shardData(lost) == shard) << "the shard's data is back byte for byte";

    // The sequence ended with nothing unpopped: a new start takes the path.
    answer again = heal("photos", "", "{}");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_NE(again.json().value("clientToken", ""), token);
}

TEST_F(AdminHeal, AWipedDriveIsRebuiltForEveryBucket) {
    ASSERT_FALSE(sets->MakeBucketWithLocation(Context::Background(), "music", ""));
    ASSERT_TRUE(testing::putText(*sets, "photos", "a.jpg", std::string(200000, 'a')).ok());
    ASSERT_TRUE(testing::putText(*sets, "music", "b.mp3", std::string(300000, 'b')).ok());
    const std::string wantA = shardData(part(2, "photos", "a.jpg"));
    const std::string wantB = shardData(part(2, "music", "b.mp3"));
    // Everything inside the drive's directory goes, the system folder with format.json included,
    // but the directory itself stays. The last check of this test looks for that format file
    // again.
    for (const auto& e : std::filesystem::directory_iterator(drives.path(0, 2)))
        std::filesystem::remove_all(e);

    answer start = heal("", "", R"({"recursive":true})");
    ASSERT_EQ(start.status, 200) << start.body;
    nlohmann::json items;
    nlohmann::json st = pollUntilEnded("", start.json().value("clientToken", ""), items);
    EXPECT_EQ(st["Summary"], "finished") << st.dump();
    EXPECT_TRUE(findItem(items, "bucket", "music"));
    EXPECT_TRUE(findItem(items, "bucket", "photos"));
    EXPECT_TRUE(shardData(part(2, "photos", "a.jpg")) == wantA) << items.dump();
    EXPECT_TRUE(shardData(part(2, "music", "b.mp3")) == wantB);
    EXPECT_TRUE(std::filesystem::exists(drives.path(0, 2, ".vorex.sys/format.json")));
}

// The run must still reach "finished" and report the damaged object, while the removed part stays
// missing.
TEST_F(AdminHeal, DryRunChangesNothingOnDisk) {
    ASSERT_TRUE(testing::putText(*sets, "photos", "a.jpg", "pixels").ok());
    const std::string lost = part(3, "photos", "a.jpg");
    std::filesystem::remove(lost);
    answer start = heal("photos", "", R"({"recursive":true,"dryRun":true})");
    ASSERT_EQ(start.status, 200) << start.body;
    nlohmann::json items;
    nlohmann::json st = pollUntilEnded("photos", start.json().value("clientToken", ""), items);
    EXPECT_EQ(st["Summary"], "finished");
    EXPECT_EQ(st["Settings"]["dryRun"], true);
    const nlohmann::json* obj = findItem(items, "object", "photos", "a.jpg");
    ASSERT_TRUE(obj);
    EXPECT_FALSE(std::filesystem::exists(lost));
}

TEST_F(AdminHeal, RefusalsAndStatusErrors) {
    struct Case {
        std::string path, query, body;
        int status;
        std::string code;
    };
    // %5C is an encoded backslash, which object names may not contain. A token together with
    // forceStart is refused as a contradiction, before the unknown token is looked at. forceStop
    // without a token still needs a JSON body, so an empty one is a parse error.
    const std::vector<Case> cases = {
        {"", "", "", 400, "XVorexRequestBodyParse"},
        {".vorex.sys", "", "{}", 400, "InvalidBucketName"},
        {"photos/a%5Cb", "", "{}", 400, "XVorexInvalidObjectName"},
        {"photos", "clientToken=nope", "", 400, "XVorexHealNoSuchProcess"},
        {"photos", "clientToken=nope&forceStart", "", 400, "InvalidRequest"},
        {"photos", "forceStop", "", 400, "XVorexRequestBodyParse"},
    };
    for (const auto& c : cases) {
        answer a = heal(c.path, c.query, c.body);
        EXPECT_EQ(a.status, c.status) << c.path << "?" << c.query << " " << a.body;
        EXPECT_EQ(a.code(), c.code) << c.path << "?" << c.query << " " << a.body;
        EXPECT_EQ(a.header.Get("Content-Type"), "application/json") << c.path;
    }

    // A stop of a path without a sequence answers the token "invalid".
    answer stop = heal("photos", "forceStop", "{}");
    ASSERT_EQ(stop.status, 200) << stop.body;
    EXPECT_EQ(stop.json()["clientToken"], "invalid");
}

TEST_F(AdminHeal, OverlapsStopsAndForceStarts) {
    // A sequence that runs until its source queue closes stands in for a long heal.
    auto running = newHealSequence("photos", "", "192.0.2.9", 4, {}, false);
    // Both fields are set before the launch, so the sequence runs with them from its start.
    running->sourceCh = MakeChan<std::string>();
    running->reportProgress = false;  // its own heals leave no results; the test pushes one
    ASSERT_EQ(adminHealState()->LaunchNewHealSequence(running).code, ErrNone);

    // The empty path covers the whole deployment, so it contains "photos" and overlaps with it
    // although the two strings differ.
    answer overlap = heal("", "", "{}");
    EXPECT_EQ(overlap.status, 400) << overlap.body;
    EXPECT_EQ(overlap.code(), "XVorexHealOverlappingPaths");
    EXPECT_EQ(overlap.json()["Message"],
              "The provided heal sequence path overlaps with an existing heal path: photos");
    EXPECT_EQ(overlap.json().size(), 5u) << overlap.body;

    // The very same path gets a different refusal from an overlapping one, and its message ends
    // with the token of the running sequence.
    answer busy = heal("photos", "", "{}");
    EXPECT_EQ(busy.code(), "XVorexHealAlreadyRunning") << busy.body;
    EXPECT_TRUE(busy.json().value("Message", "").ends_with("token is " + running->clientToken)) << busy.body;

    // A client that lost its token gets the running sequence's once it holds results.
    ASSERT_FALSE(running->pushHealResultItem({}));
    answer pickUp = heal("photos", "", "{}");
    ASSERT_EQ(pickUp.status, 200) << pickUp.body;
    EXPECT_EQ(pickUp.json()["clientToken"], running->clientToken);
    EXPECT_EQ(pickUp.json()["clientAddress"], "192.0.2.9");

    // A wrong token must not use up results: the one item pushed above is still there for the next
    // poll.
    answer wrong = heal("photos", "clientToken=" + running->clientToken + "x");
    EXPECT_EQ(wrong.code(), "XVorexHealInvalidClientToken");
    answer status = heal("photos", "clientToken=" + running->clientToken);
    EXPECT_EQ(status.json()["Items"].size(), 1u) << status.body;
    // The poll before took the single item, so this one finds none and Items is null.
    EXPECT_TRUE(heal("photos", "clientToken=" + running->clientToken).json()["Items"].is_null());

    // A force start stops the old sequence and starts anew.
    answer forced = heal("photos", "forceStart", "{}");
    ASSERT_EQ(forced.status, 200) << forced.body;
    const std::string newToken = forced.json().value("clientToken", "");
    EXPECT_NE(newToken, running->clientToken);
    // The queue is still open here, so the end can come from the force start alone. Closing it
    // afterwards lets the old sequence's reader finish.
    EXPECT_TRUE(running->hasEnded());
    running->sourceCh->Close();

    // A stop answers the stopped sequence's token and unregisters it.
    answer stopped = heal("photos", "forceStop&clientToken=" + newToken);
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(stopped.json()["clientToken"], newToken);
    EXPECT_FALSE(adminHealState()->getHealSequence("photos"));
}

TEST_F(AdminHeal, BackgroundStatusAnswersTheNodesState) {
    answer a = Do("POST", "/vorex/admin/v1/background-heal/status");
    ASSERT_EQ(a.status, 200) << a.body;
    // The whole body is compared, trailing newline included. Nothing has been scanned yet, so the
    // count is 0 and the time is the zero time.
    EXPECT_EQ(a.body, "{\"ScannedItemsCount\":0,\"LastHealActivity\":\"0001-01-01T00:00:00Z\"}\n");
    EXPECT_EQ(a.header.Get("Content-Type"), "");
    EXPECT_EQ(Do("POST", "/vorex/admin/v1/background-heal/status", sendOpts().Unsigned()).status, 403);
}

}  // namespace
}  // namespace vorex::admintest
