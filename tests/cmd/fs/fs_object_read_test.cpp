/*
 * Checks reads of objects from a filesystem object layer: object information, byte ranges, ETag
 * checks and directory names, along with the locks a read takes and gives back. Tests store
 * objects through the layer or write files directly below its root to create states that a normal
 * put would not leave. A read locks the object, opens its data file and then releases the locks,
 * so the open file alone ties the reader to the content it chose. The tests probe this by taking
 * an exclusive lock on the metadata file, or by writing the object, while a reader is still open.
 */
#include <fcntl.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes_buffer.h"
#include "base/http/header.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/fs/file_lock.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using testing::FSLayer;

const Context& bg() {
    static Context c = Context::Background();
    return c;
}

// Repeats the alphabet, so byte 0 is 'a', byte 10 is 'k' and byte 99 is 'v'. Neighbouring bytes
// differ, and a range that is off by one gives a visibly different string.
std::string hundred() {
    std::string s(100, '\0');
    for (int i = 0; i < 100; i++) s[size_t(i)] = char('a' + i % 26);
    return s;
}

class FSRead : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(t.fs->MakeBucketWithLocation(bg(), "bucket", "")); }
    // The metadata file of the object is exclusively lockable right now.
    bool metaUnpinned(const std::string& object) {
        // Non-blocking, so a lock held by a reader shows up as false instead of hanging the test.
        auto f = lockedOpenFile(t.metaFile("bucket", object), O_RDWR, 0, LockMode::nonBlocking);
        return f.ok();
    }
    FSLayer t;
};

// The files are written straight into the bucket directory, so no metadata file exists for them.
// The layer then has to derive what it can: size and time from the file, the content type from the
// extension, and a fixed ETag.
TEST_F(FSRead, AnObjectWithoutMetadataReportsTheDefaults) {
    t.write("bucket/plain", "12345");
    t.write("bucket/page.html", "<p>");
    auto oi = t.fs->GetObjectInfo(bg(), "bucket", "plain", {});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_EQ(oi->ETag, "00000000000000000000000000000000-1");
    EXPECT_EQ(oi->ContentType, "application/octet-stream");
    EXPECT_EQ(oi->Size, 5);
    EXPECT_EQ(oi->StorageClass, "STANDARD");
    EXPECT_FALSE(oi->ModTime.IsZero());
    EXPECT_EQ(t.fs->GetObjectInfo(bg(), "bucket", "page.html", {})->ContentType, "text/html");
    EXPECT_TRUE(t.fs->GetObjectInfo(bg(), "bucket", "missing", {}).err().As<ObjectNotFound>());
    EXPECT_TRUE(t.fs->GetObjectInfo(bg(), "nobucket", "plain", {}).err().As<BucketNotFound>());
}

// Replaces the metadata of a stored object with an empty file, an unsupported version and a valid
// one. The data file stays the same, so differences in the results come from the metadata alone.
TEST_F(FSRead, EmptyOrBrokenMetadataGivesDefaultsAndTheETagCheckFollowsIt) {
    ASSERT_TRUE(t.put("bucket", "o", "data").ok());
    t.write(".vorex.sys/buckets/bucket/o/fs.json", "");
    auto oi = t.fs->GetObjectInfo(bg(), "bucket", "o", {});
    ASSERT_TRUE(oi.ok());
    EXPECT_EQ(oi->ETag, "00000000000000000000000000000000-1");
    // With empty metadata the object carries the default ETag, and a caller who asks for another
    // one is refused.
    EXPECT_TRUE(t.get("bucket", "o", 0, -1, "abc").err().As<InvalidETag>());
    EXPECT_EQ(*t.get("bucket", "o", 0, -1, ""), "data");
    EXPECT_EQ(*t.get("bucket", "o", 0, -1, "00000000000000000000000000000000-1"), "data");

    t.write(".vorex.sys/buckets/bucket/o/fs.json", R"({"version":"2.0.0","meta":{"etag":"x"}})");
    // The two calls treat the unsupported version differently: the information falls back to
    // defaults, while a read that has to compare an ETag reports the corrupted format.
    EXPECT_EQ(t.fs->GetObjectInfo(bg(), "bucket", "o", {})->ETag, "00000000000000000000000000000000-1");
    EXPECT_EQ(t.get("bucket", "o", 0, -1, "x").err(), errCorruptedFormat);

    t.write(".vorex.sys/buckets/bucket/o/fs.json", R"({"version":"1.0.2","meta":{"etag":"e","md5Sum":"m"}})");
    // When both keys are present, md5Sum takes precedence over etag, so "m" matches and "e" is
    // refused.
    EXPECT_EQ(*t.get("bucket", "o", 0, -1, "m"), "data");
    EXPECT_TRUE(t.get("bucket", "o", 0, -1, "e").err().As<InvalidETag>());
    // The default ETag skips the comparison even when another one is stored.
    EXPECT_EQ(*t.get("bucket", "o", 0, -1, "00000000000000000000000000000000-1"), "data");
}

