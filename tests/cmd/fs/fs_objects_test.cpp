/*
 * Covers the life of the directory-backed object layer outside object writes: start and shutdown,
 * buckets, name checks, unsupported healing calls and disk usage. Most tests use a ready layer on
 * a temporary root; the start and usage tests build their own to control the options. Usage has
 * two sources, chosen by the isMountPoint option: the file system's own figures, or a background
 * crawl that adds up file sizes into totalUsed. The crawl tests drive it with a manual clock and
 * poll for its result, because it runs beside the test.
 */
#include "cmd/fs/fs_objects.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/http/header.h"
#include "cmd/fs/fs_format.h"
#include "cmd/util/ui_errors.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using testing::FSLayer;
using testing::TempDir;
namespace fs = std::filesystem;

const Context& bg() {
    static Context c = Context::Background();
    return c;
}

// Waits (yielding, never sleeping) until `pred` holds or 20 seconds pass.
bool eventually(const std::function<bool()>& pred) {
    // A steady clock, so that a change of the system time can neither shorten nor stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(NewFSObjectLayer, MakesTheRootAndItsMetaDirectories) {
    TempDir d;
    // Neither "new" nor "root" exists yet, so the layer has to create the whole path.
    const std::string root = d / "new/root";
    auto l = NewFSObjectLayer(root, FSLayer::noCrawl());
    ASSERT_TRUE(l.ok()) << l.err().Message();
    auto layer = *l;
    EXPECT_TRUE(fs::is_directory(root + "/.vorex.sys/tmp/" + layer->fsUUID));
    EXPECT_TRUE(fs::is_directory(root + "/.vorex.sys/multipart"));
    EXPECT_TRUE(fs::is_regular_file(root + "/.vorex.sys/format.json"));
    EXPECT_EQ(layer->StorageInfo(bg()).Backend.Type, BackendType::FS);
    EXPECT_EQ(NewFSObjectLayer("").err(), errInvalidArguments);

    // A second layer after the first one's shutdown has its own temporary directory.
    const std::string firstTmp = root + "/.vorex.sys/tmp/" + layer->fsUUID;
    // Shutdown removes the temporary directory named after this layer's fsUUID. The root stays
    // usable for the next layer.
    ASSERT_FALSE(layer->Shutdown(bg()));
    EXPECT_FALSE(fs::exists(firstTmp));
    auto second = NewFSObjectLayer(root, FSLayer::noCrawl());
    ASSERT_TRUE(second.ok());
    // The id is drawn anew for each layer, so two layers on one root never share temporary files.
    EXPECT_NE((*second)->fsUUID, layer->fsUUID);
    EXPECT_TRUE(fs::is_directory(root + "/.vorex.sys/tmp/" + (*second)->fsUUID));
}

TEST(NewFSObjectLayer, APathThatIsAFileIsNotWritable) {
    TempDir d;
    std::ofstream(d / "file") << "x";
    auto l = NewFSObjectLayer(d / "file");
    ASSERT_FALSE(l.ok());
    // The error has to be the kind with a text for the operator, not a bare system error.
    auto ui = l.err().As<uiErr>();
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->msg, "Unable to write to the backend");
}

TEST(FSBuckets, ListBucketsOrderAndFilter) {
    FSLayer t;
    // The directories are made directly on disk, past the name check of MakeBucketWithLocation.
    // That allows "Bucket2", which may be listed but not created.
    for (const char* b : {"bucket1", "Bucket2", "ab"}) fs::create_directory(t.path(b));
    std::ofstream(t.path("file1")) << "x";
    auto buckets = t.fs->ListBuckets(bg());
    ASSERT_TRUE(buckets.ok());
    // Two of the four entries count: "ab" is too short for a bucket name, and "file1" is no
    // directory.
    ASSERT_EQ(buckets->size(), 2u);
    // The order is by bytes, in which upper case comes first: 'B' is 0x42 and 'b' is 0x62.
    EXPECT_EQ((*buckets)[0].Name, "Bucket2");
    EXPECT_EQ((*buckets)[1].Name, "bucket1");
    EXPECT_FALSE((*buckets)[0].Created.IsZero());
    EXPECT_TRUE(t.fs->MakeBucketWithLocation(bg(), "Bucket2", "").As<BucketNameInvalid>());
}

