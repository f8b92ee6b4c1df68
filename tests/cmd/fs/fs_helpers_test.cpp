/*
 * Runs the fs helpers on real files in temporary directories and pins which storage error each
 * kind of failure becomes. Where a test has to inject an errno or count system calls it passes a
 * FaultSyscalls; elsewhere the helpers use their default. Errors are mostly compared by value, and
 * by errno where the original system error must come through. File creation gets the closest look:
 * what is logged, when space is reserved and what happens when the name is taken.
 */
#include "cmd/fs/fs_helpers.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/reserving_reader.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using testing::FaultSyscalls;
using testing::TempDir;

// The context is built on first use and lives until the program ends, so the returned reference
// stays valid.
const Context& bg() {
    static Context c = Context::Background();
    return c;
}

TEST(OsErrToFSFileErr, MapsTheFileErrorClasses) {
    struct Case {
        int errnum;
        Error want;  // empty: unchanged
    } cases[] = {
        {ENOENT, errFileNotFound}, {EACCES, errFileAccessDenied}, {EPERM, errFileAccessDenied},
        {ENOTDIR, errFileNotFound}, {EMFILE, errTooManyOpenFiles}, {ENFILE, errTooManyOpenFiles},
        {ENOSPC, {}},              {EIO, {}},
    };
    for (const auto& c : cases) {
        Error in = SysError("open", "/x", c.errnum);
        Error got = osErrToFSFileErr(in);
        // An Error tests true when it holds something. An empty want therefore selects the input
        // itself: ENOSPC and EIO must come back unmapped.
        EXPECT_EQ(got, c.want ? c.want : in) << c.errnum;
    }
    // No error in means no error out.
    EXPECT_FALSE(osErrToFSFileErr({}));
}

TEST(FSStat, VolumesFilesAndDirectories) {
    TempDir d;
    std::ofstream(d / "file") << "0123456789";
    // A file standing where a volume is expected is reported as denied access, not as a missing
    // volume.
    EXPECT_EQ(fsStatVolume(bg(), d / "file").err(), errVolumeAccessDenied);
    EXPECT_EQ(fsStatVolume(bg(), d / "missing").err(), errVolumeNotFound);
    EXPECT_TRUE(fsStatVolume(bg(), d.path()).ok());
    // Asking for the wrong kind counts as absence, in both directions: a directory is not found as
    // a file, nor a file as a directory.
    EXPECT_EQ(fsStatFile(bg(), d.path()).err(), errFileNotFound);
    EXPECT_EQ(fsStatDir(bg(), d / "file").err(), errFileNotFound);
    // The path runs through a regular file, which the system reports as ENOTDIR; callers see plain
    // absence.
    EXPECT_EQ(fsStatFile(bg(), d / "file/below").err(), errFileNotFound);
    EXPECT_EQ(fsStatFile(bg(), d / "file")->Size, 10);
    EXPECT_TRUE(fsIsFile(bg(), d / "file"));
    EXPECT_FALSE(fsIsFile(bg(), d.path()));
    EXPECT_TRUE(fsIsDir(bg(), d.path()));
    EXPECT_FALSE(fsIsDir(bg(), d / "file"));
    // The link leads to an existing directory, and must not be taken for a file.
    std::filesystem::create_directory_symlink(d.path(), d / "link");
    EXPECT_FALSE(fsIsFile(bg(), d / "link"));
}

TEST(FSMkdirAndRemove, ExpectedOutcomes) {
    TempDir d;
    EXPECT_FALSE(fsMkdir(bg(), d / "b"));
    EXPECT_EQ(fsMkdir(bg(), d / "b"), errVolumeExists);
    std::ofstream(d / "b/f") << "x";
    EXPECT_EQ(fsRemoveDir(bg(), d / "b"), errVolumeNotEmpty);
    EXPECT_EQ(fsRemoveDir(bg(), d / "gone"), errVolumeNotFound);
    // The parent is a regular file. Creating below it gives an access error, unlike the stat
    // helpers, which report such a path as not found.
    EXPECT_EQ(fsMkdir(bg(), d / "b/f/sub"), errDiskAccessDenied);
    EXPECT_FALSE(fsRemoveFile(bg(), d / "b/f"));
    EXPECT_EQ(fsRemoveFile(bg(), d / "b/f"), errFileNotFound);
    // This succeeds now because the file that made the earlier attempt fail has been removed.
    EXPECT_FALSE(fsRemoveDir(bg(), d / "b"));
    std::filesystem::create_directories(d / "t/u/v");
    EXPECT_FALSE(fsRemoveAll(bg(), d / "t"));
    EXPECT_FALSE(std::filesystem::exists(d / "t"));
}

