#include "cmd/cache/cache_objects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/bytes_buffer.h"
#include "base/http/header.h"
#include "cmd/cache/cache_test_util.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using testing::FSLayer;
using testing::TestPutReader;

const Context bg = Context::Background();

// A cache of `n` drives in front of a real single-directory backend, which
// the test can take down and whose data reads it counts.
struct Cached {
    // `fileNow`: the time the drives and the backend take the file system's
    // to be (what decides which metadata files they remember).
    explicit Cached(int n = 1, std::vector<std::string> exclude = {}, std::function<Time()> fileNow = {})
        : backend([&] {
              FSObjectsOptions fo = FSLayer::noCrawl();
              fo.metaSettleNow = fileNow;
              return fo;
          }()),
          drives(n) {
        diskCacheOptions o;
        o.drive.metaSettleNow = fileNow;
        o.drive.diskInfo = [this](const std::string&) -> Result<disk::Info> {
            return testing::diskFigures(1000000000, 1000000000 - used.load());
        };
        o.atimeCheck = [](const std::string&) { return Error{}; };
        CacheConfig cfg;
        cfg.Drives = drives.paths;
        cfg.Expiry = 90;
        cfg.MaxUse = 80;
        cfg.Exclude = std::move(exclude);
        auto c = newCacheObjects(cfg, std::move(o));
        if (!c.ok()) {
            ADD_FAILURE() << c.err().Message();
            return;
        }
        cache = *c;
        setObjectLayer(backend.fs);
        EXPECT_FALSE(backend.fs->MakeBucketWithLocation(bg, "bucket", ""));
        // The backend is down when asked to be; its data reads are counted.
        down(cache->GetObjectNInfoFn, &dataReads);
        down(cache->GetObjectFn, &dataReads);
        down(cache->GetObjectInfoFn);
        down(cache->PutObjectFn);
        down(cache->DeleteObjectFn);
        down(cache->ListObjectsFn);
        down(cache->ListObjectsV2Fn);
        down(cache->ListBucketsFn);
        down(cache->GetBucketInfoFn);
    }
    ~Cached() { setObjectLayer(nullptr); }

    template <class F>
    void down(F& fn, std::atomic<int>* counter = nullptr) {
        auto orig = fn;
        fn = [orig, this, counter](auto&&... args) -> decltype(orig(args...)) {
            if (backendDown.load()) return downErr;
            if (counter) (*counter)++;
            return orig(std::forward<decltype(args)>(args)...);
        };
    }

    // A whole or ranged read through the cache layer, read to the end.
    Result<std::string> get(const std::string& object, const HTTPRangeSpec* rs = nullptr) {
        return testing::readAll(
            cache->GetObjectNInfo(bg, "bucket", object, rs, http::Header{}, LockType::readLock, {}));
    }
    Result<ObjectInfo> put(const std::string& object, const std::string& data,
                           std::map<std::string, std::string> meta = {}) {
        TestPutReader r(data);
        ObjectOptions opts;
        opts.UserDefined = std::move(meta);
        return cache->PutObject(bg, "bucket", object, *r.reader, opts);
    }
    std::shared_ptr<cacheFSObjects> drive(size_t i = 0) const { return cache->cache->cfs[i]; }
    bool copied(const std::string& object, size_t i = 0) const {
        return drive(i)->fs->GetObjectInfo(bg, "bucket", object, {}).ok();
    }
    std::string copyData(const std::string& object, size_t i = 0) const {
        return testing::readFile(drives.paths[i] + "/bucket/" + object);
    }

    // Read by the drives' tasks and the backend wrappers: declared before the
    // cache, so they outlive it.
    std::atomic<uint64_t> used{0};
    std::atomic<bool> backendDown{false};
    Error downErr = BackendDown();
    std::atomic<int> dataReads{0};
    FSLayer backend;
    testing::CacheDrives drives;
    std::shared_ptr<cacheObjects> cache;
};

