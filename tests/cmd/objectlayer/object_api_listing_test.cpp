/*
 * Drives the generic bucket listing over an in-memory tree and checks paging, delimiters, lookup
 * errors and the parking of unfinished walks. Most of the work goes through a fixture that hands
 * listObjects the tree's listing function, a lookup callback and a pool shared by successive
 * calls. A truncated page leaves its walk in the pool, and a request carrying that page's marker
 * picks it up again, so the marker and the order of the calls matter. The count of directory
 * listings served by the tree tells a resumed walk from a new one.
 */
#include "cmd/objectlayer/object_api_listing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"
#include "fake_object_layer.h"
#include "tree_walk_test_util.h"

namespace vorex {
namespace {

using objtest::eventually;
using objtest::FakeObjectLayer;
using objtest::MemTree;

// The single-disk backend's shape: one lookup for objects and directories.
// An empty directory is an object of its own; a full one is a common prefix.
struct listingFixture {
    MemTree tree;
    FakeObjectLayer obj;
    ManualClock clock;
    // The pool is built from the clock, so `clock` must stay declared before it. Members are
    // initialized in declaration order and destroyed in reverse.
    TreeWalkPool pool{globalLookupTimeout, clock};
    std::map<std::string, Error> failures;  // lookups that fail

    ObjectInfoFunc info() {
        return
            [this](const Context&, const std::string& bucket, const std::string& name) -> Result<ObjectInfo> {
                // Injected failures are looked at before the tree, so a name can be listed by the
                // walk and still fail its lookup.
                if (auto it = failures.find(name); it != failures.end()) return it->second;
                if (!tree.HasObject(name)) return errFileNotFound;
                ObjectInfo oi;
                oi.Bucket = bucket;
                oi.Name = name;
                oi.Size = static_cast<int64_t>(name.size());
                return oi;
            };
    }

