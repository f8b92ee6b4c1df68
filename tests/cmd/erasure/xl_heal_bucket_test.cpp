/*
 * Heals buckets on sets of three or four drives kept in directories and compares the reported
 * states with the directories really there. Damage comes in three forms: a bucket directory
 * removed behind the set's back, a drive marked absent, and an error injected into one storage
 * call, which stays in force for later calls of the same test. HealBucket is asked through the
 * set, while healBucket and listAllBuckets are called directly on getDisks(), to pass a quorum by
 * hand or to see the per-bucket drive counts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/erasure/xl_heal.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::StorageOp;
using testing::XLSet;

const auto ctx = Context::Background();

std::vector<std::string> states(const vadmin::HealDrives& d) {
    std::vector<std::string> out;
    for (const auto& e : d.Drives) out.push_back(e.State);
    return out;
}

using S = std::vector<std::string>;

bool hasBucket(const XLSet& set, int i) {
    return fs::is_directory(set.path(i, "bucket"));
}

// After tells what was achieved, so a real heal ends in four times "ok" in these cases, while a
// dry run repeats Before and leaves the disks alone.
TEST(XLHealBucket, MissingVolumesAreMadeOutsideADryRun) {
    struct Case {
        const char* name;
        std::vector<int> missing;
        bool dryRun;
        S before, after;
    };
    const std::vector<Case> cases = {
        {"present everywhere", {}, false, S(4, "ok"), S(4, "ok")},
        {"missing on one", {2}, false, {"ok", "ok", "missing", "ok"}, S(4, "ok")},
        {"missing on one, dry run", {2}, true, {"ok", "ok", "missing", "ok"}, {"ok", "ok", "missing", "ok"}},
        {"missing everywhere", {0, 1, 2, 3}, false, S(4, "missing"), S(4, "ok")},
    };
    for (const auto& c : cases) {
        XLSet set(4);
        ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
        // Takes away an empty directory only and throws on a full one, which suffices here as
        // nothing was put into the bucket.
        for (int i : c.missing) fs::remove(set.path(i, "bucket"));
        auto r = set.xl.HealBucket(ctx, "bucket", c.dryRun, false);
        ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
        EXPECT_EQ(r.result.Type, "bucket") << c.name;
        EXPECT_EQ(r.result.Bucket, "bucket") << c.name;
        EXPECT_EQ(r.result.DiskCount, 4) << c.name;
        EXPECT_EQ(r.result.ObjectSize, 0) << c.name;
        EXPECT_EQ(states(r.result.Before), c.before) << c.name;
        EXPECT_EQ(states(r.result.After), c.after) << c.name;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r.result.After.Drives[size_t(i)].Endpoint, set.drives[size_t(i)]->String());
            EXPECT_EQ(hasBucket(set, i), c.after[size_t(i)] == "ok") << c.name << " " << i;
        }
    }
}

// DiskCount stays 4, the size of the set, while both lists skip the absent drive, so a list
// position is not a slot number: with drive 1 gone, entry 1 is drive 2.
TEST(XLHealBucket, AbsentDrivesAreNotListedNorCounted) {
    XLSet set(4);
    ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
    fs::remove(set.path(3, "bucket"));
    set.setAbsent(1);
    auto r = set.xl.HealBucket(ctx, "bucket", false, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.result.DiskCount, 4);
    ASSERT_EQ(r.result.Before.Drives.size(), 3u);
    EXPECT_EQ(states(r.result.Before), S({"ok", "ok", "missing"}));
    EXPECT_EQ(states(r.result.After), S({"ok", "ok", "ok"}));
    EXPECT_EQ(r.result.Before.Drives[1].Endpoint, set.drives[2]->String());
}

TEST(XLHealBucket, FailingDrivesAreCorrupt) {
    // A faulty drive is ignored by the reduction; any other error counts.
    XLSet set(4);
    ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
    set.drives[0]->inject(Fault::Fail({StorageOp::StatVol}, errFaultyDisk));
    auto r = set.xl.HealBucket(ctx, "bucket", false, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(states(r.result.Before), S({"corrupt", "ok", "ok", "ok"}));
    EXPECT_EQ(states(r.result.After), S({"corrupt", "ok", "ok", "ok"}));

    const Error odd = Error::New("odd failure");
    for (int i = 1; i < 3; i++) set.drives[size_t(i)]->inject(Fault::Fail({StorageOp::StatVol}, odd));
    // The fault on drive 0 is still active, so only drive 3 answers, one success against the
    // quorum of 3. The states come back filled in despite the error.
    auto q = healBucket(ctx, set.xl.getDisks(), "bucket", 3, false);
    EXPECT_EQ(q.err, errWriteQuorum);
    EXPECT_EQ(states(q.result.Before), S({"corrupt", "corrupt", "corrupt", "ok"}));
}

// Two of four drives are below the write quorum of 3. The undo must touch only the volumes made by
// the failing call; removing those that were there before would destroy good buckets.
TEST(XLHealBucket, MissedQuorumKeepsExistingVolumesAndUndoesNewOnes) {
    XLSet set(4);
    ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
    set.setAbsent(0);
    set.setAbsent(1);
    auto r = set.xl.HealBucket(ctx, "bucket", false, false);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err, errWriteQuorum);
    EXPECT_EQ(r.err.Message(), "Write failed. Insufficient number of disks online");
    EXPECT_EQ(r.result.Type, "bucket");
    EXPECT_EQ(states(r.result.Before), S({"ok", "ok"}));
    EXPECT_TRUE(hasBucket(set, 2));
    EXPECT_TRUE(hasBucket(set, 3));

    // One drive held it, one lacked it: the one made here goes again.
    fs::remove(set.path(3, "bucket"));
    auto q = healBucket(ctx, set.xl.getDisks(), "bucket", 3, false);
    EXPECT_EQ(q.err, errWriteQuorum);
    // After shows what was reached before the undo, so drive 3 reads "ok" although its new
    // directory is gone again; the error has to be read first.
    EXPECT_EQ(states(q.result.After), S({"ok", "ok"}));
    EXPECT_TRUE(hasBucket(set, 2));
    EXPECT_FALSE(hasBucket(set, 3));
}

TEST(XLHealBucket, ListAllBucketsCountsDrives) {
    XLSet set(3);
    for (const char* b : {"alpha", "beta"}) ASSERT_FALSE(set.drives[0]->MakeVol(b));
    ASSERT_FALSE(set.drives[1]->MakeVol("beta"));
    ASSERT_FALSE(set.drives[2]->MakeVol("beta"));
    auto all = listAllBuckets(set.xl.getDisks());
    ASSERT_FALSE(all.err);
    EXPECT_EQ(all.bucketsOcc, (std::map<std::string, int>{{"alpha", 1}, {"beta", 3}}));
    ASSERT_EQ(all.buckets.size(), 2u);
    EXPECT_EQ(all.buckets["beta"].Name, "beta");

    // A drive that is gone is skipped; any other failure ends the listing.
    set.drives[0]->inject(Fault::Fail({StorageOp::ListVols}, errDiskNotFound));
    set.drives[1]->inject(Fault::Fail({StorageOp::ListVols}, errFaultyDisk));
    auto skipped = listAllBuckets(set.xl.getDisks());
    ASSERT_FALSE(skipped.err);
    // Drives 0 and 1 drop out, which takes alpha away altogether, as only drive 0 held it, and
    // brings beta from 3 down to 1.
    EXPECT_EQ(skipped.bucketsOcc, (std::map<std::string, int>{{"beta", 1}}));
    const Error odd = Error::New("odd failure");
    set.drives[2]->inject(Fault::Fail({StorageOp::ListVols}, odd));
    auto failed = listAllBuckets(set.xl.getDisks());
    EXPECT_EQ(failed.err, odd);
    EXPECT_TRUE(failed.buckets.empty());
    EXPECT_TRUE(failed.bucketsOcc.empty());
}

// Declining takes two shapes: the format calls fail with NotImplemented, while the listings and
// HealObjects succeed with nothing done, so a caller cannot tell the latter from a set without
// damage.
TEST(XLHealBucket, OperationsOneSetDeclines) {
    XLSet set(4);
    EXPECT_NE(set.xl.ReloadFormat(ctx, false).As<NotImplemented>(), nullptr);
    auto hf = set.xl.HealFormat(ctx, true);
    ASSERT_TRUE(hf.err);
    EXPECT_NE(hf.err.As<NotImplemented>(), nullptr);
    auto lb = set.xl.ListBucketsHeal(ctx);
    ASSERT_TRUE(lb.ok());
    EXPECT_TRUE(lb->empty());
    auto lo = set.xl.ListObjectsHeal(ctx, "bucket", "", "", "", 1000);
    ASSERT_TRUE(lo.ok());
    EXPECT_FALSE(lo->IsTruncated);
    EXPECT_TRUE(lo->Objects.empty());
    EXPECT_TRUE(lo->Prefixes.empty());
    int called = 0;
    EXPECT_FALSE(set.xl.HealObjects(ctx, "bucket", "", [&](const std::string&, const std::string&) {
        called++;
        return Error{};
    }));
    EXPECT_EQ(called, 0);
}

}  // namespace
}  // namespace vorex
