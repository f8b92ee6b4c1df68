#include "cmd/cache/cache_fs_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/bytes_buffer.h"
#include "base/clock.h"
#include "base/random.h"
#include "cmd/cache/cache_test_util.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/fs/fs_meta.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/storage/storage_errors.h"
#include "testutil/eventually.h"

namespace vorex {

// Reads what a drive remembers of its copies.
struct cacheFSObjectsTestPeer {
    static bool remembers(cacheFSObjects& d, const std::string& bucket, const std::string& object) {
        auto st = d.fs->rwPool.Stat(d.fs->dataPath(bucket, object));
        return st.ok() && d.copyMemo_.find(d.fs->dataPath(bucket, object), identityOf(*st)).has_value();
    }
    // The number of copies whose data files the drive holds open.
    static size_t held(cacheFSObjects& d) { return d.copyFiles_.entries(); }
};

namespace {

using testing::readAll;
using testing::readFile;
using testing::setAccessTime;
using testing::TestPutReader;
using testing::writeFile;

// A drive on a temporary folder whose fill level the test sets.
struct Drive {
    explicit Drive(int expiry = 90, int maxUse = 80, cacheDriveOptions o = {}) {
        o.diskInfo = [this](const std::string&) -> Result<disk::Info> {
            if (statsFail.load()) return errFaultyDisk;
            const uint64_t t = total.load();
            return testing::diskFigures(t, t - used.load());
        };
        auto d = newCacheFSObjects(dir.path(), expiry, maxUse, std::move(o));
        if (!d.ok()) {
            ADD_FAILURE() << d.err().Message();
            return;
        }
        drive = *d;
    }
    Error put(const std::string& bucket, const std::string& object, const std::string& data,
              std::map<std::string, std::string> meta = {}, std::optional<int64_t> size = {}) {
        TestPutReader r(data, size);
        ObjectOptions opts;
        opts.UserDefined = std::move(meta);
        return drive->Put(Context::Background(), bucket, object, *r.reader, opts);
    }
    Result<std::string> get(const std::string& bucket, const std::string& object) {
        io::BytesBuffer out;
        if (Error err = drive->Get(Context::Background(), bucket, object, 0, -1, out, "", {})) return err;
        return out.String();
    }
    std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }
    bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }

    std::atomic<uint64_t> total{100};
    std::atomic<uint64_t> used{10};
    std::atomic<bool> statsFail{false};
    testutil::TempDir dir;
    std::shared_ptr<cacheFSObjects> drive;
};

TEST(CacheDrive, FillLevel) {
    struct Case {
        uint64_t total, used;
        int64_t size;
        bool low, high, available;
    };
    const Case cases[] = {
        {100, 63, 0, true, false, true},   {100, 64, 0, false, false, true},
        {100, 80, 0, false, false, false}, {100, 81, 0, false, true, false},
        {100, 70, 9, false, false, true},  {100, 70, 10, false, false, false},
        {1000, 639, 0, true, false, true}, {1000, 649, 0, false, false, true},  // 64.9 % truncates to 64
        {100, 10, -1, true, false, true},  // unknown size counts as nothing more
        {0, 0, 0, false, true, false},     // a total of 0 takes nothing
    };
    Drive d;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.used << "/" << c.total << " +" << c.size);
        d.total = c.total;
        d.used = c.used;
        const Context ctx = Context::Background();
        EXPECT_EQ(d.drive->diskUsageLow(ctx), c.low);
        EXPECT_EQ(d.drive->diskUsageHigh(ctx), c.high);
        EXPECT_EQ(d.drive->diskAvailable(ctx, c.size), c.available);
    }
    d.statsFail = true;
    EXPECT_FALSE(d.drive->diskUsageLow(Context::Background()));
    EXPECT_TRUE(d.drive->diskUsageHigh(Context::Background()));
    EXPECT_FALSE(d.drive->diskAvailable(Context::Background(), 0));
}

TEST(CacheDrive, ExpiryZeroTakesTheDefault) {
    cacheDriveOptions o;
    o.defaultExpiryDays = 90;
    Drive zero(0, 80, o);
    EXPECT_EQ(zero.drive->expiry, 90);
    Drive seven(7);
    EXPECT_EQ(seven.drive->expiry, 7);
    for (const char* dir : {".vorex.sys/trash", ".vorex.sys/multipart", ".vorex.sys/tmp"})
        EXPECT_TRUE(zero.exists(dir)) << dir;
}

