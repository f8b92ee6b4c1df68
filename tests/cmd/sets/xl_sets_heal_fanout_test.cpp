/*
 * Heals buckets and objects through an xlSets built over real directories, two sets of four
 * drives. The bucket tests make a bucket, delete its directory on some drives or cut a drive off,
 * then check the merged Before and After reports, the error and what is left on disk. Drives are
 * numbered across the sets, so slot j of set s is drive 4*s+j, and a cut-off drive has to be
 * chosen before make() runs. The last two tests cover the merged list of buckets to heal and the
 * walk that hands object names to a callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/sets/xl_sets_test_util.h"

namespace vorex {
namespace {

using testing::nameInSet;
using testing::putText;
using testing::SetsDrives;

const Context bg = Context::Background();

int countState(const std::vector<vadmin::HealDriveInfo>& drives, const std::string& state) {
    int n = 0;
    for (const auto& d : drives) n += d.State == state ? 1 : 0;
    return n;
}

TEST(XLSetsHealBucket, EveryDriveOfEverySetIsReported) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "photos", ""));
    // Set 1, slot 3 is drive 1*4+3 = 7, the index at which the Before report is checked further
    // down.
    std::filesystem::remove_all(d.path(1, 3, "photos"));
    auto r = sets->HealBucket(bg, "photos", false, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.result.Type, "bucket");
    EXPECT_EQ(r.result.Bucket, "photos");
    EXPECT_EQ(r.result.DiskCount, 8);
    EXPECT_EQ(r.result.SetCount, 2);
    ASSERT_EQ(r.result.Before.Drives.size(), 8u);
    ASSERT_EQ(r.result.After.Drives.size(), 8u);
    EXPECT_EQ(countState(r.result.Before.Drives, "missing"), 1);
    EXPECT_EQ(r.result.Before.Drives[7].Endpoint, d.path(1, 3));
    EXPECT_EQ(countState(r.result.After.Drives, "ok"), 8);
    EXPECT_TRUE(std::filesystem::is_directory(d.path(1, 3, "photos")));
}

TEST(XLSetsHealBucket, HalfTheDrivesOkAfterIsAWriteQuorumError) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "photos", ""));
    for (int s = 0; s < 2; s++) {
        for (int j = 0; j < 2; j++) std::filesystem::remove_all(d.path(s, j, "photos"));
    }
    // A dry run leaves the four drives without the bucket: 4 of 8 "ok".
    auto dry = sets->HealBucket(bg, "photos", true, false);
    // Four of eight is exactly half, and half is not enough, so the dry run reports an error
    // although it changed nothing.
    ASSERT_TRUE(dry.err);
    EXPECT_TRUE(dry.err.As<InsufficientWriteQuorum>()) << dry.err.Message();
    // The report comes with the error: the admin heal shows both.
    EXPECT_EQ(dry.result.Before.Drives.size(), 8u);
    EXPECT_EQ(dry.result.GetOnlineCounts().after, 4);
    EXPECT_FALSE(std::filesystem::exists(d.path(0, 0, "photos")));

    auto real = sets->HealBucket(bg, "photos", false, false);
    // The verdict rests on the state after healing: starting from the same four good drives is no
    // error once all eight hold the bucket.
    ASSERT_FALSE(real.err) << real.err.Message();
    EXPECT_EQ(real.result.GetOnlineCounts().before, 4);
    EXPECT_EQ(real.result.GetOnlineCounts().after, 8);
}

TEST(XLSetsHealBucket, DriveMissingFromTheSetsAnswerIsAddedOffline) {
    SetsDrives d(2, 4);
    // Drive 5 is set 1, slot 1. The three drives left in that set still suffice to create the
    // bucket.
    d.unreachable[5] = true;
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "photos", ""));
    auto r = sets->HealBucket(bg, "photos", false, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.result.After.Drives.size(), 8u);
    // The drive that no set reported is appended after the seven that were, so it is found at the
    // back and not at index 5.
    EXPECT_EQ(r.result.After.Drives.back().Endpoint, d.drives.path(5));
    EXPECT_EQ(r.result.After.Drives.back().State, "offline");
    EXPECT_EQ(r.result.After.Drives.back().UUID, "");
    EXPECT_EQ(countState(r.result.After.Drives, "ok"), 7);
    EXPECT_EQ(countState(r.result.Before.Drives, "offline"), 1);
}

// A drive of another node that no set reported is added under its full
// URL; the local drives the sets did report are not added again.
TEST(XLSetsHealBucket, RemoteDriveMissingFromTheSetsAnswerIsAddedUnderItsURL) {
    SetsDrives d(2, 4);
    auto& remote = d.drives.endpoints[6];
    // The endpoint is altered before make(), because the sets are built from these endpoints.
    remote.IsLocal = false;
    remote.URL.Scheme = "http";
    remote.URL.Host = "node2:9000";
    d.unreachable[6] = true;
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "photos", ""));
    auto r = sets->HealBucket(bg, "photos", false, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.result.Before.Drives.size(), 8u);
    ASSERT_EQ(r.result.After.Drives.size(), 8u);
    const vadmin::HealDriveInfo want{"", "http://node2:9000" + d.drives.path(6), "offline"};
    for (const auto* drives : {&r.result.Before.Drives, &r.result.After.Drives}) {
        EXPECT_EQ(drives->back().UUID, want.UUID);
        EXPECT_EQ(drives->back().Endpoint, want.Endpoint);
        EXPECT_EQ(drives->back().State, want.State);
    }
    EXPECT_EQ(countState(r.result.After.Drives, "ok"), 7);
}

TEST(XLSetsHealBucket, ListBucketsHealMergesTheSets) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "photos", ""));
    // A bucket that only the second set's drives hold still needs healing.
    for (int j = 0; j < 4; j++) d.drives.mkdir(4 + j, "only-second");
    auto r = sets->ListBucketsHeal(bg);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    std::vector<std::string> names;
    for (const auto& b : *r) names.push_back(b.Name);
    // Sorted first, so the test does not depend on the order in which the sets' answers are
    // merged.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"only-second", "photos"}));
}

TEST(XLSetsHealObjects, VisitsEveryObjectInNameOrderAndStopsAtTheFirstFailure) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    // Objects of both sets under one prefix, and one outside it.
    const std::vector<std::string> names = {nameInSet("p/a", 0, 2), nameInSet("p/b", 1, 2), "p/c/deep"};
    // The names are written in sorted order, so the walk can be compared with them directly;
    // q/other lies outside the prefix and must not turn up.
    for (const auto& n : names) ASSERT_TRUE(putText(*sets, "bucket", n, "x").ok()) << n;
    ASSERT_TRUE(putText(*sets, "bucket", "q/other", "x").ok());

    std::vector<std::string> seen;
    ASSERT_FALSE(sets->HealObjects(bg, "bucket", "p/", [&](const std::string& bucket, const std::string& object) {
        EXPECT_EQ(bucket, "bucket");
        seen.push_back(object);
        return Error();
    }));
    EXPECT_EQ(seen, names);

    seen.clear();
    Error err = sets->HealObjects(bg, "bucket", "p/", [&](const std::string&, const std::string& object) {
        seen.push_back(object);
        // The callback fails on its second object, so the third name must not reach it.
        return seen.size() == 2 ? errFileNotFound : Error();
    });
    // The storage error comes back as an object error that names the bucket and the object it
    // arose on.
    ASSERT_TRUE(err.As<ObjectNotFound>()) << err.Message();
    EXPECT_EQ(err.Message(), "Object not found: bucket#" + names[1]);
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace vorex
