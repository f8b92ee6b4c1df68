/*
 * Checks the disk helpers against the running kernel: file system statistics, root device
 * comparison, direct I/O flags and a short speed measurement. Expected values come from calling
 * statfs, stat and fcntl next to the helper under test, so the tests adapt to the machine they run
 * on. Work that needs files happens in a temporary directory, and the JSON form of the results is
 * checked without touching the disk.
 */
#include "pkg/disk/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testutil/temp_dir.h"

namespace vorex::disk {
namespace {

using testutil::TempDir;

TEST(GetFSType, NamesKnownTypes) {
    struct Case {
        uint64_t type;
        const char* want;
    };
    const Case cases[] = {
        {0x1021994, "TMPFS"},      {0x137d, "EXT"},          {0x4244, "HFS"},
        {0x4d44, "MSDOS"},         {0x52654973, "REISERFS"}, {0x5346544e, "NTFS"},
        {0x58465342, "XFS"},       {0x61756673, "AUFS"},     {0x6969, "NFS"},
        {0xef51, "EXT2OLD"},       {0xEF53, "EXT4"},         {0xf15f, "ecryptfs"},
        {0x794c7630, "overlayfs"}, {0x2fc12fc1, "zfs"},      {0xff534d42, "cifs"},
        {0x9123683e, "UNKNOWN"},   {0, "UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_EQ(getFSType(c.type), c.want) << std::hex << c.type;
}

TEST(GetInfo, MatchesTheFileSystemStatistics) {
    TempDir d;
    auto info = GetInfo(d.path());
    ASSERT_TRUE(info.ok()) << info.err().Message();
    struct statfs s {};
    ASSERT_EQ(::statfs(d.path().c_str(), &s), 0);
    const uint64_t fr = s.f_frsize;
    // Free blocks that ordinary users may not use are left out of the total. With 1000 blocks, 100
    // free and 80 available, 20 are reserved and Total covers 980 blocks.
    EXPECT_EQ(info->Total, (s.f_blocks - (s.f_bfree - s.f_bavail)) * fr);
    EXPECT_LE(info->Free, info->Total);
    EXPECT_EQ(info->Files, s.f_files);
    EXPECT_EQ(info->FSType, getFSType(static_cast<uint64_t>(s.f_type)));
    EXPECT_EQ(info->Usage, 0u);

    struct statfs shm {};
    // Checked only where /dev/shm really is a tmpfs mount, since the machine may have none.
    if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == 0x1021994) {
        EXPECT_EQ(GetInfo("/dev/shm")->FSType, "TMPFS");
    }
}

TEST(GetInfo, MissingPathGivesTheError) {
    auto info = GetInfo("/nonexistent/vorex/path");
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(errnoOf(info.err()), ENOENT);
}

TEST(IsRootDisk, ComparesDevices) {
    auto root = IsRootDisk("/");
    ASSERT_TRUE(root.ok());
    EXPECT_TRUE(*root);
    struct stat proc {
    }, slash{};
    // Meaningful only when /proc is mounted as its own device; otherwise it would share the root's
    // device number.
    if (::stat("/proc", &proc) == 0 && ::stat("/", &slash) == 0 && proc.st_dev != slash.st_dev) {
        EXPECT_FALSE(*IsRootDisk("/proc"));
    }
    EXPECT_EQ(errnoOf(IsRootDisk("/nonexistent/vorex").err()), ENOENT);
}

TEST(DirectIO, OpenAddsAndDisableClearsODirect) {
    TempDir d;
    const std::string file = d.path() + "/f";
    auto fd = OpenFileDirectIO(file, O_WRONLY | O_CREAT, 0644);
    // Some file systems refuse O_DIRECT at open with EINVAL, which says nothing about the helper,
    // so the test is skipped there.
    if (!fd.ok() && errnoOf(fd.err()) == EINVAL) GTEST_SKIP() << "no O_DIRECT on " << d.path();
    ASSERT_TRUE(fd.ok()) << fd.err().Message();
    EXPECT_NE(::fcntl(*fd, F_GETFL) & O_DIRECT, 0);
    EXPECT_EQ(DisableDirectIO(*fd, file), Error());
    EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_DIRECT, 0);
    ::close(*fd);
    // The descriptor number is stale after the close, so the flag call fails and its errno must
    // reach the caller.
    EXPECT_EQ(errnoOf(DisableDirectIO(*fd, file)), EBADF);
}

TEST(GetPerformance, MeasuresAndCleansUp) {
    TempDir d;
    // Neither perf nor run1 exists yet, so the measurement has to create the parents too.
    const std::string scratch = d.path() + "/perf/run1";
    auto p = GetPerformance(scratch);
    EXPECT_EQ(p.Error, "");
    EXPECT_GT(p.WriteSpeed, 0);
    EXPECT_GT(p.ReadSpeed, 0);
    EXPECT_EQ(p.Path, "");
    struct stat st {};
    EXPECT_NE(::stat(scratch.c_str(), &st), 0) << "the scratch directory is removed";
}

TEST(GetPerformance, FailureGoesIntoError) {
    TempDir d;
    const std::string file = d.path() + "/file";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // A regular file stands where a parent directory is needed, so the scratch directory cannot be
    // made and both speeds stay 0.
    auto p = GetPerformance(file + "/perf");
    EXPECT_NE(p.Error, "");
    EXPECT_EQ(p.WriteSpeed, 0);
    EXPECT_EQ(p.ReadSpeed, 0);
}

TEST(Performance, JSONKeysAndOmittedError) {
    Performance p{"/d1", "", 1.5, 2.5};
    nlohmann::ordered_json o = p;
    EXPECT_EQ(o.dump(), R"({"path":"/d1","writeSpeed":1.5,"readSpeed":2.5})");
    p.Error = "boom";
    o = p;
    EXPECT_EQ(o.dump(), R"({"path":"/d1","error":"boom","writeSpeed":1.5,"readSpeed":2.5})");
    nlohmann::json j = p;
    EXPECT_EQ(j["error"], "boom");
    auto back = j.get<Performance>();
    EXPECT_EQ(back.Path, "/d1");
    EXPECT_EQ(back.Error, "boom");
    EXPECT_EQ(back.WriteSpeed, 1.5);
    EXPECT_EQ(back.ReadSpeed, 2.5);
}

}  // namespace
}  // namespace vorex::disk
