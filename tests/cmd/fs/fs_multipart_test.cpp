/*
 * Runs multipart uploads against a filesystem object layer built on temporary storage, and checks
 * both what callers get back and what is left on disk. A typical test opens an upload, stores
 * parts under the returned id, then completes or aborts it through the fixture's helpers. Stored
 * parts are also copied in the background into one append file in the temporary directory, which a
 * completion may turn into the object. Tests therefore wait for background appends before they
 * look at temporary files. Derived fixtures inject system call failures, and the cleaner tests age
 * uploads through an injected time or a manual clock.
 */
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/fs/fs_helpers.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using testing::FSLayer;
using testing::TestPutReader;
namespace fs = std::filesystem;

// Hands out one function-local static, so the reference stays valid for layer calls on other
// threads and for the whole run.
const Context& bg() {
    static Context c = Context::Background();
    return c;
}

constexpr int64_t MiB = 1 << 20;

// Byte i is the seed plus (i * 7 + i / 4096) % 251: byte 0 is the seed, byte 1 the seed plus 7,
// byte 36 the seed plus 1 (252 % 251). Two different seeds differ at every position, so parts
// joined in the wrong order cannot compare equal to the expected object.
std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char(seed + (i * 7 + i / 4096) % 251);
    return s;
}

// Gives a test its own layer with an existing "bucket". Derived fixtures pass other options
// through the constructor, because the layer takes them when it is built and SetUp would be too
// late to change them.
class FSMultipart : public ::testing::Test {
protected:
    explicit FSMultipart(FSObjectsOptions o = FSLayer::noCrawl()) : t(std::move(o)) {}
    void SetUp() override { ASSERT_FALSE(t.fs->MakeBucketWithLocation(bg(), "bucket", "")); }

    // Returns an empty id on failure. A fatal assertion needs a void function, so the failure is
    // recorded as non-fatal and the caller goes on with the empty id.
    std::string newUpload(const std::string& object = "obj", std::map<std::string, std::string> meta = {}) {
        ObjectOptions o;
        o.UserDefined = std::move(meta);
        auto id = t.fs->NewMultipartUpload(bg(), "bucket", object, o);
        EXPECT_TRUE(id.ok()) << id.err().Message();
        return id.ok() ? *id : "";
    }
    // The optional size is the length declared for the part and may disagree with the data;
    // PartUploadErrors uses that to send negative and too large lengths. The local reader has to
    // live until PutObjectPart returns.
    Result<PartInfo> putPart(const std::string& id, int n, const std::string& data,
                             const std::string& object = "obj", std::optional<int64_t> size = {}) {
        TestPutReader r(data, size);
        return t.fs->PutObjectPart(bg(), "bucket", object, id, n, *r.reader, {});
    }
    Result<ObjectInfo> complete(const std::string& id, const CompletedParts& parts, const std::string& object = "obj") {
        return t.fs->CompleteMultipartUpload(bg(), "bucket", object, id, parts, {});
    }
    bool uploadDirExists(const std::string& id, const std::string& object = "obj") {
        return fs::exists(t.fs->getUploadIDDir("bucket", object, id));
    }

    // Declared in the base class, so it is built before the members of a derived fixture.
    FSLayer t;
};