TEST(CacheDrive, FullDriveRefusesObjects) {
    Drive d;
    d.used = 81;
    EXPECT_EQ(d.put("bkt", "o", "data"), errDiskFull);
    d.used = 75;
    EXPECT_EQ(d.put("bkt", "o", std::string(5, 'x')), errDiskFull);  // 80 % once written
    EXPECT_FALSE(d.put("bkt", "o", std::string(4, 'x')));
    d.used = 81;
    auto up = d.drive->NewMultipartUpload(Context::Background(), "bkt", "o", mustGetUUID(), {});
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.err(), errDiskFull);
}

TEST(CacheDrive, PutWritesDataAndCacheJSON) {
    Drive d;
    // The bucket is made on first use; a given ETag is kept, else the data's MD5.
    ASSERT_FALSE(d.put("bucket", "kept", "hello", {{"etag", "0123456789abcdef0123456789abcdef-2"}}));
    ASSERT_FALSE(d.put("bucket", "dir/sum", "hello"));
    EXPECT_EQ(readFile(d.path("bucket/kept")), "hello");
    const std::string kept = readFile(d.path(".vorex.sys/buckets/bucket/kept/cache.json"));
    EXPECT_EQ(parseFSVersion(io::AsBytes(kept)), "1.0.2");
    EXPECT_EQ(parseFSMetaMap(io::AsBytes(kept))["etag"], "0123456789abcdef0123456789abcdef-2");
    const std::string sum = readFile(d.path(".vorex.sys/buckets/bucket/dir/sum/cache.json"));
    EXPECT_EQ(parseFSMetaMap(io::AsBytes(sum))["etag"], "5d41402abc4b2a76b9719d911017c592");
    EXPECT_FALSE(d.exists(".vorex.sys/buckets/bucket/kept/fs.json"));
    EXPECT_TRUE(d.drive->Exists(Context::Background(), "bucket", "dir/sum"));

    // A directory object is a folder without metadata.
    ASSERT_FALSE(d.put("bucket", "folder/", ""));
    EXPECT_TRUE(std::filesystem::is_directory(d.path("bucket/folder")));
    EXPECT_FALSE(d.exists(".vorex.sys/buckets/bucket/folder/cache.json"));

    // Data that ends early leaves neither data nor metadata behind.
    Error err = d.put("bucket", "short", "abc", {}, 10);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.As<IncompleteBody>()) << err.Message();
    EXPECT_FALSE(d.exists("bucket/short"));
    EXPECT_FALSE(d.exists(".vorex.sys/buckets/bucket/short/cache.json"));
}

TEST(CacheDrive, DamagedCopyIsAMissNeverServed) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"intact", [](const std::string&) {}},
        {"flipped byte", [](const std::string& p) { writeFile(p, "hellO world"); }},
        {"truncated", [](const std::string& p) { std::filesystem::resize_file(p, 4); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drive d;
        ASSERT_FALSE(d.put("bkt", "o", "hello world"));
        c.damage(d.path("bkt/o"));
        auto got = d.get("bkt", "o");
        if (std::string(c.name) == "intact") {
            ASSERT_TRUE(got.ok()) << got.err().Message();
            EXPECT_EQ(*got, "hello world");
            continue;
        }
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.err().As<ObjectNotFound>()) << got.err().Message();
        EXPECT_FALSE(d.exists("bkt/o"));
    }
}

