/*
 * Checks the storage error values and the conversion of stat mode words to FileMode. Two tests
 * walk tables of inputs and expected results, while the others probe how errors compare, unwrap
 * and classify. The error constants are the only state the tests have in common and are only read,
 * so the tests can run in any order.
 */
#include "cmd/storage/storage_errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/storage/storage_datatypes.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {
namespace {

TEST(DriveErrors, ExactTexts) {
    struct Case {
        Error err;
        // Held as std::string because two rows append a URL constant to their text, so a changed
        // URL needs no edit here.
        std::string text;
    } cases[] = {
        {errDiskNotFound, "disk not found"},
        {errFaultyDisk, "disk is faulty"},
        {errFaultyRemoteDisk, "remote disk is faulty"},
        {errDiskFull, "disk path full"},
        {errDiskAccessDenied, "disk access denied"},
        {errDiskTooSmall, "The disk size is less than the minimum threshold"},
        {errVolumeExists, "volume already exists"},
        {errVolumeNotFound, "volume not found"},
        {errVolumeNotEmpty, "volume is not empty"},
        {errVolumeAccessDenied, "volume access denied"},
        {errFileNotFound, "file not found"},
        {errFileAccessDenied, "file access denied"},
        {errFileNameTooLong, "file name too long"},
        {errNotRegularFile, "not of regular file type"},
        {errTooManyOpenFiles, "too many open files"},
        {errParentIsFile, "parent is a file"},
        {errLessData, "less data available than what was requested"},
        {errMoreData, "more data was sent than what was advertised"},
        {errCrossDeviceRename, "Rename across devices not allowed, please fix your backend configuration"},
        {errUnexpected, std::string("Unexpected error, please report this issue at ") + kIssueTrackerURL},
        {errInvalidArguments, "Invalid arguments specified"},
        {errCorruptedFormat,
         std::string("corrupted backend format, please join ") + kSupportChatURL + " for assistance"},
        {errUnformattedDisk, "unformatted disk found"},
    };
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every text that differs.
    for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

TEST(DriveErrors, CompareByIdentityNotText) {
    // Carries the same text as errFileNotFound but is created separately, so an equality based on
    // messages would fail the next check.
    Error lookalike = Error::New("file not found");
    EXPECT_NE(lookalike, errFileNotFound);
    EXPECT_EQ(errFileNotFound, errFileNotFound);
    EXPECT_NE(errFileNotFound, errVolumeNotFound);
    // Wrapping adds context yet keeps the cause reachable: Is finds errFileNotFound beneath "open
    // a/b".
    EXPECT_TRUE(Is(Wrap("open a/b", errFileNotFound), errFileNotFound));
}

TEST(DriveErrors, OfflineSet) {
    EXPECT_TRUE(IsOfflineDiskError(errDiskNotFound));
    EXPECT_TRUE(IsOfflineDiskError(errFaultyDisk));
    EXPECT_TRUE(IsOfflineDiskError(errFaultyRemoteDisk));
    EXPECT_FALSE(IsOfflineDiskError(errDiskFull));
    // Matching text is not enough to count as offline; the value must be errDiskNotFound itself.
    EXPECT_FALSE(IsOfflineDiskError(Error::New("disk not found")));
    // A default-constructed Error must not count as offline either.
    EXPECT_FALSE(IsOfflineDiskError(Error()));
}

TEST(HashMismatchError, TextAndKind) {
    Error err = HashMismatchError("ab", "cd");
    EXPECT_EQ(err.Message(), "Bitrot verification mismatch - expected ab, received cd");
    const auto* h = err.As<HashMismatchError>();
    // ASSERT ends the test here on a failed cast, before h is dereferenced below.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Expected, "ab");
    EXPECT_EQ(h->Computed, "cd");
    EXPECT_EQ(err.Kind(), "HashMismatchError");
}

TEST(FileMode, FromStat) {
    struct Case {
        // File type bits combined with permission bits, as in st_mode. A character device expects
        // both ModeDevice and ModeCharDevice, a block device ModeDevice alone.
        uint32_t st;
        FileMode want;
    } cases[] = {
        {S_IFREG | 0644, 0644},
        {S_IFDIR | 0755, ModeDir | 0755},
        {S_IFLNK | 0777, ModeSymlink | 0777},
        {S_IFIFO | 0600, ModeNamedPipe | 0600},
        {S_IFSOCK | 0600, ModeSocket | 0600},
        {S_IFCHR | 0666, ModeDevice | ModeCharDevice | 0666},
        {S_IFBLK | 0660, ModeDevice | 0660},
    };
    // Octal output keeps the permission digits readable in a failure, for example 755 at the end
    // of a directory's mode.
    for (const auto& c : cases) EXPECT_EQ(FileModeFromStat(c.st), c.want) << std::oct << c.st;
    FileInfo dir;
    dir.Mode = FileModeFromStat(S_IFDIR | 0700);
    EXPECT_TRUE(dir.IsDir());
}

}  // namespace
}  // namespace vorex
