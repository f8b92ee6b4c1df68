/*
 * Checks the directory-walk iterator and its two helpers against small in-memory trees, with no
 * drive involved. The lambdas stand in for a drive's listing and for its object check, and record
 * what the iterator asks of them. The last test walks one tree through two listers: one returns
 * final names, the other marks some directory entries undecided and leaves them to a callback
 * during the walk. Both walks must return the same entries in the same order.
 */
#include "cmd/storage/tree_walk_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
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
    // An empty prefix keeps the whole list, and a prefix equal to an entry keeps that entry: "x"
    // keeps "x" itself as well as "xy/" and "xz".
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
    // The walk is recursive, so "b/" is replaced by its children, while "e/" lists nothing and is
    // returned itself. The "!" suffix shows the end flag, which must be on the last entry alone.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b/c", "b/d", "e/!"}));
    EXPECT_EQ(listed, (std::vector<std::string>{"", "b/", "e/"}));
    // A finished iterator returns nothing and lists nothing more, so the count stays at the three
    // directories already listed.
    EXPECT_FALSE(it.Next(list));
    EXPECT_EQ(listed.size(), 3u);
}

// A name such as "a/" may turn out to be the object "a", which can sort elsewhere. Bytes below '/'
// such as '!', '-' and '.' put a neighbour between the two forms, whereas '0' sorts after '/' and
// does not.
TEST(DeferableLeaf, OnlyWhereNoEntrySortsBetweenTheTwoForms) {
    struct Case {
        std::vector<std::string> sorted;
        size_t i;
        bool want;
    };
    const std::vector<Case> cases = {
        {{"a/"}, 0, true},
        {{"a", "b/"}, 1, true},
        {{"a-b", "a/"}, 1, false},  // "a" < "a-b" < "a/"
        {{"a!", "a/"}, 1, false},
        {{"a.", "a/"}, 1, false},
        {{"a-b/", "a/"}, 1, false},  // the entry before may be undecided itself
        {{"a/", "ab/"}, 1, true},    // "ab" sorts after both forms of "a"
        {{"a", "a0/"}, 1, true},
        {{"ab", "b/"}, 1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeferableLeaf(c.sorted, c.i), c.want) << c.sorted[c.i];
    }
}