TEST_F(FSRead, GetObjectRanges) {
    ASSERT_TRUE(t.put("bucket", "o", hundred()).ok());
    // A length of -1 reads to the end, here 90 bytes from offset 10.
    EXPECT_EQ(*t.get("bucket", "o", 10, -1), hundred().substr(10));
    // An offset equal to the size is still valid and gives an empty result; offset 101 below is
    // the first one out of range.
    EXPECT_EQ(*t.get("bucket", "o", 100, 0), "");
    EXPECT_EQ(*t.get("bucket", "o", 5, 10), hundred().substr(5, 10));
    auto err = t.get("bucket", "o", 101, -1).err();
    auto r = err.As<InvalidRange>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->OffsetBegin, 101);
    // The error repeats the length as the caller passed it, not a resolved end position.
    EXPECT_EQ(r->OffsetEnd, -1);
    EXPECT_EQ(r->ResourceSize, 100);
    // A negative offset is an invalid call, not an unsatisfiable range, and so has its own error.
    EXPECT_EQ(t.get("bucket", "o", -1, 5).err(), errUnexpected);
    // 90 + 20 is 110, past the 100 bytes stored. The range is refused, not shortened to the ten
    // bytes that remain.
    EXPECT_TRUE(t.get("bucket", "o", 90, 20).err().As<InvalidRange>());
    t.write("bucket/d/inner", "x");
    EXPECT_TRUE(t.get("bucket", "d").err().As<ObjectExistsAsDirectory>());
}

TEST_F(FSRead, GetObjectNInfoRangesAndCleanUp) {
    ASSERT_TRUE(t.put("bucket", "o", hundred(), {{"content-type", "text/plain"}}).ok());
    http::Header h;
    // Both ends are inclusive, so 10 to 19 is ten bytes, the same as offset 10 with length 10.
    HTTPRangeSpec rs{false, 10, 19};
    auto r = t.fs->GetObjectNInfo(bg(), "bucket", "o", &rs, h, LockType::readLock, {});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ((*r)->ObjInfo.ContentType, "text/plain");
    // The reader holds its open data file, not the metadata file: a writer
    // of the object need not wait for it.
    EXPECT_TRUE(metaUnpinned("o"));
    auto all = io::ReadAll(**r);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(std::string(all->begin(), all->end()), hundred().substr(10, 10));
    ASSERT_FALSE((*r)->Close());
    ASSERT_FALSE((*r)->Close());  // a second close releases nothing more
    EXPECT_TRUE(metaUnpinned("o"));
    // The write lock is free again as well.
    ASSERT_TRUE(t.put("bucket", "o", "new").ok());

    // A suffix range counts from the end: the last two bytes of "new" are "ew".
    HTTPRangeSpec suffix{true, -2, -1};
    auto s = t.fs->GetObjectNInfo(bg(), "bucket", "o", &suffix, h, LockType::noLock, {});
    ASSERT_TRUE(s.ok());
    // Lock kind 0 leaves the metadata file alone.
    EXPECT_TRUE(metaUnpinned("o"));
    auto tail = io::ReadAll(**s);
    EXPECT_EQ(std::string(tail->begin(), tail->end()), "ew");

    HTTPRangeSpec beyond{false, 500, -1};
    // The range can be judged once the object's size is known, which is after locks were taken.
    // This failure path returns no reader to close, so it has to release them itself.
    EXPECT_FALSE(t.fs->GetObjectNInfo(bg(), "bucket", "o", &beyond, h, LockType::readLock, {}).ok());
    EXPECT_TRUE(metaUnpinned("o"));
    EXPECT_TRUE(t.fs->GetObjectNInfo(bg(), "bucket", "missing", nullptr, h, LockType::readLock, {})
                    .err()
                    .As<ObjectNotFound>());
}

