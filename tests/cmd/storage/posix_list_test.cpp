// The local drive's walk beyond the conformance table: faults of the leaf
// files, walks parked without a thread, and the recursive walk of the usage
// crawler.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "base/chan.h"
#include "base/strings.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/posix_test_util.h"
#include "cmd/storage/storage_conformance.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using namespace std::chrono_literals;
using testing::DriveSyscalls;
using testing::FaultSyscalls;
using testing::IsErr;
using testing::TempDir;
using testing::writeText;

FileInfo nameOnly(std::span<const uint8_t>, const std::string& volume, const std::string& entry) {
    FileInfo fi;
    fi.Volume = volume;
    fi.Name = entry;
    return fi;
}

std::vector<std::string> drainNames(const WalkResults& ch) {
    std::vector<std::string> out;
    while (auto fi = ch->RecvFor(30s)) out.push_back(fi->Name);
    EXPECT_TRUE(ch->IsClosed()) << "walk stalled";
    return out;
}

class PosixWalk : public ::testing::Test {
protected:
    void open(Duration handOver) {
        PosixOptions o;
        o.sys = &sys_;
        o.isMountPoint = [](const std::string&) { return true; };
        o.walkHandOver = handOver;
        auto d = newPosix(tmp_.path(), o);
        ASSERT_TRUE(d.ok()) << d.err().Message();
        d_ = std::move(*d);
        ASSERT_TRUE(IsErr(d_->MakeVol("bucket"), {}));
        for (const auto& obj : objects_) {
            io::BytesReader r(io::AsBytes("{}"));
            ASSERT_TRUE(IsErr(d_->WriteAll("bucket", obj + "/xl.json", r), {}));
        }
    }
    WalkResults walk(std::shared_ptr<Signal> end = std::make_shared<Signal>()) {
        auto ch = d_->Walk("bucket", "", "", true, "xl.json", nameOnly, std::move(end));
        EXPECT_TRUE(ch.ok()) << ch.err().Message();
        return ch.ok() ? *ch : nullptr;
    }

    const std::vector<std::string> objects_ = {"a", "b/c", "b/d", "e"};
    TempDir tmp_;
    DriveSyscalls sys_;
    std::unique_ptr<posix> d_;
};

TEST_F(PosixWalk, SkipsAnObjectWhoseLeafFailsToOpen) {
    open(1s);
    sys_.Fail("Open", EACCES, "/bucket/b/c/xl.json");
    EXPECT_EQ(drainNames(walk()), (std::vector<std::string>{"a", "b/d", "e"}));
}

// The drive and the volume are looked up when the walk starts, not again for
// every directory and object: what is left is one lookup per directory
// entry (is it an object?).
TEST_F(PosixWalk, ChecksTheDriveAndVolumeOncePerWalk) {
    open(1s);
    const int before = sys_.Calls("Stat");
    EXPECT_EQ(drainNames(walk()), (std::vector<std::string>{"a", "b/c", "b/d", "e"}));
    // The drive and the volume, then a/, b/, e/ and b/c/, b/d/.
    EXPECT_LE(sys_.Calls("Stat") - before, 2 + 5);
}