// Sends five 8 MiB parts in the order 3, 1, 5, 2, 4 and expects a 40 MiB object in part number
// order, which means that arrival order must not leak into listings or content.
TEST_F(FSMultipart, FortyMiBInFivePartsOutOfOrder) {
    const std::string id = newUpload("big", {{"content-type", "application/x-test"}});
    // 36 characters is the length of a UUID in its canonical text form with hyphens.
    ASSERT_EQ(id.size(), 36u);
    std::vector<std::string> data;
    for (int i = 0; i < 5; i++) data.push_back(pattern(8 * MiB, char('a' + i)));
    // Filled by index n - 1, not by arrival, so the completion request lists the parts in
    // ascending order.
    CompletedParts parts(5);
    for (int n : {3, 1, 5, 2, 4}) {
        auto pi = putPart(id, n, data[size_t(n - 1)], "big");
        ASSERT_TRUE(pi.ok()) << pi.err().Message();
        EXPECT_EQ(pi->PartNumber, n);
        EXPECT_EQ(pi->Size, 8 * MiB);
        EXPECT_EQ(pi->ActualSize, 8 * MiB);
        parts[size_t(n - 1)] = {n, "\"" + pi->ETag + "\""};  // quotes are accepted
    }

    auto lp = t.fs->ListObjectParts(bg(), "bucket", "big", id, 0, 1000, {});
    ASSERT_TRUE(lp.ok()) << lp.err().Message();
    ASSERT_EQ(lp->Parts.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(lp->Parts[size_t(i)].PartNumber, i + 1);
        EXPECT_EQ(lp->Parts[size_t(i)].Size, 8 * MiB);
    }
    EXPECT_FALSE(lp->IsTruncated);
    EXPECT_EQ(lp->UserDefined.at("content-type"), "application/x-test");

    auto lu = t.fs->ListMultipartUploads(bg(), "bucket", "big", "", "", "", 1000);
    ASSERT_TRUE(lu.ok()) << lu.err().Message();
    ASSERT_EQ(lu->Uploads.size(), 1u);
    EXPECT_EQ(lu->Uploads[0].UploadID, id);

    auto oi = complete(id, parts, "big");
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    // The ETag of a multipart object ends in the number of parts, here 5. It is computed from the
    // list of part ETags, so the quoted ETags stored above have to give the same result in the
    // layer and in the helper.
    EXPECT_TRUE(oi->ETag.ends_with("-5")) << oi->ETag;
    EXPECT_EQ(oi->ETag, getCompleteMultipartMD5(parts));
    EXPECT_EQ(oi->Size, 40 * MiB);
    // The total is kept as decimal text in the object's metadata, here 41943040.
    EXPECT_EQ(oi->UserDefined.at("X-Vorex-Internal-actual-size"), std::to_string(40 * MiB));
    auto got = t.get("bucket", "big");
    ASSERT_TRUE(got.ok());
    std::string want;
    for (auto& d : data) want += d;
    // Compared as a boolean, so a mismatch does not print two 40 MiB strings.
    EXPECT_TRUE(*got == want);
    auto info = t.fs->GetObjectInfo(bg(), "bucket", "big", {});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->ETag, oi->ETag);
    // The upload is gone, and so is its object's directory; nothing is left in tmp.
    EXPECT_FALSE(uploadDirExists(id, "big"));
    EXPECT_FALSE(fs::exists(t.fs->getMultipartSHADir("bucket", "big")));
    // An append may still be running on another thread, and counting temporary entries before it
    // ends would give a result that depends on timing.
    t.fs->waitForBackgroundAppends();
    EXPECT_EQ(t.tmpEntries(), 0u);
}

TEST_F(FSMultipart, ReuploadedPartsAndPartChecks) {
    const std::string id = newUpload();
    const std::string p1 = pattern(5 * MiB, 'x');
    // This first version of part 1 has another ETag than the later ones, so its file is not
    // overwritten by them.
    ASSERT_TRUE(putPart(id, 1, pattern(5 * MiB, 'q')).ok());
    auto first = putPart(id, 1, p1);  // re-sent with other content
    ASSERT_TRUE(first.ok());
    auto again = putPart(id, 1, p1);  // same content replaces the file
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->ETag, first->ETag);
    auto last = putPart(id, 2, "z");
    ASSERT_TRUE(last.ok());

    // Two files remain for part 1; the listing shows one entry for it.
    auto lp = t.fs->ListObjectParts(bg(), "bucket", "obj", id, 0, 10, {});
    ASSERT_TRUE(lp.ok());
    ASSERT_EQ(lp->Parts.size(), 2u);

    // Part 1 exists, but not with this ETag. A part is found by number and ETag together, and the
    // error carries the pair that was asked for.
    auto unknown = complete(id, {{1, "0123456789abcdef0123456789abcdef"}, {2, last->ETag}});
    ASSERT_TRUE(unknown.err().As<InvalidPart>());
    EXPECT_EQ(unknown.err().As<InvalidPart>()->PartNumber, 1);
    EXPECT_EQ(unknown.err().As<InvalidPart>()->GotETag, "0123456789abcdef0123456789abcdef");

    // One byte under 5 MiB, 5242879 bytes. Storing it succeeds, as the minimum size is enforced at
    // completion, when it is known which part comes last.
    auto small = putPart(id, 3, pattern(5 * MiB - 1, 's'));
    ASSERT_TRUE(small.ok());
    // The request order decides which part is last. Part 3 stands before the end and is too small,
    // while part 2 with its single byte is last and exempt. Had the list been sorted by number,
    // the reported size would be 1 instead of 5242879.
    auto tooSmall = complete(id, {{1, first->ETag}, {3, small->ETag}, {2, last->ETag}});
    ASSERT_TRUE(tooSmall.err().As<PartTooSmall>());
    EXPECT_EQ(tooSmall.err().As<PartTooSmall>()->PartSize, 5 * MiB - 1);
    EXPECT_TRUE(uploadDirExists(id)) << "a failed completion keeps the upload";
    t.fs->waitForBackgroundAppends();
    EXPECT_EQ(t.tmpEntries(), 1u) << "only the upload's append file";

    // The same upload completes after two refused attempts. Part 3 is stored but not named, so it
    // is left out of the object.
    auto oi = complete(id, {{1, first->ETag}, {2, last->ETag}});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_TRUE(*t.get("bucket", "obj") == p1 + "z");
}