    Result<ListObjectsInfo> list(const std::string& prefix, const std::string& marker,
                                 const std::string& delimiter, int maxKeys) {
        return listObjects(Context::Background(), obj, "bucket", prefix, marker, delimiter, maxKeys, pool,
                           tree.Func(), info(), {info()});
    }
};

std::vector<std::string> names(const ListObjectsInfo& page) {
    std::vector<std::string> out;
    for (const auto& o : page.Objects) out.push_back(o.Name);
    return out;
}

TEST(ListObjects, PagesByDelimiter) {
    struct Case {
        std::string prefix, marker, delimiter;
        int maxKeys;
        std::vector<std::string> objects, prefixes;
        bool truncated;
        std::string nextMarker;
    };
    // Objects and prefixes count together against maxKeys: with "/" and a limit of 2, "a" and "b/"
    // fill the page and "b/" becomes the next marker. Markers are exclusive, so marker "a"
    // continues at "b/". A limit of 0 gives an empty page that is not truncated, while -1 returns
    // the whole listing.
    const std::vector<Case> cases = {
        // e/ is empty: an object of its own; b/ holds objects: a prefix.
        {"", "", "/", 1000, {"a", "e/"}, {"b/"}, false, ""},
        {"", "", "", 1000, {"a", "b/c", "b/d", "e/"}, {}, false, ""},
        {"b/", "", "/", 1000, {"b/c", "b/d"}, {}, false, ""},
        {"", "a", "/", 1000, {"e/"}, {"b/"}, false, ""},
        {"", "", "/", 2, {"a"}, {"b/"}, true, "b/"},
        {"", "", "", 2, {"a", "b/c"}, {}, true, "b/c"},
        {"", "", "", 0, {}, {}, false, ""},
        {"/", "", "/", 1000, {}, {}, false, ""},
        {"", "", "", -1, {"a", "b/c", "b/d", "e/"}, {}, false, ""},
        // Other delimiters: folded after the prefix, no pool.
        {"", "", "-", 1000, {"y"}, {"x-"}, false, ""},
        {"", "x-", "-", 1000, {"y"}, {}, false, ""},
        {"x", "", "-", 1000, {}, {"x-"}, false, ""},
        {"", "", "-", 1, {}, {"x-"}, true, "x-"},
        {"", "", "c", 1000, {"a", "b/d", "e/", "y"}, {"b/c", "x-1c"}, false, ""},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each row keeps a walk parked by one row from being picked up by
        // another.
        listingFixture f;
        for (const char* p : {"a", "b/c", "b/d", "e/"}) f.tree.Add(p);
        if (c.delimiter != "/" && !c.delimiter.empty()) {
            f.tree = MemTree{"x-1", "x-2", "y"};
            // Names are cut after the first "c": "x-1c" and "x-1cc" both fold into the single
            // prefix "x-1c", and "b/c" turns into a prefix equal to itself.
            if (c.delimiter == "c") f.tree = MemTree{"a", "b/c", "b/d", "e/", "x-1c", "x-1cc", "y"};
        }
        auto page = f.list(c.prefix, c.marker, c.delimiter, c.maxKeys);
        ASSERT_TRUE(page.ok()) << page.err().Message();
        const std::string at = "prefix=" + c.prefix + " marker=" + c.marker + " delimiter=" + c.delimiter +
                               " max=" + std::to_string(c.maxKeys);
        EXPECT_EQ(names(*page), c.objects) << at;
        EXPECT_EQ(page->Prefixes, c.prefixes) << at;
        EXPECT_EQ(page->IsTruncated, c.truncated) << at;
        EXPECT_EQ(page->NextMarker, c.nextMarker) << at;
    }
}

TEST(ListObjects, NextPageResumesTheParkedWalk) {
    listingFixture f;
    f.tree = MemTree{"a", "b/c", "b/d"};
    auto first = f.list("", "", "", 2);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(names(*first), (std::vector<std::string>{"a", "b/c"}));
    EXPECT_TRUE(first->IsTruncated);
    EXPECT_EQ(first->NextMarker, "b/c");
    // The first page ended inside b/, so both the root and b/ have been listed by now. This count
    // is the baseline for the second page.
    const int listed = f.tree.Calls();

    auto second = f.list("", "b/c", "", 2);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(names(*second), (std::vector<std::string>{"b/d"}));
    EXPECT_FALSE(second->IsTruncated);
    EXPECT_EQ(f.tree.Calls(), listed);  // nothing listed again: the walk went on
    // Read to the end: nothing left parked.
    EXPECT_EQ(f.pool.Release(listParams{"bucket", true, "b/d", "", false}).resultCh, nullptr);
}

TEST(ListObjects, LargePagesAreCappedAndChained) {
    listingFixture f;
    // i % 3 spreads the names as 834, 833 and 833 over d0, d1 and d2. The first page of 1000 takes
    // all of d0 and 166 names of d1, so pages end in the middle of a directory.
    for (int i = 0; i < 2500; ++i) {
        char name[32];
        // Zero padding makes the text order of the names match their numeric order.
        std::snprintf(name, sizeof name, "d%d/o%05d", i % 3, i);
        f.tree.Add(name);
    }
    std::vector<std::string> all;
    std::string marker;
    std::vector<size_t> sizes;
    for (;;) {
        // The request asks for 5000 keys, but the page is cut at 1000, which the sizes below
        // confirm.
        auto page = f.list("", marker, "", 5000);
        ASSERT_TRUE(page.ok());
        sizes.push_back(page->Objects.size());
        for (auto& n : names(*page)) all.push_back(n);
        if (!page->IsTruncated) break;
        marker = page->NextMarker;
        // Without a delimiter there are no prefixes on the page, so the marker has to be the last
        // object's name.
        EXPECT_EQ(marker, all.back());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
    EXPECT_EQ(all.size(), 2500u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(f.tree.Calls(), 4);  // the root and its three directories, once each
}

TEST(ListObjects, DelimitedPagesResume) {
    listingFixture f;
    for (int i = 0; i < 1500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "o%05d", i);
        f.tree.Add(name);
        std::snprintf(name, sizeof name, "p%05d/x", i);
        f.tree.Add(name);
    }
    // One level holds 1500 objects followed by 1500 prefixes, 3000 entries in all. The three pages
    // are 1000 objects, then 500 objects with 500 prefixes, then the last 1000 prefixes.
    auto p1 = f.list("", "", "/", 1000);
    ASSERT_TRUE(p1.ok());
    EXPECT_EQ(p1->Objects.size(), 1000u);
    EXPECT_TRUE(p1->IsTruncated);
    EXPECT_EQ(p1->NextMarker, "o00999");
    auto p2 = f.list("", p1->NextMarker, "/", 1000);
    ASSERT_TRUE(p2.ok());
    EXPECT_EQ(p2->Objects.size(), 500u);
    EXPECT_EQ(p2->Prefixes.size(), 500u);
    EXPECT_EQ(p2->Prefixes.front(), "p00000/");
    // The last entry of this page is a prefix, so the marker is that prefix with its slash, and
    // the next page begins at "p00500/".
    EXPECT_EQ(p2->NextMarker, "p00499/");
    auto p3 = f.list("", p2->NextMarker, "/", 1000);
    ASSERT_TRUE(p3.ok());
    EXPECT_EQ(p3->Prefixes.size(), 1000u);
    EXPECT_EQ(p3->Prefixes.back(), "p01499/");
    EXPECT_FALSE(p3->IsTruncated);
    EXPECT_EQ(f.tree.Calls(), 1);  // one directory level, listed once
}

TEST(ListObjects, ArgumentErrorsComeFirst) {
    listingFixture f;
    f.tree = MemTree{"a", "b/c"};
    // The marker "b/c" does not start with the prefix "a/", a pair that is rejected before
    // anything is read.
    auto r = f.list("a/", "b/c", "", 10);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().As<InvalidMarkerPrefixCombination>(), nullptr) << r.err().Message();
    f.obj.getBucketInfo = [](const std::string& b) -> Result<BucketInfo> { return BucketNotFound{b}; };
    r = f.list("", "", "", 10);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().As<BucketNotFound>(), nullptr);
    // Neither failed request reached the tree: both the arguments and the bucket are checked
    // before a walk starts.
    EXPECT_EQ(f.tree.Calls(), 0);
}

TEST(ListObjects, VanishedEntriesAreSkipped) {
    // The three delimiters take different routes: a recursive walk, a single level, and folding
    // after the prefix. Skipping has to work in each.
    for (const std::string delimiter : {"", "/", "-"}) {
        listingFixture f;
        f.tree = MemTree{"a", "b", "c", "d"};
        f.failures["b"] = errFileNotFound;
        // A read quorum error drops the entry just as a missing file does, unlike errDiskNotFound,
        // which fails the whole page in the next test.
        f.failures["c"] = errReadQuorum;
        auto page = f.list("", "", delimiter, 1000);
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(names(*page), (std::vector<std::string>{"a", "d"})) << delimiter;
        EXPECT_FALSE(page->IsTruncated);
    }
}

TEST(ListObjects, LookupErrorFailsThePageAndEndsItsWalk) {
    for (const std::string delimiter : {"", "-"}) {
        listingFixture f;
        // The tree is held by shared_ptr so that the weak_ptr below can show when the last holder
        // of the listing callback has let go.
        auto tree = std::make_shared<MemTree>();
        for (int i = 0; i < 3000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "o%05d", i);
            tree->Add(name);
        }
        std::weak_ptr<MemTree> alive = tree;
        f.failures["o00010"] = errDiskNotFound;
        ListDirFunc listDir = [tree](const std::string&, const std::string& dir, const std::string& p) {
            return tree->List(dir, p);
        };
        // This lookup captures the fixture and not the tree; capturing the tree would keep it
        // alive and spoil the expiry check.
        ObjectInfoFunc info = [&f](const Context&, const std::string& bucket,
                                   const std::string& name) -> Result<ObjectInfo> {
            if (auto it = f.failures.find(name); it != f.failures.end()) return it->second;
            ObjectInfo oi;
            oi.Bucket = bucket;
            oi.Name = name;
            return oi;
        };
        // From here on the tree lives only through the copy captured in listDir and through copies
        // of that function.
        tree.reset();
        auto r = listObjects(Context::Background(), f.obj, "bucket", "", "", delimiter, 100, f.pool, listDir,
                             info, {info});
        // Drops the test's own copy, so a reference that still remains belongs to a walk.
        listDir = nullptr;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.err().Message(), toObjectErr(errDiskNotFound, "bucket", "").Message());
        // Neither parked nor left running: the walk ends and lets go of its listing.
        EXPECT_EQ(f.pool.Release(listParams{"bucket", true, "o00009", "", false}).resultCh, nullptr);
        // The walk may let go a little after listObjects has returned, so the condition is waited
        // for instead of checked once.
        EXPECT_TRUE(eventually([&] { return alive.expired(); })) << delimiter;
    }
}