TEST(FSBuckets, MakeGetDelete) {
    FSLayer t;
    ASSERT_FALSE(t.fs->MakeBucketWithLocation(bg(), "bucket", ""));
    EXPECT_TRUE(t.fs->MakeBucketWithLocation(bg(), "bucket", "").As<BucketExists>());
    auto bi = t.fs->GetBucketInfo(bg(), "bucket");
    ASSERT_TRUE(bi.ok());
    EXPECT_EQ(bi->Name, "bucket");
    // Joined to the root, these would name the root itself or its parent, directories that do
    // exist. They must be refused by name, not looked up.
    for (const char* name : {".", "..", ""}) EXPECT_TRUE(t.fs->GetBucketInfo(bg(), name).err().As<BucketNotFound>());
    ASSERT_TRUE(t.put("bucket", "a/b", "data").ok());
    EXPECT_TRUE(t.exists(".vorex.sys/buckets/bucket/a/b/fs.json"));
    EXPECT_TRUE(t.fs->DeleteBucket(bg(), "bucket").As<BucketNotEmpty>());
    // The bucket has to be empty before it can go, so the object is deleted first.
    ASSERT_FALSE(t.fs->DeleteObject(bg(), "bucket", "a/b"));
    // Bucket configuration beside the object metadata goes with the bucket.
    t.write(".vorex.sys/buckets/bucket/policy.json", "{}");
    ASSERT_FALSE(t.fs->DeleteBucket(bg(), "bucket"));
    EXPECT_FALSE(t.exists("bucket"));
    EXPECT_FALSE(t.exists(".vorex.sys/buckets/bucket"));
    EXPECT_TRUE(t.fs->DeleteBucket(bg(), "bucket").As<BucketNotFound>());
}

TEST(FSObjects, NamesAreCheckedBeforeAnyPathIsJoined) {
    FSLayer t;
    ASSERT_FALSE(t.fs->MakeBucketWithLocation(bg(), "bucket", ""));
    ASSERT_TRUE(t.put("bucket", "a/b", "data").ok());
    // Each of these would fold into another name ("a/b") or escape the bucket.
    for (const std::string& object : std::vector<std::string>{"a//b", "/a/b", "a/./b", "a/../a/b", std::string("a/b\0x", 5)}) {
        // The last name is built with an explicit length of 5 to keep its NUL. Passed on as a C
        // string it would end there and reach "a/b".
        EXPECT_TRUE(t.put("bucket", object, "evil").err().As<ObjectNameInvalid>()) << object;
        EXPECT_TRUE(t.get("bucket", object).err().As<ObjectNameInvalid>()) << object;
        EXPECT_TRUE(t.fs->GetObjectInfo(bg(), "bucket", object, {}).err().As<ObjectNameInvalid>()) << object;
        EXPECT_TRUE(t.fs->DeleteObject(bg(), "bucket", object).As<ObjectNameInvalid>()) << object;
        http::Header h;
        EXPECT_FALSE(t.fs->GetObjectNInfo(bg(), "bucket", object, nullptr, h, LockType::readLock, {}).ok());
    }
    // Every refused put carried "evil", so the old content shows that none of them reached the
    // file.
    EXPECT_EQ(*t.get("bucket", "a/b"), "data");
    // A bucket name with "/" is no bucket of ours, unless it is a meta bucket.
    for (const std::string& bucket : std::vector<std::string>{"bucket/a", "../bucket", std::string("buck\0et", 7)}) {
        EXPECT_TRUE(t.fs->GetBucketInfo(bg(), bucket).err().As<BucketNotFound>()) << bucket;
        EXPECT_FALSE(t.put(bucket, "x", "evil").ok()) << bucket;
        EXPECT_TRUE(t.fs->DeleteBucket(bg(), bucket).As<BucketNotFound>()) << bucket;
    }
    // The slash is allowed here because the name lies under the meta directory.
    EXPECT_TRUE(t.fs->GetBucketInfo(bg(), ".vorex.sys/tmp").ok());
    // Where the put to "bucket/a" with object "x" would have landed, had the bucket name been
    // joined unchecked.
    EXPECT_FALSE(t.exists("bucket/a/x"));
}

TEST(FSObjects, WhatOneDirectoryDoesNotOffer) {
    FSLayer t;
    // Bucket "b" was never made, yet the answer is NotImplemented and not a missing bucket: the
    // call is turned down before it looks at its arguments.
    auto healed = t.fs->HealObject(bg(), "b", "o", false, false, vadmin::HealScanMode{});
    EXPECT_TRUE(healed.err.As<NotImplemented>());
    EXPECT_TRUE(healed.result.Bucket.empty());
    EXPECT_EQ(healed.result.DiskCount, 0);
    EXPECT_TRUE(t.fs->HealFormat(bg(), false).err.As<NotImplemented>());
    EXPECT_TRUE(t.fs->HealBucket(bg(), "b", false, false).err.As<NotImplemented>());
    EXPECT_TRUE(t.fs->ReloadFormat(bg(), false).As<NotImplemented>());
    EXPECT_TRUE(t.fs->ListBucketsHeal(bg()).err().As<NotImplemented>());
    EXPECT_TRUE(t.fs->HealObjects(bg(), "b", "", {}).As<NotImplemented>());
    EXPECT_TRUE(t.fs->IsEncryptionSupported());
    EXPECT_TRUE(t.fs->IsCompressionSupported());
}

