/*
 * Exercises object writes, copies, deletes and listings on an object layer that keeps its data in
 * one directory. The fixture gives each test a layer on a fresh temporary root with "bucket"
 * already made, so the tests share no objects. Results are checked twice: through the layer's own
 * calls, and on disk, where data lies at bucket/name and metadata at
 * .vorex.sys/buckets/bucket/name/fs.json. Many tests end by counting the entries of the layer's
 * temporary directory, which has to be empty after a finished or a failed write. The two
 * concurrency tests hold uploads half way, or run writers against readers, to check that no reader
 * sees a partial object.
 */
#include <fcntl.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes_buffer.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/fs/file_lock.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/gated_upload.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using testing::FSLayer;
using testing::TestPutReader;
namespace fs = std::filesystem;

const Context& bg() {
    static Context c = Context::Background();
    return c;
}

class FSWrite : public ::testing::Test {
protected:
    // The call returns an error value, so false means success. A fatal failure in SetUp keeps the
    // test body from running without its bucket.
    void SetUp() override { ASSERT_FALSE(t.fs->MakeBucketWithLocation(bg(), "bucket", "")); }
    FSLayer t;
};

TEST_F(FSWrite, PutWritesDataAndMetadata) {
    auto oi = t.put("bucket", "a/b.txt", "hello", {{"x-amz-meta-k", "v"}});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    // For a plain upload the ETag is the MD5 of the body, here of "hello".
    EXPECT_EQ(oi->ETag, "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(oi->Size, 5);
    // The test sends no content type, so this one has to be filled in by the layer.
    EXPECT_EQ(oi->ContentType, "text/plain");
    EXPECT_EQ(oi->UserDefined.at("x-amz-meta-k"), "v");
    EXPECT_EQ(t.read("bucket/a/b.txt"), "hello");
    const std::string meta = t.read(".vorex.sys/buckets/bucket/a/b.txt/fs.json");
    EXPECT_NE(meta.find("\"etag\":\"5d41402abc4b2a76b9719d911017c592\""), std::string::npos) << meta;
    // Zero entries here means that the write left no staging file behind after its commit.
    EXPECT_EQ(t.tmpEntries(), 0u);
    auto info = t.fs->GetObjectInfo(bg(), "bucket", "a/b.txt", {});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->ETag, oi->ETag);
    EXPECT_EQ(info->UserDefined.at("x-amz-meta-k"), "v");
    // An overwrite replaces data and metadata whole.
    ASSERT_TRUE(t.put("bucket", "a/b.txt", "hi").ok());
    EXPECT_EQ(*t.get("bucket", "a/b.txt"), "hi");
    // The second put sent no metadata. A count of 0 shows that the first put's key was dropped,
    // not merged into the new set.
    EXPECT_EQ(t.fs->GetObjectInfo(bg(), "bucket", "a/b.txt", {})->UserDefined.count("x-amz-meta-k"), 0u);
}

// "x" is a regular file, so no name may need it as a directory. The three names cover a direct
// child, the directory object "x/" itself, and a name whose file parent is two levels up.
TEST_F(FSWrite, ParentsThatAreFiles) {
    ASSERT_TRUE(t.put("bucket", "x", "file").ok());
    EXPECT_TRUE(t.put("bucket", "x/y", "data").err().As<ParentIsObject>());
    EXPECT_TRUE(t.put("bucket", "x/", "").err().As<ParentIsObject>());
    EXPECT_TRUE(t.put("bucket", "x/y/z", "data").err().As<ParentIsObject>());
}