TEST_F(FSMultipart, PartUploadErrors) {
    const std::string id = newUpload();
    // The declared length decides the outcome for the same three bytes: -2 is an invalid argument,
    // -1 means unknown and the bytes are counted, and 10 ends in an incomplete body because seven
    // bytes are missing.
    EXPECT_TRUE(putPart(id, 1, "abc", "obj", -2).err() == errInvalidArguments);
    auto unknownSize = putPart(id, 1, "abc", "obj", -1);
    ASSERT_TRUE(unknownSize.ok()) << unknownSize.err().Message();
    EXPECT_EQ(unknownSize->ActualSize, 3);
    EXPECT_TRUE(putPart(id, 2, "abc", "obj", 10).err().As<IncompleteBody>());
    t.fs->waitForBackgroundAppends();
    EXPECT_EQ(t.tmpEntries(), 1u) << "only the upload's append file";

    // Ids that are not canonical never reach a path.
    for (std::string bad : {std::string("../../buckets"), id + "/..", std::string(""),
                            std::string("ABCDEFAB-0000-4000-8000-000000000000"), id.substr(0, 35)}) {
        // The ids cover a path that climbs out of the directory, a real id with a suffix, an empty
        // one, upper-case hex digits and one character too few. The four calls must refuse them
        // alike and report the id as it was given.
        auto r = putPart(bad, 1, "abc");
        ASSERT_TRUE(r.err().As<InvalidUploadID>()) << bad;
        EXPECT_EQ(r.err().As<InvalidUploadID>()->UploadID, bad);
        EXPECT_TRUE(t.fs->AbortMultipartUpload(bg(), "bucket", "obj", bad).As<InvalidUploadID>()) << bad;
        EXPECT_TRUE(complete(bad, {{1, "x"}}).err().As<InvalidUploadID>()) << bad;
        EXPECT_TRUE(t.fs->ListObjectParts(bg(), "bucket", "obj", bad, 0, 10, {}).err().As<InvalidUploadID>());
    }
    // A directory without its metadata file is no upload.
    fs::remove(fs::path(t.fs->getUploadIDDir("bucket", "obj", id)) / "fs.json");
    // The upload directory itself still exists here, so the refusal comes from the missing
    // metadata file.
    EXPECT_TRUE(putPart(id, 1, "abc").err().As<InvalidUploadID>());
    EXPECT_TRUE(t.fs->NewMultipartUpload(bg(), "nobucket", "obj", {}).err().As<BucketNotFound>());
}

// Both uploads belong to one object and share its directory, which has to outlive the first abort
// and go with the second.
TEST_F(FSMultipart, AbortRemovesEverything) {
    const std::string a = newUpload();
    const std::string b = newUpload();
    ASSERT_TRUE(putPart(a, 1, "one").ok());
    ASSERT_TRUE(putPart(b, 1, "two").ok());
    ASSERT_FALSE(t.fs->AbortMultipartUpload(bg(), "bucket", "obj", a));
    EXPECT_FALSE(uploadDirExists(a));
    EXPECT_TRUE(fs::exists(t.fs->getMultipartSHADir("bucket", "obj")));
    EXPECT_TRUE(putPart(a, 2, "x").err().As<InvalidUploadID>());
    // Abort is not idempotent: the second call on the same id reports an unknown upload.
    EXPECT_TRUE(t.fs->AbortMultipartUpload(bg(), "bucket", "obj", a).As<InvalidUploadID>());
    ASSERT_FALSE(t.fs->AbortMultipartUpload(bg(), "bucket", "obj", b));
    EXPECT_FALSE(fs::exists(t.fs->getMultipartSHADir("bucket", "obj")));
    EXPECT_FALSE(t.exists("bucket/obj"));
    t.fs->waitForBackgroundAppends();
    EXPECT_EQ(t.tmpEntries(), 0u);
}