// Breaks a drive's writes: its temporary folder becomes a file.
void breakWrites(const std::string& drivePath) {
    for (const auto& e : std::filesystem::directory_iterator(drivePath + "/.vorex.sys/tmp")) {
        std::filesystem::remove_all(e.path());
        std::ofstream(e.path()) << "x";
    }
}

TEST(CacheObjectsTest, SecondReadIsServedFromTheCopy) {
    Cached c;
    ASSERT_FALSE(c.backend.put("bucket", "obj", "hello cache").err());
    EXPECT_EQ(*c.get("obj"), "hello cache");
    EXPECT_EQ(c.dataReads.load(), 1);
    ASSERT_TRUE(c.copied("obj"));
    EXPECT_EQ(c.copyData("obj"), "hello cache");

    EXPECT_EQ(*c.get("obj"), "hello cache");
    EXPECT_EQ(c.dataReads.load(), 1) << "a hit reads no data from the backend";

    // A range of a cached object is served from the copy.
    HTTPRangeSpec rs{false, 1, 4};
    EXPECT_EQ(*c.get("obj", &rs), "ello");
    EXPECT_EQ(c.dataReads.load(), 1);
}

TEST(CacheObjectsTest, HitsTheQuickOpenCannotServeGoTheGeneralWay) {
    // A copy on a drive other than the first online one from its hashed
    // position: cached while that drive was offline.
    Cached c(2);
    const size_t home = size_t(c.cache->cache->hashIndex("bucket", "moved"));
    c.drive(home)->setOnline(false);
    ASSERT_TRUE(c.put("moved", "kept elsewhere").ok());
    ASSERT_TRUE(c.copied("moved", 1 - home));
    c.drive(home)->setOnline(true);
    EXPECT_EQ(*c.get("moved"), "kept elsewhere");
    EXPECT_EQ(c.dataReads.load(), 0) << "served from the other drive's copy";
    EXPECT_FALSE(c.copied("moved", home));

    // A read under a write lock.
    auto w = testing::readAll(
        c.cache->GetObjectNInfo(bg, "bucket", "moved", nullptr, http::Header{}, LockType::writeLock, {}));
    ASSERT_TRUE(w.ok()) << w.err().Message();
    EXPECT_EQ(*w, "kept elsewhere");
    EXPECT_EQ(c.dataReads.load(), 0);

    // A copy whose metadata file went missing is no copy of this object:
    // replaced from the backend.
    ASSERT_FALSE(c.backend.put("bucket", "bare", "from the backend").err());
    ASSERT_TRUE(c.get("bare").ok());
    const size_t at = c.copied("bare", 0) ? 0 : 1;
    std::filesystem::remove(c.drives.paths[at] + "/.vorex.sys/buckets/bucket/bare/cache.json");
    EXPECT_EQ(*c.get("bare"), "from the backend");
    EXPECT_EQ(c.dataReads.load(), 2);
    EXPECT_TRUE(std::filesystem::exists(c.drives.paths[at] + "/.vorex.sys/buckets/bucket/bare/cache.json"));
    EXPECT_EQ(*c.get("bare"), "from the backend");
    EXPECT_EQ(c.dataReads.load(), 2);
}

TEST(CacheObjectsTest, RangeReadOfUncachedObjectCopiesNothing) {
    Cached c;
    ASSERT_FALSE(c.backend.put("bucket", "obj", "0123456789").err());
    HTTPRangeSpec rs{false, 2, 4};
    EXPECT_EQ(*c.get("obj", &rs), "234");
    EXPECT_FALSE(c.copied("obj"));
}

TEST(CacheObjectsTest, ChangedOrDeletedBackendObjectIsNeverServedFromTheCopy) {
    Cached c;
    ASSERT_FALSE(c.backend.put("bucket", "obj", "version one").err());
    EXPECT_EQ(*c.get("obj"), "version one");
    ASSERT_TRUE(c.copied("obj"));

    // Overwritten behind the cache's back: the new data, and a new copy.
    ASSERT_FALSE(c.backend.put("bucket", "obj", "version two!").err());
    EXPECT_EQ(*c.get("obj"), "version two!");
    EXPECT_EQ(c.copyData("obj"), "version two!");
    EXPECT_EQ(*c.get("obj"), "version two!");

    // Deleted behind the cache's back: not found, and the copy is gone.
    ASSERT_FALSE(c.backend.fs->DeleteObject(bg, "bucket", "obj"));
    EXPECT_TRUE(c.get("obj").err().As<ObjectNotFound>());
    EXPECT_FALSE(c.copied("obj"));
}