TEST_F(FSWrite, DirectoryObjects) {
    auto oi = t.put("bucket", "dir/sub/", "", {{"x-amz-meta-k", "v"}});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    // The MD5 of an empty body, the only body that a name ending in "/" may have.
    EXPECT_EQ(oi->ETag, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(oi->Size, 0);
    EXPECT_TRUE(fs::is_directory(t.path("bucket/dir/sub")));
    // A directory object is just a directory: the user metadata sent with the put leads to no
    // fs.json, and no metadata directories are made for it.
    EXPECT_FALSE(t.exists(".vorex.sys/buckets/bucket/dir"));
    EXPECT_TRUE(t.put("bucket", "dir2/", "x").err().As<ObjectNameInvalid>());
}

TEST_F(FSWrite, AShortBodyLeavesNothingBehind) {
    const std::string sixty(60, 'x');
    // The reader announces 100 bytes but ends after 60, as when a client breaks off.
    auto r = t.put("bucket", "new", sixty, {}, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err().As<IncompleteBody>());
    EXPECT_FALSE(t.exists("bucket/new"));
    EXPECT_FALSE(t.exists(".vorex.sys/buckets/bucket/new"));
    // The check goes up to the bucket's metadata directory, because a failed first put must also
    // take away the parents it made for fs.json.
    EXPECT_FALSE(t.exists(".vorex.sys/buckets/bucket"));
    EXPECT_EQ(t.tmpEntries(), 0u);

    ASSERT_TRUE(t.put("bucket", "old", "original", {{"x-amz-meta-k", "v"}}).ok());
    // Taken before the failing overwrite, so that the metadata file can be compared byte for byte
    // afterwards.
    const std::string meta = t.read(".vorex.sys/buckets/bucket/old/fs.json");
    EXPECT_TRUE(t.put("bucket", "old", sixty, {}, 100).err().As<IncompleteBody>());
    EXPECT_EQ(t.read("bucket/old"), "original");
    EXPECT_EQ(t.read(".vorex.sys/buckets/bucket/old/fs.json"), meta);
    EXPECT_EQ(t.tmpEntries(), 0u);
}

TEST_F(FSWrite, UnknownSizeAndTheMetaBucket) {
    // A size of -1 announces an unknown length. The stored size must then come from the bytes
    // actually read, 3 << 20 = 3145728.
    auto r = t.put("bucket", "streamed", std::string(3 << 20, 's'), {}, -1);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->Size, 3 << 20);
    ASSERT_TRUE(t.put(".vorex.sys", "config/c.json", "{}").ok());
    EXPECT_EQ(t.read(".vorex.sys/config/c.json"), "{}");
    // Objects in the meta bucket get no fs.json of their own, otherwise metadata would pile up
    // about metadata.
    EXPECT_FALSE(t.exists(".vorex.sys/buckets/.vorex.sys"));
}

TEST_F(FSWrite, WriteOnceKeepsTheFirstObject) {
    ASSERT_TRUE(t.put("bucket", "o", "first").ok());
    const std::string meta = t.read(".vorex.sys/buckets/bucket/o/fs.json");
    wormEnabled = true;
    // wormEnabled is shared by the whole process. The guard resets it however the test ends, or
    // later tests could no longer overwrite or delete.
    auto restore = makeScopeGuard([] { wormEnabled = false; });
    EXPECT_TRUE(t.put("bucket", "o", "second").err().As<ObjectAlreadyExists>());
    EXPECT_EQ(t.read("bucket/o"), "first");
    EXPECT_EQ(t.read(".vorex.sys/buckets/bucket/o/fs.json"), meta);
    EXPECT_EQ(t.tmpEntries(), 0u);
}

TEST_F(FSWrite, CopyOntoItselfRewritesOnlyMetadata) {
    ASSERT_TRUE(t.put("bucket", "o", "data", {{"x-amz-meta-old", "1"}}).ok());
    // A stored parts list survives a metadata-only copy.
    t.write(".vorex.sys/buckets/bucket/o/fs.json",
            R"({"version":"1.0.2","meta":{"etag":"e-2","x-amz-meta-old":"1"},)"
            R"("parts":[{"number":1,"name":"part.1","etag":"a","size":2,"actualSize":2}]})");
    // The planted etag "e-2" is not the MD5 of "data". Getting it back from the copy therefore
    // proves that it was carried over from the stored file and not computed again.
    ObjectInfo src = *t.fs->GetObjectInfo(bg(), "bucket", "o", {});
    src.metadataOnly = true;
    // The new map replaces the stored user metadata as a whole, so the old key has to vanish while
    // the etag and the parts list stay.
    src.UserDefined = {{"x-amz-meta-new", "2"}};
    auto oi = t.fs->CopyObject(bg(), "bucket", "o", "bucket", "o", src, {}, {});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_EQ(oi->ETag, "e-2");
    EXPECT_EQ(oi->UserDefined.count("x-amz-meta-old"), 0u);
    EXPECT_EQ(oi->UserDefined.at("x-amz-meta-new"), "2");
    ASSERT_EQ(oi->Parts.size(), 1u);
    EXPECT_EQ(t.read("bucket/o"), "data");

    // A metadata-only copy brings no body to write, so a missing object must be reported and not
    // created.
    ObjectInfo none;
    none.metadataOnly = true;
    EXPECT_TRUE(t.fs->CopyObject(bg(), "bucket", "missing", "bucket", "missing", none, {}, {}).err().As<ObjectNotFound>());
}

