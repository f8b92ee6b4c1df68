/*
 * Runs the bucket calls of a four-drive erasure set and checks both the error returned and which
 * drives hold the volume afterwards. The helpers give single drives a state of their own, and
 * absent drives or injected faults then split the votes. With four drives, three agreeing answers
 * carry a create or a delete and two do not, while a lookup is content with one. Each create or
 * delete case builds a fresh set, because volumes and faults left behind would change the next
 * count.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {
namespace {

using testing::Fault;
using testing::StorageOp;
using testing::XLSet;

// Looks at the folder on disk and not through the drive, so it adds nothing to the call counters
// and also works for a drive that was set absent.
bool hasVol(const XLSet& set, int i, const std::string& vol) {
    return std::filesystem::is_directory(set.path(i, vol));
}

// Goes through the fault wrapper, so the call is counted and an injected MakeVol fault would hit
// it. A failed ASSERT leaves only this helper; the test goes on.
void makeVolOn(XLSet& set, int i, const std::string& vol) {
    ASSERT_FALSE(set.drives[size_t(i)]->MakeVol(vol));
}

// A top-level folder the drive itself would refuse to make as a volume.
void makeDirOn(XLSet& set, int i, const std::string& name) {
    ASSERT_TRUE(std::filesystem::create_directory(set.path(i, name)));
}

// The one-byte content is irrelevant: the file is there to make the volume non-empty. The name may
// contain folders, as in obj/xl.json.
void putFileOn(XLSet& set, int i, const std::string& vol, const std::string& file) {
    io::BytesReader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
    ASSERT_FALSE(set.drives[size_t(i)]->WriteAll(vol, file, r));
}

TEST(XLBucket, InvalidNamesAreRefusedBeforeAnyDrive) {
    XLSet set(4);
    // Each name breaks a bucket naming rule: an upper-case letter, two characters, adjacent dots,
    // an IP address, 64 characters where 63 is the limit, nothing at all, a leading hyphen, an
    // underscore.
    for (const std::string& name : std::vector<std::string>{"Bucket", "ab", "a..b", "192.168.1.1",
                                                            std::string(64, 'a'), "", "-ab", "a_b"}) {
        Error err = set.xl.MakeBucketWithLocation(Context::Background(), name, "");
        EXPECT_NE(err.As<BucketNameInvalid>(), nullptr) << name << ": " << err.Message();
    }
    // The wrapper counts a call even when a fault answers it, so zero means that no online drive
    // was asked.
    for (const auto& d : set.drives) EXPECT_EQ(d->calls(StorageOp::MakeVol), 0);
}

TEST(XLBucket, CreateNeedsAMajorityAndUndoesItsOwnVolumes) {
    {
        XLSet set(4);
        set.setAbsent(3);
        // Three of four drives make the volume, which is enough, and the absent one causes no
        // error.
        EXPECT_FALSE(set.xl.MakeBucketWithLocation(Context::Background(), "bucket", ""));
        for (int i = 0; i < 3; i++) EXPECT_TRUE(hasVol(set, i, "bucket"));
    }
    {
        XLSet set(4);
        set.setAbsent(2);
        set.setAbsent(3);
        Error err = set.xl.MakeBucketWithLocation(Context::Background(), "bucket", "");
        EXPECT_NE(err.As<InsufficientWriteQuorum>(), nullptr) << err.Message();
        // Two successes are too few, so the volumes made on drives 0 and 1 must be gone again.
        // Drives 2 and 3 never had one.
        for (int i = 0; i < 4; i++) EXPECT_FALSE(hasVol(set, i, "bucket")) << i;
    }
    {
        // Two drives had the bucket: they keep it; the two volumes this call
        // made are removed again.
        XLSet set(4);
        makeVolOn(set, 0, "bucket");
        makeVolOn(set, 1, "bucket");
        Error err = set.xl.MakeBucketWithLocation(Context::Background(), "bucket", "");
        EXPECT_NE(err.As<InsufficientWriteQuorum>(), nullptr) << err.Message();
        EXPECT_TRUE(hasVol(set, 0, "bucket"));
        EXPECT_TRUE(hasVol(set, 1, "bucket"));
        EXPECT_FALSE(hasVol(set, 2, "bucket"));
        EXPECT_FALSE(hasVol(set, 3, "bucket"));
    }
    {
        XLSet set(4);
        ASSERT_FALSE(set.xl.MakeBucketWithLocation(Context::Background(), "bucket", ""));
        // All four drives now report the volume as present. That agreement gives BucketExists
        // instead of a quorum error, and the undo must not touch the existing volumes.
        Error err = set.xl.MakeBucketWithLocation(Context::Background(), "bucket", "");
        EXPECT_NE(err.As<BucketExists>(), nullptr) << err.Message();
        for (int i = 0; i < 4; i++) EXPECT_TRUE(hasVol(set, i, "bucket"));
    }
    {
        // Drives that refuse or fail are not counted either way.
        XLSet set(4);
        // These faults have no limit and answer without reaching the drive. Only drives 2 and 3
        // make the volume, and both lose it again in the undo.
        set.drives[0]->inject(Fault::Fail({StorageOp::MakeVol}, errDiskAccessDenied));
        set.drives[1]->inject(Fault::Fail({StorageOp::MakeVol}, errFaultyDisk));
        Error err = set.xl.MakeBucketWithLocation(Context::Background(), "bucket", "");
        EXPECT_NE(err.As<InsufficientWriteQuorum>(), nullptr) << err.Message();
        for (int i = 0; i < 4; i++) EXPECT_FALSE(hasVol(set, i, "bucket")) << i;
    }
}

TEST(XLBucket, LookUp) {
    XLSet set(4);
    ASSERT_FALSE(set.xl.MakeBucketWithLocation(Context::Background(), "bucket", ""));
    auto info = set.xl.GetBucketInfo(Context::Background(), "bucket");
    ASSERT_TRUE(info.ok()) << info.err().Message();
    EXPECT_EQ(info->Name, "bucket");
    EXPECT_FALSE(info->Created.IsZero());

    // Three drives without the volume and one absent.
    set.setAbsent(0);
    // The three drives that answer agree that the volume is missing, so the caller gets
    // BucketNotFound and not the absent drive's error.
    auto missing = set.xl.GetBucketInfo(Context::Background(), "other");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.err().As<BucketNotFound>(), nullptr) << missing.err().Message();

    // One drive that still answers is enough.
    set.setAbsent(1);
    set.setAbsent(2);
    EXPECT_TRUE(set.xl.GetBucketInfo(Context::Background(), "bucket").ok());

    // No drive at all: the drive error passes unchanged.
    set.setAbsent(3);
    auto none = set.xl.GetBucketInfo(Context::Background(), "bucket");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.err(), errDiskNotFound);
}

TEST(XLBucket, ListingTakesTheFirstDriveWithBucketsAndHidesReservedNames) {
    XLSet set(4);
    for (int i = 2; i < 4; i++) {
        // Made out of order, so the checks below also show that the list comes back sorted.
        for (auto v : {"beta", "alpha", "vorex"}) makeVolOn(set, i, v);
        // Neither is a valid bucket name, one for its capital and one for its length, so both must
        // stay out of the list.
        for (auto v : {"Upper", "ab"}) makeDirOn(set, i, v);
    }
    for (int i = 0; i < 2; i++) makeVolOn(set, i, "vorex");  // nothing a client may see
    for (int round = 0; round < 8; round++) {                // the walk's start rotates with the clock
        auto list = set.xl.ListBuckets(Context::Background());
        ASSERT_TRUE(list.ok()) << list.err().Message();
        // Two names in all: buckets held by both drives 2 and 3 are listed once.
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0].Name, "alpha");
        EXPECT_EQ((*list)[1].Name, "beta");
    }

    XLSet empty(4);
    // Drives that answer but hold no buckets give an empty list and no error.
    auto none = empty.xl.ListBuckets(Context::Background());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    // With every drive failing there is no answer to fall back on, so the drive error itself must
    // come out, not an empty list.
    for (int i = 0; i < 4; i++)
        empty.drives[size_t(i)]->inject(Fault::Fail({StorageOp::ListVols}, errFaultyDisk));
    auto failed = empty.xl.ListBuckets(Context::Background());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.err(), errFaultyDisk);
}

TEST(XLBucket, DeleteUnderQuorum) {
    const auto ctx = Context::Background();
    {
        XLSet set(4);
        ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
        // With an entry on every drive none can delete its volume, and the files must survive the
        // attempt.
        for (int i = 0; i < 4; i++) putFileOn(set, i, "bucket", "obj/xl.json");
        Error err = set.xl.DeleteBucket(ctx, "bucket");
        EXPECT_NE(err.As<BucketNotEmpty>(), nullptr) << err.Message();
        for (int i = 0; i < 4; i++) EXPECT_TRUE(std::filesystem::exists(set.path(i, "bucket/obj/xl.json")));
    }
    {
        // Three hold entries, one deletes its empty volume: no undo.
        XLSet set(4);
        ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
        for (int i = 0; i < 3; i++) putFileOn(set, i, "bucket", "obj/xl.json");
        // Three refusals make the quorum, so the result is BucketNotEmpty although drive 3 did
        // delete.
        Error err = set.xl.DeleteBucket(ctx, "bucket");
        EXPECT_NE(err.As<BucketNotEmpty>(), nullptr) << err.Message();
        EXPECT_FALSE(hasVol(set, 3, "bucket"));
    }
    {
        // A minority copy with entries goes once the quorum deleted the bucket.
        XLSet set(4);
        ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
        putFileOn(set, 0, "bucket", "a/b/xl.json");
        putFileOn(set, 0, "bucket", "c");
        // Leftover upload folders of the bucket on the same drive. The delete must remove this
        // bucket's folder there but keep the multipart volume that contains it.
        makeVolOn(set, 0, std::string(systemMultipartVolume) + "/bucket/upload");
        EXPECT_FALSE(set.xl.DeleteBucket(ctx, "bucket"));
        for (int i = 0; i < 4; i++) EXPECT_FALSE(hasVol(set, i, "bucket")) << i;
        EXPECT_FALSE(hasVol(set, 0, std::string(systemMultipartVolume) + "/bucket"));
        EXPECT_TRUE(hasVol(set, 0, std::string(systemMultipartVolume)));
    }
    {
        // Two and two: no quorum, the volume is made again on every drive.
        XLSet set(4);
        ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
        putFileOn(set, 0, "bucket", "x");
        putFileOn(set, 1, "bucket", "x");
        // Drives 2 and 3 delete their empty volumes while 0 and 1 refuse. Neither side reaches
        // three, so the two deleted volumes have to come back.
        Error err = set.xl.DeleteBucket(ctx, "bucket");
        EXPECT_NE(err.As<InsufficientWriteQuorum>(), nullptr) << err.Message();
        for (int i = 0; i < 4; i++) EXPECT_TRUE(hasVol(set, i, "bucket")) << i;
    }
    {
        // Absent drives: no quorum, recreated on the present ones.
        XLSet set(4);
        ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
        set.setAbsent(2);
        set.setAbsent(3);
        Error err = set.xl.DeleteBucket(ctx, "bucket");
        EXPECT_NE(err.As<InsufficientWriteQuorum>(), nullptr) << err.Message();
        // Drives 0 and 1 had their volumes deleted and made again; 2 and 3 still have theirs
        // because no call reached them.
        for (int i = 0; i < 4; i++) EXPECT_TRUE(hasVol(set, i, "bucket")) << i;
    }
    {
        XLSet set(4);
        // Every drive reports the volume as missing, which gives BucketNotFound and not a quorum
        // error.
        Error err = set.xl.DeleteBucket(ctx, "missing");
        EXPECT_NE(err.As<BucketNotFound>(), nullptr) << err.Message();
    }
}

TEST(XLBucket, FeatureQuestionsAndPolicyRemovalThroughTheSet) {
    XLSet set(4);
    EXPECT_TRUE(set.xl.IsNotificationSupported());
    EXPECT_TRUE(set.xl.IsListenBucketSupported());
    EXPECT_TRUE(set.xl.IsEncryptionSupported());
    EXPECT_TRUE(set.xl.IsCompressionSupported());
    // The name is checked before the set is asked for anything.
    Error err = set.xl.DeleteBucketPolicy(Context::Background(), "..");
    EXPECT_NE(err.As<BucketNameInvalid>(), nullptr) << err.Message();
}

}  // namespace
}  // namespace vorex
