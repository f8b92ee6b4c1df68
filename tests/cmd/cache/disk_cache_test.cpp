/*
 * Checks how the disk cache picks a drive for an object and what it requires at start. The fixture
 * builds a cache over temporary drive folders, recomputes the expected hash position on its own,
 * and turns the drive a lookup returns into its index, so tests compare plain numbers. Tests then
 * take drives offline, remove a format file or swap the access time check, and look at where
 * writes and reads land.
 */
#include "cmd/cache/disk_cache.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "cmd/cache/cache_test_util.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using testing::CacheDrives;
using testing::TestPutReader;

// Reports 10 of 100 used, under the MaxUse of 80 set in start(), and accepts access times without
// probing the file system.
diskCacheOptions lowUse() {
    diskCacheOptions o;
    o.drive.diskInfo = [](const std::string&) -> Result<disk::Info> { return testing::diskFigures(100, 90); };
    o.atimeCheck = [](const std::string&) { return Error{}; };
    return o;
}

struct Cache {
    explicit Cache(int n, diskCacheOptions o = lowUse()) : drives(n) { start(std::move(o)); }
    // Can be called again on the same folders, which is how a test restarts the cache after
    // altering a drive. A failed ASSERT leaves only this function, so `cache` then keeps its
    // previous value.
    void start(diskCacheOptions o = lowUse()) {
        CacheConfig cfg;
        cfg.Drives = drives.paths;
        cfg.Expiry = 90;
        cfg.MaxUse = 80;
        auto c = newCache(cfg, std::move(o));
        ASSERT_TRUE(c.ok()) << c.err().Message();
        cache = *c;
    }
    int index(const std::string& bucket, const std::string& object) const {
        const std::string key = bucket + "/" + object;
        return int(::crc32(0, reinterpret_cast<const Bytef*>(key.data()), uInt(key.size())) %
                   drives.paths.size());
    }
    // The `nth` object name that hashes to drive `i`.
    std::string objectOn(int i, int nth = 0) const {
        // `nth` drops only on a name that hashes to drive `i`, because && skips the decrement
        // otherwise; nth = 1 thus passes over the first match and returns the second. The loop has
        // no bound, so `i` must be a valid drive index.
        for (int k = 0;; k++) {
            const std::string o = "obj" + std::to_string(k);
            if (index("bucket", o) == i && nth-- == 0) return o;
        }
    }
    int positionOf(const std::shared_ptr<cacheFSObjects>& d) const {
        for (size_t i = 0; i < cache->cfs.size(); i++) {
            if (cache->cfs[i] == d) return int(i);
        }
        return -1;
    }
    int writeTo(const std::string& object) const {
        auto d = cache->getCacheFS(Context::Background(), "bucket", object);
        return d.ok() ? positionOf(*d) : -1;
    }
    int readFrom(const std::string& object) const {
        auto d = cache->getCachedFSLoc(Context::Background(), "bucket", object);
        return d.ok() ? positionOf(*d) : -1;
    }

    CacheDrives drives;
    // Declared after `drives`, so it is destroyed first, while the folders' owner still exists.
    std::shared_ptr<diskCache> cache;
};

TEST(DiskCache, HashIsCRC32OfTheJoinedNameModuloTheDrives) {
    Cache c(3);
    for (const char* o : {"a", "photos/2020/x.jpg", "z/", "obj1", "obj2", "obj3"}) {
        EXPECT_EQ(c.cache->hashIndex("bucket", o), c.index("bucket", o)) << o;
        EXPECT_EQ(c.writeTo(o), c.index("bucket", o)) << o;
    }
    // With no drives there is no position to compute, and the answer is -1.
    EXPECT_EQ(diskCache{}.hashIndex("bucket", "a"), -1);
    for (size_t i = 0; i < 3; i++) ASSERT_NE(c.cache->cfs[i], nullptr);
}

TEST(DiskCache, OfflineDriveSendsWritesToTheNextOneAndReadsStillFindThem) {
    Cache c(3);
    const std::string last = c.objectOn(2);
    c.cache->cfs[2]->setOnline(false);
    EXPECT_EQ(c.writeTo(last), 0);  // after the last drive comes the first
    const std::string mid = c.objectOn(1);
    c.cache->cfs[1]->setOnline(false);
    // Drives 1 and 2 are both offline now, so the search from 1 passes 2 and wraps to 0.
    EXPECT_EQ(c.writeTo(mid), 0);

    // Cached on drive 0 while drive 2 was away; once back, the read scans on.
    TestPutReader r("data");
    ASSERT_FALSE(c.cache->cfs[0]->Put(Context::Background(), "bucket", last, *r.reader, {}));
    c.cache->cfs[2]->setOnline(true);
    EXPECT_EQ(c.writeTo(last), 2);
    EXPECT_EQ(c.readFrom(last), 0);
    // Held by no drive: the drive it would be cached on.
    EXPECT_EQ(c.readFrom(c.objectOn(2, 1)), 2);

    for (auto& d : c.cache->cfs) d->setOnline(false);
    // Both lookups share one signature, so a single loop checks that each fails the same way with
    // no drive online.
    for (auto lookup : {&diskCache::getCacheFS, &diskCache::getCachedFSLoc}) {
        auto d = ((*c.cache).*lookup)(Context::Background(), "bucket", last);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.err(), errDiskNotFound);
        EXPECT_EQ(d.err().Message(), "disk not found");
    }
}

TEST(DiskCache, DriveWithoutFormatKeepsItsPosition) {
    Cache c(3);
    // Lets go of the first cache before its folder is altered and a second one starts on the same
    // paths.
    c.cache.reset();
    std::filesystem::remove(c.drives.formatFile(1));
    c.start();
    ASSERT_EQ(c.cache->cfs.size(), 3u);
    EXPECT_EQ(c.cache->cfs[1], nullptr);
    // The null entry still counts in the modulo, so names hash as before and those of drive 1 move
    // on to drive 2.
    EXPECT_EQ(c.writeTo(c.objectOn(1)), 2);
    EXPECT_EQ(c.readFrom(c.objectOn(1)), 2);
    EXPECT_EQ(c.writeTo(c.objectOn(0)), 0);
}

TEST(DiskCache, StartFailsWithoutAccessTimes) {
    CacheDrives d(2);
    CacheConfig cfg;
    cfg.Drives = d.paths;
    cfg.MaxUse = 80;
    diskCacheOptions o = lowUse();
    o.atimeCheck = [](const std::string&) { return Error::New("Atime not supported"); };
    auto c = newCache(cfg, o);
    ASSERT_FALSE(c.ok());
    // The check's own message is replaced by the one newCache gives.
    EXPECT_EQ(c.err().Message(), "Atime support required for disk caching");
}

// Reports the same access time on every look.
class FrozenAtime final : public FSSyscalls {
public:
    // Everything but the access time is real, so reading a file never appears to move it.
    Result<FileStat> Stat(const std::string& path) override {
        auto st = FSSyscalls::Stat(path);
        if (st.ok()) st->AccTime = Time::FromUnix(1);
        return st;
    }
};

TEST(DiskCache, AccessTimeProbe) {
    testutil::TempDir dir;
    // The test folders live on a file system that records reads.
    EXPECT_FALSE(checkAtimeSupport(dir.path()));
    FrozenAtime frozen;
    Error err = checkAtimeSupport(dir.path(), frozen);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Atime not supported");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the probe file is gone
    EXPECT_TRUE(checkAtimeSupport(dir.path() + "/missing"));
}

}  // namespace
}  // namespace vorex