TEST(CacheDrive, QuickOpenServesPlainCopiesWholeOrRanged) {
    Drive d;
    const std::string etag = "0123456789abcdef0123456789abcdef";
    ASSERT_FALSE(d.put("bkt", "dir/o", "hello world", {{"etag", etag}, {"content-type", "text/plain"}}));
    auto r = d.drive->openCopy(Context::Background(), "bkt", "dir/o", nullptr, {});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ((*r)->ObjInfo.ETag, etag);
    EXPECT_EQ((*r)->ObjInfo.Size, 11);
    EXPECT_EQ((*r)->ObjInfo.ContentType, "text/plain");
    EXPECT_EQ(*readAll(std::move(r)), "hello world");

    // A range keeps the whole object's size in the information, as the
    // general read does.
    HTTPRangeSpec rs{false, 6, 9};
    auto ranged = d.drive->openCopy(Context::Background(), "bkt", "dir/o", &rs, {});
    ASSERT_TRUE(ranged.ok()) << ranged.err().Message();
    EXPECT_EQ((*ranged)->ObjInfo.Size, 11);
    EXPECT_EQ(*readAll(std::move(ranged)), "worl");

    ObjectOptions refuse;
    refuse.CheckCopyPrecondFn = [](const ObjectInfo&, const std::string&) { return true; };
    auto refused = d.drive->openCopy(Context::Background(), "bkt", "dir/o", nullptr, refuse);
    EXPECT_TRUE(refused.err().As<PreConditionFailed>());
}

