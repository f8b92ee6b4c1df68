/*
 * Runs the path check, the error mapping and the remove, create and rename operations against real
 * temporary directories, and compares both the returned error and what is left on disk. Failures
 * that a real file system will not give on demand come from a FaultSyscalls object passed as the
 * last argument; its call counts also show how many attempts were made. Errors are compared in two
 * ways: mapped ones by equality with a fixed value, unmapped ones by the errno that errnoOf finds
 * in them. Trees and fault objects are built anew wherever an earlier case would have changed
 * them.
 */
#include "cmd/storage/fs_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using testing::exists;
using testing::FaultSyscalls;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// 255 bytes is the longest file name Linux file systems commonly take, so this pair sits on either
// side of the limit.
const std::string k255(255, 'a');
const std::string k256(256, 'a');

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// looked up gives false.
bool isDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CheckPathLength, LimitsEachComponentNotTheWhole) {
    std::string manyShort;
    // 2000 times 4 bytes is 8000, well past the 4096 of PATH_MAX on Linux, yet the path has to
    // pass because no component is long.
    for (int i = 0; i < 2000; i++) manyShort += "/abc";
    struct Case {
        std::string path;
        Error want;
    };
    // The two cases with ".." differ in where the last element is split off. In /x/LONG/../b the
    // directory part /x/LONG/.. cleans to /x and the long name is gone; in /x/LONG/.. the last
    // element is the ".." itself, so the directory part still holds the long name.
    const Case cases[] = {
        {"", {}},
        {".", {}},
        {"/", {}},
        {k255, {}},
        {"/a/" + k255 + "/b", {}},
        {k256, errFileNameTooLong},
        {"/a/" + k256 + "/b", errFileNameTooLong},
        {k256 + "/", errFileNameTooLong},
        {"vol/" + k256, errFileNameTooLong},
        {manyShort, {}},
        {manyShort + "/" + k256, errFileNameTooLong},
        {k256 + manyShort, errFileNameTooLong},
        // The directory part is cleaned before its elements are looked at.
        {"/x/" + k256 + "/../b", {}},
        {"/x/" + k256 + "/..", errFileNameTooLong},
        {"a/./" + k256 + "/./b", errFileNameTooLong},
    };
    // Only the first 40 characters are printed, as some of these paths run to thousands of bytes.
    for (const auto& c : cases) EXPECT_EQ(checkPathLength(c.path), c.want) << c.path.substr(0, 40);
}

TEST(OsErrToFSFileErr, MapsTheFileErrorClasses) {
    struct Case {
        Error in;
        Error want;  // empty with in set: unchanged
    };
    // These two stand as both input and expected value, which proves that an errno outside the
    // mapping comes back unchanged.
    const Error eio = SysError("read", "/x", EIO);
    const Error exdev = SysError(kOpRename, "/a /b", EXDEV);
    // The wrapped ENOENT shows that the mapping looks through added context. The last two rows
    // show that values which are already storage errors pass through, so mapping twice does no
    // harm.
    const Case cases[] = {
        {{}, {}},
        {SysError("open", "/x", ENOENT), errFileNotFound},
        {Wrap("walk", SysError("stat", "/x", ENOENT)), errFileNotFound},
        {SysError("open", "/x", EACCES), errFileAccessDenied},
        {SysError("open", "/x", EPERM), errFileAccessDenied},
        {SysError("stat", "/x/y", ENOTDIR), errFileNotFound},
        {SysError("open", "/x", ENFILE), errTooManyOpenFiles},
        {SysError("open", "/x", EMFILE), errTooManyOpenFiles},
        {eio, eio},
        {exdev, exdev},
        {errDiskNotFound, errDiskNotFound},
        {errFileNotFound, errFileNotFound},
    };
    for (const auto& c : cases) EXPECT_EQ(osErrToFSFileErr(c.in), c.want) << c.in.Message();
}

TEST(RemoveAll, RemovesTreesAndCallsAMissingPathSuccess) {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "t").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d / "t/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d / "t/a/b").c_str(), 0755), 0);
    writeText(d / "t/a/b/f", "x");
    writeText(d / "t/g", "y");
    writeText(d / "outside", "keep");
    ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "t/link").c_str()), 0);
    // Opening a FIFO for reading blocks until a writer comes, so the removal has to unlink this
    // entry without opening it.
    ASSERT_EQ(::mkfifo((d / "t/fifo").c_str(), 0644), 0);

    EXPECT_EQ(removeAll(d / "t"), Error());
    EXPECT_FALSE(exists(d / "t"));
    EXPECT_EQ(readText(d / "outside"), "keep") << "links are removed, not followed";

    ASSERT_EQ(::mkdir((d / "target").c_str(), 0755), 0);
    writeText(d / "target/keep", "k");
    ASSERT_EQ(::symlink((d / "target").c_str(), (d / "dirlink").c_str()), 0);
    // With the slash, path lookup goes on to the directory behind the link. The link itself must
    // go and its target must keep its contents.
    EXPECT_EQ(removeAll(d / "dirlink/"), Error());
    EXPECT_FALSE(exists(d / "dirlink"));
    EXPECT_EQ(readText(d / "target/keep"), "k") << "a trailing slash does not reach through the link";

    EXPECT_EQ(removeAll(d / "outside"), Error());
    EXPECT_FALSE(exists(d / "outside"));
    EXPECT_EQ(removeAll(d / "missing"), Error());
    // Here the parent is missing too, and that also counts as already removed.
    EXPECT_EQ(removeAll(d / "missing/deeper"), Error());
}