// Hits with every metadata file remembered, in the backend and on the
// drive: a change or deletion in the backend is still never served from the
// copy. (The backend's changes alter the size of its metadata file: a test
// cannot wait out the file system's clock tick.)
TEST(CacheObjectsTest, RememberedMetadataNeverServesAChangedOrDeletedObject) {
    Cached c(1, {}, [] { return UTCNow().Add(std::chrono::hours(1)); });
    ASSERT_FALSE(c.backend.put("bucket", "obj", "version one").err());
    EXPECT_EQ(*c.get("obj"), "version one");
    for (int i = 0; i < 3; i++) EXPECT_EQ(*c.get("obj"), "version one");
    EXPECT_EQ(c.dataReads.load(), 1) << "hits";

    ASSERT_FALSE(c.backend.put("bucket", "obj", "version two!", {{"x-amz-meta-v", "2"}}).err());
    EXPECT_EQ(*c.get("obj"), "version two!");
    EXPECT_EQ(*c.get("obj"), "version two!");
    EXPECT_EQ(c.dataReads.load(), 2);
    auto head = c.cache->GetObjectInfo(bg, "bucket", "obj", {});
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->UserDefined.at("x-amz-meta-v"), "2");

    ASSERT_FALSE(c.backend.fs->DeleteObject(bg, "bucket", "obj"));
    EXPECT_TRUE(c.get("obj").err().As<ObjectNotFound>());
    EXPECT_TRUE(c.cache->GetObjectInfo(bg, "bucket", "obj", {}).err().As<ObjectNotFound>());
    EXPECT_FALSE(c.copied("obj"));
}

// The same through the cache layer, with every file settled so that hits
// read held copies: an overwrite or delete through the cache, a purge, and a
// copy removed from the drive by hand never serve the old bytes, not even
// while the backend is down.
TEST(CacheObjectsTest, HeldCopiesNeverServeAnOverwrittenOrDeletedObject) {
    Cached c(1, {}, [] { return UTCNow().Add(std::chrono::hours(1)); });
    ASSERT_TRUE(c.put("obj", "version one").ok());
    for (int i = 0; i < 3; i++) EXPECT_EQ(*c.get("obj"), "version one");
    EXPECT_EQ(c.dataReads.load(), 0) << "hits";

    ASSERT_TRUE(c.put("obj", "version two, longer").ok());
    for (int i = 0; i < 2; i++) EXPECT_EQ(*c.get("obj"), "version two, longer");
    ASSERT_TRUE(c.put("obj", "version three, same").ok());
    EXPECT_EQ(*c.get("obj"), "version three, same");
    EXPECT_EQ(c.dataReads.load(), 0) << "each new version was copied by its upload";

    // Removed from the drive by hand: the next read is a miss, filled again.
    std::filesystem::remove(c.drives.paths[0] + "/bucket/obj");
    EXPECT_EQ(*c.get("obj"), "version three, same");
    EXPECT_EQ(c.dataReads.load(), 1);
    EXPECT_EQ(*c.get("obj"), "version three, same");

    // Purged, then deleted: with the backend down there is nothing to serve.
    EXPECT_EQ(c.drive()->purgePass(bg, UTCNow().Add(std::chrono::hours(1))), 1);
    c.backendDown = true;
    EXPECT_TRUE(c.get("obj").err());
    c.backendDown = false;
    EXPECT_EQ(*c.get("obj"), "version three, same");
    EXPECT_EQ(*c.get("obj"), "version three, same");
    EXPECT_FALSE(c.cache->DeleteObject(bg, "bucket", "obj"));
    EXPECT_TRUE(c.get("obj").err().As<ObjectNotFound>());
    c.backendDown = true;
    EXPECT_TRUE(c.get("obj").err());
}