TEST(CacheDrive, QuickOpenLeavesTheRestToTheGeneralRead) {
    struct Case {
        const char* name;
        std::string object;
        std::function<void(Drive&)> plant;
        std::optional<HTTPRangeSpec> rs;
    };
    const Case cases[] = {
        {"no copy", "o", [](Drive&) {}, {}},
        {"range past the end", "o", [](Drive& d) { ASSERT_FALSE(d.put("bkt", "o", "short")); },
         HTTPRangeSpec{false, 20, 30}},
        {"directory object", "folder/", [](Drive& d) { ASSERT_FALSE(d.put("bkt", "folder/", "")); }, {}},
        {"no metadata",
         "o",
         [](Drive& d) {
             ASSERT_FALSE(d.put("bkt", "o", "data"));
             std::filesystem::remove(d.path(".vorex.sys/buckets/bkt/o/cache.json"));
         },
         {}},
        {"no data",
         "o",
         [](Drive& d) {
             ASSERT_FALSE(d.put("bkt", "o", "data"));
             std::filesystem::remove(d.path("bkt/o"));
         },
         {}},
        {"damaged metadata",
         "o",
         [](Drive& d) {
             ASSERT_FALSE(d.put("bkt", "o", "data"));
             writeFile(d.path(".vorex.sys/buckets/bkt/o/cache.json"), R"({"version":"9"})");
         },
         {}},
        {"stored compressed",
         "o",
         [](Drive& d) {
             ASSERT_FALSE(d.put("bkt", "o", "data", {{std::string(compressionKey), "snappy"}}));
         },
         {}},
        {"stored sealed",
         "o",
         [](Drive& d) {
             ASSERT_FALSE(d.put("bkt", "o", "data", {{std::string(crypto::MetaSealedKeySSEC), "c2VhbGVk"}}));
         },
         {}},
        {"name with an empty element", "a//b", [](Drive&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drive d;
        c.plant(d);
        const HTTPRangeSpec* rs = c.rs ? &*c.rs : nullptr;
        auto r = d.drive->openCopy(Context::Background(), "bkt", c.object, rs, {});
        EXPECT_FALSE(r.ok());
    }
}

TEST(CacheDrive, QuickOpenKeepsTheDataItOpened) {
    Drive d;
    ASSERT_FALSE(d.put("bkt", "o", "first version"));
    auto r = d.drive->openCopy(Context::Background(), "bkt", "o", nullptr, {});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    // The open holds no lock: a new copy is committed meanwhile.
    ASSERT_FALSE(d.put("bkt", "o", "second"));
    EXPECT_EQ((*r)->ObjInfo.Size, 13);
    EXPECT_EQ(*readAll(std::move(r)), "first version");
    EXPECT_EQ(*readAll(d.drive->openCopy(Context::Background(), "bkt", "o", nullptr, {})), "second");
}

// A drive whose files all count as settled remembers every copy it opens
// the quick way: the next open takes the copy's information from memory,
// and a new copy (a new data file) is read afresh.
TEST(CacheDrive, QuickOpenRemembersCopiesUntilTheirDataFileChanges) {
    cacheDriveOptions o;
    o.metaSettleNow = [] { return UTCNow().Add(std::chrono::hours(1)); };
    Drive d(90, 80, std::move(o));
    const std::string etag1 = "0123456789abcdef0123456789abcdef";
    const std::string etag2 = "fedcba9876543210fedcba9876543210";
    ASSERT_FALSE(d.put("bkt", "o", "first", {{"etag", etag1}, {"content-type", "text/plain"}}));
    auto first = d.drive->openCopy(Context::Background(), "bkt", "o", nullptr, {});
    ASSERT_TRUE(first.ok()) << first.err().Message();
    const ObjectInfo read = (*first)->ObjInfo;
    EXPECT_EQ(*readAll(std::move(first)), "first");
    ASSERT_TRUE(cacheFSObjectsTestPeer::remembers(*d.drive, "bkt", "o"));

    auto again = d.drive->openCopy(Context::Background(), "bkt", "o", nullptr, {});
    ASSERT_TRUE(again.ok()) << again.err().Message();
    EXPECT_EQ((*again)->ObjInfo.ETag, etag1);
    EXPECT_EQ((*again)->ObjInfo.ContentType, "text/plain");
    EXPECT_EQ((*again)->ObjInfo.Size, read.Size);
    EXPECT_EQ((*again)->ObjInfo.ModTime, read.ModTime);
    EXPECT_EQ((*again)->ObjInfo.UserDefined, read.UserDefined);
    EXPECT_EQ(*readAll(std::move(again)), "first");
    HTTPRangeSpec rs{false, 1, 3};
    EXPECT_EQ(*readAll(d.drive->openCopy(Context::Background(), "bkt", "o", &rs, {})), "irs");

    // A new copy of the same size: its own data file, read with its own metadata.
    ASSERT_FALSE(d.put("bkt", "o", "again", {{"etag", etag2}, {"content-type", "text/html"}}));
    auto fresh = d.drive->openCopy(Context::Background(), "bkt", "o", nullptr, {});
    ASSERT_TRUE(fresh.ok()) << fresh.err().Message();
    EXPECT_EQ((*fresh)->ObjInfo.ETag, etag2);
    EXPECT_EQ((*fresh)->ObjInfo.ContentType, "text/html");
    EXPECT_EQ(*readAll(std::move(fresh)), "again");

    // A removed copy is no copy, remembered or not.
    ASSERT_FALSE(d.drive->Delete(Context::Background(), "bkt", "o"));
    EXPECT_FALSE(d.drive->openCopy(Context::Background(), "bkt", "o", nullptr, {}).ok());
}

// Options under which every file counts as settled: copies opened the
// quick way are remembered and their data files held open.
cacheDriveOptions settledFiles(cacheDriveOptions o = {}) {
    o.metaSettleNow = [] { return UTCNow().Add(std::chrono::hours(1)); };
    return o;
}

// A held copy is served only while it is the copy on the drive: every way a
// copy changes or goes, through the drive or underneath it, ends its use.
TEST(CacheDrive, HeldCopyIsNeverServedOnceItChanged) {
    const Context ctx = Context::Background();
    struct Case {
        const char* name;
        std::function<void(Drive&)> change;
        std::optional<std::string> after;  // what a read then gives; none: no copy
        bool released;                     // the descriptor is let go at once
        bool inPlace = false;              // the bytes of the open file change too
    };
    const std::vector<Case> cases = {
        {"overwritten through the drive",
         [](Drive& d) { ASSERT_FALSE(d.put("bkt", "o", "second, longer version")); }, "second, longer version", true},
        {"overwritten with the same size",
         [](Drive& d) { ASSERT_FALSE(d.put("bkt", "o", "other version")); }, "other version", true},
        {"deleted through the drive", [&](Drive& d) { ASSERT_FALSE(d.drive->Delete(ctx, "bkt", "o")); },
         std::nullopt, true},
        {"purged",
         [&](Drive& d) { EXPECT_EQ(d.drive->purgePass(ctx, UTCNow().Add(std::chrono::hours(1))), 1); },
         std::nullopt, true},
        {"bucket moved to the trash", [&](Drive& d) { ASSERT_FALSE(d.drive->moveBucketToTrash(ctx, "bkt")); },
         std::nullopt, true},
        {"taken offline", [](Drive& d) { d.drive->setOnline(false); }, "first version", true},
        {"removed underneath", [](Drive& d) { std::filesystem::remove(d.path("bkt/o")); }, std::nullopt, false},
        {"replaced underneath",
         [](Drive& d) {
             writeFile(d.path("replacement"), "planted beside");
             std::filesystem::rename(d.path("replacement"), d.path("bkt/o"));
         },
         "planted beside", false},
        {"rewritten in place underneath", [](Drive& d) { writeFile(d.path("bkt/o"), "short"); }, "short", false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drive d(90, 80, settledFiles());
        ASSERT_FALSE(d.put("bkt", "o", "first version"));
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(*readAll(d.drive->openCopy(ctx, "bkt", "o", nullptr, {})), "first version");
        }
        ASSERT_EQ(cacheFSObjectsTestPeer::held(*d.drive), 1u);
        // A reader opened before the change keeps the bytes it chose.
        auto before = d.drive->openCopy(ctx, "bkt", "o", nullptr, {});
        ASSERT_TRUE(before.ok());
        c.change(d);
        if (c.released) {
            EXPECT_EQ(cacheFSObjectsTestPeer::held(*d.drive), 0u);
        }
        if (!c.inPlace) {
            EXPECT_EQ(*readAll(std::move(before)), "first version");
        }

        auto r = d.drive->openCopy(ctx, "bkt", "o", nullptr, {});
        if (c.after) {
            ASSERT_TRUE(r.ok()) << r.err().Message();
            EXPECT_EQ((*r)->ObjInfo.Size, int64_t(c.after->size()));
            EXPECT_EQ(*readAll(std::move(r)), *c.after);
        } else {
            EXPECT_FALSE(r.ok());
        }
        // Whatever the change, the stale descriptor is gone after the next look.
        EXPECT_LE(cacheFSObjectsTestPeer::held(*d.drive), c.after ? 1u : 0u);
    }
}

// Readers of a copy while it is overwritten and removed again and again:
// each read gives the bytes of the version its information names, whole,
// and once the writer is done a read gives its last version.
TEST(CacheDrive, HeldCopiesStayWholeUnderConcurrentOverwrites) {
    Drive d(90, 80, settledFiles());
    const Context ctx = Context::Background();
    d.total = 1 << 30;  // room for the versions
    auto version = [](int i) { return std::string(4096 + i, char('a' + i % 26)); };
    ASSERT_FALSE(d.put("bkt", "o", version(0), {{"etag", "v0"}}));
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            while (!done.load()) {
                auto r = d.drive->openCopy(ctx, "bkt", "o", nullptr, {});
                if (!r.ok()) continue;  // between a removal and the next write
                const std::string etag = (*r)->ObjInfo.ETag;
                auto data = readAll(std::move(r));
                ASSERT_TRUE(data.ok()) << data.err().Message();
                ASSERT_EQ(*data, version(std::stoi(etag.substr(1)))) << etag;
                served++;
            }
        });
    }
    for (int i = 1; i <= 60; i++) {
        if (i % 10 == 0) {
            ASSERT_FALSE(d.drive->Delete(ctx, "bkt", "o"));
        }
        ASSERT_FALSE(d.put("bkt", "o", version(i), {{"etag", "v" + std::to_string(i)}}));
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(served.load(), 0);
    for (int i = 0; i < 2; i++) EXPECT_EQ(*readAll(d.drive->openCopy(ctx, "bkt", "o", nullptr, {})), version(60));
}