// The walk tells an object from a prefix by opening its leaf file when it
// gets there; only a directory whose name begins another entry's name
// followed by a byte below "/" is looked up when its directory is listed, as
// the answer moves it in the order. Order and markers are those of ListDir.
TEST_F(PosixWalk, TellsObjectsFromPrefixesByTheirLeafInListDirOrder) {
    open(1s);
    for (const std::string obj : {"a-1", "b-", "e!"}) {
        io::BytesReader r(io::AsBytes("{}"));
        ASSERT_TRUE(IsErr(d_->WriteAll("bucket", obj + "/xl.json", r), {}));
    }
    // A leaf that is a directory: an object that cannot be read.
    ASSERT_EQ(::mkdir((tmp_.path() + "/bucket/q").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp_.path() + "/bucket/q/xl.json").c_str(), 0755), 0);
    auto listed = d_->ListDir("bucket", "", -1, "xl.json");
    ASSERT_TRUE(listed.ok());
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, (std::vector<std::string>{"a", "a-1", "b-", "b/", "e", "e!", "q"}));

    const std::vector<std::string> all = {"a", "a-1", "b-", "b/c", "b/d", "e", "e!"};
    const int stats = sys_.Calls("Stat");
    EXPECT_EQ(drainNames(walk()), all);
    // The drive and the volume, then "a" (after "a-1"), "b/" (after "b-"),
    // "e" (after "e!") and the unreadable leaf of "q".
    EXPECT_LE(sys_.Calls("Stat") - stats, 2 + 4);

    for (size_t i = 0; i < all.size(); i++) {
        auto ch = d_->Walk("bucket", "", all[i], true, "xl.json", nameOnly, std::make_shared<Signal>());
        ASSERT_TRUE(ch.ok());
        EXPECT_EQ(drainNames(*ch), std::vector<std::string>(all.begin() + long(i) + 1, all.end())) << all[i];
    }
    auto ch = d_->Walk("bucket", "", "", false, "xl.json", nameOnly, std::make_shared<Signal>());
    ASSERT_TRUE(ch.ok());
    EXPECT_EQ(drainNames(*ch), (std::vector<std::string>{"a", "a-1", "b-", "b/", "e", "e!"}));
    auto batches = d_->WalkBatches("bucket", "", "a-1", true, "xl.json", nameOnly, std::make_shared<Signal>());
    ASSERT_TRUE(batches.ok());
    std::vector<std::string> names;
    while (auto b = (*batches)->RecvFor(30s)) {
        for (const auto& fi : *b) names.push_back(fi.Name);
    }
    EXPECT_EQ(names, std::vector<std::string>(all.begin() + 2, all.end()));
}

TEST_F(PosixWalk, ParkedWalksHoldNoThreadAndResumeInOrder) {
    open(1ms);
    constexpr int kWalks = 50;
    std::vector<WalkResults> walks;
    for (int i = 0; i < kWalks; i++) {
        walks.push_back(walk());
        auto first = walks.back()->RecvFor(30s);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->Name, "a");
    }
    // Nobody reads: every feeder gives its thread back.
    ASSERT_TRUE(PosixTestPeer::waitFeedersParked(*d_, 30s));
    for (auto& w : walks) EXPECT_EQ(drainNames(w), (std::vector<std::string>{"b/c", "b/d", "e"}));

    // A receiver waiting in a Select resumes a parked walk too.
    auto ch = walk();
    ASSERT_TRUE(ch->RecvFor(30s).has_value());
    ASSERT_TRUE(PosixTestPeer::waitFeedersParked(*d_, 30s));
    RecvCase<FileInfo> rc(ch);
    ASSERT_EQ(Select({&rc}, 30s), 0);
    ASSERT_TRUE(rc.value.has_value());
    EXPECT_EQ(rc.value->Name, "b/c");
}

TEST_F(PosixWalk, AParkedWalkEndsOnItsSignalOrWithTheDrive) {
    open(1ms);
    auto end = std::make_shared<Signal>();
    auto ended = walk(end);
    auto orphaned = walk();
    ASSERT_TRUE(ended->RecvFor(30s).has_value());
    ASSERT_TRUE(orphaned->RecvFor(30s).has_value());
    ASSERT_TRUE(PosixTestPeer::waitFeedersParked(*d_, 30s));

    end->Close();
    EXPECT_FALSE(ended->RecvFor(30s).has_value());
    EXPECT_TRUE(ended->IsClosed());

    // The handle goes while a walk of it is parked: the walk just ends.
    d_.reset();
    EXPECT_FALSE(orphaned->RecvFor(30s).has_value());
    EXPECT_TRUE(orphaned->IsClosed());
}