TEST(CacheObjectsTest, MetadataChangeWithSameDataShowsAtOnce) {
    Cached c;
    ASSERT_FALSE(c.backend.put("bucket", "obj", "same bytes", {{"content-type", "text/plain"}}).err());
    ASSERT_TRUE(c.get("obj").ok());
    ASSERT_FALSE(c.backend.put("bucket", "obj", "same bytes", {{"content-type", "image/png"}}).err());
    auto r = c.cache->GetObjectNInfo(bg, "bucket", "obj", nullptr, http::Header{}, LockType::readLock, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->ObjInfo.ContentType, "image/png");
    ignoreError((*r)->Close(), "read");
    EXPECT_EQ(c.dataReads.load(), 1) << "served from the copy";
}

TEST(CacheObjectsTest, DamagedCopyIsNotServed) {
    Cached c;
    ASSERT_FALSE(c.backend.put("bucket", "obj", "the whole object").err());
    ASSERT_TRUE(c.get("obj").ok());
    testing::writeFile(c.drives.paths[0] + "/bucket/obj", "the whole");
    EXPECT_EQ(*c.get("obj"), "the whole object");
    EXPECT_EQ(c.dataReads.load(), 2);
    EXPECT_EQ(c.copyData("obj"), "the whole object") << "the copy was made afresh";
}

TEST(CacheObjectsTest, BackendDownServesTheCopyOrFails) {
    for (Error downErr : {Error(BackendDown()), errDiskNotFound, errFaultyRemoteDisk}) {
        SCOPED_TRACE(downErr.Message());
        Cached c;
        c.downErr = downErr;
        ASSERT_FALSE(c.backend.put("bucket", "cached", "kept here").err());
        ASSERT_FALSE(c.backend.put("bucket", "uncached", "only there").err());
        ASSERT_TRUE(c.get("cached").ok());
        c.backendDown = true;

        EXPECT_EQ(*c.get("cached"), "kept here");
        EXPECT_EQ(c.get("uncached").err(), downErr);
        EXPECT_EQ(c.cache->GetObjectInfo(bg, "bucket", "cached", {})->Size, 9);
        EXPECT_TRUE(c.cache->GetObjectInfo(bg, "bucket", "uncached", {}).err().As<BackendDown>());
        io::BytesBuffer out;
        EXPECT_FALSE(c.cache->GetObject(bg, "bucket", "cached", 0, -1, out, "", {}));
        EXPECT_EQ(out.String(), "kept here");
        EXPECT_EQ(c.cache->GetObject(bg, "bucket", "uncached", 0, -1, out, "", {}), downErr);
    }
}

TEST(CacheObjectsTest, OtherBackendErrorsAreNotServedFromTheCopy) {
    Cached c;
    ASSERT_FALSE(c.backend.put("bucket", "obj", "data").err());
    ASSERT_TRUE(c.get("obj").ok());
    c.downErr = InsufficientReadQuorum();
    c.backendDown = true;
    EXPECT_TRUE(c.get("obj").err().As<InsufficientReadQuorum>());
    EXPECT_TRUE(c.copied("obj")) << "only ObjectNotFound removes the copy";
}