TEST(RemoveAll, MapsArgumentsAndFailures) {
    TempDir d;
    writeText(d / "file", "x");
    EXPECT_EQ(removeAll(""), errInvalidArguments);
    EXPECT_EQ(removeAll(d / k256), errFileNameTooLong);
    // Nothing of this name exists, so success comes from the missing path rule once the length
    // check has let the name through.
    EXPECT_EQ(removeAll(d / k255), Error()) << "255 bytes pass the check";
    // A path below a regular file is access denied here, while osErrToFSFileErr turns ENOTDIR into
    // errFileNotFound. The operations have their own mapping.
    EXPECT_EQ(removeAll(d / "file/child"), errFileAccessDenied);
    EXPECT_TRUE(exists(d / "file"));

    ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
    writeText(d / "dir/f", "x");
    // rmdir refuses a path ending in "." with EINVAL. That refusal has to come before the contents
    // are touched, or dir/f would be lost although the call failed.
    EXPECT_EQ(errnoOf(removeAll(d / "dir/.")), EINVAL);
    EXPECT_TRUE(exists(d / "dir/f")) << "removing x/. must not empty x";
}

TEST(RemoveAll, RetriesOnceWhenAnEntryAppeared) {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
    {
        FaultSyscalls sys;
        // The final 1 limits the fault to a single call, so the second Rmdir reaches the real
        // directory.
        sys.Fail("Rmdir", ENOTEMPTY, "", 0, 1);
        EXPECT_EQ(removeAll(d / "dir", sys), Error());
        EXPECT_EQ(sys.Calls("Rmdir"), 2);
        EXPECT_FALSE(exists(d / "dir"));
    }
    ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
    {
        FaultSyscalls sys;
        // Without a limit the fault hits every call. The directory is empty, so each attempt makes
        // one Rmdir and the count equals the number of attempts.
        sys.Fail("Rmdir", ENOTEMPTY);
        auto err = removeAll(d / "dir", sys);
        EXPECT_EQ(errnoOf(err), ENOTEMPTY) << "at most two attempts, then the error unchanged";
        EXPECT_EQ(sys.Calls("Rmdir"), 2);
    }
}

TEST(RemoveAll, PassesOtherFailuresOnUnchanged) {
    for (int errnum : {EIO, EACCES, EROFS}) {
        TempDir d;
        ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
        writeText(d / "dir/a", "x");
        writeText(d / "dir/b", "x");
        FaultSyscalls sys;
        // Only dir/a is hit. It keeps the directory from being empty, yet the caller must see the
        // errno of the failed Unlink and not the ENOTEMPTY that would follow from it.
        sys.Fail("Unlink", errnum, "/a");
        auto err = removeAll(d / "dir", sys);
        EXPECT_EQ(errnoOf(err), errnum) << err.Message();
        EXPECT_FALSE(exists(d / "dir/b")) << "the other entries still go";
        EXPECT_TRUE(exists(d / "dir/a"));
    }
}

TEST(MkdirAll, CreatesMissingParentsWithTheMode) {
    TempDir d;
    // The umask belongs to the whole process, so it is set to a known value for the one call and
    // put back at once. 0777 without the bits of 022 gives the 0755 expected below.
    const mode_t old = ::umask(022);
    EXPECT_EQ(mkdirAll(d / "a/b/c", 0777), Error());
    ::umask(old);
    ASSERT_TRUE(isDir(d / "a/b/c"));
    struct stat st {};
    // This looks at a parent, not the leaf: directories made on the way get the same mode.
    ASSERT_EQ(::stat((d / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    EXPECT_EQ(mkdirAll(d / "a/b/c", 0777), Error()) << "an existing directory is success";
    EXPECT_EQ(mkdirAll(d / "a/b/c/", 0777), Error());
    // The relative target is resolved from the directory of the link, so linktoa/b is the existing
    // a/b.
    ASSERT_EQ(::symlink("a", (d / "linktoa").c_str()), 0);
    EXPECT_EQ(mkdirAll(d / "linktoa/b", 0777), Error());
}

TEST(MkdirAll, MapsArgumentsAndFailures) {
    TempDir d;
    writeText(d / "file", "x");
    EXPECT_EQ(mkdirAll("", 0777), errInvalidArguments);
    EXPECT_EQ(mkdirAll(d / k256, 0777), errFileNameTooLong);
    EXPECT_EQ(mkdirAll(d / k255, 0777), Error());
    EXPECT_EQ(mkdirAll(d / "file", 0777), errFileAccessDenied);
    EXPECT_EQ(mkdirAll(d / "file/sub/deeper", 0777), errFileAccessDenied);

    // One temporary directory serves all four rounds, because every Mkdir fails and x is never
    // created. EACCES also stays a plain errno here and is not mapped.
    for (int errnum : {EIO, ENOSPC, EACCES, EROFS}) {
        FaultSyscalls sys;
        sys.Fail("Mkdir", errnum);
        auto err = mkdirAll(d / "x/y", 0777, sys);
        EXPECT_EQ(errnoOf(err), errnum) << err.Message();
    }
}

TEST(MkdirAll, RetriesOnceWhenAParentVanished) {
    TempDir d;
    {
        FaultSyscalls sys;
        sys.Fail("Mkdir", ENOENT, "", 0, 1);
        EXPECT_EQ(mkdirAll(d / "p/q", 0777, sys), Error());
        EXPECT_TRUE(isDir(d / "p/q"));
    }
    {
        FaultSyscalls sys;
        sys.Fail("Mkdir", ENOENT);
        // Two directories are missing, but each attempt ends at its first failed Mkdir, so a count
        // of 2 means two attempts.
        auto err = mkdirAll(d / "r/s", 0777, sys);
        EXPECT_EQ(errnoOf(err), ENOENT) << "mkdirAll leaves ENOENT unchanged";
        EXPECT_EQ(sys.Calls("Mkdir"), 2);
    }
}

TEST(RenameAll, MovesFilesAndDirectoriesCreatingParents) {
    TempDir d;
    writeText(d / "src", "data");
    EXPECT_EQ(renameAll(d / "src", d / "new/parents/dst"), Error());
    EXPECT_EQ(readText(d / "new/parents/dst"), "data");
    EXPECT_FALSE(exists(d / "src"));

    writeText(d / "other", "newer");
    EXPECT_EQ(renameAll(d / "other", d / "new/parents/dst"), Error()) << "a file replaces a file";
    EXPECT_EQ(readText(d / "new/parents/dst"), "newer");

    EXPECT_EQ(renameAll(d / "new/parents", d / "moved/dir"), Error());
    EXPECT_EQ(readText(d / "moved/dir/dst"), "newer");
}

TEST(RenameAll, MapsEveryOutcome) {
    struct Case {
        const char* name;
        std::string src, dst;  // relative to the temp dir; "" stays empty
        Error want;
        int wantErrno = 0;  // when want is empty and the error is unmapped
    };
    // rename(2) alone would let a directory replace an empty one, so that refusal is a rule added
    // above the system call. ENOTDIR depends on the step: a file in the way while parents are
    // created is access denied, but from the rename itself it stays unmapped.
    const Case cases[] = {
        {"empty source", "", "b", errInvalidArguments},
        {"empty destination", "file", "", errInvalidArguments},
        {"long source", k256, "b", errFileNameTooLong},
        {"long destination", "file", "x/" + k256, errFileNameTooLong},
        {"missing source", "missing", "b", errFileNotFound},
        {"file onto a directory", "file", "emptydir", errNotRegularFile},
        {"directory onto an empty directory", "dir", "emptydir", errNotRegularFile},
        {"directory onto a full directory", "dir", "fulldir", errNotRegularFile},
        {"missing source onto a directory", "missing", "emptydir", errFileNotFound},
        {"parent of the destination is a file", "file", "file2/x", errFileAccessDenied},
        {"directory onto a file", "dir", "file2", {}, ENOTDIR},
        {"source below a file", "file2/x", "b", {}, ENOTDIR},
    };
    for (const auto& c : cases) {
        TempDir d;
        writeText(d / "file", "f");
        writeText(d / "file2", "f2");
        ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
        writeText(d / "dir/inner", "i");
        ASSERT_EQ(::mkdir((d / "emptydir").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((d / "fulldir").c_str(), 0755), 0);
        writeText(d / "fulldir/x", "x");

        // An empty name is passed on as it is; joined to the temporary directory it would no
        // longer be an empty argument.
        auto abs = [&](const std::string& rel) { return rel.empty() ? rel : d / rel; };
        auto err = renameAll(abs(c.src), abs(c.dst));
        if (c.want) {
            EXPECT_EQ(err, c.want) << c.name << ": " << err.Message();
        } else {
            EXPECT_EQ(errnoOf(err), c.wantErrno) << c.name << ": " << err.Message();
        }
        // A failed rename leaves both sides as they were.
        EXPECT_EQ(readText(d / "file"), "f") << c.name;
        EXPECT_EQ(readText(d / "dir/inner"), "i") << c.name;
        EXPECT_TRUE(isDir(d / "emptydir")) << c.name;
        EXPECT_EQ(readText(d / "fulldir/x"), "x") << c.name;
    }
}

TEST(RenameAll, MissingSourceIsTriedTwice) {
    TempDir d;
    FaultSyscalls sys;
    // rename reports ENOENT both for a missing source and for a destination parent that vanished,
    // so the operation tries again before it blames the source.
    EXPECT_EQ(renameAll(d / "missing", d / "dst", sys), errFileNotFound);
    EXPECT_EQ(sys.Calls("Rename"), 2);
}

TEST(RenameAll, SecondAttemptSucceedsAfterAVanishedParent) {
    TempDir d;
    writeText(d / "src", "x");
    FaultSyscalls sys;
    sys.Fail("Rename", ENOENT, "", 0, 1);
    EXPECT_EQ(renameAll(d / "src", d / "a/dst", sys), Error());
    EXPECT_EQ(readText(d / "a/dst"), "x");
}

TEST(RenameAll, InjectedFailuresOfEitherStep) {
    struct Case {
        const char* method;
        int errnum;
        Error want;  // empty: unchanged
    };
    // The step decides the result for the same errno: ENOTDIR from Mkdir is access denied, from
    // Rename it is unchanged. ENOENT from Mkdir, which mkdirAll returns as it is, becomes
    // errFileNotFound here.
    const Case cases[] = {
        {"Rename", EIO, {}},
        {"Rename", ENOSPC, {}},
        {"Rename", EMFILE, {}},
        {"Rename", EEXIST, errNotRegularFile},
        {"Rename", ENOTEMPTY, errNotRegularFile},
        {"Rename", ENOTDIR, {}},
        {"Mkdir", ENOTDIR, errFileAccessDenied},
        {"Mkdir", EEXIST, errNotRegularFile},
        {"Mkdir", ENOENT, errFileNotFound},
        {"Mkdir", EIO, {}},
    };
    for (const auto& c : cases) {
        TempDir d;
        writeText(d / "src", "x");
        FaultSyscalls sys;
        sys.Fail(c.method, c.errnum);
        // The parent "sub" does not exist, so the Mkdir step really runs and its faults can fire.
        auto err = renameAll(d / "src", d / "sub/dst", sys);
        if (c.want) {
            EXPECT_EQ(err, c.want) << c.method << " " << c.errnum << ": " << err.Message();
        } else {
            EXPECT_EQ(errnoOf(err), c.errnum) << c.method << ": " << err.Message();
        }
    }
}

// The error must match errCrossDeviceRename through Is without being equal to it, since its text
// also carries the paths, as in "... (/t/src)->(/t/dst)". Callers therefore have to test with Is.
void expectCrossDevice(const Error& err, const std::string& src, const std::string& dst) {
    ASSERT_TRUE(err);
    EXPECT_NE(err, errCrossDeviceRename) << "a new error, not the fixed value";
    EXPECT_TRUE(Is(err, errCrossDeviceRename));
    EXPECT_EQ(err.Message(), errCrossDeviceRename.Message() + " (" + src + ")->(" + dst + ")");
}

TEST(RenameAll, CrossDeviceRenameNamesBothPaths) {
    TempDir d;
    writeText(d / "src", "x");
    FaultSyscalls sys;
    sys.Fail("Rename", EXDEV);
    expectCrossDevice(renameAll(d / "src", d / "dst", sys), d / "src", d / "dst");
}

TEST(RenameAll, CrossDeviceRenameFromDevShm) {
    struct stat shm {
    }, tmp{};
    TempDir d;
    // A real EXDEV needs two file systems, which differing device numbers show. The device numbers
    // are compared only after both lookups have succeeded.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(d.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "/dev/shm is missing or on the same file system as " << d.path();
    }
    TempDir s("/dev/shm");
    writeText(s / "src", "x");
    expectCrossDevice(renameAll(s / "src", d / "dst"), s / "src", d / "dst");
    // The source stays and no destination appears: a cross-device rename is reported, not replaced
    // by a copy.
    EXPECT_EQ(readText(s / "src"), "x");
    EXPECT_FALSE(exists(d / "dst"));
}

}  // namespace
}  // namespace vorex