TEST_F(FSMultipart, ListingPages) {
    const std::string id = newUpload();
    for (int n = 1; n <= 3; n++) ASSERT_TRUE(putPart(id, n, "p" + std::to_string(n)).ok());
    // The marker is exclusive. With parts 1 to 3, marker 0 and limit 2 give parts 1 and 2 and the
    // next marker 2; marker 2 then gives part 3 and ends the listing. A marker past the last part
    // gives an empty, finished page, and a limit of 0 gives an empty page that still counts as
    // truncated.
    struct Case {
        int marker, max;
        std::vector<int> want;
        bool truncated;
        int next;
    } cases[] = {
        {0, 2, {1, 2}, true, 2}, {2, 2, {3}, false, 0}, {7, 2, {}, false, 0}, {0, 0, {}, true, 0},
    };
    for (const auto& c : cases) {
        auto lp = t.fs->ListObjectParts(bg(), "bucket", "obj", id, c.marker, c.max, {});
        ASSERT_TRUE(lp.ok());
        std::vector<int> got;
        for (auto& p : lp->Parts) got.push_back(p.PartNumber);
        EXPECT_EQ(got, c.want) << c.marker << "/" << c.max;
        EXPECT_EQ(lp->IsTruncated, c.truncated) << c.marker << "/" << c.max;
        EXPECT_EQ(lp->NextPartNumberMarker, c.next) << c.marker << "/" << c.max;
    }
    const std::string other = newUpload("other");
    const std::string id2 = newUpload();
    // A limit of 0 does not cut this listing, unlike that of ListObjectParts above: both uploads
    // of "obj" come back.
    auto all = t.fs->ListMultipartUploads(bg(), "bucket", "obj", "", "", "", 0);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->Uploads.size(), 2u);  // only the names under the prefix
    // One of two uploads fits, so the page must say that more follow.
    auto one = t.fs->ListMultipartUploads(bg(), "bucket", "obj", "", "", "", 1);
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->Uploads.size(), 1u);
    EXPECT_TRUE(one->IsTruncated);
    // An upload-ID marker that is none of the key marker's passes the key.
    auto none = t.fs->ListMultipartUploads(bg(), "bucket", "obj", "obj", other, "", 10);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->Uploads.empty());
    EXPECT_FALSE(none->IsTruncated);
    (void)id2;
}

// A part file name has three fields split by dots: part number, ETag and actual size. Leading
// zeros of the number are dropped, so 00012 reads as 12.
TEST(FSMultipartDecode, PartFileNames) {
    auto d = decodePartFile("00012.abc.77");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->PartNumber, 12);
    EXPECT_EQ(d->ETag, "abc");
    EXPECT_EQ(d->ActualSize, 77);
    // These have too few fields, a size or a number that is not numeric, or a field too many. The
    // name fs.json matters most: upload directories hold a file of that name, and it must not be
    // read as a part.
    for (const char* bad : {"fs.json", "1.a", "1.a.b", "x.a.1", "1.a.1.2", ""}) {
        EXPECT_TRUE(decodePartFile(bad).err() == errUnexpected) << bad;
    }
}

// Places the fault hook on the renames done by a completion, so the uploads and puts that prepare
// the test are not aimed at.
class FSMultipartRenameFault : public FSMultipart {
protected:
    static FSObjectsOptions withFaults(testing::FaultSyscalls& f) {
        FSObjectsOptions o = FSLayer::noCrawl();
        o.completeRenameSys = &f;
        return o;
    }
    FSMultipartRenameFault() : FSMultipart(withFaults(faults)) {}
    // Static, because its address is needed while the base class is being constructed, and because
    // it has to outlive the layer that is given the pointer. Its state is shared by the tests of
    // this fixture.
    static inline testing::FaultSyscalls faults;
};

