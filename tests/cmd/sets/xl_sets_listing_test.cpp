/*
 * Checks listing from two sides: mergeEntriesCh over hand-made channels, and the listing calls of
 * an xlSets over real directories. The merge tests fill and close the channels before merging, so
 * they need no second thread. They check how the number of walks reporting an entry is held
 * against a quorum, and how a full page leaves its surplus entry on the walks for the next call.
 * The listing tests store objects or plant bare metadata, then page through by marker or token;
 * d.walks() tells whether a page resumed a parked walk or started new ones.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "base/strings.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/sets/xl_sets_test_util.h"

namespace vorex {
namespace {

using testing::nameInSet;
using testing::putText;
using testing::SetsDrives;

const Context bg = Context::Background();

// ---- the merge over hand-made walks ------------------------------------------------------

FileInfo entry(const std::string& name, int64_t modSec, int quorum) {
    FileInfo fi;
    fi.Volume = "bucket";
    fi.Name = name;
    fi.ModTime = Time::FromUnix(modSec);
    fi.Quorum = quorum;
    return fi;
}

// Walks that give their entries, one per batch, and end.
std::vector<FileInfoCh> walksOf(const std::vector<std::vector<FileInfo>>& perWalk) {
    std::vector<FileInfoCh> out;
    for (const auto& list : perWalk) {
        // All batches are sent before anything reads, so the buffer must have room for the whole
        // list; the spare place also keeps the capacity above zero for an empty walk.
        auto ch = MakeChan<std::vector<FileInfo>>(list.size() + 1);
        for (const auto& fi : list) ch->Send({fi});
        ch->Close();
        out.push_back(FileInfoCh{ch, {}, false, {}, 0});
    }
    return out;
}

std::vector<std::string> names(const std::vector<FileInfo>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.Name);
    return out;
}

// An entry with a Quorum of its own needs that many walks to report it: 6 of 8 passes 4, 3 does
// not. A Quorum of 0, as the directories here have, falls back to the caller's readQuorum, so 4
// walks pass and 3 fail. A readQuorum of -1 lifts both tests, which is how one walk out of eight
// is enough for a heal listing.
TEST(XLSetsMerge, EntriesAreListedByTheirOwnQuorum) {
    struct Case {
        const char* what;
        int reporting;  // of 8 walks
        int quorum;     // the entry's Quorum
        int readQuorum;
        bool listed;
    } cases[] = {
        {"object of 4 data blocks on 6 drives", 6, 4, 4, true},
        {"object of 4 data blocks on 3 drives", 3, 4, 4, false},
        {"directory on half the drives", 4, 0, 4, true},
        {"directory on fewer than half", 3, 0, 4, false},
        {"heal listing shows what one drive has", 1, 4, -1, true},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<FileInfo>> walks(8);
        for (int i = 0; i < c.reporting; i++) walks[size_t(i)].push_back(entry("obj", 1, c.quorum));
        // This entry follows on all eight walks and shows that the merge goes on after dropping
        // obj.
        for (auto& w : walks) w.push_back(entry("zzz", 1, 1));
        auto chs = walksOf(walks);
        auto page = mergeEntriesCh(chs, 1000, c.readQuorum);
        EXPECT_FALSE(page.more) << c.what;
        const std::vector<std::string> want =
            c.listed ? std::vector<std::string>{"obj", "zzz"} : std::vector<std::string>{"zzz"};
        EXPECT_EQ(names(page.entries), want) << c.what;
    }
}

TEST(XLSetsMerge, ModificationTimesAreCountedApart) {
    // Two drives report one version, four another: each group on its own.
    for (int quorum : {2, 3}) {
        std::vector<std::vector<FileInfo>> walks(6);
        for (int i = 0; i < 2; i++) walks[size_t(i)].push_back(entry("obj", 1, quorum));
        for (int i = 2; i < 6; i++) walks[size_t(i)].push_back(entry("obj", 2, quorum));
        auto chs = walksOf(walks);
        auto page = mergeEntriesCh(chs, 1000, 3);
        std::vector<int64_t> times;
        for (const auto& e : page.entries) times.push_back(e.ModTime.Unix());
        // With quorum 2 the pair at time 1 and the four at time 2 each qualify, so the name
        // appears twice, older first. With quorum 3 the pair falls short; counting all six
        // together would list it as well.
        const std::vector<int64_t> want = quorum == 2 ? std::vector<int64_t>{1, 2} : std::vector<int64_t>{2};
        EXPECT_EQ(times, want) << quorum;
    }
}

TEST(XLSetsMerge, OverflowEntryGoesBackOnlyOntoTheWalksThatGaveIt) {
    // "a" on all eight walks, "b" on four; the other four end after "a".
    std::vector<std::vector<FileInfo>> walks(8);
    for (size_t i = 0; i < 8; i++) walks[i].push_back(entry("a", 1, 0));
    for (size_t i = 0; i < 4; i++) walks[i].push_back(entry("b", 1, 0));
    auto chs = walksOf(walks);
    // The page is full after "a", but the merge still reads on to learn whether more follows. It
    // meets "b" and has to hand it back, or the next page would lose it.
    auto first = mergeEntriesCh(chs, 1, 4);
    EXPECT_EQ(names(first.entries), std::vector<std::string>{"a"});
    EXPECT_TRUE(first.more);
    int holding = 0;
    for (const auto& ch : chs) holding += ch.Valid && ch.Prev.Name == "b";
    EXPECT_EQ(holding, 4);
    // Counted again on the next page by exactly the four drives: with a
    // quorum of five it is not shown.
    auto next = mergeEntriesCh(chs, 1000, 5);
    EXPECT_TRUE(next.entries.empty());
}

TEST(XLSetsMerge, BatchesAreTakenOneEntryAtATime) {
    // Batches of any size, an empty one among them, give the entries in order.
    std::vector<std::vector<std::vector<FileInfo>>> perWalk = {
        {{entry("a", 1, 0), entry("b", 1, 0), entry("c", 1, 0)}, {entry("d", 1, 0)}},
        {{entry("a", 1, 0)}, {}, {entry("b", 1, 0), entry("c", 1, 0), entry("d", 1, 0)}},
    };
    std::vector<FileInfoCh> chs;
    for (const auto& batches : perWalk) {
        auto ch = MakeChan<std::vector<FileInfo>>(batches.size());
        for (const auto& b : batches) ch->Send(b);
        ch->Close();
        chs.push_back(FileInfoCh{ch, {}, false, {}, 0});
    }
    // The first walk's opening batch has three entries and the page takes two, so "c" must survive
    // the page boundary. The second walk reaches "b" only past an empty batch, which must not be
    // taken for its end.
    auto first = mergeEntriesCh(chs, 2, 2);
    EXPECT_EQ(names(first.entries), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(first.more);
    auto rest = mergeEntriesCh(chs, 1000, 2);
    EXPECT_EQ(names(rest.entries), (std::vector<std::string>{"c", "d"}));
    EXPECT_FALSE(rest.more);
}

// ---- listings through the sets ------------------------------------------------------------

// Copies of one stored object's xl.json under `count` names, each on the
// drives of its own set, without the cost of real puts.
std::vector<std::string> plantObjects(SetsDrives& d, ObjectLayer& obj, const std::string& bucket, int count,
                                      const std::string& stem) {
    // Each set gets a short-lived seed object, whose xl.json from slot 0 is reused for all drives
    // of that set. No part files are planted, so these names serve for listings and not for
    // reading data back.
    std::vector<std::string> xlJSON(size_t(d.setCount));
    for (int set = 0; set < d.setCount; set++) {
        const std::string seed = nameInSet("seed-", set, d.setCount);
        EXPECT_TRUE(putText(obj, bucket, seed, "x").ok());
        xlJSON[size_t(set)] = testing::readText(d.path(set, 0, bucket + "/" + seed + "/xl.json"));
        for (int slot = 0; slot < d.perSet; slot++) std::filesystem::remove_all(d.path(set, slot, bucket + "/" + seed));
    }
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) {
        char buf[32];
        // Zero padding keeps creation order equal to name order, so index 999 is obj-00999 and the
        // returned vector can be compared with a listing as it stands.
        std::snprintf(buf, sizeof buf, "%05d", i);
        const std::string name = stem + buf;
        // Uses the same hash as the sets' routing, so a planted object lies where a lookup would
        // search for it.
        const int set = crcHashMod(name, d.setCount);
        for (int slot = 0; slot < d.perSet; slot++) {
            const std::string dir = d.path(set, slot, bucket + "/" + name);
            std::filesystem::create_directories(dir);
            std::ofstream(dir + "/xl.json") << xlJSON[size_t(set)];
        }
        out.push_back(name);
    }
    return out;
}

TEST(XLSetsListing, PagesOfAThousandContinueTheParkedWalk) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    auto all = plantObjects(d, *sets, "bucket", 2500, "obj-");

    // The 5000 asked for is cut to the page limit of 1000, which leaves 1500 of the 2500 names for
    // later pages.
    auto page = sets->ListObjects(bg, "bucket", "", "", "", 5000);
    ASSERT_TRUE(page.ok()) << page.err().Message();
    ASSERT_EQ(page->Objects.size(), 1000u);
    EXPECT_TRUE(page->IsTruncated);
    EXPECT_EQ(page->NextMarker, all[999]);
    EXPECT_EQ(page->Objects.back().Name, all[999]);
    EXPECT_EQ(page->Objects.front().Bucket, "bucket");
    EXPECT_EQ(page->Objects.front().Size, 1);
    EXPECT_EQ(page->Objects.front().StorageClass, "STANDARD");
    const int walksAfterFirst = d.walks();
    EXPECT_EQ(walksAfterFirst, 8);

    std::vector<std::string> seen;
    for (const auto& o : page->Objects) seen.push_back(o.Name);
    std::string marker = page->NextMarker;
    while (!marker.empty()) {
        auto next = sets->ListObjects(bg, "bucket", "", marker, "", 1000);
        ASSERT_TRUE(next.ok());
        for (const auto& o : next->Objects) seen.push_back(o.Name);
        marker = next->IsTruncated ? next->NextMarker : "";
    }
    EXPECT_EQ(seen, all);
    // A listing that restarted from its marker would give the same names, so only the walk count
    // shows that the parked walks were resumed.
    EXPECT_EQ(d.walks(), walksAfterFirst) << "a later page started new walks";
}

// An xl.json that does not decode leaves its object out of that drive's
// walk. Read as empty entries, two damaged copies would be counted as a
// nameless object, listed before all others.
TEST(XLSetsListing, DamagedMetadataLeavesTheObjectOutOfThatDrive) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    // b and c share set 0, where the copies are damaged, while z sits alone in set 1. Their stems
    // also fix the listing order.
    const std::string b = nameInSet("b-", 0, d.setCount);
    const std::string c = nameInSet("c-", 0, d.setCount);
    const std::string z = nameInSet("z-", 1, d.setCount);
    for (const auto& n : {b, c, z}) ASSERT_TRUE(putText(*sets, "bucket", n, n).ok());
    // Two damaged copies of b, one of c.
    std::ofstream(d.path(0, 0, "bucket/" + b + "/xl.json"), std::ios::trunc) << "{\"stat\":";
    std::ofstream(d.path(0, 1, "bucket/" + b + "/xl.json"), std::ios::trunc) << "not json";
    std::ofstream(d.path(0, 2, "bucket/" + c + "/xl.json"), std::ios::trunc) << "[]";

    // With one key a page, each name is also tried as a page boundary and as the marker of a
    // following request.
    for (int maxKeys : {1000, 1}) {
        SCOPED_TRACE(maxKeys);
        std::vector<std::string> seen;
        std::string marker;
        for (int page = 0; page < 10; page++) {
            auto r = sets->ListObjects(bg, "bucket", "", marker, "", maxKeys);
            ASSERT_TRUE(r.ok()) << r.err().Message();
            for (const auto& o : r->Objects) seen.push_back(o.Name);
            if (!r->IsTruncated) break;
            marker = r->NextMarker;
        }
        // Two copies of b and three of c are left: enough for their two data blocks.
        EXPECT_EQ(seen, (std::vector<std::string>{b, c, z}));
    }
}

TEST(XLSetsListing, OneLevelListingShowsPrefixes) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    for (const char* n : {"dir/a", "dir/b", "top", "zdir/sub/c"}) ASSERT_TRUE(putText(*sets, "bucket", n, n).ok());
    // Names are cut after the first slash below the listed level, so zdir/sub/c appears as zdir/
    // and its inner directory is not mentioned.
    auto page = sets->ListObjects(bg, "bucket", "", "", "/", 1000);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->Prefixes, (std::vector<std::string>{"dir/", "zdir/"}));
    ASSERT_EQ(page->Objects.size(), 1u);
    EXPECT_EQ(page->Objects[0].Name, "top");
    EXPECT_FALSE(page->IsTruncated);

    auto inside = sets->ListObjects(bg, "bucket", "dir/", "", "/", 1000);
    ASSERT_TRUE(inside.ok());
    ASSERT_EQ(inside->Objects.size(), 2u);
    EXPECT_EQ(inside->Objects[1].Name, "dir/b");
}

TEST(XLSetsListing, ArgumentChecksOfBothPaths) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    ASSERT_TRUE(putText(*sets, "bucket", "a", "a").ok());

    auto slashRoot = sets->ListObjects(bg, "bucket", "/", "", "/", 1000);
    ASSERT_TRUE(slashRoot.ok());
    EXPECT_TRUE(slashRoot->Objects.empty() && slashRoot->Prefixes.empty());
    auto none = sets->ListObjects(bg, "bucket", "", "", "", 0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->Objects.empty());

    // An empty or slash delimiter and other delimiters such as - take separate paths, so the
    // missing bucket and the escaping prefix are tried on both. In the first case the marker "a"
    // does not begin with the prefix "p/".
    struct Case {
        const char* what;
        std::string bucket, prefix, marker, delimiter;
        std::function<bool(const Error&)> want;
    } cases[] = {
        {"marker outside the prefix", "bucket", "p/", "a", "/",
         [](const Error& e) { return e.As<InvalidMarkerPrefixCombination>() != nullptr; }},
        {"missing bucket", "nobucket", "", "", "",
         [](const Error& e) { return e.As<BucketNotFound>() != nullptr; }},
        {"missing bucket, other delimiter", "nobucket", "", "", "-",
         [](const Error& e) { return e.As<BucketNotFound>() != nullptr; }},
        {"escaping prefix, other delimiter", "bucket", "../", "", "-",
         [](const Error& e) { return e.As<ObjectNameInvalid>() != nullptr; }},
        {"escaping prefix", "bucket", "../", "", "/",
         [](const Error& e) { return e.As<ObjectNameInvalid>() != nullptr; }},
    };
    for (const auto& c : cases) {
        auto r = sets->ListObjects(bg, c.bucket, c.prefix, c.marker, c.delimiter, 1000);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_TRUE(c.want(r.err())) << c.what << ": " << r.err().Message();
    }
}

TEST(XLSetsListing, OtherDelimiterFoldsCommonPrefixes) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    for (const char* n : {"a-1", "a-2", "b", "c-x-1"}) ASSERT_TRUE(putText(*sets, "bucket", n, n).ok());
    // Names fold at the first - after the prefix: a-1 and a-2 become a single a-, and c-x-1
    // becomes c-.
    auto page = sets->ListObjects(bg, "bucket", "", "", "-", 1000);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->Prefixes, (std::vector<std::string>{"a-", "c-"}));
    ASSERT_EQ(page->Objects.size(), 1u);
    EXPECT_EQ(page->Objects[0].Name, "b");
    EXPECT_FALSE(page->IsTruncated);

    // A folded prefix takes one place on the page, however many names it stands for. The two
    // places go to a- and b, so the marker is b and c- is left for the next page.
    auto two = sets->ListObjects(bg, "bucket", "", "", "-", 2);
    ASSERT_TRUE(two.ok());
    EXPECT_TRUE(two->IsTruncated);
    EXPECT_EQ(two->NextMarker, "b");
    auto rest = sets->ListObjects(bg, "bucket", "", "b", "-", 2);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(rest->Prefixes, std::vector<std::string>{"c-"});

    // A negative key count must not produce an empty page. Folding starts after the prefix c-,
    // which gives c-x-.
    auto inside = sets->ListObjects(bg, "bucket", "c-", "", "-", -1);
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(inside->Prefixes, std::vector<std::string>{"c-x-"});
}

TEST(XLSetsListing, VersionTwoStartsAfterTheContinuationToken) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    for (const char* n : {"a", "b", "c", "d"}) ASSERT_TRUE(putText(*sets, "bucket", n, n).ok());
    // The token "b" outranks the start-after name "a", so the page opens at "c". With room for one
    // key, that name also becomes the next token.
    auto page = sets->ListObjectsV2(bg, "bucket", "", "b", "", 1, false, "a");
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->Objects.size(), 1u);
    EXPECT_EQ(page->Objects[0].Name, "c");
    EXPECT_EQ(page->ContinuationToken, "b");
    EXPECT_TRUE(page->IsTruncated);
    EXPECT_EQ(page->NextContinuationToken, "c");
    // Without a token the start-after name decides, and it is itself left out.
    auto after = sets->ListObjectsV2(bg, "bucket", "", "", "", 1000, false, "c");
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->Objects.size(), 1u);
    EXPECT_EQ(after->Objects[0].Name, "d");
}

// Deletes remove an object's empty parents after it; a recursive listing
// racing them must not take those parents for directory objects.
TEST(XLSetsListing, ParentsEmptiedByDeletesAreNeverListed) {
    SetsDrives d(1, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    std::vector<std::string> names;
    // Gives 20 objects under each of d0, d1 and d2, each in a directory of its own: 7 becomes
    // d1/e7/obj. A delete thus empties one e directory, and the last delete below a d directory
    // empties that too.
    for (int i = 0; i < 60; i++) names.push_back("d" + std::to_string(i % 3) + "/e" + std::to_string(i) + "/obj");
    for (const auto& n : names) ASSERT_TRUE(putText(*sets, "bucket", n, "x").ok()) << n;

    std::atomic<bool> done{false};
    std::thread deleter([&] {
        for (const auto& n : names) EXPECT_FALSE(sets->DeleteObject(bg, "bucket", n)) << n;
        done = true;
    });
    std::set<std::string> listedDirs;
    int listings = 0;
    // At least one listing runs even if the deletes finish first.
    while (!done || listings == 0) {
        auto page = sets->ListObjects(bg, "bucket", "", "", "", 1000);
        ASSERT_TRUE(page.ok()) << page.err().Message();
        for (const auto& o : page->Objects) {
            if (o.IsDir || HasSuffix(o.Name, "/")) listedDirs.insert(o.Name);
        }
        listings++;
    }
    deleter.join();
    // Offenders were gathered in a set, so a directory seen by several listings is reported once.
    for (const auto& n : listedDirs) ADD_FAILURE() << "listed " << n << " (of " << listings << " listings)";
    auto after = sets->ListObjects(bg, "bucket", "", "", "", 1000);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->Objects.empty());
}

TEST(XLSetsListing, DirectoryListerMergesEverySet) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    for (const char* n : {"p/x", "p/y", "q", "r/s"}) ASSERT_TRUE(putText(*sets, "bucket", n, n).ok());
    auto listDir = listDirSetsFactory(bg, sets->sets);
    // Entries come back relative to the directory asked for, and directories carry a trailing
    // slash.
    EXPECT_EQ(listDir("bucket", "", ""), (std::vector<std::string>{"p/", "q", "r/"}));
    EXPECT_EQ(listDir("bucket", "p/", ""), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(listDir("bucket", "", "r"), (std::vector<std::string>{"r/"}));
}

}  // namespace
}  // namespace vorex