TEST(CacheObjectsTest, EncryptedAndNoStoreObjectsBypassTheCache) {
    const std::map<std::string, std::string> encrypted = {{std::string(crypto::MetaSealedKeySSEC), "c2VhbGVk"}};
    const std::map<std::string, std::string> noStore = {{"cache-control", "No-Store"}};
    for (const auto& meta : {encrypted, noStore}) {
        Cached c;
        ASSERT_FALSE(c.backend.put("bucket", "obj", "secret").err());
        ASSERT_TRUE(c.get("obj").ok());
        ASSERT_TRUE(c.copied("obj"));
        // Now the backend's object is one the cache must not serve.
        ASSERT_FALSE(c.backend.put("bucket", "obj", "secret", meta).err());
        ASSERT_FALSE(c.backend.put("bucket", "fresh", "secret", meta).err());
        // The backend's own answer (an encrypted object it cannot open here
        // without a key is its error), never the copy's bytes.
        const int before = c.dataReads.load();
        auto viaCache = c.get("obj");
        EXPECT_EQ(viaCache.ok(), meta == noStore);
        if (viaCache.ok()) {
            EXPECT_EQ(*viaCache, "secret");
        }
        (void)c.get("fresh");
        EXPECT_EQ(c.dataReads.load(), before + 2) << "both read from the backend";
        EXPECT_TRUE(c.copied("obj")) << "an existing copy is neither used nor removed";
        EXPECT_FALSE(c.copied("fresh"));
    }
}

TEST(CacheObjectsTest, ExcludedPathsNeverTouchTheCache) {
    Cached c(1, {"bucket/private/*"});
    ASSERT_FALSE(c.put("private/a", "x").err());
    EXPECT_FALSE(c.copied("private/a"));
    EXPECT_EQ(*c.get("private/a"), "x");
    EXPECT_FALSE(c.copied("private/a"));
}

TEST(CacheObjectsTest, FullDriveServesFromTheBackendWithoutACopy) {
    Cached c;
    c.used = 799990000;  // just below 80 %: the object would reach it
    ASSERT_FALSE(c.backend.put("bucket", "obj", std::string(20000, 'a')).err());
    EXPECT_EQ(c.get("obj")->size(), 20000u);
    EXPECT_FALSE(c.copied("obj"));
}

TEST(CacheObjectsTest, EarlyCloseOfAFillingReaderLeavesNoCopy) {
    Cached c;
    const std::string big(3 << 20, 'z');
    ASSERT_FALSE(c.backend.put("bucket", "obj", big).err());
    auto r = c.cache->GetObjectNInfo(bg, "bucket", "obj", nullptr, http::Header{}, LockType::readLock, {});
    ASSERT_TRUE(r.ok());
    std::vector<uint8_t> buf(1 << 20);
    ASSERT_EQ((*r)->Read(buf).n, buf.size());
    ignoreError((*r)->Close(), "the client went away");
    r->reset();
    // The fill task ends once it sees the closed pipe; the next read is a miss
    // that fills again.
    EXPECT_EQ(*c.get("obj"), big);
    EXPECT_EQ(c.dataReads.load(), 2);
    EXPECT_TRUE(c.copied("obj"));
}

TEST(CacheObjectsTest, FailingCacheDriveTurnsIntoBackendReadsAndWrites) {
    Cached c;
    breakWrites(c.drives.paths[0]);
    ASSERT_FALSE(c.backend.put("bucket", "obj", "read through").err());
    // A whole read whose copy cannot be written still gives the client every byte.
    EXPECT_EQ(*c.get("obj"), "read through");
    EXPECT_FALSE(c.copied("obj"));
    io::BytesBuffer out;
    EXPECT_FALSE(c.cache->GetObject(bg, "bucket", "obj", 0, -1, out, "", {}));
    EXPECT_EQ(out.String(), "read through");
    // A write whose copy fails answers the backend's success.
    auto put = c.put("written", std::string(300000, 'w'));
    ASSERT_TRUE(put.ok()) << put.err().Message();
    EXPECT_EQ(*c.backend.get("bucket", "written"), std::string(300000, 'w'));
    EXPECT_FALSE(c.copied("written"));

    // A drive taken away altogether: the same.
    std::filesystem::remove_all(c.drives.paths[0]);
    EXPECT_EQ(*c.get("obj"), "read through");
    EXPECT_TRUE(c.put("again", "data").ok());
    EXPECT_EQ(*c.backend.get("bucket", "again"), "data");
}