TEST_F(FSWrite, CopyToAnotherName) {
    ASSERT_TRUE(t.put("bucket", "src", "payload", {{"x-amz-meta-k", "v"}}).ok());
    ObjectInfo src = *t.fs->GetObjectInfo(bg(), "bucket", "src", {});
    // body owns the bytes and the byte reader under the reader that is moved out of it, so it has
    // to stay alive until CopyObject returns.
    TestPutReader body("payload");
    src.PutObjReader = std::shared_ptr<PutObjReader>(std::move(body.reader));
    auto oi = t.fs->CopyObject(bg(), "bucket", "src", "bucket", "dst/copy", src, {}, {});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_EQ(*t.get("bucket", "dst/copy"), "payload");
    // The source's metadata travels inside src, which came from GetObjectInfo unchanged.
    EXPECT_EQ(t.fs->GetObjectInfo(bg(), "bucket", "dst/copy", {})->UserDefined.at("x-amz-meta-k"), "v");
    EXPECT_TRUE(t.exists(".vorex.sys/buckets/bucket/dst/copy/fs.json"));
}

TEST_F(FSWrite, DeletePrunesEmptyParents) {
    ASSERT_TRUE(t.put("bucket", "a/b/c", "x").ok());
    ASSERT_FALSE(t.fs->DeleteObject(bg(), "bucket", "a/b/c"));
    // Removing c empties a/b and then a, and both go. Pruning stops at the bucket, which stays
    // although it is empty.
    EXPECT_FALSE(t.exists("bucket/a"));
    EXPECT_TRUE(t.exists("bucket"));
    EXPECT_FALSE(t.exists(".vorex.sys/buckets/bucket"));
    // On the metadata side pruning goes further: the bucket's directory and the buckets directory
    // above it disappear too.
    EXPECT_TRUE(t.exists(".vorex.sys/buckets") == false);
    EXPECT_TRUE(t.fs->DeleteObject(bg(), "bucket", "a/b/c").As<ObjectNotFound>());

    ASSERT_TRUE(t.put("bucket", "d/", "").ok());
    ASSERT_TRUE(t.put("bucket", "d/f", "x").ok());
    // Deleting a directory object that still has children reports no error.
    EXPECT_FALSE(t.fs->DeleteObject(bg(), "bucket", "d/"));  // not empty: nothing goes
    EXPECT_TRUE(t.exists("bucket/d/f"));

    ASSERT_TRUE(t.put("bucket", "one", "1").ok());
    ASSERT_TRUE(t.put("bucket", "three", "3").ok());
    // One error slot answers each name, in request order. The missing "two" fills slot 1 only and
    // does not stop "three" from being deleted; res.err stays free for a failure of the whole
    // call.
    auto res = t.fs->DeleteObjects(bg(), "bucket", {"one", "two", "three"});
    EXPECT_FALSE(res.err);
    ASSERT_EQ(res.errs.size(), 3u);
    EXPECT_FALSE(res.errs[0]);
    EXPECT_TRUE(res.errs[1].As<ObjectNotFound>());
    EXPECT_FALSE(res.errs[2]);
}