// A tree whose objects are directories, as on a drive: the walk over a
// lister that leaves objects undecided gives what the walk over the decided
// lister gives, for every marker and prefix, and asks only about entries
// after the marker.
TEST(TreeWalkIter, UndecidedEntriesWalkAsDecidedOnes) {
    struct entry {
        std::string name;
        char kind;  // 'o' object, 'd' prefix directory, 'f' plain file
    };
    // Several names are picked for their order: "a" with "a-b", "e" with "e!x", "f" with "f-" and
    // "y" with "y.z" change places depending on whether the first carries a slash. "h/" covers an
    // empty directory, and "p" an entry that has no directory form.
    const std::map<std::string, std::vector<entry>> tree = {
        {"",
         {{"a", 'o'}, {"a-b", 'o'}, {"c", 'o'}, {"d", 'd'}, {"e", 'o'}, {"e!x", 'o'}, {"f", 'd'}, {"f-", 'o'},
          {"g", 'o'}, {"h", 'd'}, {"p", 'f'}}},
        {"d/", {{"x", 'o'}, {"y", 'd'}, {"y.z", 'o'}}},
        {"d/y/", {{"z", 'o'}}},
        {"f/", {{"k", 'o'}}},
        {"h/", {}},
    };
    auto kindOf = [&](const std::string& full) {
        // full is "dir/name/" for a directory entry
        std::string path = full.substr(0, full.size() - 1);
        // For "d/y/" the path is "d/y", which splits into the directory "d/" and the name "y"; a
        // top-level "a/" gets the directory "".
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        for (const auto& e : tree.at(dir)) {
            if (e.name == name) return e.kind;
        }
        ADD_FAILURE() << "no entry " << full;
        return 'd';
    };
    const ListDirFunc decided = [&](const std::string&, const std::string& dir, const std::string& p) {
        std::vector<std::string> out;
        auto it = tree.find(dir);
        if (it == tree.end()) return out;
        // The slash is settled before sorting, so this order is the reference for the other
        // lister.
        for (const auto& e : it->second) out.push_back(e.kind == 'd' ? e.name + "/" : e.name);
        std::sort(out.begin(), out.end());
        return filterMatchingPrefix(out, p);
    };
    std::set<std::string> asked;
    const ListDirDeferFunc deferred = [&](const std::string&, const std::string& dir, const std::string& p) {
        DirListing out;
        auto it = tree.find(dir);
        if (it == tree.end()) return out;
        std::vector<std::string> raw;
        for (const auto& e : it->second) raw.push_back(e.kind == 'f' ? e.name : e.name + "/");
        std::sort(raw.begin(), raw.end());
        raw = filterMatchingPrefix(raw, p);
        std::vector<std::pair<std::string, bool>> listed;
        for (size_t i = 0; i < raw.size(); i++) {
            const bool dirForm = raw[i].back() == '/';
            // An entry is left undecided only where its final form cannot change the order.
            // Otherwise its kind is looked up here through kindOf, which bypasses the asked set,
            // so only the iterator's own questions are counted.
            if (dirForm && DeferableLeaf(raw, i)) {
                listed.push_back({raw[i], true});
            } else if (dirForm && kindOf(dir + raw[i]) == 'o') {
                listed.push_back({raw[i].substr(0, raw[i].size() - 1), false});
            } else {
                listed.push_back({raw[i], false});
            }
        }
        // Dropping a slash can move a name: raw "a-b/", "a/" becomes "a-b/", "a", which must be
        // sorted to "a", "a-b/". Sorting pairs keeps each flag with its name.
        std::sort(listed.begin(), listed.end());
        for (auto& [name, undecided] : listed) {
            out.entries.push_back(name);
            out.undecided.push_back(undecided);
        }
        return out;
    };
    // The least name the walk may ask about: the marker's directory, as the
    // iterator takes it (relative to the prefix's directory).
    std::string least;
    // With prefix "d/y" and marker "d/y/z", the directory is "d/" and the rest "y/z" is cut to
    // "y/", giving "d/y/". The cut keeps the slash because the marker's own directory may still
    // need deciding.
    auto leastOf = [](const std::string& prefix, const std::string& m) {
        const size_t s = prefix.rfind('/');
        const std::string dir = s == std::string::npos ? "" : prefix.substr(0, s + 1);
        std::string rel = m.compare(0, dir.size(), dir) == 0 ? m.substr(dir.size()) : m;
        if (const size_t slash = rel.find('/'); slash != std::string::npos) rel.resize(slash + 1);
        return dir + rel;
    };
    // Reads least and asked by reference, so both must be set for the current marker before the
    // deferred walk starts.
    const IsObjectFunc isObject = [&](const std::string& full) {
        EXPECT_GE(full, least) << "asked about " << full << " before the marker";
        EXPECT_TRUE(asked.insert(full).second) << "asked twice about " << full;
        return kindOf(full) == 'o';
    };
    // Takes the iterator by value and drains it, keeping the names but not the end flags.
    auto walk = [](TreeWalkIter it, auto&& next) {
        std::vector<std::string> got;
        while (auto r = next(it)) got.push_back(r->entry);
        return got;
    };
    for (bool recursive : {true, false}) {
        for (const std::string prefix : {"", "d/", "d/y", "e", "f", "a-"}) {
            auto all = walk(TreeWalkIter("b", prefix, "", recursive), [&](TreeWalkIter& it) { return it.Next(decided); });
            // The fixed markers include ones that match no entry, such as "e!" between "e" and
            // "e!x", and "zz" past the end. Adding the full walk's results also resumes after each
            // real entry.
            std::vector<std::string> markers = {"", "a-a", "e", "e!", "f-0", "d/", "d/y/", "d/y-", "zz"};
            markers.insert(markers.end(), all.begin(), all.end());
            for (const auto& m : markers) {
                least = leastOf(prefix, m);
                asked.clear();
                auto want =
                    walk(TreeWalkIter("b", prefix, m, recursive), [&](TreeWalkIter& it) { return it.Next(decided); });
                auto got = walk(TreeWalkIter("b", prefix, m, recursive),
                                [&](TreeWalkIter& it) { return it.Next(deferred, isObject); });
                EXPECT_EQ(got, want) << "recursive " << recursive << " prefix " << prefix << " marker " << m;
            }
        }
    }
}

}  // namespace
}  // namespace vorex
