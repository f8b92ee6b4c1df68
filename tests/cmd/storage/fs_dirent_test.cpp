/*
 * Checks how a directory listing is read, filtered and capped, using real scratch directories,
 * injected errnos and hand-built batches of kernel records. Directories come back with a trailing
 * slash and regular files without one; links are listed as what they point to, and other kinds of
 * entry are left out. Failures are either mapped to a storage error or passed on with their errno,
 * and the pooled buffer and the descriptor must be given back in both cases.
 */
#include "cmd/storage/fs_dirent.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/storage/fs_aligned.h"
#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/storage_errors.h"
#include "testutil/permission_bits.h"

namespace vorex {
namespace {

using testing::FaultSyscalls;
using testing::TempDir;
using testing::writeText;

// Works on its own copy. The kernel promises no order for directory entries, so listings of real
// directories are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// One linux_dirent64 record, padded to 8 bytes as the kernel does.
void addRecord(std::vector<uint8_t>& batch, uint64_t ino, uint8_t type, const std::string& name) {
    // Adds one byte for the terminator and rounds up to 8: "dir" needs 19 + 3 + 1 = 23 and takes
    // 24, a 12-letter name needs exactly 32 and takes 32.
    const size_t reclen = (19 + name.size() + 1 + 7) / 8 * 8;
    std::vector<uint8_t> rec(reclen, 0);
    const int64_t off = 0;
    const auto len16 = static_cast<uint16_t>(reclen);
    std::memcpy(rec.data(), &ino, 8);
    std::memcpy(rec.data() + 8, &off, 8);
    std::memcpy(rec.data() + 16, &len16, 2);
    rec[18] = type;
    std::memcpy(rec.data() + 19, name.data(), name.size());
    batch.insert(batch.end(), rec.begin(), rec.end());
}

TEST(ReadDirN, EmptyDirectoryListsNothing) {
    TempDir d;
    auto r = readDir(d.path());
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_TRUE(r->empty());
}

TEST(ReadDirN, ListsDirectoriesFilesAndWhatLinksPointTo) {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
    writeText(d / "file", "x");
    ASSERT_EQ(::symlink("sub", (d / "linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("file", (d / "linkfile").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (d / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);

    auto r = readDir(d.path());
    ASSERT_TRUE(r.ok()) << r.err().Message();
    // The dangling link and the fifo are missing from the list without making it fail.
    EXPECT_EQ(sorted(*r), (std::vector<std::string>{"file", "linkdir/", "linkfile", "sub/"}));
}

// A link to itself gives ELOOP when followed. Unlike the ENOENT of a dangling link this is not
// skipped, and the good entry beside it is not returned either.
TEST(ReadDirN, LinkLoopFailsTheWholeListing) {
    TempDir d;
    writeText(d / "file", "x");
    ASSERT_EQ(::symlink("loop", (d / "loop").c_str()), 0);
    auto r = readDir(d.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errnoOf(r.err()), ELOOP) << r.err().Message();
}

TEST(ReadDirN, MissingDirectoryOrFileGivesFileNotFound) {
    TempDir d;
    writeText(d / "file", "x");
    // Covers both errnos behind one result: a missing path gives ENOENT, and a plain file used as
    // a directory, or as a parent, gives ENOTDIR.
    for (const char* rel : {"missing", "missing/child", "file", "file/child"}) {
        auto r = readDir(d / rel);
        ASSERT_FALSE(r.ok()) << rel;
        EXPECT_EQ(r.err(), errFileNotFound) << rel << ": " << r.err().Message();
    }
}

TEST(ReadDirN, UnreadableDirectoryGivesFileAccessDenied) {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "locked").c_str(), 0), 0);
    Result<std::vector<std::string>> r = Error::New("not read");
    {
        // A privileged process ignores mode 0 and could list the directory, so the test insists
        // that permission bits count while it reads.
        testutil::PermissionBitsBind asUser;
        ASSERT_TRUE(asUser.active());
        r = readDir(d / "locked");
    }
    ::chmod((d / "locked").c_str(), 0755);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err(), errFileAccessDenied);
}

TEST(ReadDirN, MapsFailuresOfOpenAndRead) {
    struct Case {
        const char* method;
        int errnum;
        Error want;  // empty: the SysError itself, with errnum
    };
    // The mapping depends on the call as well as the errno: ENOENT from Open means file not found,
    // but ENOENT from Getdents is passed on as it is.
    const Case cases[] = {
        {"Open", ENOENT, errFileNotFound},
        {"Open", ENOTDIR, errFileNotFound},
        {"Open", EACCES, errFileAccessDenied},
        {"Open", EPERM, errFileAccessDenied},
        {"Open", EMFILE, {}},
        {"Open", ENFILE, {}},
        {"Open", EIO, {}},
        {"Getdents", ENOTDIR, errFileNotFound},
        {"Getdents", EIO, {}},
        {"Getdents", ENOENT, {}},
    };
    TempDir d;
    writeText(d / "file", "x");
    for (const auto& c : cases) {
        FaultSyscalls sys;
        sys.Fail(c.method, c.errnum);
        // The pool is shared with the other tests, so its level is compared and not assumed. If it
        // was empty, the listing makes one buffer and leaves it idle, giving 1; otherwise it
        // borrows one and the level ends where it began.
        const size_t idleBefore = direntPool().Idle();
        auto r = readDir(d.path(), sys);
        ASSERT_FALSE(r.ok()) << c.method << " " << c.errnum;
        if (c.want) {
            EXPECT_EQ(r.err(), c.want) << c.method << " " << c.errnum << ": " << r.err().Message();
        } else {
            EXPECT_EQ(errnoOf(r.err()), c.errnum) << c.method << ": " << r.err().Message();
        }
        // The pooled buffer came back on this way out too.
        EXPECT_EQ(direntPool().Idle(), std::max<size_t>(idleBefore, 1));
        // The seam counts failed calls too. An Open that failed gave no descriptor, so exactly one
        // Close fewer is expected then.
        EXPECT_EQ(sys.Calls("Close"), sys.Calls("Open") - (std::string(c.method) == "Open" ? 1 : 0))
            << "the directory is closed on every way out";
    }
}

TEST(ReadDirN, LookupFailureOfALinkEndsTheListing) {
    TempDir d;
    writeText(d / "file", "x");
    ASSERT_EQ(::symlink("file", (d / "link").c_str()), 0);
    FaultSyscalls sys;
    // The path part limits the fault to the link. The regular file's kind is known from its
    // record, so the single Stat counted below is the link's.
    sys.Fail("Stat", EIO, "/link");
    auto r = readDir(d.path(), sys);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errnoOf(r.err()), EIO);
    EXPECT_EQ(sys.Calls("Stat"), 1) << "regular entries are never looked up";
}

