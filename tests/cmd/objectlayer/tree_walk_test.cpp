/*
 * These tests start tree walks over an in-memory namespace and read the result queue. They check
 * which entries come back for a prefix, marker and depth, which directories get listed, and how a
 * walk behaves when its reader is slow, signals the end or goes away. A walk fills its queue in
 * the background up to treeWalkQueueSize and goes on as entries are read, so tests of a full queue
 * poll for that state before they act. The trees they use hold more objects than the queue, or the
 * walk would finish instead of waiting.
 */
#include "cmd/objectlayer/tree_walk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "tree_walk_test_util.h"

namespace vorex {
namespace {

using objtest::eventually;
using objtest::MemTree;

// Reads a walk to its end: the entries, with "!" appended to the one marked last.
std::vector<std::string> drain(const TreeWalkResults& ch) {
    // Recv yields nothing once the queue is closed and empty, so this returns only when the walk
    // is over.
    std::vector<std::string> out;
    while (auto r = ch->Recv()) out.push_back(r->entry + (r->end ? "!" : ""));
    return out;
}

TEST(TreeWalk, OrderMarkersAndEnd) {
    // e/ is an empty directory; x/ holds one object.
    const MemTree tree{"a", "b/c", "b/d", "b/f/g", "e/", "x/1"};
    struct Case {
        std::string prefix;
        std::string marker;
        bool recursive;
        std::vector<std::string> want;
    };
    // Two cases to trace: prefix "b" without recursion matches the directory itself and gives
    // "b/", while "b/" lists what is inside it. Marker "b/f/h" leads into b/f/, where g sorts
    // before h, so that directory adds nothing and the walk goes on to e/.
    const std::vector<Case> cases = {
        {"", "", true, {"a", "b/c", "b/d", "b/f/g", "e/", "x/1!"}},
        {"", "", false, {"a", "b/", "e/", "x/!"}},
        {"", "a", true, {"b/c", "b/d", "b/f/g", "e/", "x/1!"}},
        {"", "b/c", true, {"b/d", "b/f/g", "e/", "x/1!"}},
        {"", "b/f/g", true, {"e/", "x/1!"}},
        {"", "b/", false, {"e/", "x/!"}},
        {"", "a", false, {"b/", "e/", "x/!"}},
        {"b/", "", true, {"b/c", "b/d", "b/f/g!"}},
        {"b/", "", false, {"b/c", "b/d", "b/f/!"}},
        {"b/", "b/c", false, {"b/d", "b/f/!"}},
        {"b/", "b/d", true, {"b/f/g!"}},
        {"b/c", "", true, {"b/c!"}},
        {"b", "", false, {"b/!"}},
        {"b", "", true, {"b/c", "b/d", "b/f/g!"}},
        {"e/", "", true, {}},
        {"nothing", "", true, {}},
        {"", "x/1", true, {}},
        // Nothing at or before the marker comes back: not a directory whose
        // entries all sort before it, nor an empty directory that is the marker.
        {"", "x/5", true, {}},
        {"", "b/f/h", true, {"e/", "x/1!"}},
        {"", "e/", true, {"x/1!"}},
        {"", "e/zzz", true, {"x/1!"}},
        {"", "e/", false, {"x/!"}},
    };
    for (const auto& c : cases) {
        // Nobody closes this signal, so each queue ends because its walk has run out of entries.
        auto end = std::make_shared<Signal>();
        auto ch =
            startTreeWalk(Context::Background(), "bucket", c.prefix, c.marker, c.recursive, tree.Func(), end);
        EXPECT_EQ(ch->Cap(), treeWalkQueueSize);
        EXPECT_EQ(drain(ch), c.want) << "prefix=" << c.prefix << " marker=" << c.marker
                                     << " recursive=" << c.recursive;
    }
}

TEST(TreeWalk, ListsEachDirectoryWithItsEntryPrefix) {
    const MemTree tree{"photos/2019/a", "photos/2020/b", "pics"};
    auto end = std::make_shared<Signal>();
    auto ch = startTreeWalk(Context::Background(), "bucket", "photos/20", "", true, tree.Func(), end);
    EXPECT_EQ(drain(ch), (std::vector<std::string>{"photos/2019/a", "photos/2020/b!"}));
    // The prefix is cut at its last slash into directory "photos/" and entry prefix "20". The root
    // is therefore never listed, and "pics" is never looked at.
    EXPECT_EQ(tree.Listed(), (std::vector<std::string>{"photos/", "photos/2019/", "photos/2020/"}));
}

MemTree manyObjects(int n) {
    MemTree tree;
    for (int i = 0; i < n; ++i) {
        char name[32];
        // The number modulo ten picks the directory, so 3000 objects make ten directories of 300.
        // Zero padding makes string order equal number order within a directory.
        std::snprintf(name, sizeof name, "d%02d/o%05d", i % 10, i);
        tree.Add(name);
    }
    return tree;
}

TEST(TreeWalk, QueueHoldsOnePageAhead) {
    const MemTree tree = manyObjects(3000);
    auto end = std::make_shared<Signal>();
    auto ch =
        startTreeWalk(Context::Background(), "bucket", "", "", true, tree.Func(), end, Duration::zero());
    ASSERT_TRUE(eventually([&] { return ch->Len() == treeWalkQueueSize; }));
    EXPECT_EQ(ch->Len(), treeWalkQueueSize);
    // The walk resumes on demand and gives every entry once, in order.
    auto got = drain(ch);
    ASSERT_EQ(got.size(), 3000u);
    // The "!" that drain adds does not disturb the order: it lengthens the final name, d09/o02999,
    // which is already the greatest.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(got.back().back(), '!');
}

TEST(TreeWalk, EndSignalStopsTheWalk) {
    for (Duration handOver : {Duration::zero(), treeWalkHandOver}) {
        const MemTree tree = manyObjects(5000);
        auto end = std::make_shared<Signal>();
        auto ch = startTreeWalk(Context::Background(), "bucket", "", "", true, tree.Func(), end, handOver);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(ch->Recv());
        end->Close();
        // Whatever was queued may still be read, then the queue ends.
        size_t rest = drain(ch).size();
        // The limit is a full queue plus one entry, as the walk may have been handing one over
        // when the signal closed.
        EXPECT_LE(rest, treeWalkQueueSize + 1);
        EXPECT_TRUE(ch->IsClosed());
    }
}

TEST(TreeWalk, WalkNobodyHoldsIsFreed) {
    auto tree = std::make_shared<MemTree>(manyObjects(3000));
    std::weak_ptr<MemTree> alive = tree;
    auto end = std::make_shared<Signal>();
    auto ch = startTreeWalk(
        Context::Background(), "bucket", "", "", true,
        [tree](const std::string&, const std::string& dir, const std::string& p) {
            return tree->List(dir, p);
        },
        end, Duration::zero());
    // From here the walk's list function is what keeps the tree alive, so the weak pointer expires
    // when the walk is freed.
    tree.reset();
    ASSERT_TRUE(eventually([&] { return ch->Len() == treeWalkQueueSize; }));
    // Dropping the queue is the sole hint the walk gets; `end` is still held and stays open.
    ch.reset();
    EXPECT_TRUE(eventually([&] { return alive.expired(); }));
}

TEST(TreeWalk, ParkedWalksHoldNoThread) {
    const MemTree tree = manyObjects(1500);
    // The pool is shared by the whole process, so growth is measured against what earlier tests
    // left running.
    const size_t before = TaskPool::Global().Threads();
    std::vector<TreeWalkResults> parked;
    constexpr int kWalks = 300;
    for (int i = 0; i < kWalks; ++i) {
        auto end = std::make_shared<Signal>();
        parked.push_back(
            startTreeWalk(Context::Background(), "bucket", "", "", true, tree.Func(), end, Duration::zero()));
        // Waiting for each full queue makes sure the walk is really parked before the threads are
        // counted.
        ASSERT_TRUE(eventually([&] { return parked.back()->Len() == treeWalkQueueSize; }));
    }
    // A thread per parked walk would mean hundreds more.
    EXPECT_LT(TaskPool::Global().Threads(), before + kWalks / 3);
    // Each still finishes when read.
    EXPECT_EQ(drain(parked.front()).size(), 1500u);
    // The count covers the entries queued while parked as well as those the walk still has to
    // produce: none may be lost in between.
    EXPECT_EQ(drain(parked.back()).size(), 1500u);
}

}  // namespace
}  // namespace vorex