// A GET whose client never reads its body holds up no writer of the key:
// the object's locks are released once the data file is open, and the open
// file keeps the data the GET chose while a PUT renames a new file over its
// name or a DELETE removes it.
TEST_F(FSRead, AReaderNeverReadHoldsUpNoWriter) {
    ASSERT_TRUE(t.put("bucket", "o", hundred()).ok());
    http::Header h;
    // A put and a delete both take the name away from the open file, by replacing it or by
    // removing it.
    for (const bool viaDelete : {false, true}) {
        SCOPED_TRACE(viaDelete ? "delete" : "put");
        if (viaDelete) {
            // The first round left "new" under the key, and the final comparison expects the
            // hundred bytes.
            ASSERT_TRUE(t.put("bucket", "o", hundred()).ok());
        }
        auto r = t.fs->GetObjectNInfo(bg(), "bucket", "o", nullptr, h, LockType::readLock, {});
        ASSERT_TRUE(r.ok()) << r.err().Message();
        EXPECT_TRUE(metaUnpinned("o"));
        // A zero timeout turns this into a try-lock: it fails at once if the reader still holds
        // the namespace lock. The unlock right after is needed, or the put or delete that follows
        // would wait for the probe.
        ASSERT_TRUE(t.fs->nsMutex->Lock("bucket", "o", "probe", Duration::zero()));
        t.fs->nsMutex->Unlock("bucket", "o", "probe");
        if (viaDelete) {
            ASSERT_FALSE(t.fs->DeleteObject(bg(), "bucket", "o"));
            EXPECT_FALSE(t.get("bucket", "o").ok());
        } else {
            ASSERT_TRUE(t.put("bucket", "o", "new").ok());
            EXPECT_EQ(*t.get("bucket", "o"), "new");
        }
        // The reader streams the object it chose, whole.
        auto all = io::ReadAll(**r);
        ASSERT_TRUE(all.ok());
        EXPECT_EQ(std::string(all->begin(), all->end()), hundred());
        ASSERT_FALSE((*r)->Close());
    }

    // The same for the read into a writer: a writer that never takes the
    // bytes holds no lock once the file is open.
    ASSERT_TRUE(t.put("bucket", "o", hundred()).ok());
    // Stops inside the first write that carries data: it signals that bytes have arrived and then
    // waits for permission to go on. Reaching that point proves that the data file is open.
    class stalledWriter final : public io::Writer {
    public:
        io::WriteResult Write(std::span<const uint8_t> p) override {
            if (p.empty()) return {};
            writing.Close();
            go.Wait();
            return {p.size(), {}};
        }
        Signal writing, go;
    } out;
    // GetObject blocks inside the writer, so it needs its own thread while this one tests the
    // locks.
    std::thread reader([&] { EXPECT_FALSE(t.fs->GetObject(bg(), "bucket", "o", 0, -1, out, "", {})); });
    out.writing.Wait();
    EXPECT_TRUE(metaUnpinned("o"));
    // Failures up to the join are non-fatal on purpose of control flow: returning early would
    // destroy a joinable thread, which terminates the process.
    EXPECT_TRUE(t.put("bucket", "o", "new").ok());
    // Must come before the join, because the reader thread waits for this signal and would
    // otherwise not finish.
    out.go.Close();
    reader.join();
}

TEST_F(FSRead, APreconditionMismatchReleasesEverything) {
    ASSERT_TRUE(t.put("bucket", "o", "data").ok());
    http::Header h;
    ObjectOptions opts;
    // Returning true means that the precondition failed and the read must stop.
    opts.CheckCopyPrecondFn = [](const ObjectInfo&, const std::string&) { return true; };
    auto r = t.fs->GetObjectNInfo(bg(), "bucket", "o", nullptr, h, LockType::writeLock, opts);
    EXPECT_TRUE(r.err().As<PreConditionFailed>());
    EXPECT_TRUE(metaUnpinned("o"));
    // Storing the object again needs the namespace lock too, so this covers the write lock
    // requested above, which metaUnpinned does not look at.
    ASSERT_TRUE(t.put("bucket", "o", "again").ok());
}

TEST_F(FSRead, DirectoryObjects) {
    t.write("bucket/empty/.keep", "");
    // Removing the single file leaves an empty directory, which counts as an object when its name
    // ends in a slash.
    std::filesystem::remove(t.path("bucket/empty/.keep"));
    t.write("bucket/full/file", "x");
    auto oi = t.fs->GetObjectInfo(bg(), "bucket", "empty/", {});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    // The MD5 of empty input, matching the size of 0.
    EXPECT_EQ(oi->ETag, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(oi->Size, 0);
    EXPECT_TRUE(oi->IsDir);
    // A directory with content is a mere prefix and not an object of its own.
    EXPECT_TRUE(t.fs->GetObjectInfo(bg(), "bucket", "full/", {}).err().As<ObjectNotFound>());
    http::Header h;
    // Reads are more lenient than GetObjectInfo: a name with a trailing slash gives an empty body
    // even for a directory that has content, and the last check shows the same for one that does
    // not exist.
    auto r = t.fs->GetObjectNInfo(bg(), "bucket", "full/", nullptr, h, LockType::readLock, {});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(io::ReadAll(**r)->empty());
    EXPECT_EQ(*t.get("bucket", "missing/"), "");
}

TEST_F(FSRead, TheMetaBucketPinsNoMetadataFile) {
    t.write(".vorex.sys/config/x.json", "{}");
    t.write(".vorex.sys/buckets/.vorex.sys/config/x.json/fs.json", R"({"version":"1.0.2"})");
    http::Header h;
    auto r = t.fs->GetObjectNInfo(bg(), ".vorex.sys", "config/x.json", nullptr, h, LockType::readLock, {});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    // The reader is still open at this point and was asked for a read lock, so getting the
    // exclusive lock shows that it holds nothing on the metadata file.
    auto f = lockedOpenFile(t.path(".vorex.sys/buckets/.vorex.sys/config/x.json/fs.json"), O_RDWR, 0,
                            LockMode::nonBlocking);
    EXPECT_TRUE(f.ok());
}

}  // namespace
}  // namespace vorex
