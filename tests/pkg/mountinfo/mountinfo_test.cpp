/*
 * Checks the reading of mount tables in the /proc/mounts format and the rule that an export path
 * must have no mounts below it. readProcMounts and parseMountFrom turn a file or a reader into a
 * list of mounts, checkCrossMounts tests one path against such a list, and checkCrossDevice reads
 * a table and tests several paths. These run mainly on fixture files and in-memory text, so the
 * host's own mounts do not matter. The last two tests look at the live system and skip what it
 * cannot show.
 */
#include "pkg/mountinfo/mountinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes_reader.h"

namespace vorex::mountinfo {
namespace {

// Without VOREX_SOURCE_DIR the path is relative, so the tests must then run from the source root.
std::string fixture(const std::string& name) {
    const char* src = std::getenv("VOREX_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/pkg/mountinfo/testdata/" + name;
}

// For text that should parse. A failure is recorded and an empty table returned, so the caller
// goes on to its own checks without reading a failed result.
mountInfos parse(const std::string& text) {
    io::StringReader r(text);
    auto m = parseMountFrom(r);
    EXPECT_TRUE(m.ok()) << m.err().Message();
    return m.ok() ? *m : mountInfos{};
}

TEST(ParseMountFrom, ReadsTheFixtureTable) {
    auto m = readProcMounts(fixture("mounts"));
    ASSERT_TRUE(m.ok()) << m.err().Message();
    ASSERT_EQ(m->size(), 7u);
    const mountInfo& root = (*m)[0];
    EXPECT_EQ(root.Device, "/dev/sda1");
    EXPECT_EQ(root.Path, "/");
    EXPECT_EQ(root.FSType, "ext4");
    // Options are split at the commas. Freq and Pass stay text even though they have to be numbers
    // to be accepted.
    EXPECT_EQ(root.Options, (std::vector<std::string>{"rw", "relatime", "errors=remount-ro"}));
    EXPECT_EQ(root.Freq, "0");
    EXPECT_EQ(root.Pass, "1");
    EXPECT_EQ(root.String(), "/");
    EXPECT_EQ((*m)[3].Path, "/data/disk1");
}

TEST(ParseMountFrom, RefusesMalformedTables) {
    struct Case {
        const char* file;
        std::string want;
    };
    // The field count error quotes the whole line with its newline, which is why the expected text
    // ends in one.
    const Case cases[] = {
        {"mounts_five_fields", "wrong number of fields (expected 6, got 5): /dev/sdb1 /data xfs rw 0\n"},
        {"mounts_bad_freq", "strconv.Atoi: parsing \"x\": invalid syntax"},
    };
    for (const auto& c : cases) {
        auto m = readProcMounts(fixture(c.file));
        ASSERT_FALSE(m.ok()) << c.file;
        EXPECT_EQ(m.err().Message(), c.want) << c.file;
    }
    io::StringReader r("a /b c d 0 y\n");  // the Pass field is checked too
    auto m = parseMountFrom(r);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.err().Message(), "strconv.Atoi: parsing \"y\": invalid syntax");
}

TEST(ParseMountFrom, LastLineWithoutNewlineIsNotUsed) {
    auto m = readProcMounts(fixture("mounts_no_final_newline"));
    ASSERT_TRUE(m.ok()) << m.err().Message();
    // The unfinished line is dropped without an error, which holds only when the input ends
    // normally; a failed read is treated differently below.
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ((*m)[0].Path, "/");
    EXPECT_TRUE(parse("").empty());
}

TEST(ParseMountFrom, LongTablesCrossTheBuffer) {
    std::string table;
    // Ten lines of 28 bytes, 90 of 30 and 400 of 32 make 15,780 bytes. A line split between two
    // reads has to be joined again, or the count or the last path would be wrong.
    for (int i = 0; i < 500; i++)
        table += "/dev/sd" + std::to_string(i) + " /mnt/" + std::to_string(i) + " ext4 rw 0 0\n";
    auto m = parse(table);
    ASSERT_EQ(m.size(), 500u);
    EXPECT_EQ(m[499].Path, "/mnt/499");
}

// Gives its text, then fails instead of ending.
class FailingReader : public io::Reader {
  public:
    explicit FailingReader(std::string text) : text_(std::move(text)) {}
    // Hands out at most p.size() bytes per call and reports the failure only in a call of its own,
    // after the text is used up. Thirty bytes read through an 8-byte span come as 8, 8, 8 and 6,
    // then the error; an empty text fails at once.
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (off_ == text_.size()) return {0, Error::New("read failed")};
        size_t n = std::min(p.size(), text_.size() - off_);
        std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(off_), n, p.begin());
        off_ += n;
        return {n, {}};
    }

  private:
    std::string text_;
    size_t off_ = 0;
};

