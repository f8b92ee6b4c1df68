#include "cmd/storage/tree_walk_iter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vorex {
namespace {

TEST(FilterMatchingPrefix, KeepsEntriesWithThePrefix) {
    struct Case {
        std::vector<std::string> in;
        std::string prefix;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"a", "ab", "b", "bc", "c/"}, "b", {"b", "bc"}},
        {{"a", "b/"}, "", {"a", "b/"}},
        {{"a", "b"}, "z", {}},
        {{}, "a", {}},
        {{"x", "xy/", "xz"}, "x", {"x", "xy/", "xz"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filterMatchingPrefix(c.in, c.prefix), c.want) << c.prefix;
    }
}

// The iterator stops after any entry and goes on where it stopped, listing
// each directory once, with the bucket it was made for.
TEST(TreeWalkIter, StepsOneEntryAtATimeListingEachDirectoryOnce) {
    const std::map<std::string, std::vector<std::string>> dirs = {
        {"", {"a", "b/", "e/"}}, {"b/", {"c", "d"}}, {"e/", {}}};
    std::vector<std::string> listed;
    const ListDirFunc list = [&](const std::string& bucket, const std::string& dir, const std::string& p) {
        EXPECT_EQ(bucket, "bucket");
        listed.push_back(dir);
        return filterMatchingPrefix(dirs.at(dir), p);
    };
    TreeWalkIter it("bucket", "", "", true);
    std::vector<std::string> got;
    while (auto r = it.Next(list)) got.push_back(r->entry + (r->end ? "!" : ""));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b/c", "b/d", "e/!"}));
    EXPECT_EQ(listed, (std::vector<std::string>{"", "b/", "e/"}));
    EXPECT_FALSE(it.Next(list));
    EXPECT_EQ(listed.size(), 3u);
}

}  // namespace
}  // namespace vorex