TEST_F(FSWrite, ListingsWithDirectories) {
    ASSERT_TRUE(t.put("bucket", "a", "1").ok());
    ASSERT_TRUE(t.put("bucket", "d/x", "2").ok());
    ASSERT_TRUE(t.put("bucket", "e/", "").ok());
    // With the delimiter "/", "d/x" folds into the prefix "d/", and the directory object "e/" is
    // reported as a prefix as well, which leaves "a" as the only object.
    auto flat = t.fs->ListObjects(bg(), "bucket", "", "", "/", 1000);
    ASSERT_TRUE(flat.ok()) << flat.err().Message();
    ASSERT_EQ(flat->Objects.size(), 1u);
    EXPECT_EQ(flat->Objects[0].Name, "a");
    EXPECT_EQ(flat->Prefixes, (std::vector<std::string>{"d/", "e/"}));
    // Without a delimiter the walk is recursive: "d" has a child and shows up only through "d/x",
    // while the empty directory "e/" is listed as an object itself.
    auto all = t.fs->ListObjects(bg(), "bucket", "", "", "", 1000);
    ASSERT_TRUE(all.ok());
    std::vector<std::string> names;
    for (auto& o : all->Objects) names.push_back(o.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "d/x", "e/"}));
    EXPECT_EQ(all->Objects[2].Size, 0);
    EXPECT_TRUE(all->Objects[2].IsDir);
    // The continuation token "d/x" wins over the start-after name "a". Starting after "a" would
    // have returned "d/x" as well.
    auto v2 = t.fs->ListObjectsV2(bg(), "bucket", "", "d/x", "", 1000, false, "a");
    ASSERT_TRUE(v2.ok());
    ASSERT_EQ(v2->Objects.size(), 1u);
    EXPECT_EQ(v2->Objects[0].Name, "e/");
    EXPECT_EQ(v2->ContinuationToken, "d/x");
}

// No name on this backend starts with "/" or holds "//": such a prefix lists
// nothing, never the entries of the directory its cleaned path names.
TEST_F(FSWrite, PrefixesNoNameCanHaveListNothing) {
    // These objects are what a cleaned prefix would wrongly find: "/a" would become "a", and "/d/"
    // or "d//" would become "d/".
    ASSERT_TRUE(t.put("bucket", "a", "1").ok());
    ASSERT_TRUE(t.put("bucket", "d/x", "2").ok());
    for (const std::string prefix : {"/", "/a", "/d/", "d//", "d//x"}) {
        for (const std::string delimiter : {"", "/"}) {
            SCOPED_TRACE("prefix " + quote(prefix) + ", delimiter " + quote(delimiter));
            auto res = t.fs->ListObjects(bg(), "bucket", prefix, "", delimiter, 1000);
            ASSERT_TRUE(res.ok()) << res.err().Message();
            // The message is evaluated only when the check fails, so front() is never called on an
            // empty list.
            EXPECT_TRUE(res->Objects.empty()) << res->Objects.front().Name;
            EXPECT_TRUE(res->Prefixes.empty()) << res->Prefixes.front();
            EXPECT_FALSE(res->IsTruncated);
            auto v2 = t.fs->ListObjectsV2(bg(), "bucket", prefix, "", delimiter, 1000, false, "");
            ASSERT_TRUE(v2.ok()) << v2.err().Message();
            EXPECT_TRUE(v2->Objects.empty()) << v2->Objects.front().Name;
            EXPECT_TRUE(v2->Prefixes.empty());
        }
    }
    // The plain prefixes still list.
    auto d = t.fs->ListObjects(bg(), "bucket", "d/", "", "", 1000);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d->Objects.size(), 1u);
    EXPECT_EQ(d->Objects[0].Name, "d/x");
}