// The held descriptors stay within their budget, shared by all drives, and
// large copies are never held.
TEST(CacheDrive, HeldCopiesAreBounded) {
    const Context ctx = Context::Background();
    auto budget = std::make_shared<cacheFileBudget>(3);
    cacheDriveOptions o = settledFiles();
    o.copyFileSlots = 8;
    o.copyFileMaxSize = 16;
    o.copyFileBudget = budget;
    {
        Drive a(90, 80, o);
        Drive b(90, 80, o);
        for (Drive* d : {&a, &b}) {
            for (int i = 0; i < 10; i++) {
                const std::string name = "o" + std::to_string(i);
                ASSERT_FALSE(d->put("bkt", name, "copy " + name));
                for (int k = 0; k < 2; k++) {
                    EXPECT_EQ(*readAll(d->drive->openCopy(ctx, "bkt", name, nullptr, {})), "copy " + name);
                }
                EXPECT_LE(budget->held(), 3);
            }
        }
        EXPECT_EQ(budget->held(), 3);
        EXPECT_EQ(cacheFSObjectsTestPeer::held(*a.drive) + cacheFSObjectsTestPeer::held(*b.drive), 3u);

        // Larger than the largest copy held: opened for each read.
        ASSERT_FALSE(a.drive->moveBucketToTrash(ctx, "bkt"));
        const std::string big(17, 'x');
        ASSERT_FALSE(a.put("big", "o", big));
        for (int k = 0; k < 2; k++) EXPECT_EQ(*readAll(a.drive->openCopy(ctx, "big", "o", nullptr, {})), big);
        EXPECT_EQ(cacheFSObjectsTestPeer::held(*a.drive), 0u);
    }
    EXPECT_EQ(budget->held(), 0) << "the drives let go of their descriptors";
}