TEST(CacheObjectsTest, WriteGoesToBothAndIsReadFromTheCopy) {
    Cached c;
    auto put = c.put("obj", "written through", {{"content-type", "text/plain"}});
    ASSERT_TRUE(put.ok()) << put.err().Message();
    EXPECT_EQ(put->ETag, c.backend.fs->GetObjectInfo(bg, "bucket", "obj", {})->ETag);
    EXPECT_EQ(*c.backend.get("bucket", "obj"), "written through");
    ASSERT_TRUE(c.copied("obj"));
    EXPECT_EQ(*c.get("obj"), "written through");
    EXPECT_EQ(c.dataReads.load(), 0);

    // An overwrite through the cache replaces the copy.
    ASSERT_TRUE(c.put("obj", "second").ok());
    EXPECT_EQ(c.copyData("obj"), "second");
    EXPECT_EQ(*c.get("obj"), "second");
    EXPECT_EQ(c.dataReads.load(), 0);

    // "no-store" goes to the backend alone and drops the older copy.
    ASSERT_TRUE(c.put("obj", "third", {{"cache-control", "no-store"}}).ok());
    EXPECT_FALSE(c.copied("obj"));
    EXPECT_EQ(*c.backend.get("bucket", "obj"), "third");
}

TEST(CacheObjectsTest, FailedBackendWriteIsReturnedAndLeavesNoCopy) {
    Cached c;
    // Bad digest: the announced MD5 does not match, for both destinations.
    const std::string data = "checked";
    io::BytesReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    auto hr = hash::NewReader(src, int64_t(data.size()), "00000000000000000000000000000000", "",
                              int64_t(data.size()), true);
    ASSERT_TRUE(hr.ok());
    auto reader = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
    auto put = c.cache->PutObject(bg, "bucket", "obj", *reader, {});
    EXPECT_TRUE(put.err().As<hash::BadDigest>()) << put.err().Message();
    EXPECT_FALSE(c.copied("obj"));

    // A backend that refuses the write.
    c.downErr = InsufficientWriteQuorum();
    c.backendDown = true;
    EXPECT_TRUE(c.put("obj", "refused").err().As<InsufficientWriteQuorum>());
    EXPECT_FALSE(c.copied("obj"));
}

TEST(CacheObjectsTest, MultipartUploadIsMirroredOnTheDrive) {
    Cached c;
    auto id = c.cache->NewMultipartUpload(bg, "bucket", "mp", {});
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(c.drive()->fs->ListObjectParts(bg, "bucket", "mp", *id, 0, 10, {}).ok());
    CompletedParts parts;
    for (int n = 1; n <= 2; n++) {
        TestPutReader r(std::string(n == 1 ? 5 << 20 : 10, char('0' + n)));
        auto part = c.cache->PutObjectPart(bg, "bucket", "mp", *id, n, *r.reader, {});
        ASSERT_TRUE(part.ok()) << part.err().Message();
        parts.push_back(CompletePart{n, part->ETag});
    }
    auto done = c.cache->CompleteMultipartUpload(bg, "bucket", "mp", *id, parts, {});
    ASSERT_TRUE(done.ok()) << done.err().Message();
    ASSERT_TRUE(c.copied("mp"));
    EXPECT_EQ(c.drive()->fs->GetObjectInfo(bg, "bucket", "mp", {})->ETag, done->ETag);
    EXPECT_EQ(c.get("mp")->size(), size_t(5 << 20) + 10);
    EXPECT_EQ(c.dataReads.load(), 0);

    // An aborted upload is gone from both sides.
    auto id2 = c.cache->NewMultipartUpload(bg, "bucket", "gone", {});
    ASSERT_TRUE(id2.ok());
    EXPECT_FALSE(c.cache->AbortMultipartUpload(bg, "bucket", "gone", *id2));
    EXPECT_FALSE(c.drive()->fs->ListObjectParts(bg, "bucket", "gone", *id2, 0, 10, {}).ok());
    EXPECT_FALSE(c.backend.fs->ListObjectParts(bg, "bucket", "gone", *id2, 0, 10, {}).ok());

    // "no-store" uploads keep nothing on the drive.
    auto id3 = c.cache->NewMultipartUpload(bg, "bucket", "ns", ObjectOptions{{}, {{"cache-control", "no-store"}}, {}});
    ASSERT_TRUE(id3.ok());
    TestPutReader r("part");
    EXPECT_TRUE(c.cache->PutObjectPart(bg, "bucket", "ns", *id3, 1, *r.reader, {}).ok());
    EXPECT_FALSE(c.drive()->fs->ListObjectParts(bg, "bucket", "ns", *id3, 0, 10, {}).ok());
}