TEST(FSHelpers, EmptyPathsAndLongComponentsFailBeforeAnySystemCall) {
    FaultSyscalls sys;
    // A component of 256 bytes is one more than the usual Linux limit of 255 for a file name,
    // while the path as a whole is still short.
    const std::string longPath = "/tmp/" + std::string(256, 'a');
    std::vector<std::pair<const char*, Error>> results = {
        {"fsRemoveFile", fsRemoveFile(bg(), longPath, sys)},
        {"fsRemoveAll", fsRemoveAll(bg(), longPath, sys)},
        {"fsRemoveDir", fsRemoveDir(bg(), longPath, sys)},
        {"fsMkdir", fsMkdir(bg(), longPath, sys)},
        {"fsStat", fsStat(bg(), longPath, sys).err()},
        {"fsStatFile", fsStatFile(bg(), longPath, sys).err()},
        {"fsStatDir", fsStatDir(bg(), longPath, sys).err()},
        {"fsOpenFile", fsOpenFile(bg(), longPath, 0, sys).err()},
        {"fsRenameFile", fsRenameFile(bg(), longPath, "/tmp/x", sys)},
        {"fsRenameFile dst", fsRenameFile(bg(), "/tmp/x", longPath, sys)},
        {"fsDeleteFile", fsDeleteFile(bg(), "/tmp", longPath, sys)},
    };
    // The body is not null, so the long name is the one thing left for fsCreateFile to object to.
    io::BytesReader r;
    results.push_back({"fsCreateFile", fsCreateFile(bg(), longPath, &r, {}, 0, sys).err()});
    for (const auto& [name, err] : results) EXPECT_EQ(err, errFileNameTooLong) << name;
    EXPECT_EQ(fsStatVolume(bg(), longPath, sys).err(), errFileNameTooLong);
    // One counter object served all the calls above, so a zero here covers every helper in the
    // list.
    for (const char* m : {"Stat", "Open", "Mkdir", "Unlink", "Rmdir", "Rename"}) EXPECT_EQ(sys.Calls(m), 0) << m;

    EXPECT_EQ(fsRemoveFile(bg(), "", sys), errInvalidArguments);
    EXPECT_EQ(fsMkdir(bg(), "", sys), errInvalidArguments);
    EXPECT_EQ(fsStat(bg(), "", sys).err(), errInvalidArguments);
    // The path is fine in this call; the missing body alone makes the arguments invalid.
    EXPECT_EQ(fsCreateFile(bg(), "/tmp/x", nullptr, {}, 0, sys).err(), errInvalidArguments);
}

TEST(FSOpenFile, PositionsAtTheOffsetAndReportsTheWholeSize) {
    TempDir d;
    std::string data(100, '\0');
    // Each byte holds its own index, so the value read tells the position: offset 10 must yield
    // 10.
    for (int i = 0; i < 100; i++) data[size_t(i)] = char(i);
    std::ofstream(d / "f", std::ios::binary) << data;
    auto f = fsOpenFile(bg(), d / "f", 10);
    ASSERT_TRUE(f.ok());
    // The size is that of the whole file, 100, not the 90 bytes left after the offset.
    EXPECT_EQ(f->size, 100);
    uint8_t b = 0;
    ASSERT_EQ(f->file->Read({&b, 1}).n, 1u);
    EXPECT_EQ(b, 10);
    EXPECT_EQ(fsOpenFile(bg(), d / "f", -1).err(), errInvalidArguments);
    EXPECT_EQ(fsOpenFile(bg(), d.path(), 0).err(), errNotRegularFile);
    EXPECT_EQ(fsOpenFile(bg(), d / "missing", 0).err(), errFileNotFound);
}

// A body that fails its own checks is the client's fault and is not logged;
// a failing drive is. Neither leaves a file behind it is not the caller's to remove.
TEST(FSCreateFile, LogsTheDrivesFailuresNotTheBodys) {
    // Delivers no bytes and fails on the first Read with the error it was given.
    struct failingReader final : io::Reader {
        Error err;
        explicit failingReader(Error e) : err(std::move(e)) {}
        io::ReadResult Read(std::span<uint8_t>) override { return {0, err}; }
    };
    struct Case {
        std::string what;
        Error readErr;      // the body's failure, if any
        int writeErrno;     // the drive's, if any
        bool logged;
    };
    const std::vector<Case> cases = {
        {"checksum mismatch", Error::New("The Content-Md5 you specified did not match what we received."), 0, false},
        {"body ended early", io::ErrUnexpectedEOF, 0, false},
        {"drive write failure", Error{}, EIO, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logger::LoggerTestPeer::Scope scope;
        auto target = std::make_shared<logger::CaptureTarget>();
        logger::AddTarget(target);
        TempDir d;
        FaultSyscalls sys;
        // Zero means the drive works, so no fault is set and any failure comes from the body.
        if (c.writeErrno) sys.Fail("Write", c.writeErrno);
        const std::string data = "some bytes";
        io::BytesReader ok(io::AsBytes(data));
        failingReader bad(c.readErr);
        // The two readers have different types, and the conditional needs one common pointer type;
        // casting one arm to the base converts the other too.
        io::Reader* body = c.readErr ? static_cast<io::Reader*>(&bad) : &ok;
        EXPECT_TRUE(fsCreateFile(bg(), d / "f", body, {}, 0, sys).err());
        // All three cases fail to create the file, but only the drive's failure may leave an
        // entry, and exactly one.
        EXPECT_EQ(target->LogEntries().size(), c.logged ? 1u : 0u);
    }
}

TEST(FSCreateFile, WritesWithAndWithoutReservation) {
    TempDir d;
    const std::string data = "hello world";
    {
        // Each block has its own FaultSyscalls, so neither faults nor call counts carry over to
        // the next.
        FaultSyscalls sys;
        io::BytesReader r(io::AsBytes(data));
        // The parents a and b don't exist yet and have to be created on the way. An announced size
        // of 0 means there is nothing to reserve, hence no Fallocate call below.
        auto n = fsCreateFile(bg(), d / "a/b/f1", &r, {}, 0, sys);
        ASSERT_TRUE(n.ok()) << n.err().Message();
        EXPECT_EQ(*n, int64_t(data.size()));
        EXPECT_EQ(sys.Calls("Fallocate"), 0);
    }
    {
        // A file system that cannot pre-allocate still gets the file.
        FaultSyscalls sys;
        sys.Fail("Fallocate", EOPNOTSUPP);
        io::BytesReader r(io::AsBytes(data));
        std::vector<uint8_t> buf(4);
        // The 11 bytes don't fit the 4-byte buffer, so the copy needs several rounds.
        auto n = fsCreateFile(bg(), d / "f2", &r, buf, int64_t(data.size()), sys);
        ASSERT_TRUE(n.ok()) << n.err().Message();
        EXPECT_EQ(sys.Calls("Fallocate"), 1);
        EXPECT_EQ(std::filesystem::file_size(d / "f2"), data.size());
    }
    {
        FaultSyscalls sys;
        // A full disk is the reservation failure that must stop the creation, in contrast to the
        // missing support above.
        sys.Fail("Fallocate", ENOSPC);
        io::BytesReader r(io::AsBytes(data));
        EXPECT_EQ(fsCreateFile(bg(), d / "f3", &r, {}, int64_t(data.size()), sys).err(), errDiskFull);
    }
    // A name that exists is never written into: no stale tail can survive.
    io::BytesReader r(io::AsBytes(data));
    // Relies on f2 from the second block still being there. The system's own EEXIST must be
    // recoverable from the error.
    EXPECT_EQ(errnoOf(fsCreateFile(bg(), d / "f2", &r, {}, 0).err()), EEXIST);
}

// Room for any announced size, so that only the reservation is in question.
class roomySyscalls final : public FaultSyscalls {
public:
    Result<disk::Info> GetInfo(const std::string&) override {
        // The first two values are 16 TiB and 8 TiB, both far above the 2 GiB announced in the
        // test below.
        return disk::Info{uint64_t(1) << 44, uint64_t(1) << 43, 1000, 1000, "EXT4", 0};
    }
};

TEST(FSCreateFile, ReservesOnlyAheadOfWhatArrives) {
    TempDir d;
    roomySyscalls sys;
    sys.PretendReserve();
    const std::string data = "hello world";
    io::BytesReader r(io::AsBytes(data));
    std::vector<uint8_t> buf(4);
    // Announces 2 GiB for a body of 11 bytes. The cast comes before the shift because 2 << 30
    // doesn't fit a 32-bit int.
    auto n = fsCreateFile(bg(), d / "promise", &r, buf, int64_t(2) << 30, sys);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    // A body shorter than announced is no error at this level; the result is the number of bytes
    // that arrived.
    EXPECT_EQ(*n, int64_t(data.size()));
    // The reservation ends one kReserveStep past the first 4-byte buffer. Had it followed the
    // announced size, it would end at 2 GiB.
    EXPECT_EQ(sys.ReservedEnd(), 4 + kReserveStep);
}

TEST(FSFAllocate, MapsItsFailures) {
    TempDir d;
    std::ofstream(d / "f") << "x";
    struct Case {
        int errnum;
        Error want;
        bool unchanged;
    } cases[] = {
        {ENOSYS, {}, false}, {EOPNOTSUPP, {}, false}, {ENOSPC, errDiskFull, false},
        {EIO, {}, true},     {EBADF, errUnexpected, false},
    };
    for (const auto& c : cases) {
        FaultSyscalls sys;
        sys.Fail("Fallocate", c.errnum);
        // Opened through the same sys, so that the file's Fallocate meets the injected fault.
        auto f = OpenFile(d / "f", O_RDWR, 0, sys);
        ASSERT_TRUE(f.ok());
        Error err = fsFAllocate(**f, 0, 10);
        // EIO must keep its errno. For the others an empty want means the failure is swallowed, as
        // with ENOSYS and EOPNOTSUPP.
        if (c.unchanged) {
            EXPECT_EQ(errnoOf(err), c.errnum);
        } else {
            EXPECT_EQ(err, c.want) << c.errnum;
        }
    }
    FaultSyscalls sys;
    auto f = OpenFile(d / "f", O_RDWR, 0, sys);
    // A length of zero succeeds without reaching the system.
    EXPECT_FALSE(fsFAllocate(**f, 0, 0));
    EXPECT_EQ(sys.Calls("Fallocate"), 0);
}

TEST(FSRenameAndDelete, RenameMakesParentsAndDeletePrunesThem) {
    TempDir d;
    std::ofstream(d / "src") << "x";
    // b, b/x and b/x/y are all missing and are created for the target.
    EXPECT_FALSE(fsRenameFile(bg(), d / "src", d / "b/x/y/dst"));
    EXPECT_TRUE(std::filesystem::exists(d / "b/x/y/dst"));
    // The source has already been moved away, so this is a missing file and not a missing parent.
    EXPECT_EQ(fsRenameFile(bg(), d / "src", d / "b/dst2"), errFileNotFound);
    EXPECT_FALSE(fsDeleteFile(bg(), d / "b", d / "b/x/y/dst"));
    // Deleting dst empties y and then x, and both go. Pruning stops at the base path b, which
    // stays although it is empty too.
    EXPECT_FALSE(std::filesystem::exists(d / "b/x"));
    EXPECT_TRUE(std::filesystem::exists(d / "b"));
    EXPECT_EQ(fsDeleteFile(bg(), d / "b", d / "b/x/y/dst"), errFileNotFound);
}

}  // namespace
}  // namespace vorex