// A completion replaces both the data and the metadata of an existing object. When the rename
// fails, the two must still be the old pair, since new metadata beside old data would describe the
// wrong object.
TEST_F(FSMultipartRenameFault, AFailedRenameLeavesThePreviousObject) {
    ASSERT_TRUE(t.put("bucket", "obj", "previous", {{"x-amz-meta-k", "old"}}).ok());
    const std::string metaBefore = t.read(".vorex.sys/buckets/bucket/obj/fs.json");
    const std::string id = newUpload("obj", {{"x-amz-meta-k", "new"}});
    auto p = putPart(id, 1, "replacement");
    ASSERT_TRUE(p.ok());
    // With the append finished, the temporary file count further down depends on the completion
    // alone.
    t.fs->waitForBackgroundAppends();
    // Armed for one failure with no call let through before it (0, 1), so the retry at the end
    // meets a working rename.
    faults.Fail("Rename", EIO, "", 0, 1);
    auto r = complete(id, {{1, p->ETag}});
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(*t.get("bucket", "obj") == "previous");
    EXPECT_EQ(t.read(".vorex.sys/buckets/bucket/obj/fs.json"), metaBefore);
    auto info = t.fs->GetObjectInfo(bg(), "bucket", "obj", {});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->UserDefined.at("x-amz-meta-k"), "old");
    EXPECT_EQ(t.tmpEntries(), 0u) << "the data file goes with the failure";
    EXPECT_TRUE(uploadDirExists(id));

    // The retry uses the same part although the first attempt's data file is gone, so a failed
    // completion must leave the part files in the upload.
    auto ok = complete(id, {{1, p->ETag}});
    ASSERT_TRUE(ok.ok()) << ok.err().Message();
    EXPECT_TRUE(*t.get("bucket", "obj") == "replacement");
    EXPECT_EQ(ok->UserDefined.at("x-amz-meta-k"), "new");
}

}  // namespace
}  // namespace vorex

namespace vorex {
namespace {

TEST_F(FSMultipart, StaleUploadCleanerRemovesOnlyOldUploads) {
    const std::string kept = newUpload();
    const std::string stale = newUpload();
    const std::string otherStale = newUpload("other");
    ASSERT_TRUE(putPart(kept, 1, "k").ok());
    auto mtime = [&](const std::string& id, const std::string& object) {
        auto st = fsStatDir(bg(), t.fs->getUploadIDDir("bucket", object, id));
        EXPECT_TRUE(st.ok());
        return st.ok() ? st->ModTime : Time{};
    };
    // The injected "now" is the stale upload's start; the directories are
    // dated 73 and 71 hours before it.
    const Time now = mtime(stale, "obj");
    // Read from the same directory as now, before its date changes. The two values are one instant
    // in two clock types, which makes the hour offsets below exact.
    const auto fsNow = fs::last_write_time(t.fs->getUploadIDDir("bucket", "obj", stale));
    // Dating follows the last putPart, because a new entry in a directory would refresh its
    // modification time and undo the ageing.
    fs::last_write_time(t.fs->getUploadIDDir("bucket", "obj", stale), fsNow - std::chrono::hours(73));
    fs::last_write_time(t.fs->getUploadIDDir("bucket", "other", otherStale), fsNow - std::chrono::hours(73));
    fs::last_write_time(t.fs->getUploadIDDir("bucket", "obj", kept), fsNow - std::chrono::hours(71));
    // Confirms that the dates took effect around the 72 hour limit: 71 hours is kept, 73 hours is
    // stale. Without this a filesystem that ignored the dates could make the test pass or fail for
    // the wrong reason.
    ASSERT_LE(now.Sub(mtime(kept, "obj")), std::chrono::hours(72));
    ASSERT_GT(now.Sub(mtime(otherStale, "other")), std::chrono::hours(72));

    t.fs->cleanupStaleMultipartUploadsOnce(bg(), now, std::chrono::hours(72));
    EXPECT_TRUE(uploadDirExists(kept));
    EXPECT_FALSE(uploadDirExists(stale));
    EXPECT_FALSE(uploadDirExists(otherStale, "other"));
    // "other" had one upload, so its directory goes as well.
    EXPECT_FALSE(fs::exists(t.fs->getMultipartSHADir("bucket", "other")));
    EXPECT_TRUE(putPart(kept, 2, "still there").ok());
}

}  // namespace
}  // namespace vorex

