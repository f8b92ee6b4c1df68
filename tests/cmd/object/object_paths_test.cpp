/*
 * Pins the exact results of string helpers that join paths, make UUIDs, hash data and strip quotes
 * from ETags. Each test calls them directly and compares with literal values or a fixed format.
 * The tests share no state, so they can run in any order.
 */
#include "cmd/object/object_paths.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "base/hash.h"

namespace vorex {
namespace {

// The joined text is also cleaned: "a/../.." reduces to "..", while ".." at the root is dropped,
// and a path that cancels out becomes ".". Input with no text gives "" instead.
TEST(PathJoin, Table) {
    struct Case {
        std::vector<std::string> in;
        std::string want;
    } cases[] = {
        {{"a/", "b/"}, "a/b/"},
        {{"a", "b"}, "a/b"},
        {{"a", "b/"}, "a/b/"},
        {{"a//b/"}, "a/b/"},
        {{}, ""},
        {{"", ""}, ""},
        {{"", "a"}, "a"},
        {{"/a", "b"}, "/a/b"},
        {{"a", "./b", "../c"}, "a/c"},
        {{"a", "..", ".."}, ".."},
        {{"/", "..", "x"}, "/x"},
        {{"a", ".."}, "."},
        {{"bucket", "dir/", ""}, "bucket/dir"},  // only the last element's slash counts
        {{"a\\b", "c"}, "a\\b/c"},               // only "/" separates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathJoin(c.in), c.want) << testing::PrintToString(c.in);
    }
    EXPECT_EQ(pathJoin("a", "b/"), "a/b/");
    EXPECT_EQ(pathJoin({"x", "y"}), "x/y");
    EXPECT_EQ(pathJoin(), "");
}

TEST(MustGetUUID, VersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        std::string u = mustGetUUID();
        // A fatal check, because the fixed indexes below need 36 characters.
        ASSERT_EQ(u.size(), 36u) << u;
        for (size_t k : {8, 13, 18, 23}) EXPECT_EQ(u[k], '-') << u;
        EXPECT_EQ(u[14], '4') << u;                                               // version
        EXPECT_NE(std::string_view("89ab").find(u[19]), std::string::npos) << u;  // variant
        for (char ch : u) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Digests, KnownValues) {
    // A default string_view has a null data pointer as well as zero length, so this also covers
    // hashing from null.
    EXPECT_EQ(getMD5Hash(std::string_view()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(getMD5Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(getSHA256Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(getSHA256Hash(std::string_view()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    auto sum = getSHA256Sum(AsBytes(abc));
    EXPECT_EQ(HexEncode(sum), getSHA256Hash(abc));
    EXPECT_EQ(HexEncode(getMD5Sum(AsBytes(abc))), getMD5Hash(abc));
}

// The weak-prefix row has its opening quote in the middle, and that goes too, so quotes are not
// just cut from the ends.
TEST(ETagQuotes, Table) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"\"d41d8cd98f00b204e9800998ecf8427e\"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e"},
        {"", ""},
        {"\"\"", ""},
        {"\"\"abc\"\"", "abc"},
        {"\"abc", "abc"},
        {"abc\"", "abc"},
        {"W/\"abc\"", "W/abc"},  // a weak prefix stays
        {"\"5d41402abc4b2a76b9719d911017c592-2\"", "5d41402abc4b2a76b9719d911017c592-2"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimETagQuotes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorex
