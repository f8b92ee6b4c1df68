// The local drive's file operations under injected faults: space, uncached
// writes, durability steps and the mapping of operating-system failures.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "base/strings.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/posix_test_util.h"
#include "cmd/storage/reserving_reader.h"
#include "cmd/storage/storage_conformance.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using testing::directIOSupported;
using testing::DriveSyscalls;
using testing::exists;
using testing::IsErr;
using testing::openDrive;
using testing::readText;
using testing::sizeWithUsable;
using testing::TempDir;
using testing::writeText;

// Records the flags of every open and the name of every fsync, in order.
class RecordingSyscalls : public DriveSyscalls {
public:
    struct OpenCall {
        std::string path;
        int flags;
        bool direct;
    };
    Result<int> Open(const std::string& p, int flags, uint32_t perm) override {
        record({p, flags, false});
        return DriveSyscalls::Open(p, flags, perm);
    }
    Result<int> OpenDirectIO(const std::string& p, int flags, uint32_t perm) override {
        record({p, flags, true});
        return DriveSyscalls::OpenDirectIO(p, flags, perm);
    }
    Error Fsync(int fd, const std::string& n) override {
        {
            std::lock_guard<std::mutex> l(mu_);
            synced_.push_back(n);
        }
        return DriveSyscalls::Fsync(fd, n);
    }
    std::vector<std::string> Synced() {
        std::lock_guard<std::mutex> l(mu_);
        return synced_;
    }
    // The last open of `path`.
    OpenCall LastOpen(const std::string& path) {
        std::lock_guard<std::mutex> l(mu_);
        for (auto it = opens_.rbegin(); it != opens_.rend(); ++it) {
            if (it->path == path) return *it;
        }
        return {"", -1, false};
    }
    void Reset() {
        std::lock_guard<std::mutex> l(mu_);
        synced_.clear();
        opens_.clear();
    }

private:
    void record(OpenCall c) {
        std::lock_guard<std::mutex> l(mu_);
        opens_.push_back(std::move(c));
    }
    std::mutex mu_;
    std::vector<std::string> synced_;  // guarded by mu_
    std::vector<OpenCall> opens_;      // guarded by mu_
};

class PosixFiles : public ::testing::Test {
protected:
    void SetUp() override {
        d_ = openDrive(tmp_.path(), sys_);
        ASSERT_NE(d_, nullptr);
        ASSERT_TRUE(IsErr(d_->MakeVol("bucket"), {}));
        ASSERT_TRUE(IsErr(d_->MakeVol("tmpvol"), {}));
        sys_.Reset();
    }
    Error create(const std::string& path, const std::string& data, int64_t size) {
        io::BytesReader r(io::AsBytes(data));
        return d_->CreateFile("bucket", path, size, r);
    }
    Error write(const std::string& vol, const std::string& path, const std::string& data) {
        io::BytesReader r(io::AsBytes(data));
        return d_->WriteAll(vol, path, r);
    }
    std::string at(const std::string& rel) const { return tmp_ / rel; }

    TempDir tmp_;
    RecordingSyscalls sys_;
    std::unique_ptr<posix> d_;
};

// ---- CreateFile ------------------------------------------------------------------

TEST_F(PosixFiles, CreateFileRefusesAFullDriveBeforeTouchingIt) {
    sys_.SetInfo(uint64_t(1) << 40, sizeWithUsable(kMinDiskSize + 100));
    const int mkdirs = sys_.Calls("Mkdir");
    // The size is checked, not the stream: it is never read.
    EXPECT_TRUE(IsErr(create("new/dir/shard", "x", kMinDiskSize + 101), errDiskFull));
    EXPECT_EQ(sys_.Calls("Mkdir"), mkdirs);
    EXPECT_FALSE(exists(at("bucket/new")));
    // The check reads the drive's statistics: an I/O error there is a fault.
    sys_.Fail("GetInfo", EIO, "", 0, 1);
    EXPECT_TRUE(IsErr(create("shard", "x", 1), errFaultyDisk));
}