// Files not yet settled are not held: a change within the file system's
// time stamp could not be told apart.
TEST(CacheDrive, UnsettledCopiesAreNotHeld) {
    Drive d;
    ASSERT_FALSE(d.put("bkt", "o", "fresh"));
    for (int k = 0; k < 2; k++) EXPECT_EQ(*readAll(d.drive->openCopy(Context::Background(), "bkt", "o", nullptr, {})), "fresh");
    EXPECT_EQ(cacheFSObjectsTestPeer::held(*d.drive), 0u);
}

TEST(CacheDrive, GoingOfflineAndBack) {
    Drive d;
    EXPECT_TRUE(d.drive->IsOnline());
    d.drive->setOnline(false);
    EXPECT_FALSE(d.drive->IsOnline());
    // The purge's pass brings the drive back.
    (void)d.drive->purgePass(Context::Background(), Time{});
    EXPECT_TRUE(d.drive->IsOnline());
}

TEST(CacheDrive, MultipartUploadUnderTheGivenID) {
    Drive d;
    const std::string id = mustGetUUID();
    ObjectOptions opts;
    opts.UserDefined = {{"k", "v"}};
    auto up = d.drive->NewMultipartUpload(Context::Background(), "bkt", "big", id, opts);
    ASSERT_TRUE(up.ok()) << up.err().Message();
    EXPECT_EQ(*up, id);
    const std::string meta = readFile(pathJoin(d.drive->fs->getUploadIDDir("bkt", "big", id), "cache.json"));
    EXPECT_EQ(parseFSMetaMap(io::AsBytes(meta))["k"], "v");
    EXPECT_FALSE(d.drive->fs->checkUpload(Context::Background(), "bkt", "big", id));

    auto bad = d.drive->NewMultipartUpload(Context::Background(), "bkt", "big", "../../escape", {});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.err().As<InvalidUploadID>()) << bad.err().Message();
}

TEST(CacheDrive, BucketToTrashAndTrashCleaner) {
    Drive d;
    const Context ctx = Context::Background();
    ASSERT_FALSE(d.put("bkt", "o", "data"));
    ASSERT_FALSE(d.drive->moveBucketToTrash(ctx, "bkt"));
    EXPECT_FALSE(d.exists("bkt"));
    EXPECT_FALSE(d.exists(".vorex.sys/buckets/bkt"));
    EXPECT_EQ(readFile(d.path(".vorex.sys/trash/bkt/o")), "data");

    // While the earlier removal is still in the trash, the next one fails.
    ASSERT_FALSE(d.put("bkt", "o", "again"));
    EXPECT_TRUE(d.drive->moveBucketToTrash(ctx, "bkt"));
    EXPECT_TRUE(d.exists("bkt/o"));
    EXPECT_TRUE(d.drive->moveBucketToTrash(ctx, "missing"));

    writeFile(d.path(".vorex.sys/trash/plain-file"), "x");
    ASSERT_FALSE(d.drive->purgeTrashOnce(ctx));
    EXPECT_FALSE(d.exists(".vorex.sys/trash/bkt"));
    EXPECT_TRUE(d.exists(".vorex.sys/trash/plain-file"));  // only directories go
    ASSERT_FALSE(d.drive->moveBucketToTrash(ctx, "bkt"));
}

