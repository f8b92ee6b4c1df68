#include "base/read_mostly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorex {
namespace {

TEST(ReadMostly, ALoadSeesTheLastStoreOnEveryThread) {
    ReadMostly<std::string> v(std::make_shared<const std::string>("first"));
    EXPECT_EQ(*v.load(), "first");
    v.store(std::make_shared<const std::string>("second"));
    EXPECT_EQ(*v.load(), "second");
    std::string seen;
    std::thread([&] { seen = *v.load(); }).join();
    EXPECT_EQ(seen, "second");
    // A holder made later never sees another holder's value through the
    // thread's handles.
    ReadMostly<std::string> w(std::make_shared<const std::string>("other"));
    EXPECT_EQ(*w.load(), "other");
    EXPECT_EQ(*v.load(), "second");
    ReadMostly<std::string> empty(nullptr);
    EXPECT_EQ(empty.load(), nullptr);
    EXPECT_EQ(*ReadMostly<std::string>().load(), "");
}

TEST(ReadMostly, ALoadedValueOutlivesItsReplacementAndIsFreedAfter) {
    auto first = std::make_shared<const std::string>("first");
    std::weak_ptr<const std::string> watch = first;
    ReadMostly<std::string> v(std::move(first));
    auto held = v.load();
    v.store(std::make_shared<const std::string>("second"));
    EXPECT_EQ(*held, "first");
    EXPECT_FALSE(watch.expired());
    held.reset();
    // The thread's handle still names the first value until it loads again.
    EXPECT_EQ(*v.load(), "second");
    EXPECT_TRUE(watch.expired());
}

TEST(ReadMostly, HoldersMadeInALoopDoNotGrowAThreadsHandlesWithoutBound) {
    for (int i = 0; i < 1000; ++i) {
        ReadMostly<int> v(std::make_shared<const int>(i));
        ASSERT_EQ(*v.load(), i);
    }
    ReadMostly<int> last(std::make_shared<const int>(-1));
    EXPECT_EQ(*last.load(), -1);
}

// Readers on several threads while a writer stores increasing values: every
// reader sees values that never go backwards and ends with the last one.
TEST(ReadMostly, ConcurrentReadersNeverSeeAnOlderValueAfterANewerOne) {
    ReadMostly<int> v(std::make_shared<const int>(0));
    constexpr int kLast = 2000;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> backwards{0};
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            int prev = 0;
            for (;;) {
                const bool finished = done.load();
                const int now = *v.load();
                if (now < prev) backwards.fetch_add(1);
                prev = now;
                if (finished) {
                    if (now != kLast) backwards.fetch_add(1);
                    return;
                }
            }
        });
    }
    for (int i = 1; i <= kLast; ++i) v.store(std::make_shared<const int>(i));
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(backwards.load(), 0);
}

}  // namespace
}  // namespace vorex
