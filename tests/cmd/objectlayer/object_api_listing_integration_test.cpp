// The generic listing over a real directory tree, read through a local drive.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cmd/objectlayer/object_api_listing.h"
#include "cmd/storage/posix.h"
#include "fake_object_layer.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

// The tree holds 3 x 700 files, one file at the top and one empty directory, 2102 entries in all.
// Pages of 1000 therefore come out as 1000, 1000 and 102.
TEST(ListObjectsIntegration, PagesOfARealTree) {
    std::string tmpl = (fs::temp_directory_path() / "vorex-listing-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    // A failed ASSERT returns from the test body, so the scratch tree is removed by a destructor.
    // The guard is declared before the drive and thus runs after the drive is gone. Passing an
    // error_code makes a failed removal silent instead of throwing.
    struct cleanup {
        fs::path p;
        ~cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } guard{root};

    PosixOptions o;
    o.isMountPoint = [](const std::string&) { return true; };  // no usage crawl
    auto drive = newPosix((root / "drive").string(), o);
    ASSERT_TRUE(drive.ok()) << drive.err().Message();
    ASSERT_FALSE((*drive)->MakeVol("bucket"));

    std::vector<std::string> objects;
    for (int d = 0; d < 3; ++d) {
        for (int i = 0; i < 700; ++i)
            objects.push_back("dir" + std::to_string(d) + "/obj" + std::to_string(1000 + i));
    }
    objects.push_back("top");
    for (const auto& name : objects) {
        fs::path p = root / "drive" / "bucket" / name;
        fs::create_directories(p.parent_path());
        // The content is the object's own name, which lets the size check below compare against
        // the name's length.
        std::ofstream(p) << name;
    }
    fs::create_directories(root / "drive" / "bucket" / "empty");
    objects.push_back("empty/");  // a directory the lookup does not know: a common prefix
    std::sort(objects.begin(), objects.end());

    posix& disk = **drive;
    ListDirFunc listDir = [&disk](const std::string& bucket, const std::string& dir,
                                  const std::string& prefix) {
        // A listing error becomes an empty list, so it would show up as missing names in the
        // comparison with `objects`. The sort makes the walk independent of the order in which the
        // drive returns entries.
        auto entries = disk.ListDir(bucket, dir, -1, "");
        if (!entries.ok()) return std::vector<std::string>{};
        std::sort(entries->begin(), entries->end());
        return filterMatchingPrefix(std::move(*entries), prefix);
    };
    ObjectInfoFunc info = [&disk](const Context&, const std::string& bucket,
                                  const std::string& name) -> Result<ObjectInfo> {
        auto fi = disk.StatFile(bucket, name);
        if (!fi.ok()) return fi.err();
        ObjectInfo oi;
        oi.Bucket = bucket;
        oi.Name = name;
        oi.Size = fi->Size;
        oi.ModTime = fi->ModTime;
        return oi;
    };
    objtest::FakeObjectLayer obj;
    ManualClock clock;
    TreeWalkPool pool(globalLookupTimeout, clock);

    // Recursive: every entry once, in order, in pages of 1000.
    std::vector<std::string> got;
    std::string marker;
    int pages = 0;
    // The break skips the increment, so `pages` counts only the truncated pages: 2 when three
    // pages were read.
    for (;; ++pages) {
        auto page = listObjects(Context::Background(), obj, "bucket", "", marker, "", 1000, pool, listDir,
                                info, {info});
        ASSERT_TRUE(page.ok()) << page.err().Message();
        for (const auto& oi : page->Objects) {
            got.push_back(oi.Name);
            // The empty directory also arrives in Objects when no delimiter is given. It has no
            // name-sized content, so the size check is kept to files.
            if (!oi.IsDir) {
                EXPECT_EQ(oi.Size, static_cast<int64_t>(oi.Name.size()));
            }
        }
        if (!page->IsTruncated) break;
        marker = page->NextMarker;
    }
    EXPECT_EQ(got, objects);
    EXPECT_EQ(pages, 2);

    // One level with "/".
    auto level =
        listObjects(Context::Background(), obj, "bucket", "", "", "/", 1000, pool, listDir, info, {info});
    ASSERT_TRUE(level.ok());
    EXPECT_EQ(level->Prefixes, (std::vector<std::string>{"dir0/", "dir1/", "dir2/", "empty/"}));
    ASSERT_EQ(level->Objects.size(), 1u);
    EXPECT_EQ(level->Objects[0].Name, "top");
}

}  // namespace
}  // namespace vorex