TEST_F(PosixFiles, CreateFileWritesUncachedAndSyncsBeforeItReturns) {
    if (!directIOSupported(tmp_.path())) GTEST_SKIP() << "the file system refuses uncached I/O";
    struct Case {
        std::string name;
        size_t len;
        int disables;  // times O_DIRECT was cleared for an unaligned tail
    };
    for (const Case& c : {Case{"aligned", 65536, 0}, Case{"tail", 65536 + 100, 1}, Case{"small", 10, 1}}) {
        SCOPED_TRACE(c.name);
        const int disables = sys_.Calls("DisableDirectIO");
        sys_.Reset();
        const std::string data(c.len, 'd');
        ASSERT_TRUE(IsErr(create(c.name, data, static_cast<int64_t>(c.len)), {}));
        auto open = sys_.LastOpen(at("bucket/" + c.name));
        EXPECT_TRUE(open.direct);
        EXPECT_EQ(open.flags & (O_WRONLY | O_CREAT | O_EXCL), O_WRONLY | O_CREAT | O_EXCL);
        EXPECT_EQ(sys_.Calls("DisableDirectIO") - disables, c.disables);
        EXPECT_EQ(sys_.Synced(), std::vector<std::string>{at("bucket/" + c.name)});
        EXPECT_EQ(readText(at("bucket/" + c.name)), data);
    }
    // A sync that fails leaves the outcome unknown: never a success.
    sys_.Fail("Fsync", EIO, "/bucket/unsynced", 0, 1);
    EXPECT_TRUE(IsErr(create("unsynced", "x", 1), errFaultyDisk));
    EXPECT_EQ(PosixTestPeer::ioErrCount(*d_), 1);
}

TEST_F(PosixFiles, CreateFileHasNoFallbackWhereUncachedIOIsRefused) {
    sys_.Fail("OpenDirectIO", EINVAL, "/bucket/shard");
    EXPECT_EQ(errnoOf(create("shard", "x", 1)), EINVAL);
    EXPECT_TRUE(sys_.LastOpen(at("bucket/shard")).direct);
    EXPECT_FALSE(exists(at("bucket/shard")));
}

TEST_F(PosixFiles, CreateFileReservesTheSpace) {
    if (!directIOSupported(tmp_.path())) GTEST_SKIP() << "the file system refuses uncached I/O";
    struct Case {
        int errnum;
        Error want;  // empty: the failure is ignored and the file written
    };
    const Case cases[] = {
        {ENOSPC, errDiskFull}, {EIO, errFaultyDisk}, {EINVAL, errUnexpected}, {ENOSYS, {}}, {EOPNOTSUPP, {}},
    };
    for (const auto& c : cases) {
        const std::string name = "reserve-" + std::to_string(c.errnum);
        SCOPED_TRACE(name);
        sys_.Fail("Fallocate", c.errnum, "/" + name, 0, 1);
        EXPECT_TRUE(IsErr(create(name, "0123456789", 10), c.want));
        // A refused reservation takes the file it created away again.
        EXPECT_EQ(exists(at("bucket/" + name)), !c.want);
        if (!c.want) {
            EXPECT_EQ(readText(at("bucket/" + name)), "0123456789");
        }
    }
    // Nothing to reserve for an empty or unknown size.
    const int before = sys_.Calls("Fallocate");
    EXPECT_TRUE(IsErr(create("empty", "", 0), {}));
    EXPECT_TRUE(IsErr(create("unknown", "abc", -1), {}));
    EXPECT_EQ(sys_.Calls("Fallocate"), before);
}

// A client may announce far more than it sends: the shard's space is
// reserved as the data arrives, so the promise alone holds one step of it.
TEST_F(PosixFiles, CreateFileReservesOnlyAheadOfWhatArrives) {
    if (!directIOSupported(tmp_.path())) GTEST_SKIP() << "the file system refuses uncached I/O";
    sys_.SetInfo(uint64_t(1) << 44, uint64_t(1) << 43);
    sys_.PretendReserve();
    EXPECT_TRUE(IsErr(create("promise", "0123456789", int64_t(2) << 30), errLessData));
    EXPECT_EQ(sys_.ReservedEnd(), 10 + kReserveStep);
    EXPECT_FALSE(exists(at("bucket/promise")));
}

// Gives `data`, then fails with `err` instead of ending.
class failingReader final : public io::Reader {
public:
    failingReader(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (off_ >= data_.size()) return {0, err_};
        size_t n = std::min(p.size(), data_.size() - off_);
        std::memcpy(p.data(), data_.data() + off_, n);
        off_ += n;
        return {n, {}};
    }

private:
    std::string data_;
    Error err_;
    size_t off_ = 0;
};

