// The local drive: opening, drive state (faulty and replaced drives), space
// rules and volumes; and the conformance table run against it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/posix_paths.h"
#include "cmd/storage/posix_test_util.h"
#include "cmd/storage/storage_conformance.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/disk/disk.h"

namespace vorex {
namespace {

using testing::DriveSyscalls;
using testing::exists;
using testing::IsErr;
using testing::openDrive;
using testing::sizeWithUsable;
using testing::StorageBackend;
using testing::StorageBackendName;
using testing::StorageConformance;
using testing::TempDir;
using testing::writeText;

// 1 TiB, large enough that only the free space set by a test can bring a drive to its limit.
constexpr uint64_t kBigDisk = uint64_t(1) << 40;

// Runs the shared conformance suite on drives opened with default options, so on the real file
// system. If opening fails, the factory records the failure and returns null, as there is no value
// to move out of the result.
INSTANTIATE_TEST_SUITE_P(Local, StorageConformance,
                         ::testing::Values(StorageBackend{
                             "posix",
                             [](const std::string& dir) -> std::unique_ptr<StorageAPI> {
                                 auto d = newPosix(dir);
                                 EXPECT_TRUE(d.ok()) << d.err().Message();
                                 if (!d.ok()) return nullptr;
                                 return std::move(*d);
                             }}),
                         StorageBackendName);

// A failed lookup gives false, just like a file does, so a true result also proves that the path
// exists.
bool isDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- opening ---------------------------------------------------------------

TEST(NewPosix, ChecksTheDrivePath) {
    TempDir tmp;
    writeText(tmp / "file", "x");
    DriveSyscalls sys;
    PosixOptions o;
    o.sys = &sys;
    // A mount point is not crawled, so no background pass adds calls to sys while the cases run.
    o.isMountPoint = [](const std::string&) { return true; };

    EXPECT_TRUE(IsErr(newPosix("", o).err(), errInvalidArguments));
    // The ENOTDIR of a plain file is passed on as an errno, while an empty path gets a fixed
    // storage error.
    EXPECT_EQ(errnoOf(newPosix(tmp / "file", o).err()), ENOTDIR);

    // A missing path is created with its parents.
    auto d = newPosix(tmp / "new/drive", o);
    ASSERT_TRUE(d.ok()) << d.err().Message();
    EXPECT_TRUE(isDir(tmp / "new/drive"));
    EXPECT_EQ((*d)->String(), tmp / "new/drive");
    // Opening probes the drive by creating this file, and must not leave it behind.
    EXPECT_FALSE(exists(tmp / "new/drive/.writable-check.tmp"));
    EXPECT_TRUE((*d)->IsOnline());
    EXPECT_TRUE(IsErr((*d)->LastError(), {}));

    // 95 % of the total must exceed 900 MiB.
    sys.SetInfo(sizeWithUsable(kMinDiskSize), sizeWithUsable(kMinDiskSize));
    // The limit itself is still too small and one usable byte more is enough. 900 MiB is 95 % of
    // about 947.4 MiB, so a drive has to be larger than that.
    EXPECT_TRUE(IsErr(newPosix(tmp / "small", o).err(), errDiskTooSmall));
    sys.SetInfo(sizeWithUsable(kMinDiskSize + 1), sizeWithUsable(kMinDiskSize + 1));
    EXPECT_TRUE(newPosix(tmp / "small", o).ok());

    // A drive that takes no new file.
    sys.Fail("Open", EACCES, ".writable-check.tmp");
    // The fault matches only the probe file, so the directory is created and the failure comes
    // from the write check.
    EXPECT_EQ(errnoOf(newPosix(tmp / "ro", o).err()), EACCES);
}

TEST(NewPosix, MakesARelativePathAbsolute) {
    TempDir tmp;
    // With a null buffer getcwd allocates the result, which is why it is freed below.
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    PosixOptions o;
    o.isMountPoint = [](const std::string&) { return true; };
    auto d = newPosix("rel/./drive/", o);
    // The working directory is shared by the whole process, so it is restored before the result is
    // checked. A failed check would otherwise leave later tests in a directory that is about to be
    // removed.
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
    ASSERT_TRUE(d.ok()) << d.err().Message();
    // getcwd gives a path without symbolic links, while the temporary path may go through one, so
    // the expected value is made canonical. The "." and the trailing slash are cleaned away.
    EXPECT_EQ((*d)->String(), std::filesystem::canonical(tmp.path()).string() + "/rel/drive");
}

TEST(CheckDiskFree, KeepsFivePercentAndNineHundredMiB) {
    TempDir tmp;
    DriveSyscalls sys;
    const int64_t usable = kMinDiskSize + 1000;
    sys.SetInfo(kBigDisk, sizeWithUsable(usable));
    struct Case {
        int64_t size;
        Error want;
    };
    // There are two separate conditions: the usable space must exceed 900 MiB, and the size must
    // not exceed the usable space. With 900 MiB + 1000 usable, a file of exactly that size passes
    // and one byte more is errDiskFull. A size of -1 is held to the first condition only.
    for (const Case& c : {Case{-1, {}}, Case{0, {}}, Case{usable, {}}, Case{usable + 1, errDiskFull}}) {
        EXPECT_TRUE(IsErr(checkDiskFree(tmp.path(), c.size, sys), c.want)) << c.size;
    }
    // At exactly 900 MiB nothing may be written, not even nothing.
    sys.SetInfo(kBigDisk, sizeWithUsable(kMinDiskSize));
    for (int64_t size : {-1, 0, 1})
        EXPECT_TRUE(IsErr(checkDiskFree(tmp.path(), size, sys), errDiskFull)) << size;
    // The space figures are made up by SetInfo, but the path is still looked up, so a missing one
    // is reported as a missing disk.
    EXPECT_TRUE(IsErr(checkDiskFree(tmp / "missing", 0, sys), errDiskNotFound));
    EXPECT_TRUE(IsErr(getDiskInfo(tmp / std::string(256, 'a'), sys).err(), errFileNameTooLong));
}

// ---- state -------------------------------------------------------------------

TEST(Posix, DiskInfoOfAMountPointUsesTheStatistics) {
    TempDir tmp;
    DriveSyscalls sys;
    sys.SetInfo(kBigDisk, kBigDisk / 4);
    auto d = openDrive(tmp.path(), sys);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(PosixTestPeer::diskMount(*d));
    auto info = d->DiskInfo();
    ASSERT_TRUE(info.ok()) << info.err().Message();
    EXPECT_EQ(info->Total, kBigDisk);
    EXPECT_EQ(info->Free, kBigDisk / 4);
    // For a mount point the used space is total minus free, here 1 TiB - 256 GiB = 768 GiB, and
    // not a sum counted by the crawler.
    EXPECT_EQ(info->Used, kBigDisk - kBigDisk / 4);
    // Whether the temporary directory is on the root disk depends on the machine, so the expected
    // value is asked for and not fixed.
    EXPECT_EQ(info->RootDisk, *disk::IsRootDisk(tmp.path()));
}

TEST(Posix, SixFaultyResultsMakeTheDriveFaultyForGood) {
    TempDir tmp;
    DriveSyscalls sys;
    auto d = openDrive(tmp.path(), sys);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(IsErr(d->MakeVol("bucket"), {}));
    io::BytesReader r(io::AsBytes("x"));
    ASSERT_TRUE(IsErr(d->WriteAll("bucket", "obj", r), {}));

    // The fault has no call limit, so every lookup of this object fails and adds one to the error
    // count.
    sys.Fail("Stat", EIO, "/bucket/obj");
    for (int i = 1; i <= 6; i++) {
        EXPECT_TRUE(IsErr(d->StatFile("bucket", "obj").err(), errFaultyDisk)) << i;
        EXPECT_EQ(PosixTestPeer::ioErrCount(*d), i);
    }
    // From now on nothing touches the disk.
    const int stats = sys.Calls("Stat"), opens = sys.Calls("Open");
    // These six calls are refused before any Stat or Open. Each refusal is itself a faulty disk
    // result and is counted, which takes the count from 6 to 12. The bulk delete reports its
    // refusal per file, hence errs[0].
    EXPECT_TRUE(IsErr(d->StatFile("bucket", "obj").err(), errFaultyDisk));
    EXPECT_TRUE(IsErr(d->ReadAll("bucket", "other").err(), errFaultyDisk));
    EXPECT_TRUE(IsErr(d->MakeVol("fresh"), errFaultyDisk));
    EXPECT_TRUE(IsErr(d->ListVols().err(), errFaultyDisk));
    EXPECT_TRUE(IsErr(d->RenameFile("bucket", "obj", "bucket", "b"), errFaultyDisk));
    EXPECT_TRUE(IsErr(d->DeleteFileBulk("bucket", {"obj"}).errs[0], errFaultyDisk));
    EXPECT_EQ(sys.Calls("Stat"), stats);
    EXPECT_EQ(sys.Calls("Open"), opens);
    EXPECT_EQ(PosixTestPeer::ioErrCount(*d), 12);
    // The drive still reports its space and counts as online.
    EXPECT_TRUE(d->DiskInfo().ok());
    // Being faulty and being disconnected are separate states; only the second makes IsOnline
    // false.
    EXPECT_TRUE(d->IsOnline());
}

TEST(Posix, AFaultFromOpeningAFileCountsTwice) {
    TempDir tmp;
    DriveSyscalls sys;
    auto d = openDrive(tmp.path(), sys);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(IsErr(d->MakeVol("bucket"), {}));
    sys.Fail("Open", EIO, "/bucket/obj");
    io::BytesReader r(io::AsBytes("x"));
    EXPECT_TRUE(IsErr(d->WriteAll("bucket", "obj", r), errFaultyDisk));
    // One failed call adds 2 here, against 1 for a failed Stat, so three such calls are enough to
    // bring the count to six.
    EXPECT_EQ(PosixTestPeer::ioErrCount(*d), 2);
}

TEST(Posix, ReplacedDriveIsDisconnectedForGood) {
    TempDir tmp;
    const std::string drive = tmp / "drive", away = tmp / "away";
    ASSERT_EQ(::mkdir(drive.c_str(), 0777), 0);
    // The real system calls are used because this test is about which directory is found at the
    // path.
    auto d = openDrive(drive, osFS());
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(IsErr(d->MakeVol("bucket"), {}));

    // Gone for a while: offline calls, but the same drive when it is back.
    ASSERT_EQ(::rename(drive.c_str(), away.c_str()), 0);
    // Finding nothing at the path fails the call but does not change the state. Renaming keeps the
    // inode, so what comes back is the very same directory.
    EXPECT_TRUE(IsErr(d->StatVol("bucket").err(), errDiskNotFound));
    EXPECT_TRUE(d->IsOnline());
    ASSERT_EQ(::rename(away.c_str(), drive.c_str()), 0);
    EXPECT_TRUE(d->StatVol("bucket").ok());

    // Another directory at the drive path (a fresh disk mounted there).
    ASSERT_EQ(::rename(drive.c_str(), away.c_str()), 0);
    // The first directory still exists under its other name, so the new one cannot be given the
    // same inode number.
    ASSERT_EQ(::mkdir(drive.c_str(), 0777), 0);
    // It takes a call to notice the exchange. From then on the drive is offline, and even the
    // return of the original directory does not bring it back.
    EXPECT_TRUE(IsErr(d->ListVols().err(), errDiskNotFound));
    EXPECT_FALSE(d->IsOnline());
    ASSERT_EQ(::rmdir(drive.c_str()), 0);
    ASSERT_EQ(::rename(away.c_str(), drive.c_str()), 0);
    EXPECT_TRUE(IsErr(d->StatVol("bucket").err(), errDiskNotFound));
}

TEST(Posix, CloseTakesTheDriveOffline) {
    TempDir tmp;
    auto d = openDrive(tmp.path(), osFS());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(IsErr(d->Close(), {}));
    EXPECT_FALSE(d->IsOnline());
    // After Close, volume calls fail as if the disk were gone. A second Close succeeds, and
    // DiskInfo still answers.
    EXPECT_TRUE(IsErr(d->MakeVol("bucket"), errDiskNotFound));
    EXPECT_TRUE(IsErr(d->Close(), {}));
    EXPECT_TRUE(d->DiskInfo().ok());
}

// ---- volumes -------------------------------------------------------------------

TEST(Posix, ListVolsListsOnlyDirectoriesOfThreeBytesOrMore) {
    TempDir tmp;
    auto d = openDrive(tmp.path(), osFS());
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(IsErr(d->MakeVol(".vorex.sys"), {}));
    ASSERT_TRUE(IsErr(d->MakeVol("abc"), {}));
    // These two are directories but have names of two bytes and one, so they are left out. The
    // file further down has a long enough name and is left out for its type.
    ASSERT_EQ(::mkdir((tmp / "ab").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((tmp / "a").c_str(), 0777), 0);
    writeText(tmp / "file-at-top", "x");
    auto vols = d->ListVols();
    ASSERT_TRUE(vols.ok()) << vols.err().Message();
    std::vector<std::string> names;
    for (const auto& v : *vols) names.push_back(v.Name);
    // The listing promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".vorex.sys", "abc"}));
}

TEST(Posix, VolumeFailuresMapToDriveErrors) {
    TempDir tmp;
    DriveSyscalls sys;
    auto d = openDrive(tmp.path(), sys);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(IsErr(d->MakeVol("bucket"), {}));
    // Each fault names one path and fires once, so it cannot leak into the next step. EACCES
    // becomes errDiskAccessDenied and EIO errFaultyDisk; the two EIO results are too few to make
    // the whole drive faulty.
    sys.Fail("Mkdir", EACCES, "/denied", 0, 1);
    EXPECT_TRUE(IsErr(d->MakeVol("denied"), errDiskAccessDenied));
    sys.Fail("Mkdir", EIO, "/broken", 0, 1);
    EXPECT_TRUE(IsErr(d->MakeVol("broken"), errFaultyDisk));
    sys.Fail("Rmdir", EACCES, "/bucket", 0, 1);
    EXPECT_TRUE(IsErr(d->DeleteVol("bucket"), errDiskAccessDenied));
    // The volume is still there because its removal was made to fail above. The listing looks each
    // volume up with a trailing slash, which is why the pattern ends in one.
    sys.Fail("Stat", EIO, "/bucket/", 0, 1);
    EXPECT_TRUE(IsErr(d->ListVols().err(), errFaultyDisk));
    // A file where a volume would be is no volume to delete.
    writeText(tmp / "notvol", "x");
    // ENOTDIR has no storage error of its own here and stays an errno.
    EXPECT_EQ(errnoOf(d->DeleteVol("notvol")), ENOTDIR);
    EXPECT_TRUE(exists(tmp / "notvol"));
}

TEST(IsDirEmpty, AnswersTrueOnlyForAReadableEmptyDirectory) {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((tmp / "full").c_str(), 0777), 0);
    writeText(tmp / "full/x", "x");
    writeText(tmp / "file", "x");
    // False covers failures as well, so it does not mean that the directory exists or holds
    // anything.
    EXPECT_TRUE(isDirEmpty(tmp / "empty"));
    EXPECT_FALSE(isDirEmpty(tmp / "full"));
    EXPECT_FALSE(isDirEmpty(tmp / "file"));
    EXPECT_FALSE(isDirEmpty(tmp / "missing"));
}

TEST(DeleteFile, NeverRemovesTheBaseOrAnythingOutsideIt) {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "base").c_str(), 0777), 0);
    writeText(tmp / "outside", "x");
    // Both calls report success although nothing is deleted, so the result alone does not tell a
    // caller that a file is gone.
    EXPECT_TRUE(IsErr(deleteFile(tmp / "base", tmp / "base"), {}));
    EXPECT_TRUE(IsErr(deleteFile(tmp / "base", tmp / "outside"), {}));
    EXPECT_TRUE(isDir(tmp / "base"));
    EXPECT_TRUE(exists(tmp / "outside"));
}

