#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/format_heal.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/sets/xl_sets_test_util.h"

namespace vorex {
namespace {

using testing::eventually;
using testing::getText;
using testing::putText;
using testing::readText;
using testing::SetsDrives;

const Context bg = Context::Background();

void wipe(const SetsDrives& d, int drive) {
    for (const auto& e : std::filesystem::directory_iterator(d.drives.path(drive))) {
        std::filesystem::remove_all(e.path());
    }
}

// Every file of a drive by its path below the drive; with or without the
// system volume.
// What an object's file holds apart from the shard key of its drive, which
// a rebuilt shard file gets anew: a shard file's shards without their
// digests (sets of 2 data drives), an xl.json without the checksums' keys.
std::string withoutShardKey(const std::string& rel, const std::string& content) {
    if (rel.ends_with("/xl.json")) return std::regex_replace(content, std::regex(R"(,"hash":"[0-9a-f]*")"), "");
    if (rel.find("/part.") == std::string::npos) return content;
    const size_t shard = size_t(erasureBlockSize / 2);
    std::string out;
    for (size_t at = 0; at < content.size(); at += 32 + shard) {
        if (at + 32 < content.size()) out += content.substr(at + 32, shard);
    }
    return out;
}

// The files under a drive; without the meta bucket, as withoutShardKey has them.
std::map<std::string, std::string> files(const SetsDrives& d, int drive, bool withSystem) {
    std::map<std::string, std::string> out;
    const std::filesystem::path root = d.drives.path(drive);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = std::filesystem::relative(e.path(), root);
        if (!withSystem && rel.rfind(".vorex.sys", 0) == 0) continue;
        out[rel] = e.is_regular_file() ? readText(e.path()) : "<dir>";
        if (!withSystem && e.is_regular_file()) out[rel] = withoutShardKey(rel, out[rel]);
    }
    return out;
}

std::map<std::string, std::string> allFiles(const SetsDrives& d) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < static_cast<int>(d.drives.endpoints.size()); i++) {
        for (auto& [rel, content] : files(d, i, true)) out[std::to_string(i) + "/" + rel] = content;
    }
    return out;
}

std::vector<std::string> states(const std::vector<vadmin::HealDriveInfo>& drives) {
    std::vector<std::string> out;
    for (const auto& d : drives) out.push_back(d.State);
    return out;
}

// Every handle of every endpoint is closed except the one in its slot.
void expectOnlySlotHandlesOpen(SetsDrives& d, xlSets& sets) {
    for (int s = 0; s < d.setCount; s++) {
        const StorageDisks slots = sets.GetDisks(s)();
        for (int j = 0; j < d.perSet; j++) {
            const auto i = static_cast<size_t>(s * d.perSet + j);
            for (const auto& h : d.handles(i)) {
                const bool inSlot = slots[static_cast<size_t>(j)].get() == h.get();
                EXPECT_EQ(h->closed.load(), !inSlot) << "drive " << i;
            }
        }
    }
}

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + (i * 31) % 251);
    return s;
}

TEST(XLSetsFormatHeal, WipedDriveIsHealedThenItsBucketsAndObjectsByteForByte) {
    SetsDrives d(1, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    // A second server's view of the same drives, through handles of its own.
    auto otherOpts = d.options();
    otherOpts.newStorage = d.drives.factory();
    auto other = d.make(otherOpts);
    ASSERT_TRUE(other);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    const std::map<std::string, std::string> objects = {
        {"a.txt", "alpha"}, {"dir/b.bin", pattern(300 * 1024, 'b')}, {"empty", ""}};
    for (const auto& [name, data] : objects) ASSERT_TRUE(putText(*sets, "bucket", name, data).ok()) << name;
    const auto content = files(d, 1, false);
    const auto original = sets->Format();

    wipe(d, 1);
    const auto wiped = allFiles(d);
    auto dry = sets->HealFormat(bg, true);
    ASSERT_FALSE(dry.err) << dry.err.Message();
    EXPECT_EQ(allFiles(d), wiped) << "a dry run writes nothing";
    EXPECT_EQ(sets->Format(), original);
    EXPECT_EQ(states(dry.result.Before.Drives), (std::vector<std::string>{"ok", "missing", "ok", "ok"}));
    EXPECT_EQ(states(dry.result.After.Drives), std::vector<std::string>(4, "ok"));

    auto real = sets->HealFormat(bg, false);
    ASSERT_FALSE(real.err) << real.err.Message();
    EXPECT_EQ(real.result.Type, "metadata");
    EXPECT_EQ(real.result.Detail, "disk-format");
    EXPECT_EQ(states(real.result.Before.Drives), states(dry.result.Before.Drives));
    EXPECT_EQ(states(real.result.After.Drives), states(dry.result.After.Drives));
    for (size_t i : {0, 2, 3}) EXPECT_EQ(real.result.After.Drives[i].UUID, dry.result.After.Drives[i].UUID);

    // The new UUID takes the wiped drive's old position; the others stay.
    auto expected = original.XL.Sets;
    expected[0][1] = real.result.After.Drives[1].UUID;
    EXPECT_NE(expected[0][1], original.XL.Sets[0][1]);
    EXPECT_EQ(sets->Format().XL.Sets, expected);
    EXPECT_EQ(sets->Format().ID, original.ID);
    ASSERT_TRUE(sets->GetDisks(0)()[1]);
    expectOnlySlotHandlesOpen(d, *sets);

    auto bucket = sets->HealBucket(bg, "bucket", false, false);
    ASSERT_FALSE(bucket.err) << bucket.err.Message();
    EXPECT_EQ(states(bucket.result.After.Drives), std::vector<std::string>(4, "ok"));
    for (const auto& [name, data] : objects) {
        auto healed = sets->HealObject(bg, "bucket", name, false, false, vadmin::HealScanMode::HealNormalScan);
        ASSERT_FALSE(healed.err) << name << ": " << healed.err.Message();
    }
    EXPECT_EQ(files(d, 1, false), content);
    for (const auto& [name, data] : objects) EXPECT_EQ(*getText(*sets, "bucket", name), data) << name;

    // The other server still uses the old layout until it reloads.
    EXPECT_EQ(other->Format(), original);
    ASSERT_FALSE(other->ReloadFormat(bg, false));
    EXPECT_EQ(other->Format(), sets->Format());
    for (int j = 0; j < 4; j++) EXPECT_TRUE(other->GetDisks(0)()[static_cast<size_t>(j)]) << j;
    for (const auto& [name, data] : objects) EXPECT_EQ(*getText(*other, "bucket", name), data) << name;

    auto again = sets->HealFormat(bg, false);
    EXPECT_EQ(again.err, errNoHealRequired);
    EXPECT_EQ(again.err.Message(), "No healing is required");
}

// Bucket operations between the wipe and the format heal leave the wiped
// drive alone: a bucket folder on it would make it a drive of something
// else for format healing, for good.
TEST(XLSetsFormatHeal, BucketOperationsLeaveAWipedDriveToFormatHeal) {
    SetsDrives d(1, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    const std::map<std::string, std::string> objects = {{"a.txt", "alpha"}, {"dir/b.bin", pattern(70 * 1024, 'b')}};
    for (const auto& [name, data] : objects) ASSERT_TRUE(putText(*sets, "bucket", name, data).ok()) << name;
    ASSERT_TRUE(putText(*sets, "bucket", "folder/", "").ok());
    auto content = files(d, 1, false);

    wipe(d, 1);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "second", ""));
    auto bucket = sets->HealBucket(bg, "bucket", false, false);
    ASSERT_TRUE(!bucket.err) << bucket.err.Message();
    auto folder = sets->HealObject(bg, "bucket", "folder/", false, false, vadmin::HealScanMode::HealNormalScan);
    ASSERT_TRUE(!folder.err) << folder.err.Message();
    ASSERT_TRUE(putText(*sets, "bucket", "later/", "").ok());
    for (const auto& [rel, data] : files(d, 1, false)) ADD_FAILURE() << "the wiped drive got " << rel;
    for (const auto& [name, data] : objects) EXPECT_EQ(*getText(*sets, "bucket", name), data) << name;

    auto healed = sets->HealFormat(bg, false);
    ASSERT_TRUE(!healed.err) << healed.err.Message();
    EXPECT_EQ(states(healed.result.After.Drives), std::vector<std::string>(4, "ok"));
    for (const std::string b : {"bucket", "second"}) {
        auto r = sets->HealBucket(bg, b, false, false);
        ASSERT_TRUE(!r.err) << b << ": " << r.err.Message();
        EXPECT_EQ(states(r.result.After.Drives), std::vector<std::string>(4, "ok")) << b;
    }
    for (const std::string name : {"a.txt", "dir/b.bin", "folder/", "later/"}) {
        auto r = sets->HealObject(bg, "bucket", name, false, false, vadmin::HealScanMode::HealNormalScan);
        ASSERT_TRUE(!r.err) << name << ": " << r.err.Message();
    }
    content["second"] = "<dir>";
    // A directory object is recreated only where its bucket is missing.
    content.erase("bucket/folder");
    const auto now = files(d, 1, false);
    for (const auto& [rel, data] : content) EXPECT_TRUE(now.contains(rel) && now.at(rel) == data) << rel;
    for (const auto& [rel, data] : now) EXPECT_TRUE(content.contains(rel)) << rel;
}

TEST(XLSetsFormatHeal, NothingToHealChangesNothingAndKeepsNoHandle) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    const auto before = allFiles(d);
    auto r = sets->HealFormat(bg, false);
    EXPECT_EQ(r.err, errNoHealRequired);
    EXPECT_EQ(r.result.Detail, "disk-format");
    EXPECT_EQ(states(r.result.Before.Drives), std::vector<std::string>(8, "ok"));
    EXPECT_EQ(states(r.result.After.Drives), std::vector<std::string>(8, "ok"));
    EXPECT_EQ(allFiles(d), before);
    EXPECT_EQ(sets->Format(), d.reference);
    expectOnlySlotHandlesOpen(d, *sets);
}

TEST(XLSetsFormatHeal, HealAfterTheServiceStoppedDoesNotWaitForTheEndedLoop) {
    SetsDrives d(1, 4);
    auto o = d.options();
    auto serviceDone = std::make_shared<Signal>();
    o.serviceDone = serviceDone;
    auto sets = d.make(o);
    ASSERT_TRUE(sets);
    serviceDone->Close();
    wipe(d, 2);
    auto r = sets->HealFormat(bg, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(sets->Format().XL.Sets[0][2], r.result.After.Drives[2].UUID);
}

// The heal stops the running reconnection loop and starts one new loop on
// the injected ticker: a drive that goes away afterwards is connected anew,
// and exactly one reconnection ticker stays armed.
TEST(XLSetsFormatHeal, HealLeavesExactlyOneRunningReconnectionLoop) {
    SetsDrives d(1, 4);
    ManualClock clock;
    auto serviceDone = std::make_shared<Signal>();
    auto o = d.options(clock, serviceDone);
    auto sets = d.make(o);
    ASSERT_TRUE(sets);
    // The reconnection ticker and the set's clean-up ticker.
    ASSERT_TRUE(eventually([&] { return clock.PendingTimers() >= 2; }));
    const size_t timers = clock.PendingTimers();

    wipe(d, 1);
    auto r = sets->HealFormat(bg, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    const auto healed = d.handles(2).back();
    ASSERT_EQ(sets->GetDisks(0)()[2].get(), healed.get()) << "the slot holds the heal's handle";

    healed->offline = true;
    auto placedAnew = [&] {
        auto slot = sets->GetDisks(0)()[2];
        return slot && slot.get() != healed.get() && sets->isConnected(d.drives.endpoints[2]);
    };
    // The new loop arms its ticker on its own task: tick until it connects,
    // for as long in real time as that task may wait for a processor.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool reconnected = false;
    while (!reconnected && std::chrono::steady_clock::now() < until) {
        clock.Advance(std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reconnected = placedAnew();
    }
    ASSERT_TRUE(reconnected) << "no reconnection loop runs after the heal";
    EXPECT_TRUE(eventually([&] { return healed->closed.load(); }));
    // The loop that ran before the heal ended: its ticker is gone.
    EXPECT_TRUE(eventually([&] { return clock.PendingTimers() == timers; })) << clock.PendingTimers();
    serviceDone->Close();
}

TEST(XLSetsFormatHeal, ReloadKeepsTheSetsOnFailure) {
    SetsDrives d(1, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    wipe(d, 0);
    d.drives.mkdir(0, "photos");
    const auto slots = sets->GetDisks(0)();
    EXPECT_EQ(sets->ReloadFormat(bg, false).Message(),
              "Disk " + d.drives.path(0) + ": " + errCorruptedFormat.Message());
    EXPECT_EQ(sets->Format(), d.reference);
    EXPECT_EQ(sets->GetDisks(0)(), slots);
    expectOnlySlotHandlesOpen(d, *sets);
}

TEST(XLSetsFormatHeal, ConcurrentReloadsLeaveOneWorkingTable) {
    SetsDrives d(1, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    WaitGroup wg;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; t++) {
        wg.Go([&] {
            for (int k = 0; k < 4; k++) {
                if (sets->ReloadFormat(bg, false)) failures++;
                // Every snapshot is a whole table of the current layout.
                const auto slots = sets->GetDisks(0)();
                if (slots.size() != 4) failures++;
            }
        });
    }
    wg.Wait();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    ASSERT_TRUE(putText(*sets, "bucket", "o", "data").ok());
    EXPECT_EQ(*getText(*sets, "bucket", "o"), "data");
    expectOnlySlotHandlesOpen(d, *sets);
}

}  // namespace
}  // namespace vorex
