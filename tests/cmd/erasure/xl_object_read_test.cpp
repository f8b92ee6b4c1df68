/*
 * These tests store objects on a small set of erasure-coded drives and check what reading them
 * back gives. Objects go in through set.put and come out by two paths: set.get, which returns a
 * finished string, and open, which returns a reader that is pulled later. Between the steps a test
 * may inject drive faults, rewrite files on disk, overwrite the object or cancel the context.
 * Bytes are then compared with what was stored, zero-wait lock probes show whether the key is
 * still held, and openStreams must fall to zero, so no shard stream is left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/bytes_reader.h"
#include "base/http/header.h"
#include "cmd/erasure/erasure_test_util.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/objectlayer/gated_upload.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

using testing::Fault;
using testing::StorageOp;
using testing::XLSet;

// Shared by the tests, so none of them may cancel it. The test that needs cancellation derives a
// context of its own with WithCancel.
const auto ctx = Context::Background();
constexpr int64_t MiB = 1 << 20;

// Returns void because a fatal gtest assertion needs it. A failure here leaves only this helper:
// the calling test runs on, and its first put then fails as well.
void makeBucket(XLSet& set) {
    ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, "bucket", ""));
}

// Drains r until it reports an error, which is the only way out of the loop. The bytes are
// appended before the error is looked at, because one Read may return both. A normal end leaves
// *errOut untouched, so the caller must pass in an empty Error. Whatever arrived before a failure
// is still returned, which lets tests check a partial read.
std::string readAll(io::Reader& r, Error* errOut = nullptr) {
    std::string out;
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
        auto res = r.Read(buf);
        out.append(reinterpret_cast<const char*>(buf.data()), res.n);
        if (res.err) {
            if (errOut && res.err != io::ErrEOF) *errOut = res.err;
            return out;
        }
    }
}

// Checks what is written against `want` as it comes, keeping none of it: a
// test that reads an object thousands of times then costs the reads, not
// the growth of a fresh buffer each time.
class matchingWriter final : public io::Writer {
public:
    // Keeps only a view of `want`, so the string behind it must outlive the writer.
    explicit matchingWriter(std::string_view want) : want_(want) {}
    // Reports full success even after a mismatch, so the read under test runs to its own end and
    // is judged afterwards by matches(). While same_ holds, n_ is at most want_.size(), so the
    // subtraction cannot wrap. With 5 bytes wanted, writes of 3 and 3 fail on the second (3 > 2)
    // and leave n_ at 6; from then on same_ short-circuits the test and the subtraction is not
    // reached.
    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (same_ && (p.size() > want_.size() - n_ || std::memcmp(p.data(), want_.data() + n_, p.size()) != 0))
            same_ = false;
        n_ += p.size();
        return {p.size(), {}};
    }
    // The length counts too: a stream that stops early has matched so far and leaves same_ true,
    // but n_ is below the wanted size.
    bool matches() const { return same_ && n_ == want_.size(); }
    size_t written() const { return n_; }

private:
    std::string_view want_;
    size_t n_ = 0;
    bool same_ = true;
};

// Opens the object without pulling its bytes, so a test can act between the choice of the version
// and the reading. A null rs asks for the whole object. The lock type and the context are
// parameters because the lock and cancellation tests vary them.
Result<std::unique_ptr<GetObjectReader>> open(XLSet& set, const std::string& object,
                                              const HTTPRangeSpec* rs = nullptr,
                                              LockType lt = LockType::readLock, const Context& c = ctx) {
    return set.xl.GetObjectNInfo(c, "bucket", object, rs, http::Header(), lt, {});
}

TEST(XLObjectRead, SizesReadBackWholeAndByRanges) {
    const uint64_t seed = 25;
    SCOPED_TRACE("seed " + std::to_string(seed));
    XLSet set(4);
    makeBucket(set);
    struct Case {
        int64_t size;
        // False passes -1 as the size, an upload of unknown length. The stored Size must then come
        // from the bytes actually received.
        bool announced;
    };
    // The sizes also name the objects, so each must be different or a later case would overwrite
    // an earlier one. They cover the empty object, one byte to either side of 10 MiB, and a longer
    // one.
    const std::vector<Case> cases = {
        {0, true},        {10 * MiB - 1, true},  {10 * MiB, true}, {10 * MiB + 1, true},
        {25 * MiB, true}, {10 * MiB + 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        // Adding the size to the seed gives every case other content, so bytes served from the
        // wrong object differ in value and not just in length.
        const std::string data = testing::randomBytes(size_t(c.size), seed + uint64_t(c.size));
        const std::string name = "obj-" + std::to_string(c.size);
        auto oi = set.put("bucket", name, data, {},
                          c.announced ? std::optional<int64_t>{} : std::optional<int64_t>{-1});
        ASSERT_TRUE(oi.ok()) << oi.err().Message();
        EXPECT_EQ(oi->Size, c.size);

        auto info = set.xl.GetObjectInfo(ctx, "bucket", name, {});
        ASSERT_TRUE(info.ok()) << info.err().Message();
        EXPECT_EQ(info->Size, c.size);
        EXPECT_EQ(info->ETag, oi->ETag);

        auto whole = set.get("bucket", name);
        ASSERT_TRUE(whole.ok()) << whole.err().Message();
        EXPECT_TRUE(*whole == data);

        // An empty range at offset 0 is valid for any size, the empty object included. The offsets
        // below need at least one byte, since size - 1 would be negative for an empty object.
        std::vector<std::pair<int64_t, int64_t>> ranges = {{0, c.size}, {0, 0}};
        if (c.size > 0) {
            ranges.push_back({c.size - 1, 1});
            ranges.push_back({c.size / 3, c.size / 3});
            // Seven bytes on either side of the first block boundary, so the answer has to be
            // joined from two blocks. The range ends at erasureBlockSize + 7, hence the size
            // condition.
            if (c.size > erasureBlockSize + 7) ranges.push_back({erasureBlockSize - 7, 14});
            // Starts one byte in and ends with the byte at offset 2 * erasureBlockSize, the first
            // of the third block. One range thus takes a partial first block, a whole second and a
            // single byte of the third.
            if (c.size > 2 * erasureBlockSize) ranges.push_back({1, 2 * erasureBlockSize});
        }
        for (auto [off, len] : ranges) {
            auto part = set.get("bucket", name, off, len);
            ASSERT_TRUE(part.ok()) << off << "+" << len << ": " << part.err().Message();
            EXPECT_TRUE(*part == data.substr(size_t(off), size_t(len))) << off << "+" << len;
        }

        auto rd = open(set, name);
        ASSERT_TRUE(rd.ok()) << rd.err().Message();
        EXPECT_EQ((*rd)->ObjInfo.Size, c.size);
        EXPECT_TRUE(readAll(**rd) == data);
        if (c.size > 10) {
            // Both ends of a range spec are inclusive: 3 to 9 is 7 bytes, hence substr(3, 7).
            HTTPRangeSpec rs{false, 3, 9};
            auto rr = open(set, name, &rs);
            ASSERT_TRUE(rr.ok()) << rr.err().Message();
            EXPECT_EQ(readAll(**rr), data.substr(3, 7));
            // A suffix range counts back from the end of the object: a start of -4 asks for the
            // last four bytes, whatever the size.
            HTTPRangeSpec suffix{true, -4, -1};
            auto sr = open(set, name, &suffix);
            ASSERT_TRUE(sr.ok()) << sr.err().Message();
            EXPECT_EQ(readAll(**sr), data.substr(data.size() - 4));
        }
    }
    EXPECT_TRUE(set.allTmpEmpty());
    // Polled instead of compared once, since a stream need not be closed at the moment the reader
    // hands out its last byte.
    EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
}

TEST(XLObjectRead, InvalidRanges) {
    XLSet set(4);
    makeBucket(set);
    const std::string data = testing::randomBytes(100, 3);
    ASSERT_TRUE(set.put("bucket", "obj", data).ok());
    ASSERT_TRUE(set.put("bucket", "empty", "").ok());
    struct Case {
        std::string object;
        int64_t offset, length;
        bool ok;
        std::string want;
    };
    // A length of -1 means up to the end. For the 100-byte object 99+1 is the last valid range,
    // while 50+51 ends at 101 and is refused. Offset 100 is refused even with length 0, yet 0+0 on
    // the empty object is accepted, so an offset equal to the size is valid only when both are
    // zero.
    const std::vector<Case> cases = {
        {"obj", 0, -1, true, data}, {"obj", 99, 1, true, data.substr(99)}, {"obj", 100, 0, false, ""},
        {"obj", 50, 51, false, ""}, {"obj", 101, -1, false, ""},           {"empty", 0, -1, true, ""},
        {"empty", 0, 0, true, ""},
    };
    for (const auto& c : cases) {
        auto r = set.get("bucket", c.object, c.offset, c.length);
        EXPECT_EQ(r.ok(), c.ok) << c.object << " " << c.offset << "+" << c.length;
        if (r.ok()) {
            EXPECT_EQ(*r, c.want);
            continue;
        }
        auto* ir = r.err().As<InvalidRange>();
        ASSERT_NE(ir, nullptr) << r.err().Message();
        EXPECT_EQ(ir->OffsetBegin, c.offset);
        // The constant is enough because every failing case in the table uses the 100-byte object.
        EXPECT_EQ(ir->ResourceSize, 100);
    }
    auto r = set.get("bucket", "obj", 50, 51);
    EXPECT_EQ(r.err().Message(), "The requested range \"bytes 50-51/100\" is not satisfiable.");
    // A negative offset is a caller's error and not an unsatisfiable range, so it answers
    // errUnexpected instead of InvalidRange. The next line asks for a valid range with no writer
    // and gets the same answer.
    EXPECT_EQ(set.get("bucket", "obj", -1, 1).err(), errUnexpected);
    EXPECT_EQ(set.xl.getObject(ctx, "bucket", "obj", 0, 1, nullptr), errUnexpected);
    auto missing = set.get("bucket", "nothing");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.err().As<ObjectNotFound>(), nullptr) << missing.err().Message();
    // A name with a parent-directory step is refused as a name, and is not looked up and reported
    // as missing.
    auto badName = set.get("bucket", "a/../b");
    EXPECT_NE(badName.err().As<ObjectNameInvalid>(), nullptr);
}

TEST(XLObjectRead, DirectoryObjects) {
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "d/", "").ok());
    auto info = set.xl.GetObjectInfo(ctx, "bucket", "d/", {});
    ASSERT_TRUE(info.ok()) << info.err().Message();
    EXPECT_TRUE(info->IsDir);
    EXPECT_EQ(info->Size, 0);
    auto rd = open(set, "d/");
    ASSERT_TRUE(rd.ok()) << rd.err().Message();
    EXPECT_EQ(readAll(**rd), "");
    EXPECT_EQ(*set.get("bucket", "d/"), "");

    // Holding objects on three drives: no directory object there.
    ASSERT_TRUE(set.put("bucket", "d/x", "1").ok());
    // Drive 0 can no longer say what the directory holds. The other three still list an object in
    // it, and that has to settle the answer as ObjectNotFound and not as a missing quorum.
    set.drives[0]->inject(Fault::Fail({StorageOp::ListDir}, errFaultyDisk));
    auto gone = set.xl.GetObjectInfo(ctx, "bucket", "d/", {});
    ASSERT_FALSE(gone.ok());
    EXPECT_NE(gone.err().As<ObjectNotFound>(), nullptr) << gone.err().Message();

    // Absent drives are no evidence: with all of them gone there is no quorum.
    XLSet none(4);
    makeBucket(none);
    ASSERT_TRUE(none.put("bucket", "d/", "").ok());
    for (int i = 0; i < 4; i++) none.setAbsent(i);
    auto q = none.xl.GetObjectInfo(ctx, "bucket", "d/", {});
    ASSERT_FALSE(q.ok());
    EXPECT_NE(q.err().As<InsufficientReadQuorum>(), nullptr) << q.err().Message();
}

TEST(XLObjectRead, ParityDrivesLostOrCorruptStillGiveTheSameBytes) {
    const std::string data = testing::randomBytes(size_t(21 * MiB + 3), 11);
    for (int mode = 0; mode < 4; mode++) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        // A new set for each mode, because injected faults and absent drives stay with a set. Four
        // drives hold two data and two parity shards, and every mode hits exactly two drives, the
        // most that can be lost with the object still readable.
        XLSet set(4);
        makeBucket(set);
        ASSERT_TRUE(set.put("bucket", "obj", data).ok());
        if (mode == 0) {
            set.setAbsent(0);
            set.setAbsent(3);
        } else if (mode == 1) {
            // Bit rot inside the second block of two drives' shards.
            set.drives[1]->inject(Fault::FlipByte(5 * MiB + 100));
            set.drives[2]->inject(Fault::FlipByte(40));
        } else if (mode == 2) {
            // Drives that die in the middle of a read.
            set.drives[0]->inject(Fault::ShortRead(3 * MiB, errFaultyDisk));
            set.drives[2]->inject(Fault::ShortRead(7 * MiB, errFaultyDisk));
        } else {
            // The two drives fail at different storage calls, one when its shard stream is opened
            // and the other at ReadAll. Together they still cost no more than the parity.
            set.drives[1]->inject(Fault::Fail({StorageOp::ReadFileStream}, errDiskNotFound));
            set.drives[3]->inject(Fault::Fail({StorageOp::ReadAll}, errFaultyDisk));
        }
        auto got = set.get("bucket", "obj");
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_TRUE(*got == data);
        // Reads again with the faults in place, this time from the middle, so recovery must also
        // work for a read that does not start at offset 0.
        auto part = set.get("bucket", "obj", 12 * MiB, 3 * MiB);
        ASSERT_TRUE(part.ok()) << part.err().Message();
        EXPECT_TRUE(*part == data.substr(12 * MiB, 3 * MiB));
        EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
    }
    // One drive more than the parity: a clear error, nothing hangs.
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "obj", data).ok());
    set.setAbsent(0);
    // With one drive absent, three can still answer at the start. After 2 MiB of their shard files
    // two of them fail, leaving one shard where two are needed, so the failure comes in the middle
    // of the read.
    set.drives[1]->inject(Fault::ShortRead(2 * MiB, errFaultyDisk));
    set.drives[2]->inject(Fault::ShortRead(2 * MiB, errFaultyDisk));
    auto failed = set.get("bucket", "obj");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.err().As<InsufficientReadQuorum>(), nullptr) << failed.err().Message();
    // Now only drive 3 is left. One copy of the record is no read quorum, so even the look-up,
    // which needs no shard, must fail with the same error type.
    set.setAbsent(1);
    set.setAbsent(2);
    auto noMeta = set.xl.GetObjectInfo(ctx, "bucket", "obj", {});
    ASSERT_FALSE(noMeta.ok());
    EXPECT_NE(noMeta.err().As<InsufficientReadQuorum>(), nullptr) << noMeta.err().Message();
    EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
}

// Object directories moved between drives (an operator's mistake): each
// copy's record names the shard its drive holds, so the moved ones are
// never decoded in another shard's place.
TEST(XLObjectRead, ObjectDirectoriesSwappedBetweenDrivesAreNeverServed) {
    namespace fs = std::filesystem;
    const std::string data = testing::randomBytes(size_t(3 * MiB + 5), 12);
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "obj", data).ok());
    // The drives of the two data shards swap their whole object directories.
    std::vector<int> dataDrives;
    // Finds the drives of shards 1 and 2 by the index in each stored record. The comma in the
    // search text keeps index 1 from matching a longer number such as 10. The outer loop runs over
    // shards, so dataDrives[0] holds shard 1 and dataDrives[1] shard 2.
    for (int shard = 1; shard <= 2; shard++) {
        for (int i = 0; i < 4; i++) {
            std::ifstream f(set.path(i, "bucket/obj/xl.json"));
            const std::string meta((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (meta.find("\"index\":" + std::to_string(shard) + ",") != std::string::npos) dataDrives.push_back(i);
        }
    }
    // Fatal on purpose: the renames below index both entries, so a record written in another form
    // must stop the test here.
    ASSERT_EQ(dataDrives.size(), 2u);
    // The swap goes through a spare name because a directory cannot be renamed onto another that
    // has content. After the third rename "swap" is gone again and the bucket holds just the
    // object.
    fs::rename(set.path(dataDrives[0], "bucket/obj"), set.path(dataDrives[0], "bucket/swap"));
    fs::rename(set.path(dataDrives[1], "bucket/obj"), set.path(dataDrives[0], "bucket/obj"));
    fs::rename(set.path(dataDrives[0], "bucket/swap"), set.path(dataDrives[1], "bucket/obj"));
    // Both data shards are out of place now. The two parity shards are still where they belong,
    // which is just enough to rebuild the object.
    auto got = set.get("bucket", "obj");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_TRUE(*got == data);
    auto part = set.get("bucket", "obj", MiB + 7, MiB);
    ASSERT_TRUE(part.ok()) << part.err().Message();
    EXPECT_TRUE(*part == data.substr(MiB + 7, MiB));
}

TEST(XLObjectRead, ReaderLocksEndWithTheChoiceOrTheReader) {
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "obj", testing::randomBytes(size_t(MiB), 4)).ok());
    {
        // A read lock ends once the version is chosen and its files are open.
        auto rd = open(set, "obj", nullptr, LockType::readLock);
        ASSERT_TRUE(rd.ok());
        // The probe used throughout: an exclusive lock with no waiting succeeds only if nobody
        // holds the key, for reading or writing. It must be released at once, or the next probe
        // would fail because of this one.
        EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
        set.xl.nsMutex->Unlock("bucket", "obj", "probe");
        ASSERT_FALSE((*rd)->Close());
        EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
        set.xl.nsMutex->Unlock("bucket", "obj", "probe");
    }
    {
        auto rd = open(set, "obj", nullptr, LockType::noLock);
        ASSERT_TRUE(rd.ok());
        EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
        set.xl.nsMutex->Unlock("bucket", "obj", "probe");
    }
    {
        auto rd = open(set, "obj", nullptr, LockType::writeLock);
        ASSERT_TRUE(rd.ok());
        // A shared probe is enough here: it can be refused only by an exclusive holder, so its
        // failure shows that the reader keeps the write lock while it is open.
        EXPECT_FALSE(set.xl.nsMutex->RLock("bucket", "obj", "probe", Duration::zero()));
        EXPECT_EQ(readAll(**rd).size(), size_t(MiB));  // the end of data releases it
        // The reader is still in scope and was not closed, so reaching the end of the data must
        // have released the write lock.
        EXPECT_TRUE(set.xl.nsMutex->RLock("bucket", "obj", "probe", Duration::zero()));
        set.xl.nsMutex->RUnlock("bucket", "obj", "probe");
    }
    // A reader dropped without Close lets go as well.
    { ASSERT_TRUE(open(set, "obj").ok()); }
    EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
    set.xl.nsMutex->Unlock("bucket", "obj", "probe");

    // A failing copy precondition answers PreConditionFailed and unlocks.
    ObjectOptions opts;
    // Returning true reports the precondition as failed, so this function refuses every copy.
    opts.CheckCopyPrecondFn = [](const ObjectInfo&, const std::string&) { return true; };
    auto pre = set.xl.GetObjectNInfo(ctx, "bucket", "obj", nullptr, http::Header(), LockType::readLock, opts);
    ASSERT_FALSE(pre.ok());
    EXPECT_NE(pre.err().As<PreConditionFailed>(), nullptr) << pre.err().Message();
    EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
    set.xl.nsMutex->Unlock("bucket", "obj", "probe");
    // So does a failed look-up.
    EXPECT_FALSE(open(set, "missing").ok());
    // Locks belong to names and not to stored objects, so a key that was never written can be left
    // locked too and needs the same check.
    EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "missing", "probe", Duration::zero()));
    set.xl.nsMutex->Unlock("bucket", "missing", "probe");
    EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
}

TEST(XLObjectRead, EarlyCloseAndClientGoneReleaseEverything) {
    XLSet set(4);
    makeBucket(set);
    const std::string data = testing::randomBytes(size_t(25 * MiB), 5);
    ASSERT_TRUE(set.put("bucket", "obj", data).ok());
    {
        auto rd = open(set, "obj");
        ASSERT_TRUE(rd.ok());
        std::vector<uint8_t> buf(MiB);
        auto r = io::ReadFull(**rd, buf);
        ASSERT_FALSE(r.err);
        EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(0, MiB));
        ASSERT_FALSE((*rd)->Close());
        // Reads the inner reader directly after Close. The answer must be ErrClosedPipe and not
        // the end of data, or a reader closed early could pass for a complete object.
        auto after = (*rd)->pReader->Read(buf);
        EXPECT_EQ(after.err, io::ErrClosedPipe);
        EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
        set.xl.nsMutex->Unlock("bucket", "obj", "probe");
    }
    EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
    {
        auto [cctx, cancel] = WithCancel(Context::Background());
        auto rd = open(set, "obj", nullptr, LockType::readLock, cctx);
        ASSERT_TRUE(rd.ok());
        std::vector<uint8_t> buf(MiB);
        ASSERT_FALSE(io::ReadFull(**rd, buf).err);
        cancel();
        Error err;
        // One of the 25 MiB has been read, so a full remainder would be 24 MiB. Less than that
        // must arrive, and the error must be set, so that the caller can tell a cut-off body from
        // a whole one.
        std::string rest = readAll(**rd, &err);
        // The feeder stops at its next block; what it had handed over is valid.
        EXPECT_LT(rest.size(), data.size() - MiB);
        EXPECT_TRUE(err);
    }
    EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
    EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
    set.xl.nsMutex->Unlock("bucket", "obj", "probe");
    {
        // A drive dies under an open reader beyond the parity: the reader
        // sees an error and every stream is closed.
        set.drives[0]->inject(Fault::ShortRead(MiB, errFaultyDisk));
        set.drives[1]->inject(Fault::ShortRead(MiB, errFaultyDisk));
        set.drives[2]->inject(Fault::ShortRead(MiB, errFaultyDisk));
        auto rd = open(set, "obj");
        ASSERT_TRUE(rd.ok());
        Error err;
        readAll(**rd, &err);
        EXPECT_TRUE(err);
    }
    EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
}

// A small object is read at the reader's first Read: a reader never read
// reads no shard, one read after Close reads none either, and a read that
// fails beyond the parity hands its error to the reader as the feeder would.
TEST(XLObjectRead, SmallObjectsAreReadAtTheFirstRead) {
    XLSet set(4);
    makeBucket(set);
    const std::string data = testing::randomBytes(5000, 8);
    ASSERT_TRUE(set.put("bucket", "obj", data).ok());
    // The number of shard streams requested on all drives together. The counters keep running for
    // the life of the set, so the checks compare with the value taken after the put.
    auto shardReads = [&] {
        int n = 0;
        for (const auto& d : set.drives) n += d->calls(StorageOp::ReadFileStream);
        return n;
    };
    const int before = shardReads();
    {
        // The shards read first (two data shards of four drives) are opened
        // while the lock is held, and closed unread with the reader.
        auto rd = open(set, "obj");
        ASSERT_TRUE(rd.ok()) << rd.err().Message();
        EXPECT_EQ(shardReads(), before + 2);
        ASSERT_FALSE((*rd)->Close());
        std::vector<uint8_t> buf(16);
        EXPECT_EQ((*rd)->pReader->Read(buf).err, io::ErrClosedPipe);
        // The count is unchanged after the failed Read, so reading a closed reader does not open
        // the shards again.
        EXPECT_EQ(shardReads(), before + 2);
        EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
        set.xl.nsMutex->Unlock("bucket", "obj", "probe");
        EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
    }
    {
        auto rd = open(set, "obj");
        ASSERT_TRUE(rd.ok()) << rd.err().Message();
        // Not held while the reader is open: its files are.
        EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
        set.xl.nsMutex->Unlock("bucket", "obj", "probe");
        Error err;
        EXPECT_TRUE(readAll(**rd, &err) == data);
        EXPECT_FALSE(err);
        EXPECT_GT(shardReads(), before);
    }
    set.drives[0]->inject(Fault::Fail({StorageOp::ReadFileStream}, errFaultyDisk));
    set.drives[1]->inject(Fault::Fail({StorageOp::ReadFileStream}, errFaultyDisk));
    set.drives[2]->inject(Fault::Fail({StorageOp::ReadFileStream}, errFaultyDisk));
    // Three drives refuse their shard streams, yet open answers ok because the records can still
    // be read. The failure is held back until the first Read, which must give no bytes and keep
    // the error's type, so a caller can still recognise a missing read quorum.
    auto rd = open(set, "obj");
    ASSERT_TRUE(rd.ok()) << rd.err().Message();
    Error err;
    EXPECT_EQ(readAll(**rd, &err), "");
    EXPECT_NE(err.As<InsufficientReadQuorum>(), nullptr) << err.Message();
    EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
}

// A GET whose client never reads its body holds up no writer of the key,
// and still serves the version it chose, whole: its shard files were opened
// before the writer's commit moved them away.
TEST(XLObjectRead, AGetNeverReadHoldsUpNoWriter) {
    XLSet set(4);
    makeBucket(set);
    const std::string old = testing::randomBytes(size_t(3 * MiB + 5), 21);
    const std::string fresh = testing::randomBytes(size_t(3 * MiB + 5), 22);
    // Both rounds use the same set and key. The put of `old` at the start of each round restores
    // the known content after the previous round replaced it.
    for (const bool viaDelete : {false, true}) {
        SCOPED_TRACE(viaDelete ? "delete" : "put");
        ASSERT_TRUE(set.put("bucket", "obj", old).ok());
        auto small = open(set, "obj", nullptr);  // never read
        ASSERT_TRUE(small.ok()) << small.err().Message();
        // Bounds are inclusive, so 0 to 999 is the 1000 bytes compared below. It covers a short
        // range beside the whole-object reader.
        HTTPRangeSpec head{false, 0, 999};
        auto ranged = open(set, "obj", &head);  // a small range: read in place
        ASSERT_TRUE(ranged.ok()) << ranged.err().Message();
        EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
        set.xl.nsMutex->Unlock("bucket", "obj", "probe");
        if (viaDelete) {
            ASSERT_FALSE(set.xl.DeleteObject(ctx, "bucket", "obj"));
            EXPECT_FALSE(set.get("bucket", "obj").ok());
        } else {
            ASSERT_TRUE(set.put("bucket", "obj", fresh).ok());
            EXPECT_TRUE(*set.get("bucket", "obj") == fresh);
        }
        // One Error serves both reads: readAll writes to it only on failure, so it is still empty
        // for the second read if the first went well.
        Error err;
        EXPECT_TRUE(readAll(**small, &err) == old);
        EXPECT_FALSE(err) << err.Message();
        EXPECT_TRUE(readAll(**ranged, &err) == old.substr(0, 1000));
        EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
    EXPECT_TRUE(set.allTmpEmpty());
}

// A PUT in progress (its body not yet read) holds no lock: a GET serves the
// old object meanwhile, and the new one once the PUT is done.
TEST(XLObjectRead, AGetDoesNotWaitForAPutInProgress) {
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "obj", "old").ok());
    const std::string fresh = testing::randomBytes(size_t(2 * MiB), 23);
    testing::GatedUpload up(set.xl, "bucket", "obj", fresh, 1000);
    up.WaitAtGate();
    // A shared lock is refused only while a writer holds the key. If the upload took its lock
    // before its body was in, a slow client would block every reader of the key for as long as it
    // sends.
    EXPECT_TRUE(set.xl.nsMutex->RLock("bucket", "obj", "probe", Duration::zero()));
    set.xl.nsMutex->RUnlock("bucket", "obj", "probe");
    EXPECT_EQ(*set.get("bucket", "obj"), "old");
    auto rd = open(set, "obj");
    ASSERT_TRUE(rd.ok()) << rd.err().Message();
    EXPECT_EQ(readAll(**rd), "old");
    // Lets the upload run to its end and waits for the result. The new bytes may be expected only
    // after this succeeds.
    auto done = up.Finish();
    ASSERT_TRUE(done.ok()) << done.err().Message();
    EXPECT_TRUE(*set.get("bucket", "obj") == fresh);
    EXPECT_TRUE(set.allTmpEmpty());
}

// An object of several parts overwritten while a reader streams it: the
// reader gives the old bytes, or a prefix of them and an error where a part
// it had not opened yet is gone; never bytes of the new object.
TEST(XLObjectRead, AnOverwriteMidStreamNeverMixesParts) {
    XLSet set(4);
    makeBucket(set);
    // In S3 each part but the last must be at least 5 MiB, so the first has exactly that size and
    // the last can be small.
    const std::string part1 = testing::randomBytes(size_t(5 * MiB), 31);
    const std::string part2 = testing::randomBytes(size_t(MiB), 32);
    auto id = set.xl.NewMultipartUpload(ctx, "bucket", "obj", {});
    ASSERT_TRUE(id.ok()) << id.err().Message();
    CompletedParts list;
    int n = 1;
    // Uploads the parts in order under the numbers 1 and 2. The list given to
    // CompleteMultipartUpload must carry the ETag that each upload returned. The source reader
    // only views the string, which therefore has to live until PutObjectPart is done.
    for (const std::string* data : {&part1, &part2}) {
        io::BytesReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
        auto hr = hash::NewReader(src, int64_t(data->size()), "", "", int64_t(data->size()), true);
        ASSERT_TRUE(hr.ok());
        auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
        auto pi = set.xl.PutObjectPart(ctx, "bucket", "obj", *id, n, *pr, {});
        ASSERT_TRUE(pi.ok()) << pi.err().Message();
        list.push_back({n, pi->ETag});
        n++;
    }
    ASSERT_TRUE(set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", *id, list, {}).ok());
    const std::string old = part1 + part2;

    auto rd = open(set, "obj");
    ASSERT_TRUE(rd.ok()) << rd.err().Message();
    // As long as the old object, so a mix of both versions could not be told by its length, only
    // by its content.
    const std::string fresh(old.size(), 'n');
    ASSERT_TRUE(set.put("bucket", "obj", fresh).ok());
    Error err;
    const std::string got = readAll(**rd, &err);
    // Either outcome is valid, depending on which part files were open when the overwrite moved
    // the old object. With an error the bytes must be a strict prefix of the old object: after 5
    // MiB, for example, exactly part1.
    if (err) {
        EXPECT_LT(got.size(), old.size());
        EXPECT_TRUE(old.compare(0, got.size(), got) == 0) << "bytes of another object";
    } else {
        EXPECT_TRUE(got == old);
    }
    EXPECT_TRUE(*set.get("bucket", "obj") == fresh);
    EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
}

TEST(XLObjectRead, ConcurrentPutsAndGetsNeverMixVersions) {
    const uint64_t seed = 77;
    SCOPED_TRACE("seed " + std::to_string(seed));
    XLSet set(4);
    makeBucket(set);
    const size_t size = size_t(3 * MiB + 11);
    const std::string a(size, 'a'), b(size, 'b');
    ASSERT_TRUE(set.put("bucket", "obj", a).ok());
    // The threads only count, and the checks follow after the join: a fatal assertion inside a
    // thread would return from its lambda alone and let the test go on.
    std::atomic<int> bad{0}, reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; w++) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 6; i++) {
                // In the same step the two writers store different contents: with i = 0, writer 0
                // puts b and writer 1 puts a. Neighbouring versions thus often differ, and a mix
                // would show.
                if (!set.put("bucket", "obj", (i + w) % 2 ? a : b).ok()) bad++;
            }
        });
    }
    for (int r = 0; r < 3; r++) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < 8; i++) {
                std::string got;
                // One thread uses set.get and the other two the streaming reader, so both paths
                // meet the overwrites.
                if (r == 0) {
                    auto g = set.get("bucket", "obj");
                    if (!g.ok()) {
                        bad++;
                        continue;
                    }
                    got = *g;
                } else {
                    auto rd = open(set, "obj");
                    if (!rd.ok()) {
                        bad++;
                        continue;
                    }
                    got = readAll(**rd);
                }
                reads++;
                // Each version is one letter repeated, so a result with bytes of both, or one cut
                // short, equals neither string.
                if (got != a && got != b) bad++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Three readers of eight rounds give 24. A failed read skips the count, so this also shows
    // that the key was never seen missing between two versions.
    EXPECT_EQ(reads.load(), 24);
    EXPECT_TRUE(set.allTmpEmpty());
}

// A damaged xl.json on one drive: every single-byte change of it, on each
// drive in turn, gives the right bytes or a clear error, on both read
// paths, and never keeps the object's lock.
TEST(XLObjectRead, DamagedMetadataOnOneDriveNeverHangs) {
    const std::string data = testing::randomBytes(size_t(MiB + 3), 31);
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "obj", data).ok());
    std::vector<uint8_t> buf(256 << 10);
    for (int drive = 0; drive < 4; drive++) {
        const std::string file = set.path(drive, "bucket/obj/xl.json");
        std::string original;
        {
            std::ifstream in(file, std::ios::binary);
            original.assign(std::istreambuf_iterator<char>(in), {});
        }
        ASSERT_FALSE(original.empty());
        // Two kinds of damage. 0x01 turns a digit into its neighbour, such as '4' into '5', which
        // leaves well-formed JSON with a wrong value. 0x20 changes the case of a letter, 'a' to
        // 'A', and turns a quote into a control character, which breaks the syntax.
        for (uint8_t mask : {uint8_t(0x01), uint8_t(0x20)}) {
            for (size_t at = 0; at < original.size(); at++) {
                std::string damaged = original;
                damaged[at] = char(uint8_t(damaged[at]) ^ mask);
                {
                    // The inner scope closes the file, so the damaged bytes are flushed to disk
                    // before the reads below open it.
                    std::ofstream out(file, std::ios::binary | std::ios::trunc);
                    out << damaged;
                }
                const std::string what = "drive " + std::to_string(drive) + ", byte " + std::to_string(at) +
                                         " ^ " + std::to_string(mask);
                SCOPED_TRACE(what);
                testing::mustFinish(what, [&] {
                    matchingWriter got(data);
                    // Either outcome is accepted as long as it is honest: an error must carry a
                    // message, and success must mean every byte was right. Wrong or missing bytes
                    // reported as success are what this catches.
                    if (Error err = set.xl.GetObject(ctx, "bucket", "obj", 0, -1, got, "", {})) {
                        EXPECT_FALSE(err.Message().empty());
                    } else {
                        EXPECT_TRUE(got.matches()) << got.written() << " bytes";
                    }
                    auto rd = open(set, "obj");
                    if (rd.ok()) {
                        matchingWriter streamed(data);
                        // Opening may succeed and the copy still fail, which is allowed. Only a
                        // copy that ends without an error has to match in full.
                        if (!io::CopyBuffer(streamed, **rd, buf).err) {
                            EXPECT_TRUE(streamed.matches()) << streamed.written() << " bytes";
                        }
                        ignoreError((*rd)->Close(), "the reader is done");
                    }
                });
                // Nothing holds the object any more.
                EXPECT_TRUE(set.xl.nsMutex->Lock("bucket", "obj", "probe", Duration::zero()));
                set.xl.nsMutex->Unlock("bucket", "obj", "probe");
            }
        }
        // Puts the good record back before the next drive is damaged, so no more than one record
        // is ever bad at a time. The stream is closed at the end of this loop pass, before the
        // next file is read.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << original;
    }
    EXPECT_TRUE(testing::eventually([&] { return set.openStreams() == 0; }));
}

}  // namespace
}  // namespace vorex
