/*
 * Tests a memo of object infos, first alone with a fixed clock and invented file statuses, then
 * inside an FS layer working on real files. An entry is found by key and by the identity of the
 * file it was made from, so any change of status must turn a lookup into a miss. The layer tests
 * read an object once to fill the memo, ask the peer whether an entry exists, and then compare or
 * change things and read again. Files changed within the settle time are not remembered, so tests
 * that need an entry run the memo's clock an hour ahead.
 */
#include "cmd/fs/fs_meta_memo.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/time.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {

// Reads what a layer remembers.
struct FSObjectsTestPeer {
    // Looks the entry up under the metadata file's current status, so one kept for an earlier
    // state of the file counts as not remembered. A failed Stat gives false before the result is
    // used.
    static bool remembers(FSObjects& fs, const std::string& bucket, const std::string& object) {
        auto st = fs.rwPool.Stat(fs.metaPath(bucket, object));
        return st.ok() && fs.metaMemo_.find(fs.metaPath(bucket, object), identityOf(*st)).has_value();
    }
};

namespace {

using testing::FSLayer;

const Context bg = Context::Background();
// A fixed present for the tests that use the memo directly; file ages are counted back from it.
const Time t0 = Time::FromUnix(1700000000, 0);

// Both time stamps get the same value, so one argument decides whether the file counts as settled.
FileStat fileAt(Time changed, uint64_t ino = 7, int64_t size = 100) {
    FileStat st;
    st.Dev = 1;
    st.Ino = ino;
    st.Size = size;
    st.ModTime = changed;
    st.ChangeTime = changed;
    return st;
}

// The ETag serves as a marker that shows which remember() an answer came from.
ObjectInfo infoWithETag(const std::string& etag) {
    ObjectInfo oi;
    oi.ETag = etag;
    return oi;
}

TEST(FSMetaMemo, RemembersOnlySettledFilesAndOnlyTheirStatus) {
    fsMetaMemo memo(std::chrono::seconds(2), [] { return t0; });
    // Three seconds old against a settle time of two, so this status may be remembered.
    const FileStat settled = fileAt(t0.Add(-std::chrono::seconds(3)));
    memo.remember("k", settled, infoWithETag("e1"));
    ASSERT_TRUE(memo.find("k", identityOf(settled)).has_value());
    EXPECT_EQ(memo.find("k", identityOf(settled))->ETag, "e1");

    struct Case {
        const char* name;
        FileStat changed;
    };
    // Five copies, each then altered in a single field. A miss for a copy proves that this field
    // is part of the identity.
    FileStat size = settled, ino = settled, mod = settled, change = settled, dev = settled;
    size.Size++;
    ino.Ino++;
    // One nanosecond is enough to miss, so the time stamps must be compared at full precision.
    mod.ModTime = mod.ModTime.Add(std::chrono::nanoseconds(1));
    change.ChangeTime = change.ChangeTime.Add(std::chrono::nanoseconds(1));
    dev.Dev++;
    for (const Case& c : {Case{"size", size}, Case{"inode", ino}, Case{"modification time", mod},
                          Case{"change time", change}, Case{"device", dev}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(memo.find("k", identityOf(c.changed)).has_value());
    }
    // The same status under another key must miss as well.
    EXPECT_FALSE(memo.find("other", identityOf(settled)).has_value());

    // A file changed within the settle time is not taken, and takes the
    // place of what its key had.
    const FileStat fresh = fileAt(t0.Add(-std::chrono::seconds(1)));
    memo.remember("k", fresh, infoWithETag("e2"));
    EXPECT_FALSE(memo.find("k", identityOf(fresh)).has_value());
    // The refused status also evicts the settled entry, so the earlier state is no longer
    // answered.
    EXPECT_FALSE(memo.find("k", identityOf(settled)).has_value());

    // The entry was lost just above and is put back, so that forget() has something to remove.
    memo.remember("k", settled, infoWithETag("e1"));
    memo.forget("k");
    EXPECT_FALSE(memo.find("k", identityOf(settled)).has_value());
}

TEST(FSMetaMemo, OneSlotHoldsOneKeyAndZeroSettleRemembersNothing) {
    // With a single slot any two keys collide, and the later one wins.
    fsMetaMemo memo(std::chrono::seconds(2), [] { return t0; }, 1);
    const FileStat settled = fileAt(t0.Add(-std::chrono::hours(1)));
    memo.remember("a", settled, infoWithETag("a"));
    memo.remember("b", settled, infoWithETag("b"));
    EXPECT_FALSE(memo.find("a", identityOf(settled)).has_value());
    EXPECT_EQ(memo.find("b", identityOf(settled))->ETag, "b");
    memo.forget("a");  // not its key: "b" stays
    EXPECT_TRUE(memo.find("b", identityOf(settled)).has_value());

    // A settle time of zero switches the memo off. Calls to remember() are still allowed and have
    // no effect.
    fsMetaMemo off(Duration::zero(), [] { return t0; });
    EXPECT_FALSE(off.enabled());
    off.remember("a", settled, infoWithETag("a"));
    EXPECT_FALSE(off.find("a", identityOf(settled)).has_value());
}

// A layer whose files all count as settled, so that every read is
// remembered: what it answers from memory is what it reads, and every change
// a writer can make is seen. (Each change below alters a status field other
// than the time stamps, which a test cannot wait out.)
FSObjectsOptions rememberingAll() {
    FSObjectsOptions o = FSLayer::noCrawl();
    // Seen from an hour ahead, a file written a moment ago looks an hour old and passes as
    // settled.
    o.metaSettleNow = [] { return UTCNow().Add(std::chrono::hours(1)); };
    return o;
}

TEST(FSMetaMemo, LayerAnswersFromMemoryWhatItReads) {
    FSLayer t(rememberingAll());
    // The control layer has its memo switched off, so its answers come from the files. Both layers
    // get the same bucket and object.
    FSLayer plain([] {
        FSObjectsOptions o = FSLayer::noCrawl();
        o.metaSettleTime = Duration::zero();
        return o;
    }());
    for (FSLayer* l : {&t, &plain}) ASSERT_FALSE(l->fs->MakeBucketWithLocation(bg, "bucket", ""));
    const std::map<std::string, std::string> meta = {
        {"content-type", "text/plain"}, {"x-amz-meta-a", "1"}, {"expires", "Mon, 02 Jan 2006 15:04:05 GMT"}};
    for (FSLayer* l : {&t, &plain}) ASSERT_TRUE(l->put("bucket", "dir/obj.txt", "some data", meta).ok());
    // The first read fills the memo; the next one on this layer can be answered from it.
    auto first = t.fs->GetObjectInfo(bg, "bucket", "dir/obj.txt", {});
    ASSERT_TRUE(first.ok()) << first.err().Message();
    ASSERT_TRUE(FSObjectsTestPeer::remembers(*t.fs, "bucket", "dir/obj.txt"));
    auto again = t.fs->GetObjectInfo(bg, "bucket", "dir/obj.txt", {});
    auto unremembered = plain.fs->GetObjectInfo(bg, "bucket", "dir/obj.txt", {});
    ASSERT_TRUE(again.ok() && unremembered.ok());
    EXPECT_FALSE(FSObjectsTestPeer::remembers(*plain.fs, "bucket", "dir/obj.txt"));
    for (const ObjectInfo* oi : {&*again, &*unremembered}) {
        EXPECT_EQ(oi->ETag, first->ETag);
        EXPECT_EQ(oi->Size, first->Size);
        EXPECT_EQ(oi->ContentType, "text/plain");
        EXPECT_EQ(oi->Expires, first->Expires);
        EXPECT_EQ(oi->UserDefined, first->UserDefined);
        EXPECT_EQ(oi->StorageClass, "STANDARD");
    }
    // Times are compared within one layer only, because the other layer wrote its own files at its
    // own moment.
    EXPECT_EQ(again->ModTime, first->ModTime);
    EXPECT_EQ(again->AccTime, first->AccTime);
}

TEST(FSMetaMemo, EveryChangeAfterARememberedReadIsSeen) {
    struct Case {
        const char* name;
        // change alters the layer's files behind a remembered read, and check judges the answer
        // that follows.
        std::function<void(FSLayer&)> change;
        std::function<void(const Result<ObjectInfo>&)> check;
    };
    const Case cases[] = {
        {"new upload with other metadata",
         [](FSLayer& t) { ASSERT_TRUE(t.put("bucket", "o", "other data", {{"x-amz-meta-v", "2"}}).ok()); },
         [](const Result<ObjectInfo>& oi) {
             ASSERT_TRUE(oi.ok());
             // "other data" is 10 bytes long, the first upload just 5.
             EXPECT_EQ(oi->Size, 10);
             EXPECT_EQ(oi->UserDefined.at("x-amz-meta-v"), "2");
         }},
        {"metadata rewritten in place",
         [](FSLayer& t) {
             t.write(".vorex.sys/buckets/bucket/o/fs.json", R"({"version":"1.0.2","meta":{"etag":"rewritten"}})");
         },
         [](const Result<ObjectInfo>& oi) {
             ASSERT_TRUE(oi.ok());
             EXPECT_EQ(oi->ETag, "rewritten");
         }},
        {"metadata replaced by a rename",
         [](FSLayer& t) {
             t.write("spare.json", R"({"version":"1.0.2","meta":{"etag":"renamed"}})");
             // The rename puts a different file under the old name, so the metadata path now leads
             // to another inode.
             std::filesystem::rename(t.path("spare.json"), t.metaFile("bucket", "o"));
         },
         [](const Result<ObjectInfo>& oi) {
             ASSERT_TRUE(oi.ok());
             EXPECT_EQ(oi->ETag, "renamed");
         }},
        {"metadata removed",
         [](FSLayer& t) { std::filesystem::remove(t.metaFile("bucket", "o")); },
         [](const Result<ObjectInfo>& oi) {
             ASSERT_TRUE(oi.ok());
             EXPECT_EQ(oi->ETag, "00000000000000000000000000000000-1");
         }},
        {"data replaced",
         [](FSLayer& t) { t.write("bucket/o", "longer data than before"); },
         [](const Result<ObjectInfo>& oi) {
             ASSERT_TRUE(oi.ok());
             EXPECT_EQ(oi->Size, 23);
         }},
        {"object deleted",
         [](FSLayer& t) { ASSERT_FALSE(t.fs->DeleteObject(bg, "bucket", "o")); },
         [](const Result<ObjectInfo>& oi) { EXPECT_TRUE(oi.err().As<ObjectNotFound>()) << oi.err().Message(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new layer for each case, so no change can disturb the next one.
        FSLayer t(rememberingAll());
        ASSERT_FALSE(t.fs->MakeBucketWithLocation(bg, "bucket", ""));
        ASSERT_TRUE(t.put("bucket", "o", "first", {{"x-amz-meta-v", "1"}}).ok());
        ASSERT_TRUE(t.fs->GetObjectInfo(bg, "bucket", "o", {}).ok());
        // Without an entry at this point the check below would pass without testing the memo at
        // all.
        ASSERT_TRUE(FSObjectsTestPeer::remembers(*t.fs, "bucket", "o"));
        // A failed ASSERT inside the lambda leaves just the lambda; the check on the next line
        // still runs.
        c.change(t);
        c.check(t.fs->GetObjectInfo(bg, "bucket", "o", {}));
    }
}

// With the real clock a record just written is not remembered, so a rewrite
// of the same size within the same clock tick is seen too.
TEST(FSMetaMemo, FreshRecordsAreReadEveryTime) {
    FSLayer t;
    ASSERT_FALSE(t.fs->MakeBucketWithLocation(bg, "bucket", ""));
    ASSERT_TRUE(t.put("bucket", "o", "data").ok());
    // The ETags have equal length, so the rewritten file keeps its size from round to round and
    // can't be told apart by it.
    for (const char* etag : {"aaaa", "bbbb", "cccc"}) {
        t.write(".vorex.sys/buckets/bucket/o/fs.json",
                std::string(R"({"version":"1.0.2","meta":{"etag":")") + etag + "\"}}");
        auto oi = t.fs->GetObjectInfo(bg, "bucket", "o", {});
        ASSERT_TRUE(oi.ok());
        EXPECT_EQ(oi->ETag, etag);
        EXPECT_FALSE(FSObjectsTestPeer::remembers(*t.fs, "bucket", "o"));
    }
}

}  // namespace
}  // namespace vorex