TEST(CacheObjectsTest, DeletesRemoveTheCopyAfterTheBackend) {
    Cached c;
    for (const char* o : {"a", "b", "c"}) ASSERT_TRUE(c.put(o, o).ok());
    EXPECT_FALSE(c.cache->DeleteObject(bg, "bucket", "a"));
    EXPECT_FALSE(c.copied("a"));
    EXPECT_TRUE(c.backend.get("bucket", "a").err());

    // A failing backend delete leaves the copy; the failure takes its slot.
    auto orig = c.cache->DeleteObjectFn;
    c.cache->DeleteObjectFn = [orig](const Context& ctx, const std::string& b, const std::string& o) -> Error {
        if (o == "b") return InsufficientWriteQuorum();
        return orig(ctx, b, o);
    };
    auto res = c.cache->DeleteObjects(bg, "bucket", {"b", "c", "missing"});
    EXPECT_FALSE(res.err);
    ASSERT_EQ(res.errs.size(), 3u);
    EXPECT_TRUE(res.errs[0].As<InsufficientWriteQuorum>());
    EXPECT_FALSE(res.errs[1]);
    EXPECT_TRUE(c.copied("b"));
    EXPECT_FALSE(c.copied("c"));
}

TEST(CacheObjectsTest, DeleteBucketMovesCopiesToTheTrash) {
    Cached c(2);
    ASSERT_FALSE(c.backend.fs->MakeBucketWithLocation(bg, "other", ""));
    ASSERT_FALSE(c.drive(1)->fs->MakeBucketWithLocation(bg, "other", ""));
    EXPECT_FALSE(c.cache->DeleteBucket(bg, "other"));
    EXPECT_TRUE(std::filesystem::exists(c.drives.paths[1] + "/.vorex.sys/trash/other"));
    EXPECT_FALSE(std::filesystem::exists(c.drives.paths[0] + "/.vorex.sys/trash/other"));
    EXPECT_TRUE(c.backend.fs->GetBucketInfo(bg, "other").err().As<BucketNotFound>());
}

TEST(CacheObjectsTest, ListingsComeFromTheBackendUnlessItIsDown) {
    Cached c(2);
    for (const char* o : {"dir/x", "dir/y", "top1", "top2"}) ASSERT_TRUE(c.put(o, o).ok());
    ASSERT_FALSE(c.backend.put("bucket", "uncached", "u").err());

    auto up = c.cache->ListObjects(bg, "bucket", "", "", "/", 1000);
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(up->Objects.size(), 3u) << "the backend's listing, with the uncached object";

    c.backendDown = true;
    auto page1 = c.cache->ListObjects(bg, "bucket", "", "", "/", 2);
    ASSERT_TRUE(page1.ok()) << page1.err().Message();
    ASSERT_EQ(page1->Prefixes, std::vector<std::string>{"dir/"});
    ASSERT_EQ(page1->Objects.size(), 1u);
    EXPECT_EQ(page1->Objects[0].Name, "top1");
    EXPECT_TRUE(page1->IsTruncated);
    auto page2 = c.cache->ListObjects(bg, "bucket", "", page1->NextMarker, "/", 2);
    ASSERT_TRUE(page2.ok());
    ASSERT_EQ(page2->Objects.size(), 1u);
    EXPECT_EQ(page2->Objects[0].Name, "top2");
    EXPECT_FALSE(page2->IsTruncated);

    auto v2 = c.cache->ListObjectsV2(bg, "bucket", "dir/", "", "", 1, false, "");
    ASSERT_TRUE(v2.ok());
    ASSERT_EQ(v2->Objects.size(), 1u);
    EXPECT_EQ(v2->Objects[0].Name, "dir/x");
    EXPECT_EQ(v2->NextContinuationToken, "dir/x");

    auto buckets = c.cache->ListBuckets(bg);
    ASSERT_TRUE(buckets.ok());
    ASSERT_EQ(buckets->size(), 1u) << "the bucket held by two drives once";
    EXPECT_EQ((*buckets)[0].Name, "bucket");
    EXPECT_TRUE(c.cache->GetBucketInfo(bg, "bucket").ok());
    EXPECT_TRUE(c.cache->GetBucketInfo(bg, "nowhere").err());

    // An ordinary backend error is the answer, not the cache's listing.
    c.downErr = BucketNotFound("bucket");
    EXPECT_TRUE(c.cache->ListObjects(bg, "bucket", "", "", "/", 10).err().As<BucketNotFound>());
    EXPECT_TRUE(c.cache->ListBuckets(bg).err().As<BucketNotFound>());
}