TEST(CacheDrive, RenameDir) {
    Drive d;
    std::filesystem::create_directories(d.path("src"));
    std::filesystem::create_directories(d.path("taken"));
    EXPECT_EQ(fsRenameDir("", d.path("x")), errInvalidArguments);
    EXPECT_EQ(fsRenameDir(d.path("nothing"), d.path("x")), errVolumeNotFound);
    EXPECT_TRUE(fsRenameDir(d.path("src"), d.path("taken")));  // an empty target is not replaced
    EXPECT_FALSE(fsRenameDir(d.path("src"), d.path("moved")));
    EXPECT_TRUE(d.exists("moved"));
}

TEST(CacheDrive, PurgePassRemovesOnlyEntriesReadBeforeTheCutoff) {
    Drive d;
    const Time cutoff = Time::FromUnix(1600000000);
    // Top-level entries only: names in sub-folders are never examined.
    writeFile(d.path("bkt/old"), "1");
    writeFile(d.path("bkt/recent"), "2");
    writeFile(d.path("bkt/sub/old"), "3");
    writeFile(d.path("cbk/at-cutoff"), "4");
    setAccessTime(d.path("bkt/old"), cutoff.Add(-std::chrono::hours(1)));
    setAccessTime(d.path("bkt/recent"), cutoff.Add(std::chrono::seconds(1)));
    setAccessTime(d.path("bkt/sub/old"), cutoff.Add(-std::chrono::hours(100)));
    setAccessTime(d.path("cbk/at-cutoff"), cutoff);

    EXPECT_EQ(d.drive->purgePass(Context::Background(), cutoff), 2);
    EXPECT_FALSE(d.exists("bkt/old"));
    EXPECT_FALSE(d.exists("cbk/at-cutoff"));
    EXPECT_TRUE(d.exists("bkt/recent"));
    EXPECT_TRUE(d.exists("bkt/sub/old"));
}

TEST(CacheDrive, PurgePassReadsEveryPage) {
    Drive d;
    const Time cutoff = Time::FromUnix(1600000000);
    const int n = cachePurgePageSize + 5;
    for (int i = 0; i < n; i++) {
        const std::string p = d.path("bkt/o" + std::to_string(i));
        writeFile(p, "x");
        setAccessTime(p, cutoff.Add(-std::chrono::hours(1)));
    }
    EXPECT_EQ(d.drive->purgePass(Context::Background(), cutoff), n);
}

TEST(CacheDrive, PurgeShortensTheAgeUntilBelowTheLowWatermark) {
    ManualClock clock;
    auto done = std::make_shared<Signal>();
    cacheDriveOptions o;
    o.clock = &clock;
    o.serviceDone = done;
    Drive d(90, 80, o);
    // Entries read 10 days and 1 hour ago; the drive is above its low
    // watermark while the old one is there.
    writeFile(d.path("bkt/old"), "1");
    writeFile(d.path("bkt/fresh"), "2");
    setAccessTime(d.path("bkt/old"), clock.Now().Add(-std::chrono::hours(24 * 10)));
    setAccessTime(d.path("bkt/fresh"), clock.Now().Add(-std::chrono::hours(1)));
    d.used = 90;
    std::thread purge([&] { d.drive->purge(); });
    // The 90, 45, 22 and 11 day passes find nothing and pause 30 minutes
    // each; the 5 day pass removes the old entry.
    // Time moves only while the purge waits in its pause (the FS backend's
    // upload cleaner holds the other timer).
    bool gone = testutil::eventually([&] {
        if (clock.PendingTimers() >= 2) clock.Advance(std::chrono::minutes(31));
        if (d.exists("bkt/old")) return false;
        d.used = 10;
        return true;
    });
    EXPECT_TRUE(gone);
    EXPECT_TRUE(d.exists("bkt/fresh"));
    // At least the four passes that found nothing waited their pause.
    EXPECT_GE(clock.Now().Sub(ManualClock::kDefaultStart), 4 * std::chrono::minutes(31));
    done->Close();
    d.drive->wakePurge();
    purge.join();
}

}  // namespace
}  // namespace vorex
