/*
 * Runs object copy and delete against an erasure set of four drives, through the object API and by
 * looking at the drives behind it. Each test builds its own fixture, stores objects first, and
 * injects drive faults only after the puts they must not disturb. It then checks the returned
 * errors, what the drives still hold and, in many cases, that the temporary area is empty. Errors
 * convert to true when set, so success is asserted with the FALSE macros.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/erasure/xl_test_util.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::StorageCall;
using testing::StorageOp;
using testing::XLSet;

const auto ctx = Context::Background();

// A set of 4 drives with buckets "bucket" and "other".
class CopySet {
public:
    // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    CopySet() {
        EXPECT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
        EXPECT_FALSE(set.xl.MakeBucketWithLocation(ctx, "other", ""));
    }
    // A failed ASSERT here leaves only this helper; the calling test records the failure but runs
    // on.
    void put(const std::string& object, const std::string& data = "payload") {
        auto oi = set.put("bucket", object, data);
        ASSERT_TRUE(oi.ok()) << object << ": " << oi.err().Message();
    }
    // Reads the copy of a single drive, so a test can tell drives apart where a read through the
    // set gives one combined answer.
    Result<xlMetaV1> meta(int i, const std::string& object) {
        return readXLMeta(ctx, *set.drives[size_t(i)], "bucket", object);
    }
    // One drive still holding the path is enough for true, so a false result means it is gone from
    // all four. It asks the file system directly, which keeps injected faults out of the answer.
    bool existsAnywhere(const std::string& object) const {
        for (int i = 0; i < 4; i++) {
            if (fs::exists(set.path(i, "bucket/" + object))) return true;
        }
        return false;
    }

    // Members are constructed in declaration order and destroyed in reverse, so this one must stay
    // above the set to be in place for its whole life.
    SetDriveCount count{4};
    XLSet set{4};
};

// The source of a copy: its data as a put reader.
std::shared_ptr<PutObjReader> putReader(const std::string& data) {
    auto src = std::make_unique<io::BytesReader>(io::AsBytes(data));
    auto hr = hash::NewReader(std::move(src), int64_t(data.size()), "", "", int64_t(data.size()), true);
    EXPECT_TRUE(hr.ok());
    // The hash reader is moved out of the result and becomes shared, so hr must not be used after
    // this.
    return NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
}

TEST(XLCopyObject, OntoItselfRewritesOnlyTheMetadata) {
    // The doubled slash is another spelling of the same object, and must take the same metadata
    // path instead of creating a second object.
    for (const std::string dst : {"dir/obj", "dir//obj"}) {
        SCOPED_TRACE(dst);
        CopySet c;
        const std::string data = testing::randomBytes(1048576 + 5, 7);
        c.put("dir/obj", data);
        std::vector<xlMetaV1> before;
        // The snapshot has to be taken before the copy, which rewrites these same files. It is
        // kept by drive index because the erasure information differs from drive to drive.
        for (int i = 0; i < 4; i++) before.push_back(*c.meta(i, "dir/obj"));

        ObjectInfo src;
        src.UserDefined = {{"content-type", "text/plain"}, {"x-amz-meta-colour", "blue"}};
        src.ETag = "0123456789abcdef0123456789abcdef";
        // No PutObjReader is set on the source, so the copy has no data to stream and can succeed
        // only by updating metadata in place.
        auto oi = c.set.xl.CopyObject(ctx, "bucket", "dir/obj", "bucket", dst, src, {}, {});
        ASSERT_TRUE(oi.ok()) << oi.err().Message();
        // What is stored now comes back.
        EXPECT_EQ(oi->ETag, src.ETag);
        EXPECT_EQ(oi->UserDefined.at("x-amz-meta-colour"), "blue");
        EXPECT_EQ(oi->ContentType, "text/plain");
        EXPECT_EQ(oi->Size, int64_t(data.size()));
        EXPECT_EQ(oi->ModTime, before[0].Stat.ModTime);

        for (int i = 0; i < 4; i++) {
            auto m = c.meta(i, "dir/obj");
            ASSERT_TRUE(m.ok());
            EXPECT_EQ(m->Meta.at("etag"), src.ETag);
            EXPECT_EQ(m->Meta.at("x-amz-meta-colour"), "blue");
            // Every drive keeps its shard number and checksums.
            EXPECT_EQ(m->Erasure, before[size_t(i)].Erasure) << i;
            EXPECT_EQ(m->Stat, before[size_t(i)].Stat);
            EXPECT_EQ(m->Parts, before[size_t(i)].Parts);
        }
        auto got = c.set.get("bucket", "dir/obj");
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(*got, data);
        auto info = c.set.xl.GetObjectInfo(ctx, "bucket", "dir/obj", {});
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->ETag, src.ETag);
        EXPECT_TRUE(c.set.allTmpEmpty());
    }
}

TEST(XLCopyObject, OntoItselfFailures) {
    CopySet c;
    ObjectInfo src;
    auto missing = c.set.xl.CopyObject(ctx, "bucket", "nothing", "bucket", "nothing", src, {}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.err().As<ObjectNotFound>(), nullptr) << missing.err().Message();

    c.put("obj");
    // Two drives refuse the new metadata: below the write quorum of 3.
    for (int i = 0; i < 2; i++) {
        // Injected after the put, so the object itself is stored normally. Only drives 2 and 3 can
        // then take the new metadata, and 2 is less than 3.
        c.set.drives[size_t(i)]->inject(Fault::Fail({StorageOp::WriteAll}, Error::New("odd failure")));
    }
    src.UserDefined = {{"x-amz-meta-k", "v"}};
    src.ETag = "e";
    auto failed = c.set.xl.CopyObject(ctx, "bucket", "obj", "bucket", "obj", src, {}, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.err().As<InsufficientWriteQuorum>(), nullptr) << failed.err().Message();
    // All four drives are checked, including the two that accepted writes: a failed update must
    // not leave new metadata on some of them.
    for (int i = 0; i < 4; i++) EXPECT_EQ(c.meta(i, "obj")->Meta.count("x-amz-meta-k"), 0u);
    EXPECT_TRUE(c.set.allTmpEmpty());
}

TEST(XLCopyObject, ToAnotherObjectStreamsThroughAPut) {
    CopySet c;
    const std::string data = testing::randomBytes(300000, 8);
    c.put("src", data);
    for (const auto& [bucket, object] : std::vector<std::pair<std::string, std::string>>{
             {"other", "copy"}, {"bucket", "copy"}}) {
        ObjectInfo src;
        src.UserDefined = {{"x-amz-meta-k", "v"}};
        // A reader is used up by the copy that streams from it, so every round makes a new one.
        src.PutObjReader = putReader(data);
        auto oi = c.set.xl.CopyObject(ctx, "bucket", "src", bucket, object, src, {}, {});
        ASSERT_TRUE(oi.ok()) << oi.err().Message();
        EXPECT_EQ(oi->Bucket, bucket);
        EXPECT_EQ(oi->UserDefined.at("x-amz-meta-k"), "v");
        auto got = c.set.get(bucket, object);
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(*got, data);
    }
    // Without a reader a copy to another name must fail, unlike a copy onto itself, which needs no
    // data.
    ObjectInfo noData;
    EXPECT_FALSE(c.set.xl.CopyObject(ctx, "bucket", "src", "other", "x", noData, {}, {}).ok());
}

TEST(XLDeleteObject, Outcomes) {
    CopySet c;
    c.put("a/obj");
    ASSERT_FALSE(c.set.xl.DeleteObject(ctx, "bucket", "a/obj"));
    EXPECT_FALSE(c.existsAnywhere("a/obj"));
    EXPECT_TRUE(c.set.allTmpEmpty());
    auto gone = c.set.get("bucket", "a/obj");
    ASSERT_FALSE(gone.ok());
    EXPECT_NE(gone.err().As<ObjectNotFound>(), nullptr);

    Error missing = c.set.xl.DeleteObject(ctx, "bucket", "never");
    EXPECT_NE(missing.As<ObjectNotFound>(), nullptr) << missing.Message();
    EXPECT_NE(c.set.xl.DeleteObject(ctx, "bucket", "").As<ObjectNameInvalid>(), nullptr);

    // Below the write quorum the object stays.
    c.put("kept");
    // Deleting depends on renames, so failing them on two drives leaves 2 successes where 3 are
    // needed. The object must still be readable afterwards.
    for (int i = 0; i < 2; i++) {
        c.set.drives[size_t(i)]->inject(Fault::Fail({StorageOp::RenameFile}, Error::New("odd failure")));
    }
    Error err = c.set.xl.DeleteObject(ctx, "bucket", "kept");
    EXPECT_NE(err.As<InsufficientWriteQuorum>(), nullptr) << err.Message();
    for (auto& d : c.set.drives) d->clear();
    auto kept = c.set.get("bucket", "kept");
    ASSERT_TRUE(kept.ok()) << kept.err().Message();
    EXPECT_EQ(*kept, "payload");
}

TEST(XLDeleteObject, DirectoryObjects) {
    CopySet c;
    c.put("dir/", "");
    ASSERT_FALSE(c.set.xl.DeleteObject(ctx, "bucket", "dir/"));
    EXPECT_FALSE(c.existsAnywhere("dir"));
    EXPECT_TRUE(c.set.allTmpEmpty());

    // Missing on most drives: no such object, and the remains stay.
    c.put("half/", "");
    // fs::remove takes away a directory only when it is empty, which holds here as a directory
    // object has no content. Drive 3 alone keeps its copy.
    for (int i = 0; i < 3; i++) fs::remove(c.set.path(i, "bucket/half"));
    Error err = c.set.xl.DeleteObject(ctx, "bucket", "half/");
    EXPECT_NE(err.As<ObjectNotFound>(), nullptr) << err.Message();
    EXPECT_TRUE(fs::is_directory(c.set.path(3, "bucket/half")));

    // A directory with content is no directory object.
    c.put("full/x");
    Error full = c.set.xl.DeleteObject(ctx, "bucket", "full/");
    EXPECT_NE(full.As<ObjectNotFound>(), nullptr) << full.Message();
    EXPECT_TRUE(c.set.get("bucket", "full/x").ok());
}

TEST(XLDeleteObjects, ResultsInInputOrder) {
    CopySet c;
    for (const char* o : {"a", "b", "dir/"}) c.put(o, HasSuffix(o, "/") ? "" : "payload");
    // The second "a" finds its object already deleted by the first, "c" was never stored and "" is
    // not a valid name. These failures appear only at their own index in errs, while err for the
    // whole batch stays unset.
    auto res = c.set.xl.DeleteObjects(ctx, "bucket", {"a", "b", "a", "c", "", "dir/"});
    ASSERT_FALSE(res.err) << res.err.Message();
    ASSERT_EQ(res.errs.size(), 6u);
    EXPECT_FALSE(res.errs[0]);
    EXPECT_FALSE(res.errs[1]);
    EXPECT_NE(res.errs[2].As<ObjectNotFound>(), nullptr) << res.errs[2].Message();
    EXPECT_NE(res.errs[3].As<ObjectNotFound>(), nullptr) << res.errs[3].Message();
    EXPECT_NE(res.errs[4].As<ObjectNameInvalid>(), nullptr) << res.errs[4].Message();
    EXPECT_FALSE(res.errs[5]) << res.errs[5].Message();
    for (const char* o : {"a", "b", "dir"}) EXPECT_FALSE(c.existsAnywhere(o)) << o;
    EXPECT_TRUE(c.set.allTmpEmpty());

    c.put("a");
    auto twice = c.set.xl.DeleteObjects(ctx, "bucket", {"a", "a"});
    ASSERT_FALSE(twice.err);
    ASSERT_EQ(twice.errs.size(), 2u);
    EXPECT_FALSE(twice.errs[0]);
    EXPECT_NE(twice.errs[1].As<ObjectNotFound>(), nullptr);
}

// A batch takes its locks in name order, whatever the request order: two
// batches naming the same objects in crossed orders never hold what the
// other waits for.
TEST(XLDeleteObjects, LocksAreTakenInNameOrder) {
    CopySet c;
    for (const char* o : {"x", "y"}) c.put(o);
    auto& locks = *c.set.xl.nsMutex;
    // Another batch holds "y".
    ASSERT_TRUE(locks.Lock("bucket", "y", "other", std::chrono::seconds(1)));
    DeleteObjectsResult res;
    // The thread writes res by reference, so it may be read only after the join. Nothing before
    // the join may return early, since destroying a joinable std::thread ends the process.
    std::thread batch([&] { res = c.set.xl.DeleteObjects(ctx, "bucket", {"y", "x"}); });
    // "x" comes first: the batch holds it while it waits for "y".
    const bool xFirst = testing::eventually([&] {
        // A read lock that cannot be had within a millisecond shows that the batch holds "x". If
        // the probe does get it, it gives it back at once so as not to hold up the batch. In
        // request order the batch would be stuck on "y" and "x" would stay free.
        if (!locks.RLock("bucket", "x", "probe", std::chrono::milliseconds(1))) return true;
        locks.RUnlock("bucket", "x", "probe");
        return false;
    });
    // Released before the join, because the batch needs "y" to finish.
    locks.Unlock("bucket", "y", "other");
    batch.join();
    EXPECT_TRUE(xFirst) << "the batch took the locks in request order";
    ASSERT_FALSE(res.err) << res.err.Message();
    ASSERT_EQ(res.errs.size(), 2u);
    EXPECT_FALSE(res.errs[0]);
    EXPECT_FALSE(res.errs[1]);
    for (const char* o : {"x", "y"}) EXPECT_FALSE(c.existsAnywhere(o)) << o;
}

TEST(XLDeleteObjects, AFailedRenameFailsOnlyItsObject) {
    CopySet c;
    for (const char* o : {"a", "b", "c"}) c.put(o);
    // b cannot move on two drives: below its write quorum of 3.
    for (int i = 0; i < 2; i++) {
        Fault f = Fault::Fail({StorageOp::RenameFile}, Error::New("odd failure"));
        // Limits the fault to renames under "b/" in the bucket, so "a" and "c" still move on all
        // four drives.
        f.match = [](const StorageCall& call) { return call.volume == "bucket" && HasPrefix(call.path, "b/"); };
        c.set.drives[size_t(i)]->inject(f);
    }
    auto res = c.set.xl.DeleteObjects(ctx, "bucket", {"a", "b", "c"});
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_FALSE(res.errs[0]);
    // The batch reports the plain quorum error for an object, where a single delete gives the
    // typed InsufficientWriteQuorum.
    EXPECT_EQ(res.errs[1], errWriteQuorum);
    EXPECT_FALSE(res.errs[2]);
    for (auto& d : c.set.drives) d->clear();
    EXPECT_TRUE(c.set.get("bucket", "b").ok());
    EXPECT_FALSE(c.set.get("bucket", "a").ok());
    EXPECT_TRUE(c.set.allTmpEmpty());
}

TEST(XLDeleteObjects, EachObjectIsCleanedWhereItsOwnRenameLanded) {
    CopySet c;
    c.put("a");
    c.put("b");
    // The last object of the batch misses one drive; the one before it does not.
    Fault f = Fault::Fail({StorageOp::RenameFile}, errFaultyDisk);
    f.match = [](const StorageCall& call) { return call.volume == "bucket" && HasPrefix(call.path, "b/"); };
    // "b" still moves on 3 of 4 drives, which meets its quorum, so both deletes succeed. Cleaning
    // up by the outcome of "b" alone would skip drive 0 and leave "a" behind there.
    c.set.drives[0]->inject(f);
    auto res = c.set.xl.DeleteObjects(ctx, "bucket", {"a", "b"});
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_FALSE(res.errs[0]);
    EXPECT_FALSE(res.errs[1]);
    // Nothing of a is left in the temporary area of drive 0.
    EXPECT_TRUE(c.set.allTmpEmpty()) << c.set.tmpEntries(0).size();
    EXPECT_FALSE(c.existsAnywhere("a"));
}

TEST(XLDeleteObjects, ADriveWithoutPerObjectResultsCountsAsFailedForEach) {
    // Parity 1 on 4 drives: the object's write quorum is 4, one more than
    // the batch's own quorum of 3.
    storageClass sc;
    sc.Scheme = "EC";
    sc.Parity = 1;
    // This setting lives outside the fixture, so it is stored just before the put of "a" and reset
    // right after it. The later put of "b" then no longer uses parity 1.
    standardStorageClass.Store(sc);
    CopySet c;
    c.put("a");
    standardStorageClass.Store({});
    // Three drives still answer, enough for the batch's quorum of 3, so a list comes back. "a" has
    // only 3 successes against its own quorum of 4 and fails.
    c.set.drives[3]->inject(Fault::Fail({StorageOp::DeleteFileBulk}, Error::New("odd failure")));
    auto res = c.set.xl.DeleteObjects(ctx, "bucket", {"a"});
    ASSERT_FALSE(res.err) << res.err.Message();
    ASSERT_EQ(res.errs.size(), 1u);
    EXPECT_EQ(res.errs[0], errWriteQuorum);

    // Two such drives miss the batch's own quorum: no list at all.
    c.set.drives[3]->clear();
    c.put("b");
    for (int i = 2; i < 4; i++) {
        c.set.drives[size_t(i)]->inject(Fault::Fail({StorageOp::DeleteFileBulk}, Error::New("odd failure")));
    }
    auto whole = c.set.xl.DeleteObjects(ctx, "bucket", {"b"});
    // With 2 answers against 3 the error is set for the whole batch and errs is empty, so callers
    // must check err before indexing errs.
    EXPECT_EQ(whole.err, errWriteQuorum);
    EXPECT_TRUE(whole.errs.empty());
}

}  // namespace
}  // namespace vorex