TEST(PosixPaths, RefuseUnsafeNames) {
    struct Case {
        std::string name;
        bool volumeOK, pathOK;
    };
    // Only whole components "." and ".." are refused; dots inside a name, doubled slashes and a
    // trailing slash are accepted. The two checks differ just for the empty string, which is no
    // volume name but is allowed as a path. The name with a NUL byte is built with its length,
    // since otherwise the string would end after "a".
    const Case cases[] = {
        {"bucket", true, true},
        {".vorex.sys/tmp", true, true},
        {"a//b/", true, true},
        {"...", true, true},
        {"a..b/c.", true, true},
        {"", false, true},
        {".", false, false},
        {"..", false, false},
        {"a/../b", false, false},
        {"a/./b", false, false},
        {"a/..", false, false},
        {"/abs", false, false},
        {std::string("a\0b", 3), false, false},
    };
    for (const auto& c : cases) {
        // The checks return an error, so an empty one, turned round by the "!", means that the
        // name is accepted.
        EXPECT_EQ(!checkVolumeName(c.name), c.volumeOK) << c.name;
        EXPECT_EQ(!checkVolumePath(c.name), c.pathOK) << c.name;
    }
    EXPECT_TRUE(isPathUnder("/d/vol", "/d/vol"));
    // With true as third argument the base no longer counts as being under itself.
    EXPECT_FALSE(isPathUnder("/d/vol", "/d/vol", true));
    EXPECT_TRUE(isPathUnder("/d/vol", "/d/vol/a/"));
    // The text /d/vol is a prefix of /d/volume, but the match has to end at a slash.
    EXPECT_FALSE(isPathUnder("/d/vol", "/d/volume"));
    EXPECT_FALSE(isPathUnder("/d/vol", "/d"));
    // The root already ends in a slash; adding another before comparing would make "//", which
    // matches no clean path.
    EXPECT_TRUE(isPathUnder("/", "/x"));
}

}  // namespace
}  // namespace vorex