TEST_F(PosixFiles, FailedWritesLeaveNoFileBehind) {
    struct Case {
        std::string name;
        std::function<Error()> write;
        Error want;
    } cases[] = {
        {"create, body ends early", [&] { return create("short", std::string(10, 'a'), 100); }, errLessData},
        {"create, body runs long", [&] { return create("long", std::string(101, 'a'), 100); }, errMoreData},
        {"create, stream fails",
         [&] {
             failingReader r(std::string(5000, 'a'), io::ErrUnexpectedEOF);
             return d_->CreateFile("bucket", "broken", 8192, r);
         },
         io::ErrUnexpectedEOF},
        {"write all, stream fails",
         [&] {
             failingReader r(std::string(10, 'a'), io::ErrUnexpectedEOF);
             return d_->WriteAll("bucket", "partial", r);
         },
         io::ErrUnexpectedEOF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IsErr(c.write(), c.want));
    }
    for (const char* name : {"short", "long", "broken", "partial"}) {
        EXPECT_FALSE(std::filesystem::exists(at(std::string("bucket/") + name))) << name;
    }
    // A file that stood before is never touched by a write that fails.
    ASSERT_TRUE(IsErr(write("bucket", "whole", "complete"), {}));
    failingReader r(std::string(3, 'x'), io::ErrUnexpectedEOF);
    EXPECT_FALSE(IsErr(d_->WriteAll("bucket", "whole", r), {}));
    std::ifstream in(at("bucket/whole"));
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "complete");
}

TEST_F(PosixFiles, CreateFileMapsOpenFailures) {
    sys_.Fail("OpenDirectIO", EACCES, "/denied");
    EXPECT_TRUE(IsErr(create("denied", "x", 1), errFileAccessDenied));
    sys_.Fail("OpenDirectIO", EIO, "/broken");
    EXPECT_TRUE(IsErr(create("broken", "x", 1), errFaultyDisk));
    writeText(at("bucket/file"), "x");
    EXPECT_TRUE(IsErr(create("file/below", "x", 1), errFileAccessDenied));
}

// ---- durability of renames --------------------------------------------------------

TEST_F(PosixFiles, RenameFileSyncsTheDirectoriesItChanged) {
    ASSERT_TRUE(IsErr(write("tmpvol", "u1/part.1", "p"), {}));
    ASSERT_TRUE(IsErr(write("tmpvol", "u1/xl.json", "m"), {}));
    sys_.Reset();
    // Two new parents below the volume: each one's parent is synced too.
    ASSERT_TRUE(IsErr(d_->RenameFile("tmpvol", "u1/part.1", "bucket", "new/obj/part.1"), {}));
    EXPECT_EQ(sys_.Synced(), (std::vector<std::string>{at("bucket/new/obj"), at("bucket/new"), at("bucket"),
                                                       at("tmpvol/u1")}));
    sys_.Reset();
    ASSERT_TRUE(IsErr(d_->RenameFile("tmpvol", "u1/xl.json", "bucket", "new/obj/xl.json"), {}));
    EXPECT_EQ(sys_.Synced(), (std::vector<std::string>{at("bucket/new/obj"), at("tmpvol/u1")}));
    EXPECT_FALSE(exists(at("tmpvol/u1")));

    // The rename happened but may not last: the call fails.
    ASSERT_TRUE(IsErr(write("tmpvol", "u2/xl.json", "m2"), {}));
    sys_.Fail("Fsync", EIO, "/bucket/new/obj", 0, 1);
    EXPECT_TRUE(IsErr(d_->RenameFile("tmpvol", "u2/xl.json", "bucket", "new/obj/xl.json"), errFaultyDisk));
    EXPECT_EQ(PosixTestPeer::ioErrCount(*d_), 1);
}

// Into the temporary area only the name's leaving is synced: a deleted
// object's files and an overwritten object set aside until the commit need
// no durable name there, as one rename keeps them at one place or the other.
// The way back is synced like any rename into a bucket.
TEST_F(PosixFiles, RenameIntoTheTemporaryAreaSyncsOnlyTheFolderItLeft) {
    const std::string tmpVol(systemTmpVolume);
    ASSERT_TRUE(IsErr(d_->MakeVol(tmpVol), {}));
    ASSERT_TRUE(IsErr(write("bucket", "a/obj/xl.json", "m"), {}));
    sys_.Reset();
    ASSERT_TRUE(IsErr(d_->RenameFile("bucket", "a/obj/", tmpVol, "set-aside/k/id/bucket/a/obj/"), {}));
    EXPECT_EQ(sys_.Synced(), std::vector<std::string>{at("bucket/a")});
    EXPECT_TRUE(exists(at(tmpVol + "/set-aside/k/id/bucket/a/obj/xl.json")));
    EXPECT_FALSE(exists(at("bucket/a")));

    sys_.Reset();
    ASSERT_TRUE(IsErr(d_->RenameFile(tmpVol, "set-aside/k/id/bucket/a/obj/", "bucket", "a/obj/"), {}));
    EXPECT_EQ(sys_.Synced(), (std::vector<std::string>{at("bucket/a"), at("bucket"),
                                                       at(tmpVol + "/set-aside/k/id/bucket/a")}));
    EXPECT_TRUE(exists(at("bucket/a/obj/xl.json")));

    // The leaving still decides: a failed sync of it fails the call.
    sys_.Fail("Fsync", EIO, "/bucket/a", 0, 1);
    EXPECT_TRUE(IsErr(d_->RenameFile("bucket", "a/obj/", tmpVol, "u1/"), errFaultyDisk));
}