TEST(ListObjects, ExpiredWalkIsRestartedAtTheMarker) {
    listingFixture f;
    f.tree = MemTree{"a", "b/c", "b/d"};
    auto first = f.list("", "", "", 2);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->NextMarker, "b/c");
    // Moving the manual clock by the full timeout expires the parked walk without any real
    // waiting. The empty Release below confirms that the pool no longer has it.
    f.clock.Advance(globalLookupTimeout);
    EXPECT_EQ(f.pool.Release(listParams{"bucket", true, "b/c", "", false}).resultCh, nullptr);

    const int listed = f.tree.Calls();
    auto second = f.list("", "b/c", "", 2);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(names(*second), (std::vector<std::string>{"b/d"}));
    EXPECT_FALSE(second->IsTruncated);
    EXPECT_GT(f.tree.Calls(), listed);  // a new walk, started at the marker
}

TEST(ListObjects, DirectoryLookupsInTurn) {
    listingFixture f;
    f.tree = MemTree{"a/x", "b/y"};
    // The first says "not found" for both; the second knows a/ as an object.
    ObjectInfoFunc notFound = [](const Context&, const std::string&,
                                 const std::string&) -> Result<ObjectInfo> { return errFileNotFound; };
    ObjectInfoFunc knowsA = [](const Context&, const std::string& bucket,
                               const std::string& name) -> Result<ObjectInfo> {
        if (name != "a/") return errFileNotFound;
        ObjectInfo oi;
        oi.Bucket = bucket;
        oi.Name = name;
        return oi;
    };
    // Both entries at this level are directories, so the two directory lookups decide. "a/" is
    // reported as an object although it holds "a/x", because a lookup knows it; "b/" is unknown to
    // both and becomes a common prefix.
    auto page = listObjects(Context::Background(), f.obj, "bucket", "", "", "/", 1000, f.pool, f.tree.Func(),
                            f.info(), {notFound, knowsA});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(names(*page), (std::vector<std::string>{"a/"}));
    EXPECT_EQ(page->Prefixes, (std::vector<std::string>{"b/"}));
}

}  // namespace
}  // namespace vorex