// Getdents with a small buffer, so that a listing takes many batches.
class SmallBatches : public FaultSyscalls {
  public:
    // Needs a buffer of at least 256 bytes from the caller. The short names used here take 24
    // bytes a record, so a batch holds at most 10 and 60 files need several calls.
    Result<size_t> Getdents(int fd, std::span<uint8_t> buf, const std::string& n) override {
        return FaultSyscalls::Getdents(fd, buf.first(256), n);
    }
};

TEST(ReadDirN, CountCapsTheList) {
    TempDir d;
    for (int i = 0; i < 60; i++) writeText(d / ("f" + std::to_string(i)), "");
    struct Case {
        int count;
        size_t want;
    };
    // Zero and negative counts both mean no limit; 59, 60 and 100 sit just below, at and above the
    // number of files.
    for (const auto& c :
         {Case{-1, 60}, Case{0, 60}, Case{1, 1}, Case{7, 7}, Case{59, 59}, Case{60, 60}, Case{100, 60}}) {
        for (bool small : {false, true}) {
            SmallBatches smallSys;
            FSSyscalls& sys = small ? static_cast<FSSyscalls&>(smallSys) : osFS();
            auto r = readDirN(d.path(), c.count, sys);
            ASSERT_TRUE(r.ok()) << r.err().Message();
            EXPECT_EQ(r->size(), c.want) << "count " << c.count << (small ? " in small batches" : "");
            auto s = sorted(*r);
            // In a sorted list equal names are neighbours, so this finds an entry repeated across
            // two batches.
            EXPECT_EQ(std::adjacent_find(s.begin(), s.end()), s.end()) << "no name twice";
        }
    }
    // A capped listing stops reading once it has enough.
    SmallBatches sys;
    ASSERT_TRUE(readDirN(d.path(), 1, sys).ok());
    EXPECT_EQ(sys.Calls("Getdents"), 1);
}

