// What the set's writes and reads hand to its heal queue: an object a write
// left short of a drive, and one a read found with a missing, damaged or
// outdated copy on a drive that answers; nothing for a healthy object or a
// drive that is away.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/erasure/xl_heal_queue.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/erasure/xl_test_util.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;
using testing::XLSet;
using vadmin::HealScanMode;

const auto ctx = Context::Background();

using testing::readFile;
using testing::writeFile;

// A set of 4 drives whose queue records what it is asked to heal.
struct QueuedSet {
    QueuedSet() {
        set.xl.healSoon = std::make_shared<healQueue>(
            [this](const std::string& b, const std::string& o, HealScanMode m) {
                std::lock_guard<std::mutex> l(mu);
                asked.push_back(b + "/" + o + (m == HealScanMode::HealDeepScan ? " deep" : " normal"));
                HealItemResult r;
                r.result.After.Drives.push_back({"", "", "ok"});
                return r;
            },
            healQueueOptions{});
        EXPECT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
    }
    ~QueuedSet() { set.xl.healSoon->Stop(); }

    // What the queue was asked, once `n` heals ran.
    std::vector<std::string> healed(uint64_t n) {
        EXPECT_TRUE(testing::eventually([&] { return set.xl.healSoon->Heals() >= n; }, std::chrono::seconds(60)));
        std::lock_guard<std::mutex> l(mu);
        return asked;
    }
    std::string file(int i, const std::string& rel) const { return set.path(i, "bucket/obj/" + rel); }
    // The drive holding shard 1, which every full read decodes from.
    int firstDataDrive() {
        for (int i = 0; i < 4; i++) {
            auto m = readXLMeta(ctx, *set.drives[size_t(i)], "bucket", "obj");
            if (m.ok() && m->Erasure.Index == 1) return i;
        }
        ADD_FAILURE() << "no drive holds shard 1";
        return 0;
    }

    SetDriveCount count{4};
    XLSet set{4};
    std::mutex mu;
    std::vector<std::string> asked;  // guarded by mu
};

using S = std::vector<std::string>;

TEST(XLHealSoon, AWriteThatMissedADriveIsQueued) {
    QueuedSet q;
    const std::string data = testing::randomBytes(300 * 1024, 5);
    ASSERT_TRUE(q.set.put("bucket", "whole", data).ok());
    q.set.setAbsent(3);
    ASSERT_TRUE(q.set.put("bucket", "obj", data).ok());
    q.set.setAbsent(3, false);
    EXPECT_EQ(q.healed(1), S({"bucket/obj normal"}));
}

TEST(XLHealSoon, AReadThatMetABadCopyIsQueued) {
    struct Case {
        const char* what;
        std::function<void(QueuedSet&)> damage;
        std::string asked;  // empty: nothing
    };
    const std::vector<Case> cases = {
        {"healthy", [](QueuedSet&) {}, ""},
        {"a drive away", [](QueuedSet& q) { q.set.setAbsent(q.firstDataDrive()); }, ""},
        {"xl.json gone", [](QueuedSet& q) { fs::remove(q.file(q.firstDataDrive(), "xl.json")); },
         "bucket/obj normal"},
        {"xl.json unreadable", [](QueuedSet& q) { writeFile(q.file(q.firstDataDrive(), "xl.json"), "{nope"); },
         "bucket/obj normal"},
        {"a flipped byte in a data shard",
         [](QueuedSet& q) {
             const std::string f = q.file(q.firstDataDrive(), "part.1");
             std::string b = readFile(f);
             b[40] = char(b[40] ^ 1);
             writeFile(f, b);
         },
         "bucket/obj deep"},
        {"a data shard gone", [](QueuedSet& q) { fs::remove(q.file(q.firstDataDrive(), "part.1")); },
         "bucket/obj deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QueuedSet q;
        const std::string data = testing::randomBytes(300 * 1024, 6);
        ASSERT_TRUE(q.set.put("bucket", "obj", data).ok());
        c.damage(q);
        auto got = q.set.get("bucket", "obj");
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_TRUE(*got == data);
        // A marker read after it: once it is healed, whatever the first read queued was healed first.
        q.set.xl.healSoon->Add("bucket", "marker", HealScanMode::HealNormalScan);
        S want;
        if (!c.asked.empty()) want.push_back(c.asked);
        want.push_back("bucket/marker normal");
        EXPECT_EQ(q.healed(want.size()), want);
    }
}

}  // namespace
}  // namespace vorex