TEST(ParseMountFrom, ReadFailureEndsInAFieldCountError) {
    // The read stops within a line, after six fields but before the newline, and before any byte.
    // The result is an error each time, even where a good first line was read, and its text is
    // about fields, not "read failed". The number after "got" is left open.
    for (const char* text :
         {"/dev/a / ext4 rw 0 0\n/dev/b /x", "/dev/a / ext4 rw 0 0\n/dev/b /x ext4 rw 0 0", ""}) {
        FailingReader r(text);
        auto m = parseMountFrom(r);
        ASSERT_FALSE(m.ok()) << text;
        EXPECT_TRUE(m.err().Message().starts_with("wrong number of fields (expected 6, got "))
            << m.err().Message();
    }
}

TEST(CheckCrossMounts, RefusesSubMountsOnly) {
    auto m = readProcMounts(fixture("mounts"));
    ASSERT_TRUE(m.ok());
    struct Case {
        std::string path;
        std::string want;  // "" for no error
    };
    // Only mounts strictly below the path count. "/tmp/fs" is a plain prefix of "/tmp/fsmount", so
    // the comparison must respect the "/" boundary. A trailing slash changes nothing but the path
    // quoted in the message.
    const Case cases[] = {
        {"data", "Invalid argument, path (data) is expected to be absolute"},
        {"", "Invalid argument, path () is expected to be absolute"},
        {"/data",
         "Cross-device mounts detected on path (/data) at following locations [/data/disk1]. Export path "
         "should not have any sub-mounts, refusing to start."},
        {"/data/",
         "Cross-device mounts detected on path (/data/) at following locations [/data/disk1]. Export path "
         "should not have any sub-mounts, refusing to start."},
        {"/data/disk1", ""},
        {"/data/disk1/sub", ""},
        {"/tmp/fs", ""},  // /tmp/fsmount is a sibling, not below it
        {"/export", ""},  // the mount at the path itself, written with a "/"
        {"/tmp",
         "Cross-device mounts detected on path (/tmp) at following locations [/tmp/fs /tmp/fsmount]. Export "
         "path "
         "should not have any sub-mounts, refusing to start."},
        {"/srv/disk", ""},
    };
    for (const auto& c : cases) {
        auto err = checkCrossMounts(*m, c.path);
        EXPECT_EQ(err.Message(), c.want) << c.path;
    }
}

TEST(CheckCrossDevice, ChecksEveryPathAgainstTheTable) {
    EXPECT_EQ(checkCrossDevice({"/data/disk1", "/srv"}, fixture("mounts")), Error());
    // Two of these paths would be refused; the error is for "/data", the earlier one, so the list
    // is checked in order and stops at the first failure.
    auto err = checkCrossDevice({"/data/disk1", "/data", "relative"}, fixture("mounts"));
    EXPECT_TRUE(err.Message().starts_with("Cross-device mounts detected on path (/data)")) << err.Message();
    auto missing = checkCrossDevice({"/data"}, fixture("no-such-table"));
    // The system's error number survives, so callers can tell an absent table from a malformed
    // one.
    EXPECT_EQ(errnoOf(missing), ENOENT);
    auto bad = checkCrossDevice({"/data"}, fixture("mounts_five_fields"));
    EXPECT_TRUE(bad.Message().starts_with("wrong number of fields")) << bad.Message();
}

TEST(CheckCrossDevice, ReadsTheProcessMountTable) {
    auto m = readProcMounts(kProcMountsPath);
    if (!m.ok() && errnoOf(m.err()) == ENOENT) GTEST_SKIP() << "no /proc/mounts here";
    ASSERT_TRUE(m.ok()) << m.err().Message();
    EXPECT_FALSE(m->empty());
}

TEST(IsLikelyMountPoint, TellsMountPointsFromPlainDirectories) {
    std::string tmpl = (std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    tmpl += "/vorex-mount-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer,
    // and the name is copied only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(::mkdir((dir + "/plain").c_str(), 0755), 0);
    // The link leads to a directory that is usually a mount point, so following it would give the
    // wrong answer.
    ASSERT_EQ(::symlink("/proc", (dir + "/link").c_str()), 0);

    EXPECT_FALSE(IsLikelyMountPoint(dir + "/plain"));
    EXPECT_FALSE(IsLikelyMountPoint(dir + "/plain/"));
    EXPECT_FALSE(IsLikelyMountPoint(dir + "/link")) << "a link is never a mount point";
    EXPECT_FALSE(IsLikelyMountPoint(dir + "/missing"));

    struct stat proc {
    }, root{};
    // In some environments /proc shares a device with the root or cannot be read; the positive
    // checks run only where the two devices differ.
    if (::stat("/proc", &proc) == 0 && ::stat("/", &root) == 0 && proc.st_dev != root.st_dev) {
        EXPECT_TRUE(IsLikelyMountPoint("/proc"));
        EXPECT_TRUE(IsLikelyMountPoint("/proc/"));
    }
    std::error_code ec;
    // Removes the link itself without following it into /proc. With the error code argument, a
    // failed cleanup does not throw.
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vorex::mountinfo