TEST(FSStorageInfo, MountPointUsesTheFileSystemsFigures) {
    FSLayer t;  // counted as a mount point
    auto si = t.fs->StorageInfo(bg());
    EXPECT_GT(si.Total, 0u);
    // Used is derived from the other two figures here; no crawled total is involved.
    EXPECT_EQ(si.Used, si.Total - si.Available);
}

// The size the crawl counts for one entry: a link as itself, or as the file it
// points to; a directory link is never entered.
uint64_t crawlSize(const std::string& p) {
    struct stat st {};
    // An entry that cannot be examined counts as 0.
    if (::lstat(p.c_str(), &st) != 0) return 0;
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        // stat follows the link. For a dangling link or one to a directory the function falls
        // through to the size of the link itself.
        if (::stat(p.c_str(), &target) == 0 && !S_ISDIR(target.st_mode)) return uint64_t(target.st_size);
    }
    return uint64_t(st.st_size);
}

uint64_t expectedUsage(const std::string& root) {
    // The root directory counts as an entry too. The iterator below yields only what lies under
    // it, and by default it does not enter directory links.
    uint64_t total = crawlSize(root);
    for (auto& e : fs::recursive_directory_iterator(root)) total += crawlSize(e.path().string());
    return total;
}

TEST(FSDiskUsage, CountsOnceAndNeverFollowsADirectoryLink) {
    TempDir d;
    fs::create_directories(d / "bucket/sub");
    std::ofstream(d / "bucket/sub/file") << std::string(1000, 'x');
    fs::create_directory_symlink(d.path(), d / "bucket/sub/loop");  // would loop forever
    fs::create_symlink(d / "bucket/sub/file", d / "bucket/flink");
    // The layer's own directories exist before the expected total is taken.
    {
        auto l = NewFSObjectLayer(d.path(), FSLayer::noCrawl());
        ASSERT_TRUE(l.ok());
        ASSERT_FALSE((*l)->Shutdown(bg()));
    }
    // Declared before the layer that keeps a pointer to it, so that it is destroyed after the
    // layer.
    ManualClock clock;
    FSObjectsOptions o;
    o.clock = &clock;
    // Answering false selects the crawl instead of the file system's figures.
    o.isMountPoint = [](const std::string&) { return false; };
    auto l = NewFSObjectLayer(d.path(), o);
    ASSERT_TRUE(l.ok());
    auto layer = *l;
    // The first pass is over once the crawl waits for the next one (beside
    // the stale-upload cleaner's ticker).
    ASSERT_TRUE(eventually([&] { return clock.PendingTimers() >= 2; }));
    const uint64_t want = expectedUsage(d.path());
    EXPECT_EQ(layer->totalUsed->load(), want);
    EXPECT_EQ(layer->StorageInfo(bg()).Used, want);
    // 1000 bytes counted directly plus 1000 through flink give the lower bound of 2000;
    // directories and the loop link come on top.
    EXPECT_GE(want, 2000u);  // the file, and the file again through its link

    // A later pass replaces the total with what it counted.
    std::ofstream(d / "bucket/more") << std::string(5000, 'y');
    const uint64_t want2 = expectedUsage(d.path());
    // The new file is in place before the clock moves, so the pass started by this step has to
    // count it.
    clock.Advance(diskUsageInterval);
    ASSERT_TRUE(eventually([&] { return layer->totalUsed->load() == want2; }));
}

TEST(FSDiskUsage, TheFirstPassStopsWithTheProcess) {
    TempDir d;
    auto done = std::make_shared<Signal>();
    // Closed before the layer is built, so the first pass finds the signal already set and adds
    // nothing to the total.
    done->Close();
    FSObjectsOptions o;
    o.serviceDone = done;
    o.isMountPoint = [](const std::string&) { return false; };
    auto l = NewFSObjectLayer(d.path(), o);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ((*l)->totalUsed->load(), 0u);
    l->reset();  // the destructor waits for the crawl, which ended at once
}

}  // namespace
}  // namespace vorex
