/*
 * Starts a set of cache drives from temporary folders and checks the format record that each one
 * keeps: its own UUID, the ordered list of all drive UUIDs, and the version and format names.
 * loadAndValidateCacheFormat writes these records when no drive has one, and otherwise reads them
 * and compares them with the configured paths. The tests format drives first, then damage, remove
 * or edit a record and start again. A mismatch must stop the start, and a drive that lacks a
 * usable record must not be formatted behind the back of the others.
 */
#include "cmd/cache/cache_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/io.h"
#include "cmd/cache/cache_test_util.h"

namespace vorex {
namespace {

using testing::CacheDrives;
using testing::readFile;
using testing::writeFile;

// One context for the whole run; being static, it can be returned by reference.
const Context& bg() {
    static const Context ctx = Context::Background();
    return ctx;
}

// Reads the record from disk without going through the loader, so tests can compare the loader's
// result with what was really written. On failure it records the error and returns an empty
// record, since a fatal assertion is not possible in a function that returns a value.
formatCacheV1 readFormat(const std::string& path) {
    auto f = formatMetaCacheV1(io::AsBytes(readFile(path)));
    EXPECT_TRUE(f.ok()) << path << ": " << (f.ok() ? "" : f.err().Message());
    return f.ok() ? *f : formatCacheV1{};
}

TEST(CacheFormat, FreshDrivesGetTheirOwnUUIDAndOneDriveList) {
    CacheDrives d(3);
    auto formats = loadAndValidateCacheFormat(bg(), d.paths);
    ASSERT_TRUE(formats.ok()) << formats.err().Message();
    ASSERT_EQ(formats->size(), 3u);

    std::vector<std::string> uuids;
    for (size_t i = 0; i < 3; i++) {
        const formatCacheV1 f = readFormat(d.formatFile(i));
        EXPECT_EQ(f.Version, "1");
        EXPECT_EQ(f.Format, "cache");
        EXPECT_EQ(f.ID, "");
        EXPECT_EQ(f.Cache.Version, "1");
        EXPECT_EQ(f.Cache.DistributionAlgo, "CRCMOD");
        EXPECT_EQ(f.Cache.Disks.size(), 3u);
        ASSERT_TRUE((*formats)[i].has_value());
        // The returned record must agree with the file, not merely be valid by itself.
        EXPECT_EQ((*formats)[i]->Cache.This, f.Cache.This);
        uuids.push_back(f.Cache.This);
        struct stat st {};
        ASSERT_EQ(::stat(d.formatFile(i).c_str(), &st), 0);
        // The mask drops the file type bits, leaving the permissions: read and write for the
        // file's owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_NE(uuids[0], uuids[1]);
    EXPECT_NE(uuids[1], uuids[2]);
    // Each drive stores the same list in the order of the configured paths. The swapped-path check
    // below relies on that order.
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(readFormat(d.formatFile(i)).Cache.Disks, uuids) << i;

    // Key order as written, then a second start reads the same records back.
    const std::string text = readFile(d.formatFile(0));
    // rfind with position 0 can only match at the start, which makes this a prefix test. It pins
    // the key order as well as the values.
    EXPECT_EQ(text.rfind(R"({"version":"1","format":"cache","id":"","cache":{"version":"1","this":")", 0), 0u)
        << text;
    EXPECT_NE(text.find(R"(],"distributionAlgo":"CRCMOD"}})"), std::string::npos) << text;
    // The second start must find the existing records and keep their UUIDs; newly generated ones
    // would fail the comparison.
    auto again = loadAndValidateCacheFormat(bg(), d.paths);
    ASSERT_TRUE(again.ok()) << again.err().Message();
    for (size_t i = 0; i < 3; i++) EXPECT_EQ((*again)[i]->Cache, (*formats)[i]->Cache);
}

// Each case spoils a good state in one way and expects the exact message.
TEST(CacheFormat, StartFailures) {
    // Each case prepares formatted drives and returns the configured list.
    struct Case {
        const char* name;
        // The returned list may differ from the drives' own order, as it does for the swapped
        // paths.
        std::function<std::vector<std::string>(CacheDrives&)> setup;
        // Computed after the setup has run, because the UUIDs in some messages are not known
        // before formatting.
        std::function<std::string(CacheDrives&)> want;
    };
    // The assertion leaves only this lambda when it fails, not the whole test.
    auto formatAll = [](CacheDrives& d) { ASSERT_TRUE(loadAndValidateCacheFormat(bg(), d.paths).ok()); };
    // Changes one field of a valid record and writes it back, so the file still decodes and the
    // failure comes from validation.
    auto rewrite = [](CacheDrives& d, size_t i, const std::function<void(formatCacheV1&)>& change) {
        formatCacheV1 f = readFormat(d.formatFile(i));
        change(f);
        writeFile(d.formatFile(i), encodeFormatCacheV1(f));
    };
    const Case cases[] = {
        {"swapped paths",
         [&](CacheDrives& d) {
             formatAll(d);
             // The drive now at position 0 holds the UUID listed at position 1, which is where the
             // 0:1 in the message comes from.
             return std::vector<std::string>{d.paths[1], d.paths[0]};
         },
         [](CacheDrives& d) {
             const std::string u = readFormat(d.formatFile(1)).Cache.This;
             return "UUID on positions 0:1 do not match with , expected " + u + " got " + u;
         }},
        {"version 2",
         [&](CacheDrives& d) {
             formatAll(d);
             rewrite(d, 1, [](formatCacheV1& f) { f.Version = "2"; });
             return d.paths;
         },
         [](CacheDrives&) { return std::string("Unsupported version of cache format [2] found"); }},
        {"other format",
         [&](CacheDrives& d) {
             formatAll(d);
             rewrite(d, 0, [](formatCacheV1& f) { f.Format = "xl"; });
             return d.paths;
         },
         [](CacheDrives&) { return std::string("Unsupported cache format [xl] found"); }},
        {"cache version 3",
         [&](CacheDrives& d) {
             formatAll(d);
             rewrite(d, 0, [](formatCacheV1& f) { f.Cache.Version = "3"; });
             return d.paths;
         },
         [](CacheDrives&) { return std::string("Unsupported Cache backend format found [3]"); }},
        {"a fresh third drive",
         [&](CacheDrives& d) {
             formatAll(d);
             // The two formatted records list two drives, but three paths are configured. The new
             // drive is not formatted to make up the difference.
             d.add();
             return d.paths;
         },
         [](CacheDrives&) { return std::string("Expected number of cache drives 2 , got  3"); }},
        {"one of two formatted, listing one drive",
         [&](CacheDrives& d) {
             // Formatting the first drive alone writes a list of one, which no longer fits once
             // both paths are configured.
             const std::vector<std::string> first{d.paths[0]};
             EXPECT_TRUE(loadAndValidateCacheFormat(bg(), first).ok());
             return d.paths;
         },
         [](CacheDrives&) { return std::string("Expected number of cache drives 1 , got  2"); }},
        {"different drive lists",
         [&](CacheDrives& d) {
             formatAll(d);
             // Both records still list the same two UUIDs, but in a different order, and that
             // already counts as inconsistent.
             rewrite(d, 1, [](formatCacheV1& f) { std::swap(f.Cache.Disks[0], f.Cache.Disks[1]); });
             return d.paths;
         },
         [](CacheDrives&) { return std::string("inconsistent cache drives found"); }},
        {"own UUID not listed",
         [&](CacheDrives& d) {
             formatAll(d);
             // This UUID is not in the record's own list, so its position is reported as -1.
             rewrite(d, 0, [](formatCacheV1& f) { f.Cache.This = "00000000-0000-0000-0000-000000000000"; });
             return d.paths;
         },
         [](CacheDrives&) {
             return std::string(
                 "UUID on positions 0:-1 do not match with , expected 00000000-0000-0000-0000-000000000000");
         }},
        {"every file damaged",
         [&](CacheDrives& d) {
             formatAll(d);
             // With no record readable, the start fails and does not treat the drives as fresh.
             // Formatting them would replace files that may still matter.
             writeFile(d.formatFile(0), "{");
             writeFile(d.formatFile(1), "not json");
             return d.paths;
         },
         [](CacheDrives&) { return std::string("Cache format files missing on all drives"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New drives for each case, so the damage done by one can't reach the next.
        CacheDrives d(2);
        const auto configured = c.setup(d);
        auto r = loadAndValidateCacheFormat(bg(), configured);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.err().Message(), c.want(d));
    }
}

// One good record is enough to start. The other drive keeps its place in the result as an empty
// entry, so positions still match the configured paths.
TEST(CacheFormat, DriveWithoutUsableFileIsLeftOutNotFormatted) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged file" : "no file");
        CacheDrives d(2);
        ASSERT_TRUE(loadAndValidateCacheFormat(bg(), d.paths).ok());
        if (damaged) {
            writeFile(d.formatFile(1), "{\"version\":");
        } else {
            std::filesystem::remove(d.formatFile(1));
        }
        auto r = loadAndValidateCacheFormat(bg(), d.paths);
        ASSERT_TRUE(r.ok()) << r.err().Message();
        EXPECT_TRUE((*r)[0].has_value());
        EXPECT_FALSE((*r)[1].has_value());
        // Nothing is formatted while another drive has a format file.
        EXPECT_EQ(std::filesystem::exists(d.formatFile(1)), damaged);
        // A single existing file, readable or not, is enough for the set to count as formatted.
        EXPECT_EQ(cacheDrivesUnformatted(d.paths), false);
    }
}

// The first path needs one new folder, the second would need its parent as well. The start fails
// because of the second, but the folder made for the first one stays.
TEST(CacheFormat, MissingDriveFolderIsMadeOneLevelOnly) {
    CacheDrives d(0);
    d.paths.push_back(d.root.path() + "/made");
    d.paths.push_back(d.root.path() + "/no/parent");
    // Folders that don't exist yet count as unformatted, so the start goes on to create them.
    EXPECT_TRUE(cacheDrivesUnformatted(d.paths));
    auto r = loadAndValidateCacheFormat(bg(), d.paths);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::filesystem::exists(d.paths[0]));
    EXPECT_FALSE(std::filesystem::exists(d.paths[1]));
}

// Calls the writer directly, without the loader's check for existing files in front of it. Even
// content that is no valid record has to stay as it is.
TEST(CacheFormat, ExistingContentIsNotOverwritten) {
    CacheDrives d(1);
    writeFile(d.formatFile(0), "kept");
    auto fresh = newFormatCacheV1(d.paths);
    ASSERT_FALSE(createFormatCache(d.formatFile(0), fresh[0]));
    EXPECT_EQ(readFile(d.formatFile(0)), "kept");
}

// Unknown keys are skipped, keys may come in any order and null leaves the cache part empty, but a
// value of the wrong type is refused. The long run of opening brackets must end in an error and
// not use up the stack.
TEST(CacheFormat, Decoding) {
    const std::string good =
        R"({"version":"1","format":"cache","id":"","cache":{"version":"1","this":"a","disks":["a","b"],"distributionAlgo":"CRCMOD"}})";
    struct Case {
        std::string in;
        bool ok;
        std::vector<std::string> disks;
    };
    const Case cases[] = {
        {good, true, {"a", "b"}},
        {good + " trailing bytes", true, {"a", "b"}},  // one value from the start
        {R"({"extra":1,"cache":{"disks":["x"],"more":{}},"version":"1"})", true, {"x"}},
        {R"({"cache":null})", true, {}},
        {R"({"version":1})", false, {}},
        {R"({"cache":[]})", false, {}},
        {R"({"cache":{"disks":"a"}})", false, {}},
        {R"({"cache":{"disks":[1]}})", false, {}},
        {R"([])", false, {}},
        {"", false, {}},
        {std::string(100000, '['), false, {}},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters so that the case with 100000 brackets doesn't flood the output.
        SCOPED_TRACE(c.in.substr(0, 80));
        auto f = formatMetaCacheV1(io::AsBytes(c.in));
        // Fatal, because the value is read below whenever success was expected.
        ASSERT_EQ(f.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(f->Cache.Disks, c.disks);
        }
    }
    auto f = formatMetaCacheV1(io::AsBytes(good));
    ASSERT_TRUE(f.ok());
    // Decoding and encoding again must give the same bytes, so both the key order and the empty id
    // survive.
    EXPECT_EQ(encodeFormatCacheV1(*f), good);
}

// Positions count from 0. A UUID that is missing, or an empty list, gives -1, the same number that
// appears in the start failure for an unlisted UUID.
TEST(CacheFormat, FindCacheDiskIndex) {
    const std::vector<std::string> disks{"a", "b", "c"};
    EXPECT_EQ(findCacheDiskIndex("a", disks), 0);
    EXPECT_EQ(findCacheDiskIndex("c", disks), 2);
    EXPECT_EQ(findCacheDiskIndex("d", disks), -1);
    EXPECT_EQ(findCacheDiskIndex("a", {}), -1);
}

}  // namespace
}  // namespace vorex