// A batched walk long enough to fill its queue parks like Walk's, resumes
// with the entries in order, and ends on its signal while parked.
TEST_F(PosixWalk, BatchedWalksParkWithoutAThreadAndResumeInOrder) {
    open(1ms);
    std::vector<std::string> want = objects_;
    for (size_t i = 0; i < (walkBatchQueue + 3) * walkBatchEntries; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "o%04zu", i);
        io::BytesReader r(io::AsBytes("{}"));
        ASSERT_TRUE(IsErr(d_->WriteAll("bucket", std::string(name) + "/xl.json", r), {}));
        want.push_back(name);
    }
    std::sort(want.begin(), want.end());
    auto batchedWalk = [&](std::shared_ptr<Signal> end) {
        auto ch = d_->WalkBatches("bucket", "", "", true, "xl.json", nameOnly, std::move(end));
        EXPECT_TRUE(ch.ok()) << ch.err().Message();
        return ch.ok() ? *ch : nullptr;
    };
    constexpr int kWalks = 10;
    std::vector<WalkBatchResults> walks;
    for (int i = 0; i < kWalks; i++) {
        walks.push_back(batchedWalk(std::make_shared<Signal>()));
        auto first = walks.back()->RecvFor(30s);
        ASSERT_TRUE(first.has_value());
        ASSERT_EQ(first->size(), walkBatchEntries);
        EXPECT_EQ(first->front().Name, want.front());
    }
    // Nobody reads: every feeder gives its thread back.
    ASSERT_TRUE(PosixTestPeer::waitFeedersParked(*d_, 30s));
    for (auto& w : walks) {
        std::vector<std::string> got;
        while (auto batch = w->RecvFor(30s)) {
            EXPECT_FALSE(batch->empty());
            for (const auto& fi : *batch) got.push_back(fi.Name);
        }
        EXPECT_TRUE(w->IsClosed());
        EXPECT_EQ(got, std::vector<std::string>(want.begin() + walkBatchEntries, want.end()));
    }

    // Ended while parked: what was queued comes, then the end.
    auto end = std::make_shared<Signal>();
    auto ended = batchedWalk(end);
    ASSERT_TRUE(ended->RecvFor(30s).has_value());
    ASSERT_TRUE(PosixTestPeer::waitFeedersParked(*d_, 30s));
    end->Close();
    size_t queued = 0;
    while (ended->RecvFor(30s)) queued++;
    EXPECT_LE(queued, walkBatchQueue);
    EXPECT_TRUE(ended->IsClosed());
}

TEST_F(PosixWalk, ADroppedQueueFreesItsWalk) {
    open(1ms);
    std::weak_ptr<Chan<FileInfo>> weak;
    {
        auto ch = walk();
        ASSERT_TRUE(ch->RecvFor(30s).has_value());
        weak = ch;
        ASSERT_TRUE(PosixTestPeer::waitFeedersParked(*d_, 30s));
    }
    EXPECT_TRUE(weak.expired());
}

// ---- the recursive walk ---------------------------------------------------------

TEST(Walk, VisitsParentsBeforeEntriesAndStopsAtTheFirstError) {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0777), 0);
    writeText(tmp / "d/f", "x");
    writeText(tmp / "g", "x");
    const std::string root = tmp.path() + "/";
    std::vector<std::string> seen;
    Error err = walk(Context(), root, [&](const Context&, const std::string& p) -> Error {
        seen.push_back(p);
        return {};
    });
    EXPECT_TRUE(IsErr(err, {}));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], root);
    const auto d = std::find(seen.begin(), seen.end(), root + "d/");
    const auto f = std::find(seen.begin(), seen.end(), root + "d/f");
    ASSERT_NE(d, seen.end());
    EXPECT_LT(d, f);
    EXPECT_NE(std::find(seen.begin(), seen.end(), root + "g"), seen.end());

    const Error stop = Error::New("stop");
    seen.clear();
    err = walk(Context(), root, [&](const Context&, const std::string& p) -> Error {
        seen.push_back(p);
        return p == root + "d/" ? stop : Error();
    });
    EXPECT_TRUE(IsErr(err, stop));
    EXPECT_EQ(seen.back(), root + "d/");
    EXPECT_EQ(std::find(seen.begin(), seen.end(), root + "d/f"), seen.end());
}

TEST(Walk, VisitsADirectoryThatCannotBeListedTwice) {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "locked").c_str(), 0777), 0);
    writeText(tmp / "locked/f", "x");
    FaultSyscalls sys;
    sys.Fail("Open", EACCES, "/locked");
    std::vector<std::string> seen;
    Error err = walk(
        Context(), tmp.path() + "/locked/",
        [&](const Context&, const std::string& p) -> Error {
            seen.push_back(p);
            return {};
        },
        sys);
    EXPECT_TRUE(IsErr(err, {}));
    EXPECT_EQ(seen, (std::vector<std::string>{tmp.path() + "/locked/", tmp.path() + "/locked/"}));
}

}  // namespace
}  // namespace vorex