namespace vorex {
namespace {

// The append files of this process's temporary directory (upload id, ".", uuid).
std::vector<std::string> appendFiles(const testing::FSLayer& t, const std::string& uploadID) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(t.path(".vorex.sys/tmp/" + t.fs->fsUUID))) {
        const std::string name = e.path().filename().string();
        // A UUID has no dots, so an append file name has exactly one. Temporary files that start
        // with the same id but carry more fields are skipped.
        if (name.rfind(uploadID + ".", 0) == 0 && std::count(name.begin(), name.end(), '.') == 1) {
            out.push_back(e.path().string());
        }
    }
    return out;
}

// Appending goes strictly by part number: part 1 is copied, part 3 waits, and the arrival of part
// 2 releases both.
TEST_F(FSMultipart, BackgroundAppendFollowsContiguousPartsAndBecomesTheObject) {
    const std::string id = newUpload();
    const std::string p1 = pattern(5 * MiB, 'a'), p2 = pattern(5 * MiB, 'b'), p3 = "tail";
    auto r1 = putPart(id, 1, p1);
    auto r3 = putPart(id, 3, p3);
    ASSERT_TRUE(r1.ok() && r3.ok());
    t.fs->waitForBackgroundAppends();
    auto files = appendFiles(t, id);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(files[0]), uint64_t(p1.size())) << "part 3 waits for part 2";

    auto r2 = putPart(id, 2, p2);
    ASSERT_TRUE(r2.ok());
    t.fs->waitForBackgroundAppends();
    // The same path is measured again, so the existing file has grown to 5 MiB + 5 MiB + 4 bytes,
    // 10485764 in all.
    ASSERT_EQ(fs::file_size(files[0]), uint64_t(p1.size() + p2.size() + p3.size()));
    struct stat before {};
    // A rename within a filesystem keeps the inode number, whereas a copy would get a new one. It
    // has to be read before the completion, since the path is gone afterwards.
    ASSERT_EQ(::stat(files[0].c_str(), &before), 0);

    auto oi = complete(id, {{1, r1->ETag}, {2, r2->ETag}, {3, r3->ETag}});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    struct stat after {};
    ASSERT_EQ(::stat(t.path("bucket/obj").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the append file was renamed into place, not copied";
    EXPECT_TRUE(*t.get("bucket", "obj") == p1 + p2 + p3);
    t.fs->waitForBackgroundAppends();
    EXPECT_EQ(t.tmpEntries(), 0u);
}

TEST_F(FSMultipart, ACompletionThatDiffersFromTheAppendedPartsConcatenatesThePartFiles) {
    const std::string id = newUpload();
    const std::string p1 = pattern(5 * MiB, 'a'), resent = pattern(5 * MiB, 'r');
    auto r1 = putPart(id, 1, p1);
    auto r2 = putPart(id, 2, "two");
    ASSERT_TRUE(r1.ok() && r2.ok());
    t.fs->waitForBackgroundAppends();
    // Part 1 sent again with other content: both files stay, the append
    // holds the first one.
    auto again = putPart(id, 1, resent);
    ASSERT_TRUE(again.ok());
    t.fs->waitForBackgroundAppends();

    // The completion names the second version of part 1 while the append file starts with the
    // first. Using the append file here would silently publish the wrong content.
    auto oi = complete(id, {{1, again->ETag}, {2, r2->ETag}});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_TRUE(*t.get("bucket", "obj") == resent + "two");
    t.fs->waitForBackgroundAppends();
    EXPECT_EQ(t.tmpEntries(), 0u) << "the unused append file is removed";

    // Fewer parts than appended: only part 1 becomes the object.
    const std::string id2 = newUpload("two");
    auto a1 = putPart(id2, 1, "first", "two");
    auto a2 = putPart(id2, 2, "second", "two");
    ASSERT_TRUE(a1.ok() && a2.ok());
    t.fs->waitForBackgroundAppends();
    // Eleven bytes were appended ("first" and "second"), but the request names part 1 alone, so
    // the object must be five bytes long.
    ASSERT_TRUE(complete(id2, {{1, a1->ETag}}, "two").ok());
    EXPECT_TRUE(*t.get("bucket", "two") == "first");
}

TEST_F(FSMultipart, AbortDropsTheAppendState) {
    const std::string id = newUpload();
    ASSERT_TRUE(putPart(id, 1, "one").ok());
    // Makes sure that the append file exists before the abort; otherwise its absence afterwards
    // would prove nothing.
    t.fs->waitForBackgroundAppends();
    ASSERT_EQ(appendFiles(t, id).size(), 1u);
    ASSERT_FALSE(t.fs->AbortMultipartUpload(bg(), "bucket", "obj", id));
    EXPECT_TRUE(appendFiles(t, id).empty());
    // A late append of the ended upload leaves nothing behind.
    t.fs->backgroundAppend(bg(), "bucket", "obj", id);
    EXPECT_EQ(t.tmpEntries(), 0u);
}

// Places the fault hook on the system calls of the background append instead of the completion's
// rename.
class FSMultipartAppendFault : public FSMultipart {
protected:
    static FSObjectsOptions withFaults(testing::FaultSyscalls& f) {
        FSObjectsOptions o = FSLayer::noCrawl();
        o.appendSys = &f;
        return o;
    }
    FSMultipartAppendFault() : FSMultipart(withFaults(faults)) {}
    testing::FaultSyscalls faults;
};

TEST_F(FSMultipartAppendFault, ATornAppendIsCutBackAndNeverBecomesTheObject) {
    const std::string id = newUpload();
    const std::string p1 = pattern(5 * MiB, 'a'), p2 = pattern(3 * MiB, 'b');
    auto r1 = putPart(id, 1, p1);
    ASSERT_TRUE(r1.ok());
    // Part 1 must be fully appended before the fault is armed, or its own writes would use up the
    // count.
    t.fs->waitForBackgroundAppends();
    // The second 1 MiB write of part 2's copy fails: 1 MiB of it is in the file.
    faults.Fail("Write", ENOSPC, id + ".", 1, 1);
    // The upload of the part succeeds although its append fails: the append is an optimisation,
    // and its errors do not reach the client.
    auto r2 = putPart(id, 2, p2);
    ASSERT_TRUE(r2.ok());
    t.fs->waitForBackgroundAppends();
    auto files = appendFiles(t, id);
    ASSERT_EQ(files.size(), 1u);
    // After the failed write the file held 6 MiB. It has to return to 5 MiB, since a later append
    // starting at a torn end would corrupt the content.
    EXPECT_EQ(fs::file_size(files[0]), uint64_t(p1.size())) << "cut back to the parts it accounts for";

    // Part 2 is missing from the append file, so its bytes must come from the part's own file to
    // give the full 8 MiB.
    auto oi = complete(id, {{1, r1->ETag}, {2, r2->ETag}});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_TRUE(*t.get("bucket", "obj") == p1 + p2);
}

TEST(FSMultipartCleaner, RunsOnItsScheduleAndStopsWithTheLayer) {
    // The clock starts 47 hours after the real now: the first daily pass sees
    // an upload 71 hours old, the second one 95 hours old.
    ManualClock clock(realClock().Now().Add(std::chrono::hours(47)));
    FSObjectsOptions o = testing::FSLayer::noCrawl();
    // The clock is declared before the layer and so destroyed after it, which keeps the pointer
    // valid while the cleaner runs.
    o.clock = &clock;
    testing::FSLayer t(std::move(o));
    ASSERT_FALSE(t.fs->MakeBucketWithLocation(bg(), "bucket", ""));
    auto id = t.fs->NewMultipartUpload(bg(), "bucket", "obj", {});
    ASSERT_TRUE(id.ok());
    const std::string dir = t.fs->getUploadIDDir("bucket", "obj", *id);
    auto passes = [&] { return t.fs->multipartCleanerPasses(); };

    // The cleaner must have set its timer before the clock moves; an advance made earlier would
    // not fire it and the pass would not come.
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::hours(24));
    // The pass runs on another thread, so it is awaited in real time, for up to about 10 seconds
    // (1000 times 10 ms). The directory check after it relies on the counter rising once the pass
    // has done its work.
    for (int i = 0; i < 1000 && passes() < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(passes(), 1);
    EXPECT_TRUE(fs::exists(dir));

    clock.Advance(std::chrono::hours(24));
    for (int i = 0; i < 1000 && passes() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(passes(), 2);
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace vorex