// An upload whose client trickles its body holds no lock while it reads
// it: readers get the old object and listings go on, showing the old object
// or none; the locks are taken for the commit only.
TEST_F(FSWrite, AnUploadInProgressHoldsUpNeitherReadersNorListings) {
    ASSERT_TRUE(t.put("bucket", "obj", "old").ok());
    const std::string fresh(1 << 20, 'n');
    testing::GatedUpload over(*t.fs, "bucket", "obj", fresh, 1000);
    testing::GatedUpload first(*t.fs, "bucket", "new", fresh, 1000);
    // Both uploads must have reached their gates before the probes start. Otherwise the probes
    // could run before the bodies are being read and would prove nothing.
    over.WaitAtGate();
    first.WaitAtGate();

    // Neither the namespace nor the old object's metadata file is locked,
    // and nothing of the new object is there yet.
    for (const std::string object : {"obj", "new"}) {
        // A zero timeout makes this a try-lock: a lock held by the upload fails the test at once
        // instead of stalling it. The probe unlocks right away, since the commit needs the same
        // lock later.
        ASSERT_TRUE(t.fs->nsMutex->Lock("bucket", object, "probe", Duration::zero())) << object;
        t.fs->nsMutex->Unlock("bucket", object, "probe");
    }
    {
        // Non-blocking for the same reason: a locked metadata file shows up as an error, not as a
        // hang.
        auto f = lockedOpenFile(t.metaFile("bucket", "obj"), O_RDWR, 0, LockMode::nonBlocking);
        ASSERT_TRUE(f.ok()) << f.err().Message();
        ignoreError((*f)->Close(), "probe");
    }
    EXPECT_FALSE(fs::exists(t.metaFile("bucket", "new")));

    auto listed = t.fs->ListObjects(bg(), "bucket", "", "", "", 100);
    ASSERT_TRUE(listed.ok()) << listed.err().Message();
    ASSERT_EQ(listed->Objects.size(), 1u);
    EXPECT_EQ(listed->Objects[0].Name, "obj");
    // Size 3 is the length of "old": the listing shows nothing of the megabyte under way.
    EXPECT_EQ(listed->Objects[0].Size, 3);
    EXPECT_EQ(*t.get("bucket", "obj"), "old");
    EXPECT_FALSE(t.get("bucket", "new").ok());

    ASSERT_TRUE(over.Finish().ok());
    ASSERT_TRUE(first.Finish().ok());
    EXPECT_EQ(*t.get("bucket", "obj"), fresh);
    EXPECT_EQ(*t.get("bucket", "new"), fresh);
    EXPECT_EQ(t.tmpEntries(), 0u);
}

TEST_F(FSWrite, ConcurrentPutsAndGetsOfOneNameNeverMix) {
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::string> versions;
    // Each version is 262144 bytes of a single letter, A to D, so a read that mixes two versions
    // shows a second letter.
    for (int i = 0; i < 4; i++) versions.push_back(std::string(256 << 10, char('A' + i)));
    // Stored before the threads start, so that a reader never finds the name missing.
    ASSERT_TRUE(t.put("bucket", "hot", versions[0]).ok());
    // The threads count failures here, and the checks follow after the join.
    std::atomic<int> bad{0}, reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; w++) {
        threads.emplace_back([&, w] {
            // Each writer has its own generator, seeded with the traced seed plus its index, so
            // the choices of a failed run can be repeated.
            std::mt19937_64 rng(seed + uint64_t(w));
            for (int i = 0; i < 20; i++) {
                if (!t.put("bucket", "hot", versions[rng() % versions.size()]).ok()) bad++;
            }
        });
    }
    for (int r = 0; r < 3; r++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 30; i++) {
                auto got = t.get("bucket", "hot");
                if (!got.ok()) {
                    bad++;
                    continue;
                }
                reads++;
                if (got->size() != versions[0].size() ||
                    got->find_first_not_of((*got)[0]) != std::string::npos) {
                    bad++;
                }
                // A separate call, which may see a later version than the get did. Only the size
                // is compared, because it is the same for all four versions.
                auto oi = t.fs->GetObjectInfo(bg(), "bucket", "hot", {});
                if (!oi.ok() || oi->Size != int64_t(versions[0].size())) bad++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // 3 readers times 30 rounds: every get must have succeeded.
    EXPECT_EQ(reads.load(), 90);
    EXPECT_EQ(t.tmpEntries(), 0u);
}

}  // namespace
}  // namespace vorex
