/*
 * Damages objects on a set of four drives, heals them through HealObject, and checks the reported
 * states, the files then on the drives and, where a shard was rebuilt, often a read that depends
 * on it. HealSet holds an ordinary object with a copy of its files as first written; DirSet holds
 * a directory object. Tests damage the files directly, beneath the set, or inject faults into
 * single storage calls. The locking tests take the object's lock or its heal lock themselves, wait
 * until the heal has read from each drive, and only then let it go on. Many tests also require an
 * empty temporary area, whether the heal worked or failed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/erasure/xl_heal.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/erasure/xl_test_util.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/meta_buckets.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::StorageCall;
using testing::StorageOp;
using testing::XLSet;
using vadmin::HealScanMode;

const auto ctx = Context::Background();

using testing::readFile;
using testing::writeFile;

std::vector<std::string> states(const vadmin::HealDrives& d) {
    std::vector<std::string> out;
    for (const auto& e : d.Drives) out.push_back(e.State);
    return out;
}

using S = std::vector<std::string>;

// The shard bytes of a streaming shard file of a set of 2 data drives,
// without the digests: a rebuilt file holds the same shards under digests
// keyed with its own new shard key.
std::string shardBytes(const std::string& raw) {
    // With 2 data drives, each erasure block puts half its bytes on a drive, and the file repeats
    // a 32-byte digest followed by that half.
    const size_t shard = size_t(erasureBlockSize / 2);
    std::string out;
    for (size_t at = 0; at < raw.size(); at += 32 + shard) {
        // The last shard may be short, and substr clips it. The test keeps a file that ends inside
        // a digest from making substr throw for a start beyond the end.
        if (at + 32 < raw.size()) out += raw.substr(at + 32, shard);
    }
    return out;
}

// A set of 4 drives (2 data, 2 parity) holding "bucket/obj" of a little over
// 3 MiB, and the files of every drive as they were after the put.
class HealSet {
public:
    explicit HealSet(size_t size = 3 * 1048576 + 123) : data(testing::randomBytes(size, 26)) {
        EXPECT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
        auto oi = set.put("bucket", "obj", data);
        EXPECT_TRUE(oi.ok()) << oi.err().Message();
        for (int i = 0; i < 4; i++) {
            // The state right after the put, against which rebuilt shards and untouched files are
            // compared later.
            parts.push_back(readFile(file(i, "part.1")));
            metas.push_back(readFile(file(i, "xl.json")));
        }
    }

    std::string file(int i, const std::string& rel) const { return set.path(i, "bucket/obj/" + rel); }
    HealItemResult heal(bool dryRun, bool remove,
                                        HealScanMode mode = HealScanMode::HealNormalScan,
                                        const std::string& object = "obj") {
        return set.xl.HealObject(ctx, "bucket", object, dryRun, remove, mode);
    }
    Result<xlMetaV1> meta(int i) { return readXLMeta(ctx, *set.drives[size_t(i)], "bucket", "obj"); }
    // Drive i's xl.json replaced by `m` (the drive never overwrites a file).
    Error rewriteMeta(int i, const xlMetaV1& m) {
        fs::remove(file(i, "xl.json"));
        return writeXLMetadata(ctx, *set.drives[size_t(i)], "bucket", "obj", m);
    }
    // Compares whole files with their digests, so a needless rebuild would show too: it gives the
    // same shards but a new shard key.
    bool untouched(int i) const {
        return readFile(file(i, "part.1")) == parts[size_t(i)] && readFile(file(i, "xl.json")) == metas[size_t(i)];
    }
    // The object read back with drives a and b absent.
    Result<std::string> getWithout(int a, int b) {
        // The object needs 2 shards, so with two drives away the read has to use both that remain,
        // and a bad shard on either cannot be covered by another drive.
        set.setAbsent(a);
        set.setAbsent(b);
        auto got = set.get("bucket", "obj");
        // Both drives return before the answer is looked at, so a test can go on with a full set.
        set.setAbsent(a, false);
        set.setAbsent(b, false);
        return got;
    }

    // Declared before the set, hence built before it and destroyed after it.
    SetDriveCount count{4};
    XLSet set{4};
    std::string data;
    std::vector<std::string> parts, metas;
};

TEST(XLHealObject, HealthyObjectIsLeftAlone) {
    HealSet h;
    for (auto mode : {HealScanMode::HealNormalScan, HealScanMode::HealDeepScan}) {
        auto r = h.heal(false, false, mode);
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(r.result.Type, "object");
        EXPECT_EQ(r.result.Bucket, "bucket");
        EXPECT_EQ(r.result.Object, "obj");
        EXPECT_EQ(r.result.DiskCount, 4);
        EXPECT_EQ(r.result.DataBlocks, 2);
        EXPECT_EQ(r.result.ParityBlocks, 2);
        EXPECT_EQ(r.result.ObjectSize, int64_t(h.data.size()));
        EXPECT_EQ(states(r.result.Before), S(4, "ok"));
        EXPECT_EQ(states(r.result.After), S(4, "ok"));
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r.result.Before.Drives[size_t(i)].Endpoint, h.set.drives[size_t(i)]->String());
            EXPECT_EQ(r.result.Before.Drives[size_t(i)].UUID, "");
            EXPECT_TRUE(h.untouched(i)) << i;
        }
    }
    EXPECT_TRUE(h.set.allTmpEmpty());
}

// The dry run must report the same Before and change nothing, neither the missing part nor the old
// xl.json.
TEST(XLHealObject, MissingPartIsRebuiltByteForByte) {
    for (bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "heal");
        HealSet h;
        const int k = 1;
        auto before = h.meta(k);
        ASSERT_TRUE(before.ok());
        fs::remove(h.file(k, "part.1"));

        auto r = h.heal(dryRun, false);
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(states(r.result.Before), S({"ok", "missing", "ok", "ok"}));
        EXPECT_TRUE(h.set.allTmpEmpty());
        if (dryRun) {
            EXPECT_EQ(states(r.result.After), S({"ok", "missing", "ok", "ok"}));
            EXPECT_FALSE(fs::exists(h.file(k, "part.1")));
            EXPECT_EQ(readFile(h.file(k, "xl.json")), h.metas[k]);
            continue;
        }
        EXPECT_EQ(states(r.result.After), S(4, "ok"));
        EXPECT_EQ(shardBytes(readFile(h.file(k, "part.1"))), shardBytes(h.parts[k]));
        // The new record holds the drive's own shard number and checksums.
        auto after = h.meta(k);
        ASSERT_TRUE(after.ok());
        // The index says which shard the drive holds. With another number, a reader would put the
        // rebuilt bytes in the wrong place when decoding.
        EXPECT_EQ(after->Erasure.Index, before->Erasure.Index);
        // The same checksum entries, with a shard key of the rebuilt file's own.
        ASSERT_EQ(after->Erasure.Checksums.size(), before->Erasure.Checksums.size());
        for (size_t i = 0; i < after->Erasure.Checksums.size(); i++) {
            const auto& a = after->Erasure.Checksums[i];
            const auto& b = before->Erasure.Checksums[i];
            EXPECT_EQ(a.Name, b.Name);
            EXPECT_EQ(a.Algorithm, b.Algorithm);
            // For the streaming kind the hash field carries the shard key. Each rebuilt file gets
            // a new one, which is why raw files are not compared here.
            EXPECT_EQ(a.Hash.size(), shardKeySize);
            EXPECT_NE(a.Hash, b.Hash);
        }
        EXPECT_EQ(after->Parts.size(), before->Parts.size());
        EXPECT_EQ(after->Stat, before->Stat);
        // The rebuilt shard alone stands in for the two drives beside it.
        const int other = k == 0 ? 2 : 0;
        // With k = 1, drives 0 and 3 are taken away, leaving drive 1 with its rebuilt shard and
        // drive 2, exactly the two shards needed.
        auto got = h.getWithout(other, 3);
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(*got, h.data);
    }
}

// The record of drive 2 reads without error, but its time loses against the three copies that
// agree. It is reported as "corrupt" and rebuilt in full, shard file included.
TEST(XLHealObject, OlderVersionOnOneDriveIsRebuilt) {
    HealSet h;
    const int k = 2;
    auto m = h.meta(k);
    ASSERT_TRUE(m.ok());
    const Time current = m->Stat.ModTime;
    m->Stat.ModTime = Time::Date(2020, 1, 1);
    ASSERT_FALSE(h.rewriteMeta(k, *m));

    auto r = h.heal(false, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(states(r.result.Before), S({"ok", "ok", "corrupt", "ok"}));
    EXPECT_EQ(states(r.result.After), S(4, "ok"));
    EXPECT_EQ(h.meta(k)->Stat.ModTime, current);
    EXPECT_EQ(shardBytes(readFile(h.file(k, "part.1"))), shardBytes(h.parts[k]));
}

TEST(XLHealObject, DeepScanFindsAFlippedByteANormalScanDoesNot) {
    HealSet h;
    const int k = 3;
    std::string bad = h.parts[k];
    // Byte 100 lies behind the 32-byte digest at the start, so a shard byte changes while the
    // stored digest and the file length stay as they were.
    bad[100] = char(bad[100] ^ 0xff);
    writeFile(h.file(k, "part.1"), bad);

    auto normal = h.heal(false, false, HealScanMode::HealNormalScan);
    ASSERT_FALSE(normal.err) << normal.err.Message();
    EXPECT_EQ(states(normal.result.Before), S(4, "ok"));
    EXPECT_EQ(readFile(h.file(k, "part.1")), bad);

    auto deep = h.heal(false, false, HealScanMode::HealDeepScan);
    ASSERT_FALSE(deep.err) << deep.err.Message();
    EXPECT_EQ(states(deep.result.Before), S({"ok", "ok", "ok", "corrupt"}));
    EXPECT_EQ(states(deep.result.After), S(4, "ok"));
    EXPECT_EQ(shardBytes(readFile(h.file(k, "part.1"))), shardBytes(h.parts[k]));
}

// A shard file cut at a block boundary passes the check of every block it
// holds: only its length against xl.json shows it. A copy that lost the
// part's checksum is rebuilt too.
TEST(XLHealObject, DeepScanFindsACutShardFileAndALostChecksum) {
    const int64_t shardBlock = 32 + erasureBlockSize / 2;  // digest and shard of one block
    const int k = 1;
    // The object spans two full erasure blocks and 12345 bytes, so a shard file has three blocks.
    // The cuts keep none, one or two of them; the last drops only the short final block.
    for (int64_t cut : {int64_t(0), shardBlock, 2 * shardBlock}) {
        SCOPED_TRACE("cut to " + std::to_string(cut));
        HealSet h(size_t(2 * erasureBlockSize + 12345));
        fs::resize_file(h.file(k, "part.1"), uintmax_t(cut));

        auto deep = h.heal(false, false, HealScanMode::HealDeepScan);
        ASSERT_TRUE(!deep.err) << deep.err.Message();
        EXPECT_EQ(states(deep.result.Before), S({"ok", "corrupt", "ok", "ok"}));
        EXPECT_EQ(states(deep.result.After), S(4, "ok"));
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of shard data.
        EXPECT_TRUE(shardBytes(readFile(h.file(k, "part.1"))) == shardBytes(h.parts[k]));
        auto got = h.getWithout(0, 3);
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_TRUE(*got == h.data);
    }

    HealSet h;
    auto m = h.meta(k);
    ASSERT_TRUE(m.ok());
    // Leaves part.1 without an entry of its own, though its shard file is intact.
    m->Erasure.Checksums[0].Name = "part.0";
    ASSERT_FALSE(h.rewriteMeta(k, *m));
    auto deep = h.heal(false, false, HealScanMode::HealDeepScan);
    ASSERT_TRUE(!deep.err) << deep.err.Message();
    EXPECT_EQ(states(deep.result.Before), S({"ok", "corrupt", "ok", "ok"}));
    EXPECT_EQ(states(deep.result.After), S(4, "ok"));
    auto healed = h.meta(k);
    ASSERT_TRUE(healed.ok());
    EXPECT_EQ(healed->Erasure.GetChecksumInfo("part.1").Algorithm, BitrotHighwayHash256S);
    auto got = h.getWithout(0, 3);
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_TRUE(*got == h.data);
}

// What a normal scan (the sweeps' heal) finds and rebuilds: an xl.json
// that does not decode, and a shard file whose length is not the one its
// copy records (cut anywhere, or grown).
TEST(XLHealObject, NormalScanRebuildsAnUnreadableCopyAndACutShardFile) {
    struct Case {
        const char* what;
        std::function<void(HealSet&, int)> damage;
    };
    // The first two cases break the record and the other three the length. None needs the content
    // to be read, so a normal scan finds them all.
    const std::vector<Case> cases = {
        {"xl.json not JSON", [](HealSet& h, int k) { writeFile(h.file(k, "xl.json"), "{\"version\":\"1.0.1\",garbage"); }},
        {"xl.json empty object", [](HealSet& h, int k) { writeFile(h.file(k, "xl.json"), "[]"); }},
        {"shard cut inside a block", [](HealSet& h, int k) { fs::resize_file(h.file(k, "part.1"), 1000); }},
        {"shard cut to nothing", [](HealSet& h, int k) { fs::resize_file(h.file(k, "part.1"), 0); }},
        {"shard grown", [](HealSet& h, int k) { writeFile(h.file(k, "part.1"), h.parts[size_t(k)] + "x"); }},
    };
    const int k = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HealSet h;
        c.damage(h, k);
        // Removal is allowed, yet must not happen: one bad copy of four is within the 2 parity
        // blocks, so the object is rebuilt and not dangling.
        auto r = h.heal(false, true, HealScanMode::HealNormalScan);
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(states(r.result.Before), S({"ok", "ok", "corrupt", "ok"}));
        EXPECT_EQ(states(r.result.After), S(4, "ok"));
        EXPECT_EQ(shardBytes(readFile(h.file(k, "part.1"))), shardBytes(h.parts[size_t(k)]));
        auto m = h.meta(k);
        ASSERT_TRUE(m.ok()) << m.err().Message();
        // Only the healed drive's shard, with the other data drive gone, reads back.
        auto got = h.getWithout(k == 0 ? 1 : 0, 3);
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_TRUE(*got == h.data);
    }
}

// A shard file moved from another drive, or copied from another object of
// the same shard number, keeps intact digests of its own: its shard key,
// kept in its drive's xl.json, is what refuses it. The read serves the right
// bytes from the other drives, and a deep heal rebuilds it.
TEST(XLHealObject, AShardFileMovedInFromElsewhereIsRefusedAndRebuilt) {
    struct Case {
        const char* what;
        bool fromOtherObject;
    };
    for (const Case c : {Case{"swapped between two drives", false}, Case{"copied from another object", true}}) {
        SCOPED_TRACE(c.what);
        HealSet h;
        if (c.fromOtherObject) {
            // Same size and other bytes, so the copied shard file has the right length and
            // matching blocks, and only the key can give it away.
            ASSERT_TRUE(h.set.put("bucket", "other", testing::randomBytes(h.data.size(), 77)).ok());
            writeFile(h.file(1, "part.1"), readFile(h.set.path(1, "bucket/other/part.1")));
        } else {
            writeFile(h.file(0, "part.1"), h.parts[1]);
            writeFile(h.file(1, "part.1"), h.parts[0]);
        }
        // In the swapped case two drives are refused and the two good ones left are just enough
        // for the read.
        auto got = h.set.get("bucket", "obj");
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_TRUE(*got == h.data);

        auto r = h.heal(false, true, HealScanMode::HealDeepScan);
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(states(r.result.Before), c.fromOtherObject ? S({"ok", "corrupt", "ok", "ok"})
                                                              : S({"corrupt", "corrupt", "ok", "ok"}));
        EXPECT_EQ(states(r.result.After), S(4, "ok"));
        // After the swap, each drive must get back the shard of its own number, not keep the one
        // moved in.
        for (int i = 0; i < 4; i++) EXPECT_EQ(shardBytes(readFile(h.file(i, "part.1"))), shardBytes(h.parts[size_t(i)])) << i;
    }
}

// With three records gone, one copy is left where 2 data blocks are needed, so nothing can be
// rebuilt. Deleting takes both remove and a real run; the other three combinations report the same
// states and leave the object's directories in place.
TEST(XLHealObject, DanglingObjectGoesOnlyWithRemoveOutsideADryRun) {
    struct Case {
        bool dryRun, remove, deleted;
    };
    for (const Case c : {Case{false, false, false}, Case{true, true, false}, Case{true, false, false},
                         Case{false, true, true}}) {
        SCOPED_TRACE(std::string("dryRun=") + (c.dryRun ? "1" : "0") + " remove=" + (c.remove ? "1" : "0"));
        HealSet h;
        for (int i = 0; i < 3; i++) fs::remove(h.file(i, "xl.json"));
        auto r = h.heal(c.dryRun, c.remove);
        ASSERT_FALSE(r.err) << r.err.Message();
        // Drive 3 is listed as "corrupt" although its copy is whole: the default report gives that
        // state to a drive without a read error. After repeats Before even when the object was
        // deleted.
        EXPECT_EQ(states(r.result.Before), S({"missing", "missing", "missing", "corrupt"}));
        EXPECT_EQ(states(r.result.After), states(r.result.Before));
        EXPECT_EQ(r.result.ObjectSize, 0);
        // The report is not filled from the surviving copy: the size is 0 and the blocks are half
        // of the four drives each.
        EXPECT_EQ(r.result.DataBlocks, 2);
        EXPECT_EQ(r.result.ParityBlocks, 2);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(fs::exists(h.set.path(i, "bucket/obj")), !c.deleted) << i;
        }
        EXPECT_EQ(fs::exists(h.file(3, "xl.json")), !c.deleted);
        EXPECT_TRUE(h.set.allTmpEmpty());
    }
}

// Only drive 3 can serve as a source, one short of the two needed. Offline drives do not count as
// losses, so one loss stands against 2 parity blocks and the object must be kept even with remove
// set: drives 0 and 1 may come back with good shards.
TEST(XLHealObject, TooFewSourcesButNotDanglingIsInsufficientReadQuorum) {
    HealSet h;
    h.set.setAbsent(0);
    h.set.setAbsent(1);
    fs::remove(h.file(2, "part.1"));

    auto r = h.heal(false, true);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.As<InsufficientReadQuorum>(), nullptr) << r.err.Message();
    // The answer carries what the heal found on every drive.
    EXPECT_EQ(r.result.Type, "object");
    EXPECT_EQ(states(r.result.Before), S({"offline", "offline", "missing", "ok"}));
    EXPECT_EQ(states(r.result.After), S({"offline", "offline", "missing", "ok"}));

    // The report that comes with the error.
    auto reads = readAllXLMetadata(ctx, h.set.xl.getDisks(), "bucket", "obj");
    auto latest = getLatestXLMeta(ctx, reads.metas, reads.errs);
    ASSERT_TRUE(latest.ok()) << latest.err().Message();
    // Called directly with the same records and errors because its answer also carries
    // removeDangling, which HealObject does not hand out.
    auto out = h.set.xl.healObject(ctx, "bucket", "obj", reads.metas, reads.errs, *latest, false, true,
                                   HealScanMode::HealNormalScan);
    EXPECT_NE(out.err.As<InsufficientReadQuorum>(), nullptr);
    EXPECT_FALSE(out.removeDangling);
    EXPECT_EQ(states(out.result.Before), S({"offline", "offline", "missing", "ok"}));
    EXPECT_EQ(out.result.Before.Drives[0].Endpoint, "");
    EXPECT_EQ(out.result.Before.Drives[2].Endpoint, h.set.drives[2]->String());
    // Nothing was deleted or written.
    EXPECT_TRUE(h.untouched(3));
    EXPECT_TRUE(fs::exists(h.file(2, "xl.json")));
}

// Drive 0 is the only one to rebuild, so when it refuses the shard file no write is left to
// succeed. The three healthy drives do not count towards it, and the failed heal must leave
// neither a part nor temporary files.
TEST(XLHealObject, RebuildFailsWhenTheOutdatedDriveTakesNoShard) {
    HealSet h;
    const int k = 0;
    fs::remove(h.file(k, "part.1"));
    h.set.drives[k]->inject(Fault::Fail({StorageOp::CreateFile}, errFaultyDisk));
    auto r = h.heal(false, false);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.As<InsufficientWriteQuorum>(), nullptr) << r.err.Message();
    // An injected fault stays until cleared, and the second heal below needs this drive to accept
    // its shard.
    h.set.drives[k]->clear();
    EXPECT_FALSE(fs::exists(h.file(k, "part.1")));
    EXPECT_TRUE(h.set.allTmpEmpty());
    // A later heal finishes the job.
    auto again = h.heal(false, false);
    ASSERT_FALSE(again.err) << again.err.Message();
    EXPECT_EQ(states(again.result.After), S(4, "ok"));
    EXPECT_EQ(shardBytes(readFile(h.file(k, "part.1"))), shardBytes(h.parts[k]));
}

// Two drives lost the object; one of them fails its record or its shard
// file. A failed record leaves the heal short of its drives and moves nothing
// into place; a failed shard drops that drive and the other one still heals.
// Either way the temporary area is left empty.
TEST(XLHealObject, AFailedRecordOrShardOfOneRebuiltDriveLeavesNoTemporaryFiles) {
    struct trial {
        const char* name;
        StorageOp failing;
        bool healed;  // the other drive's copy is back
    };
    for (const trial& t : {trial{"record", StorageOp::WriteAll, false}, trial{"shard", StorageOp::CreateFile, true}}) {
        SCOPED_TRACE(t.name);
        HealSet h;
        // The two drives left hold exactly the shards needed, and two losses do not exceed the
        // parity of 2, so the object is still rebuilt and not dangling.
        for (int k : {0, 1}) fs::remove_all(h.set.path(k, "bucket/obj"));
        h.set.drives[0]->inject(Fault::Fail({t.failing}, errDiskFull));
        auto r = h.heal(false, false);
        h.set.drives[0]->clear();
        EXPECT_FALSE(fs::exists(h.file(0, "xl.json")));
        EXPECT_FALSE(fs::exists(h.file(0, "part.1")));
        EXPECT_TRUE(h.set.allTmpEmpty());
        if (t.healed) {
            ASSERT_FALSE(r.err) << r.err.Message();
            // The heal reports no error although drive 0 is still without the object, so a partial
            // success shows only in After.
            EXPECT_EQ(states(r.result.After), (S{"missing", "ok", "ok", "ok"}));
            EXPECT_EQ(shardBytes(readFile(h.file(1, "part.1"))), shardBytes(h.parts[1]));
            EXPECT_TRUE(h.meta(1).ok());
        } else {
            // Drive 1 took its own files without trouble, yet its copy is not moved into place
            // either.
            ASSERT_TRUE(r.err);
            EXPECT_NE(r.err.As<InsufficientWriteQuorum>(), nullptr) << r.err.Message();
            EXPECT_FALSE(fs::exists(h.file(1, "part.1")));
        }
    }
}

TEST(XLHealObject, LeftoversOfAPartlyFailedClearingDoNotBlockTheCommit) {
    HealSet h;
    const int k = 1;
    auto m = h.meta(k);
    ASSERT_TRUE(m.ok());
    m->Stat.ModTime = Time::Date(2020, 1, 1);
    ASSERT_FALSE(h.rewriteMeta(k, *m));
    // The first removal in the bucket fails: one old file stays behind.
    Fault f = Fault::Fail({StorageOp::DeleteFile}, errFaultyDisk, 0, 1);
    // Confines the fault to removals in the bucket, where the outdated copy is cleared before the
    // rebuilt files move in; removals in the temporary area go through. The commit has to replace
    // the file left behind.
    f.match = [](const StorageCall& c) { return c.volume == "bucket"; };
    h.set.drives[k]->inject(f);

    auto r = h.heal(false, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(states(r.result.After), S(4, "ok"));
    EXPECT_EQ(shardBytes(readFile(h.file(k, "part.1"))), shardBytes(h.parts[k]));
    EXPECT_EQ(h.meta(k)->Stat.ModTime, h.meta(0)->Stat.ModTime);
    EXPECT_TRUE(h.set.allTmpEmpty());
}

TEST(XLHealObject, HealRunsBesideReaders) {
    HealSet h;
    fs::remove(h.file(0, "part.1"));
    auto reader = h.set.xl.nsMutex->NewNSLock(ctx, "bucket", "obj");
    // Held across the whole heal and released only after it returned. A rebuild that wanted the
    // object's write lock would have to wait for this reader.
    ASSERT_FALSE(reader->GetRLock(objectLockTimeout));
    auto r = h.heal(false, false);
    reader->RUnlock();
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(shardBytes(readFile(h.file(0, "part.1"))), shardBytes(h.parts[0]));
}

TEST(XLHealObject, ConcurrentHealsOfOneObjectDoNotInterleave) {
    HealSet h;
    for (int round = 0; round < 6; round++) {
        const int k = round % 4;
        fs::remove(h.file(k, "part.1"));
        // Lines both threads up so the heals start together. The damaged drive changes with the
        // round: 0, 1, 2, 3, 0, 1.
        std::latch start(2);
        std::optional<HealItemResult> r1, r2;
        auto run = [&](std::optional<HealItemResult>& out) {
            start.arrive_and_wait();
            out = h.heal(false, false);
        };
        // Each thread fills its own result, and both are read only after the joins, so no further
        // synchronisation is needed.
        std::thread a(run, std::ref(r1)), b(run, std::ref(r2));
        a.join();
        b.join();
        ASSERT_FALSE(r1->err) << round << " " << r1->err.Message();
        ASSERT_FALSE(r2->err) << round << " " << r2->err.Message();
        ASSERT_EQ(shardBytes(readFile(h.file(k, "part.1"))), shardBytes(h.parts[size_t(k)])) << round;
        ASSERT_TRUE(fs::exists(h.file(k, "xl.json"))) << round;
    }
    EXPECT_TRUE(h.set.allTmpEmpty());
}

TEST(XLHealObject, AHealWaitsForTheHealOfTheSameObjectInFlight) {
    HealSet h;
    const int k = 2;
    fs::remove(h.file(k, "part.1"));
    // Another heal of the object holds its heal lock.
    auto other = newHealLock(*h.set.xl.nsMutex, ctx, "bucket", "obj");
    ASSERT_FALSE(other->GetLock(healLockTimeout));
    std::vector<int> readsBefore;
    // The put has already used these counters, so the test looks for growth: once each drive shows
    // more ReadAll calls than here, the heal has read from all four.
    for (const auto& d : h.set.drives) readsBefore.push_back(d->calls(StorageOp::ReadAll));
    // Must stay the same while the heal waits, as a shard file begins with this call.
    const int createsBefore = h.set.drives[k]->calls(StorageOp::CreateFile);

    std::atomic<bool> done{false};
    std::optional<HealItemResult> r;
    std::thread healer([&] {
        r = h.heal(false, false);
        done = true;
    });
    // It has looked at every drive; then it waits, writing nothing.
    ASSERT_TRUE(testing::eventually([&] {
        for (size_t i = 0; i < 4; i++) {
            if (h.set.drives[i]->calls(StorageOp::ReadAll) <= readsBefore[i]) return false;
        }
        return true;
    }));
    // Gives a heal that ignored the lock time to show itself by finishing or creating a file. A
    // slow machine can hide such a mistake but cannot make a correct heal fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(h.set.drives[k]->calls(StorageOp::CreateFile), createsBefore);
    EXPECT_FALSE(fs::exists(h.file(k, "part.1")));
    other->Unlock();
    healer.join();

    ASSERT_FALSE(r->err) << r->err.Message();
    EXPECT_EQ(states(r->result.After), S(4, "ok"));
    EXPECT_EQ(shardBytes(readFile(h.file(k, "part.1"))), shardBytes(h.parts[size_t(k)]));
}

// The heal first reads without the object's lock and sees three records missing, which looks
// dangling. By the time it gets the write lock, the writer has finished, so it must read again
// before deleting; acting on the first look would destroy a good object.
TEST(XLHealObject, DanglingRemovalChecksAgainUnderTheWriteLock) {
    HealSet h;
    for (int i = 0; i < 3; i++) fs::remove(h.file(i, "xl.json"));
    // A writer holds the object: its commit is in flight.
    auto writer = h.set.xl.nsMutex->NewNSLock(ctx, "bucket", "obj");
    ASSERT_FALSE(writer->GetLock(objectLockTimeout));
    std::vector<int> readsBefore;
    for (const auto& d : h.set.drives) readsBefore.push_back(d->calls(StorageOp::ReadAll));

    std::optional<HealItemResult> r;
    std::thread healer([&] { r = h.heal(false, true); });
    // Once the heal has looked at every drive, the commit completes.
    ASSERT_TRUE(testing::eventually([&] {
        for (size_t i = 0; i < 4; i++) {
            if (h.set.drives[i]->calls(StorageOp::ReadAll) <= readsBefore[i]) return false;
        }
        return true;
    }));
    // The records must be back before the unlock. In the other order the heal could take the lock
    // while they are still missing and rightly delete the object.
    for (int i = 0; i < 3; i++) writeFile(h.file(i, "xl.json"), h.metas[size_t(i)]);
    writer->Unlock();
    healer.join();

    ASSERT_FALSE(r->err) << r->err.Message();
    for (int i = 0; i < 4; i++) EXPECT_TRUE(h.untouched(i)) << i;
    auto got = h.set.get("bucket", "obj");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(*got, h.data);
}

// An empty object whose name ends in a slash is a plain directory on each drive, so healing it is
// a matter of directories, without shards or a version to compare.
class DirSet {
public:
    DirSet() {
        EXPECT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
        auto oi = set.put("bucket", "dir/", "");
        EXPECT_TRUE(oi.ok()) << oi.err().Message();
    }
    std::string dir(int i) const { return set.path(i, "bucket/dir"); }
    HealItemResult heal(bool dryRun, bool remove) {
        return set.xl.HealObject(ctx, "bucket", "dir/", dryRun, remove, HealScanMode::HealNormalScan);
    }

    SetDriveCount count{4};
    XLSet set{4};
};

TEST(XLHealObject, DirectoryObjectRecreatedWhereTheBucketIsMissing) {
    for (bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "heal");
        DirSet d;
        // Drive 2 loses the bucket as well, which reads as "missing" and is the case that gets
        // recreated, bucket directory included.
        fs::remove_all(d.set.path(2, "bucket"));
        // Here the bucket stays and just the directory is gone: the state is "corrupt", and the
        // heal leaves the drive as it is.
        fs::remove(d.dir(3));
        auto r = d.heal(dryRun, true);
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(r.result.DiskCount, 4);
        EXPECT_EQ(r.result.DataBlocks, 2);
        EXPECT_EQ(states(r.result.Before), S({"ok", "ok", "missing", "corrupt"}));
        EXPECT_EQ(states(r.result.After), dryRun ? S({"ok", "ok", "missing", "corrupt"}) : S({"ok", "ok", "ok", "corrupt"}));
        EXPECT_EQ(fs::is_directory(d.dir(2)), !dryRun);
        EXPECT_FALSE(fs::exists(d.dir(3)));
        EXPECT_TRUE(fs::is_directory(d.dir(0)));
    }
}

// Three of four directories are gone, so the last one is the leftover to remove, under the same
// two conditions as for an ordinary object.
TEST(XLHealObject, DanglingDirectoryObjectGoesOnlyWithRemoveOutsideADryRun) {
    struct Case {
        bool dryRun, remove, deleted;
    };
    for (const Case c : {Case{false, false, false}, Case{true, true, false}, Case{false, true, true}}) {
        SCOPED_TRACE(std::string("dryRun=") + (c.dryRun ? "1" : "0") + " remove=" + (c.remove ? "1" : "0"));
        DirSet d;
        for (int i = 0; i < 3; i++) fs::remove(d.dir(i));
        auto r = d.heal(c.dryRun, c.remove);
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(states(r.result.Before), S({"corrupt", "corrupt", "corrupt", "ok"}));
        // Unlike the report for an ordinary object, After follows the deletion here: drive 3 turns
        // from "ok" to "missing".
        EXPECT_EQ(states(r.result.After), S({"corrupt", "corrupt", "corrupt", c.deleted ? "missing" : "ok"}));
        EXPECT_EQ(fs::exists(d.dir(3)), !c.deleted);
    }
}

TEST(XLHealObject, AbsentDrivesAreOfflineWithoutEndpoint) {
    DirSet d;
    d.set.setAbsent(1);
    auto r = d.heal(false, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(states(r.result.Before), S({"ok", "offline", "ok", "ok"}));
    // An offline drive keeps its slot in an object's report with an empty endpoint, whereas a
    // bucket's report leaves it out.
    EXPECT_EQ(r.result.Before.Drives[1].Endpoint, "");

    HealSet h;
    h.set.setAbsent(2);
    auto o = h.heal(false, false);
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_EQ(states(o.result.Before), S({"ok", "ok", "offline", "ok"}));
    EXPECT_EQ(o.result.After.Drives[2].Endpoint, "");
}

TEST(XLHealObject, DefaultResultAndDanglingRules) {
    const StorageDisks disks = named(4);
    xlMetaV1 valid = newXLMetaV1("obj", 2, 2);
    valid.Stat.Size = 77;
    StorageDisks withAbsent = disks;
    withAbsent[1].reset();
    // States come from the errors alone: a missing file or volume is "missing", an absent drive
    // "offline", and the rest, no error included, "corrupt", since nothing has been verified yet.
    auto r = defaultHealResult(valid, withAbsent, {errFileNotFound, errDiskNotFound, errVolumeNotFound, Error{}},
                               "b", "o");
    EXPECT_EQ(states(r.Before), S({"missing", "offline", "missing", "corrupt"}));
    EXPECT_EQ(r.ObjectSize, 77);
    EXPECT_EQ(r.DataBlocks, 2);
    // An empty record has no layout to report, so the four drives are split evenly into 2 data and
    // 2 parity blocks.
    auto empty = defaultHealResult(xlMetaV1{}, disks, std::vector<Error>(4), "b", "o");
    EXPECT_EQ(empty.ObjectSize, 0);
    EXPECT_EQ(empty.DataBlocks, 2);
    EXPECT_EQ(empty.ParityBlocks, 2);

    struct Case {
        const char* name;
        std::vector<Error> errs, dataErrs;
        bool validCopy;
        bool dangling;
    };
    const Error ok{};
    // With a valid copy, missing and corrupted copies are counted against its parity of 2: two are
    // still covered, three are dangling. Missing parts in dataErrs count in the same way, and
    // offline drives do not. Without a valid copy the object is dangling, unless some drive was
    // offline or faulty.
    const std::vector<Case> cases = {
        {"no valid copy", {ok, ok, ok, ok}, {}, false, true},
        {"no copy anywhere", {errFileNotFound, errVolumeNotFound, errCorruptedFormat, errFileNotFound}, {}, false, true},
        // Drives that could not answer may hold the good copy: never dangling.
        {"no valid copy read, one drive offline", {errFileNotFound, errFileNotFound, errFileNotFound, errDiskNotFound}, {}, false, false},
        {"no valid copy read, every drive faulty", {errFaultyDisk, errFaultyDisk, errFaultyDisk, errFaultyDisk}, {}, false, false},
        {"parity covers two missing", {errFileNotFound, errFileNotFound, ok, ok}, {}, true, false},
        {"three missing", {errFileNotFound, errFileNotFound, errFileNotFound, ok}, {}, true, true},
        {"corrupted counts", {errCorruptedFormat, errFileNotFound, errCorruptedFormat, ok}, {}, true, true},
        {"missing parts count", {errFileNotFound, ok, ok, ok}, {errFileNotFound, errFileNotFound, errFileNotFound, ok}, true, true},
        {"offline does not count", {errDiskNotFound, errDiskNotFound, errDiskNotFound, ok}, {}, true, false},
    };
    for (const auto& c : cases) {
        std::vector<xlMetaV1> metas(4);
        // The valid copy always sits in the last slot, so the search has to go past three empty
        // records.
        if (c.validCopy) metas[3] = valid;
        auto d = isObjectDangling(metas, c.errs, c.dataErrs);
        EXPECT_EQ(d.dangling, c.dangling) << c.name;
        EXPECT_EQ(d.validMeta.IsValid(), c.validCopy) << c.name;
    }

    // Directories have no parity to weigh against: three gone and one present is dangling, two and
    // two is not, and neither is one of each with two drives offline.
    EXPECT_TRUE(isObjectDirDangling({errFileNotFound, errFileNotFound, errFileNotFound, ok}));
    EXPECT_FALSE(isObjectDirDangling({errFileNotFound, errFileNotFound, ok, ok}));
    EXPECT_FALSE(isObjectDirDangling({errFileNotFound, errDiskNotFound, errDiskNotFound, ok}));
}

}  // namespace
}  // namespace vorex