TEST(CacheObjectsTest, StorageInfoSumsTheDrives) {
    Cached c(2);
    uint64_t total = 0, free = 0;
    for (const auto& p : c.drives.paths) {
        auto i = getDiskInfo(p);
        ASSERT_TRUE(i.ok());
        total += i->Total;
        free += i->Free;
    }
    const CacheStorageInfo si = c.cache->StorageInfo(bg);
    EXPECT_EQ(si.Total, total);
    EXPECT_NEAR(double(si.Free), double(free), double(16 << 20)) << "the drives' free space may move a little";
}

TEST(CacheObjectsTest, GetObjectFillsOnlyForTheWholeObject) {
    Cached c;
    ASSERT_FALSE(c.backend.put("bucket", "obj", "0123456789").err());
    io::BytesBuffer part;
    EXPECT_FALSE(c.cache->GetObject(bg, "bucket", "obj", 0, 4, part, "", {}));
    EXPECT_EQ(part.String(), "0123");
    EXPECT_FALSE(c.copied("obj"));
    io::BytesBuffer whole;
    EXPECT_FALSE(c.cache->GetObject(bg, "bucket", "obj", 0, 10, whole, "", {}));
    EXPECT_EQ(whole.String(), "0123456789");
    EXPECT_TRUE(c.copied("obj"));
    io::BytesBuffer again;
    EXPECT_FALSE(c.cache->GetObject(bg, "bucket", "obj", 2, 3, again, "", {}));
    EXPECT_EQ(again.String(), "234");
    EXPECT_EQ(c.dataReads.load(), 2);
}

TEST(CacheObjectsTest, BackendDownErrors) {
    EXPECT_TRUE(backendDownError(BackendDown()));
    EXPECT_TRUE(backendDownError(errFaultyRemoteDisk));
    EXPECT_TRUE(backendDownError(errDiskNotFound));
    EXPECT_FALSE(backendDownError(errVolumeNotFound));
    EXPECT_FALSE(backendDownError(ObjectNotFound("b", "o")));
    EXPECT_FALSE(backendDownError(Error{}));
}

TEST(CacheObjectsTest, ReadCopyMetadataLeavesTheStoredFormBehind) {
    ObjectInfo oi;
    oi.ETag = "abc";
    oi.ContentType = "text/plain";
    oi.UserDefined = {{"X-Vorex-Internal-compression", "x"}, {"X-Vorex-Internal-actual-size", "5"},
                      {"content-type", "text/csv"}, {"X-Amz-Meta-A", "1"}};
    const auto meta = getMetadata(oi);
    EXPECT_EQ(meta.at("etag"), "abc");
    EXPECT_EQ(meta.at("content-type"), "text/csv");
    EXPECT_EQ(meta.at("X-Amz-Meta-A"), "1");
    EXPECT_FALSE(meta.contains("X-Vorex-Internal-compression"));
    EXPECT_FALSE(meta.contains("X-Vorex-Internal-actual-size"));
}

}  // namespace
}  // namespace vorex