TEST(ParseDirents, AppliesTheEntryRules) {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "realdir").c_str(), 0755), 0);
    writeText(d / "realfile", "x");
    ASSERT_EQ(::mkfifo((d / "realfifo").c_str(), 0644), 0);

    std::vector<uint8_t> batch;
    addRecord(batch, 1, DT_DIR, ".");
    addRecord(batch, 2, DT_DIR, "..");
    addRecord(batch, 0, DT_REG, "deleted");
    addRecord(batch, 3, DT_DIR, "dir");
    addRecord(batch, 4, DT_REG, "file");
    addRecord(batch, 5, DT_FIFO, "pipe");
    addRecord(batch, 6, DT_CHR, "chr");
    addRecord(batch, 7, DT_BLK, "blk");
    addRecord(batch, 8, DT_SOCK, "sock");
    addRecord(batch, 9, DT_WHT, "whiteout");
    // Records of unknown type are looked up on disk, so these names need real files behind them.
    // "dir" and "file" above do not exist there and are listed on the strength of their type
    // alone.
    addRecord(batch, 10, DT_UNKNOWN, "realdir");
    addRecord(batch, 11, DT_UNKNOWN, "realfile");
    addRecord(batch, 12, DT_UNKNOWN, "realfifo");
    addRecord(batch, 13, DT_UNKNOWN, "gone");
    addRecord(batch, 14, DT_LNK, "gonelink");

    auto r = parseDirents(d.path(), batch);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    // Compared unsorted, as the parser keeps the order of the batch.
    EXPECT_EQ(*r, (std::vector<std::string>{"dir/", "file", "realdir/", "realfile"}));
}

TEST(ParseDirents, RefusesARecordThatDoesNotFit) {
    std::vector<uint8_t> batch;
    addRecord(batch, 1, DT_REG, "a");
    addRecord(batch, 2, DT_REG, "bbbbbbbbbbbb");
    // The records are 24 and 32 bytes long, 56 in all. Cutting at 55 leaves the second one byte
    // short, at 30 leaves 6 bytes of its header, and at 10 breaks the first header.
    for (size_t cut : {batch.size() - 1, size_t{30}, size_t{10}}) {
        std::vector<uint8_t> truncated(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(parseDirents("/nonexistent", truncated).ok()) << cut;
    }
    // A length of 0 would never move the parser to the next record, so it must be refused. The
    // inode is set because records with inode 0 are skipped as deleted.
    std::vector<uint8_t> zeroLen(24, 0);
    zeroLen[0] = 1;  // an inode, and a record length of 0
    EXPECT_FALSE(parseDirents("/nonexistent", zeroLen).ok());
    EXPECT_TRUE(parseDirents("/nonexistent", {}).ok());
}

// Without a zero byte the result is the full length, so it can be used as an end position in
// either case.
TEST(Clen, FindsTheFirstZeroByte) {
    struct Case {
        std::vector<uint8_t> b;
        size_t want;
    };
    const Case cases[] = {
        {{}, 0},
        {{0}, 0},
        {{'a', 'b', 0, 'c', 0}, 2},
        {{'a', 'b', 'c'}, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(clen(c.b), c.want);
}

}  // namespace
}  // namespace vorex