// A file moved out of the temporary area into a folder that exists leaves
// both syncs to the caller's next RenameFile into that folder; everything
// else is synced as RenameFile syncs it: a source elsewhere, a directory, a
// parent the move creates.
TEST_F(PosixFiles, RenameFileSyncLaterLeavesOnlyAnExistingFolderToTheNextRename) {
    const std::string tmpVol(systemTmpVolume);
    ASSERT_TRUE(IsErr(d_->MakeVol(tmpVol), {}));
    ASSERT_TRUE(IsErr(write("bucket", "up/xl.json", "m"), {}));
    struct Case {
        std::string name, srcVol, src, dst;
        std::vector<std::string> synced;
    };
    const std::vector<Case> cases = {
        {"a part into its upload folder", tmpVol, "u1/part.1", "up/part.1", {}},
        {"a second copy onto the first", tmpVol, "u2/part.1", "up/part.1", {}},
        {"a source outside the temporary area", "tmpvol", "u3/part.2", "up/part.2",
         {at("bucket/up"), at("tmpvol/u3")}},
        {"a folder the move creates", tmpVol, "u4/part.1", "new/part.1",
         {at("bucket/new"), at("bucket"), at(tmpVol + "/u4")}},
        {"a directory", tmpVol, "u5/", "dir/", {at("bucket"), at(tmpVol)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.src.ends_with("/") ? c.src + "xl.json" : c.src;
        ASSERT_TRUE(IsErr(write(c.srcVol, file, c.name), {}));
        sys_.Reset();
        ASSERT_TRUE(IsErr(d_->RenameFileSyncLater(c.srcVol, c.src, "bucket", c.dst), {}));
        EXPECT_EQ(sys_.Synced(), c.synced);
        const std::string moved = c.dst.ends_with("/") ? c.dst + "xl.json" : c.dst;
        EXPECT_EQ(readText(at("bucket/" + moved)), c.name);
        EXPECT_FALSE(exists(at(c.srcVol + "/" + file)));
    }
    // The next rename into the folder syncs it, and with it the moved names.
    ASSERT_TRUE(IsErr(write(tmpVol, "u6/xl.json", "m2"), {}));
    sys_.Reset();
    ASSERT_TRUE(IsErr(d_->RenameFile(tmpVol, "u6/xl.json", "bucket", "up/xl.json"), {}));
    EXPECT_EQ(sys_.Synced(), (std::vector<std::string>{at("bucket/up"), at(tmpVol + "/u6")}));
}

TEST_F(PosixFiles, SmallFilesAreWrittenSynchronouslyAndNeverOverwritten) {
    ASSERT_TRUE(IsErr(write("bucket", "obj/xl.json", "{}"), {}));
    auto w = sys_.LastOpen(at("bucket/obj/xl.json"));
    EXPECT_EQ(w.flags & (O_EXCL | O_SYNC), O_EXCL | O_SYNC);
    ASSERT_TRUE(IsErr(d_->AppendFile("bucket", "obj/part.1", io::AsBytes("ab")), {}));
    auto a = sys_.LastOpen(at("bucket/obj/part.1"));
    EXPECT_EQ(a.flags & (O_APPEND | O_SYNC), O_APPEND | O_SYNC);
    EXPECT_EQ(errnoOf(write("bucket", "obj/xl.json", "other")), EEXIST);
}

// ---- failure mapping ------------------------------------------------------------

TEST_F(PosixFiles, ReadFailuresMapToDriveErrors) {
    ASSERT_TRUE(IsErr(write("bucket", "obj", "content"), {}));
    std::vector<uint8_t> buf(3);
    sys_.Fail("Open", EIO, "/bucket/obj", 0, 1);
    EXPECT_TRUE(IsErr(d_->ReadFile("bucket", "obj", 0, buf, nullptr).err, errFaultyDisk));
    sys_.Fail("Open", EMFILE, "/bucket/obj", 0, 1);
    EXPECT_TRUE(IsErr(d_->ReadFileStream("bucket", "obj", 0, 3).err(), errTooManyOpenFiles));
    sys_.Fail("Open", EACCES, "/bucket/obj", 0, 1);
    EXPECT_TRUE(IsErr(d_->ReadAll("bucket", "obj").err(), errFileAccessDenied));
    // The volume is looked up when a read fails, and its failure comes first.
    sys_.Fail("Open", ENOENT, "/bucket/obj", 0, 1);
    sys_.Fail("Stat", EMFILE, at("bucket"), 0, 1);
    EXPECT_TRUE(IsErr(d_->ReadAll("bucket", "obj").err(), errTooManyOpenFiles));
    sys_.Fail("Open", ENOENT, "/bucket/obj", 0, 1);
    sys_.Fail("Stat", ENOENT, at("bucket"), 0, 1);
    EXPECT_TRUE(IsErr(d_->ReadFile("bucket", "obj", 0, buf, nullptr).err, errVolumeNotFound));
    sys_.Fail("Open", ENOENT, "/bucket/obj", 0, 1);
    sys_.Fail("Stat", ENOENT, at("bucket"), 0, 1);
    EXPECT_TRUE(IsErr(d_->ReadFileStream("bucket", "obj", 0, 3).err(), errVolumeNotFound));
    // An I/O error while reading is passed on as it is.
    sys_.Fail("Read", EIO, "/bucket/obj", 0, 1);
    EXPECT_EQ(errnoOf(d_->ReadAll("bucket", "obj").err()), EIO);
    sys_.Fail("Pread", EIO, "/bucket/obj", 0, 1);
    EXPECT_EQ(errnoOf(d_->ReadFile("bucket", "obj", 0, buf, nullptr).err), EIO);
    EXPECT_EQ(PosixTestPeer::ioErrCount(*d_), 1);
}

// Reports a file size other than the file's and caps every read, as a file
// growing after its stat and short reads would.
class SizingSyscalls : public DriveSyscalls {
public:
    int64_t statSize = -1;  // the size Fstat reports; -1: the file's own
    size_t readCap = 0;     // the most one Read returns; 0: no cap
    Result<FileStat> Fstat(int fd, const std::string& n) override {
        auto st = DriveSyscalls::Fstat(fd, n);
        if (st.ok() && statSize >= 0) st->Size = statSize;
        return st;
    }
    Result<size_t> Read(int fd, std::span<uint8_t> p, const std::string& n) override {
        if (readCap > 0 && p.size() > readCap) p = p.first(readCap);
        return DriveSyscalls::Read(fd, p, n);
    }
};

TEST(PosixReadAll, ReadsTheWholeFileWhateverItsStatSaid) {
    TempDir tmp;
    SizingSyscalls sys;
    auto d = openDrive(tmp.path(), sys);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(IsErr(d->MakeVol("bucket"), {}));
    struct Case {
        const char* name;
        int64_t statSize;
        size_t readCap;
    };
    // Writes `size` bytes to `obj`, then reads them back in every case.
    auto readsWhole = [&](const std::string& obj, size_t size, std::initializer_list<Case> cases) {
        std::string data(size, 'x');
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 23);
        io::BytesReader r(io::AsBytes(data));
        ASSERT_TRUE(IsErr(d->WriteAll("bucket", obj, r), {}));
        for (const Case& c : cases) {
            SCOPED_TRACE(obj + ", " + c.name);
            sys.statSize = c.statSize;
            sys.readCap = c.readCap;
            auto got = d->ReadAll("bucket", obj);
            ASSERT_TRUE(got.ok()) << got.err().Message();
            EXPECT_EQ(std::string(got->begin(), got->end()), data);
        }
    };
    readsWhole("obj", 3000,
               {{"as stat said", -1, 0},
                {"stat said nothing", 0, 0},
                {"grown by one byte", 2999, 0},
                {"grown, first read as long as stat said", 1000, 1000},
                {"grown, the rest in short reads", 1000, 100},
                {"grown by less than one more read", 2900, 2900}});
    // A file larger than the first read is asked its size for the rest.
    readsWhole("big", 20000,
               {{"as stat said", -1, 0},
                {"stat said nothing", 0, 0},
                {"grown by one byte", 19999, 0},
                {"grown, the rest in short reads", 10000, 100}});
    // A failure of the read that looks for the end is passed on.
    sys.statSize = -1;
    sys.readCap = 0;
    const int reads = sys.Calls("Read");
    sys.Fail("Read", EIO, "/bucket/obj", 1, 1);
    EXPECT_EQ(errnoOf(d->ReadAll("bucket", "obj").err()), EIO);
    EXPECT_EQ(sys.Calls("Read") - reads, 2);
}

TEST_F(PosixFiles, ReadFileStreamPassesOnAFailureAfterTheBytesBeforeIt) {
    const std::string data(3 * 1048576, 's');
    ASSERT_TRUE(IsErr(write("bucket", "shard", data), {}));
    // Read by its consumer, and copied out by the stream itself.
    for (bool copiedOut : {false, true}) {
        SCOPED_TRACE(copiedOut ? "WriteTo" : "Read");
        sys_.Fail("Pread", EIO, "/bucket/shard", 1, 1);
        auto s = d_->ReadFileStream("bucket", "shard", 0, static_cast<int64_t>(data.size()));
        ASSERT_TRUE(s.ok()) << s.err().Message();
        io::BytesBuffer got;
        Error err;
        if (copiedOut) {
            ASSERT_NE((*s)->AsWriterTo(), nullptr);
            err = (*s)->AsWriterTo()->WriteTo(got).err;
        } else {
            std::vector<uint8_t> b(32 << 10);
            for (;;) {
                auto r = (*s)->Read(b);
                ignoreError(got.Write(std::span<const uint8_t>(b.data(), r.n)).err, "memory");
                if ((err = r.err)) break;
            }
        }
        EXPECT_EQ(errnoOf(err), EIO);
        EXPECT_GT(got.Len(), 0u);
        EXPECT_LT(got.Len(), data.size());
        EXPECT_TRUE(IsErr((*s)->Close(), {}));
    }
}

// A range of one buffer or less is read on the consumer's thread: its first
// read takes the whole file, and a failure of the read that would see its end
// still comes after every byte.
TEST_F(PosixFiles, ReadFileStreamOfOneBufferPassesOnAFailureAfterItsBytes) {
    const std::string data(1000, 's');
    ASSERT_TRUE(IsErr(write("bucket", "shard", data), {}));
    for (bool copiedOut : {false, true}) {
        SCOPED_TRACE(copiedOut ? "WriteTo" : "Read");
        sys_.Fail("Pread", EIO, "/bucket/shard", 1, 1);
        auto s = d_->ReadFileStream("bucket", "shard", 0, 4096);
        ASSERT_TRUE(s.ok()) << s.err().Message();
        io::BytesBuffer got;
        Error err;
        if (copiedOut) {
            err = (*s)->AsWriterTo()->WriteTo(got).err;
        } else {
            std::vector<uint8_t> b(300);
            for (;;) {
                auto r = (*s)->Read(b);
                ignoreError(got.Write(std::span<const uint8_t>(b.data(), r.n)).err, "memory");
                if ((err = r.err)) break;
            }
        }
        EXPECT_EQ(errnoOf(err), EIO);
        EXPECT_EQ(got.String(), data);
        EXPECT_TRUE(IsErr((*s)->Close(), {}));
    }
}

// Collects what is written to it and the size of every write; fails the
// write numbered `failAt` (from 0) with `err`, taking nothing of it.
class PieceWriter final : public io::Writer {
public:
    explicit PieceWriter(int failAt = -1, Error err = {}) : failAt_(failAt), err_(std::move(err)) {}
    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (static_cast<int>(pieces.size()) == failAt_) return {0, err_};
        pieces.push_back(p.size());
        bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    std::vector<size_t> pieces;
    std::string bytes;

private:
    const int failAt_;
    const Error err_;
};

TEST_F(PosixFiles, ReadFileStreamCopiesItselfOutInWholeBuffers) {
    const int64_t MiB = 1048576;
    std::string data(3 * MiB + 12345, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 + (i >> 12));
    ASSERT_TRUE(IsErr(write("bucket", "shard", data), {}));
    const int64_t size = static_cast<int64_t>(data.size());
    struct Case {
        int64_t off, len;
        int64_t readFirst;  // bytes taken through Read before the copy
        std::vector<size_t> wantPieces;
    };
    const Case cases[] = {
        // Copied out from the start: read on the caller's thread, one buffer per write.
        {0, size, 0, {size_t(MiB), size_t(MiB), size_t(MiB), 12345}},
        {MiB + 3, 2 * MiB, 0, {size_t(MiB), size_t(MiB)}},
        {size - 5, 100, 0, {5}},  // past the end: what is there
        {size + 5, 100, 0, {}},
        {0, 0, 0, {}},
        // After a Read: the read-ahead's buffers are written as they are.
        {0, size, 10, {size_t(MiB) - 10, size_t(MiB), size_t(MiB), 12345}},
        {MiB + 3, 2 * MiB, MiB + 7, {size_t(MiB) - 7}},
        // After a Read of a range of one buffer or less (read on this thread): the rest of it.
        {size - 5, 100, 2, {3}},
        {10, 1000, 999, {1}},
        {7, MiB, 10, {size_t(MiB) - 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.len) + " after " +
                     std::to_string(c.readFirst));
        auto s = d_->ReadFileStream("bucket", "shard", c.off, c.len);
        ASSERT_TRUE(s.ok()) << s.err().Message();
        std::vector<uint8_t> first(static_cast<size_t>(c.readFirst));
        if (c.readFirst > 0) {
            ASSERT_TRUE(IsErr(io::ReadFull(**s, first).err, {}));
        }
        ASSERT_NE((*s)->AsWriterTo(), nullptr);
        PieceWriter w;
        auto res = (*s)->AsWriterTo()->WriteTo(w);
        EXPECT_TRUE(IsErr(res.err, {}));
        EXPECT_EQ(res.n, static_cast<int64_t>(w.bytes.size()));
        EXPECT_EQ(w.pieces, c.wantPieces);
        const std::string want = c.off >= size ? "" : data.substr(size_t(c.off), size_t(c.len));
        EXPECT_TRUE(std::string(first.begin(), first.end()) + w.bytes == want);
        // The stream is at its end, however it is asked again.
        uint8_t b[8];
        EXPECT_TRUE(IsErr((*s)->Read(b).err, io::ErrEOF));
        auto again = (*s)->AsWriterTo()->WriteTo(w);
        EXPECT_EQ(again.n, 0);
        EXPECT_TRUE(IsErr(again.err, {}));
        EXPECT_TRUE(IsErr((*s)->Close(), {}));
    }
}

// The stream lends its read-ahead buffers: views in order, mixed with Read,
// on the caller's thread and from the read-ahead task alike.
TEST_F(PosixFiles, ReadFileStreamLendsItsBuffers) {
    const int64_t MiB = 1048576;
    std::string data(3 * MiB + 777, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 17 + (i >> 10));
    ASSERT_TRUE(IsErr(write("bucket", "shard", data), {}));
    const int64_t size = static_cast<int64_t>(data.size());
    for (int64_t len : {int64_t(1000), size}) {
        SCOPED_TRACE(len);
        auto s = d_->ReadFileStream("bucket", "shard", 5, len);
        ASSERT_TRUE(s.ok()) << s.err().Message();
        io::Lender* lender = (*s)->AsLender();
        ASSERT_NE(lender, nullptr);
        std::string got;
        uint8_t b[100];
        for (size_t step = 0;; step++) {
            if (step % 3 == 2) {
                auto r = (*s)->Read(b);
                got.append(reinterpret_cast<const char*>(b), r.n);
                if (r.err) {
                    EXPECT_TRUE(IsErr(r.err, io::ErrEOF));
                    break;
                }
                continue;
            }
            auto v = lender->Next(size_t(300000));
            if (v.err) {
                EXPECT_TRUE(v.bytes.empty());
                EXPECT_TRUE(IsErr(v.err, io::ErrEOF));
                break;
            }
            EXPECT_FALSE(v.bytes.empty());
            EXPECT_LE(v.bytes.size(), 300000u);
            got.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
        }
        EXPECT_TRUE(got == data.substr(5, size_t(len)));
        EXPECT_TRUE(IsErr((*s)->Close(), {}));
        EXPECT_FALSE(IsErr(lender->Next(1).err, {}));
    }
}

TEST_F(PosixFiles, ReadFileStreamStaysFailedAfterAFailedCopy) {
    const std::string data(3 * 1048576, 'c');
    ASSERT_TRUE(IsErr(write("bucket", "shard", data), {}));
    const Error refused = Error::New("peer went away");
    for (int64_t readFirst : {0, 10}) {
        SCOPED_TRACE(readFirst);
        auto s = d_->ReadFileStream("bucket", "shard", 0, static_cast<int64_t>(data.size()));
        ASSERT_TRUE(s.ok()) << s.err().Message();
        std::vector<uint8_t> first(static_cast<size_t>(readFirst));
        if (readFirst > 0) {
            ASSERT_TRUE(IsErr(io::ReadFull(**s, first).err, {}));
        }
        PieceWriter w(1, refused);
        auto res = (*s)->AsWriterTo()->WriteTo(w);
        EXPECT_TRUE(IsErr(res.err, refused));
        EXPECT_EQ(res.n, static_cast<int64_t>(w.bytes.size()));
        EXPECT_EQ(w.pieces.size(), 1u);
        // The piece that did not go out is gone from the stream: nothing
        // after it may be read as if it followed on.
        uint8_t b[8];
        EXPECT_TRUE(IsErr((*s)->Read(b).err, refused));
        EXPECT_TRUE(IsErr((*s)->AsWriterTo()->WriteTo(w).err, refused));
        EXPECT_TRUE(IsErr((*s)->Close(), {}));
    }
    // Closed without a read: nothing was started that Close must stop.
    auto s = d_->ReadFileStream("bucket", "shard", 0, 10);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(IsErr((*s)->Close(), {}));
    uint8_t b[8];
    EXPECT_FALSE(IsErr((*s)->Read(b).err, {}));
}

TEST_F(PosixFiles, WriteFailuresMapToDriveErrors) {
    ASSERT_TRUE(IsErr(write("bucket", "a/obj", "x"), {}));
    sys_.Fail("Stat", EIO, "/bucket/a/obj", 0, 1);
    EXPECT_TRUE(IsErr(d_->StatFile("bucket", "a/obj").err(), errFaultyDisk));
    sys_.Fail("Unlink", EACCES, "/bucket/a/obj", 0, 1);
    EXPECT_TRUE(IsErr(d_->DeleteFile("bucket", "a/obj"), errFileAccessDenied));
    sys_.Fail("Unlink", EIO, "/bucket/a/obj", 0, 1);
    EXPECT_TRUE(IsErr(d_->DeleteFile("bucket", "a/obj"), errFaultyDisk));
    sys_.Fail("Rename", EIO, "/bucket/a/obj", 0, 1);
    EXPECT_TRUE(IsErr(d_->RenameFile("bucket", "a/obj", "bucket", "b/obj"), errFaultyDisk));
    sys_.Fail("Rename", EXDEV, "/bucket/a/obj", 0, 1);
    Error xdev = d_->RenameFile("bucket", "a/obj", "bucket", "b/obj");
    EXPECT_TRUE(Is(xdev, errCrossDeviceRename)) << xdev.Message();
    EXPECT_NE(xdev.Message().find(at("bucket/a/obj")), std::string::npos) << xdev.Message();
    EXPECT_EQ(readText(at("bucket/a/obj")), "x");
    sys_.Fail("Open", EMFILE, "/bucket/c", 0, 1);
    EXPECT_TRUE(IsErr(d_->AppendFile("bucket", "c", io::AsBytes("x")), errTooManyOpenFiles));
    // A close that fails is reported, and the file it could not finish is gone.
    sys_.Fail("Close", EIO, "/bucket/d/xl.json", 0, 1);
    EXPECT_TRUE(IsErr(write("bucket", "d/xl.json", "{}"), errFaultyDisk));
    EXPECT_FALSE(exists(at("bucket/d/xl.json")));
}

TEST_F(PosixFiles, VerifyFilePassesOnReadFailures) {
    ASSERT_TRUE(IsErr(write("bucket", "part.1", std::string(100000, 'v')), {}));
    sys_.Fail("Read", EIO, "/bucket/part.1", 1, 1);
    EXPECT_EQ(errnoOf(d_->VerifyFile("bucket", "part.1", BitrotSHA256, {}, 1)), EIO);
    sys_.Fail("Open", EIO, "/bucket/part.1", 0, 1);
    EXPECT_TRUE(IsErr(d_->VerifyFile("bucket", "part.1", BitrotSHA256, {}, 1), errFaultyDisk));
}

}  // namespace
}  // namespace vorex
