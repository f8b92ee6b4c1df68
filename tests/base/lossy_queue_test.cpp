#include "base/lossy_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vorex {

// Tells how the receiver sleeps, so a test acts once it really sleeps.
struct LossyQueueTestPeer {
    template <class T>
    static bool SleepsUntilNextItem(const LossyQueue<T>& q) {
        return q.receiver_.load() == LossyQueue<T>::idle;
    }
    template <class T>
    static bool SleepsInBatches(const LossyQueue<T>& q) {
        return q.receiver_.load() == LossyQueue<T>::batching;
    }
};

namespace {

template <class Pred>
void waitUntil(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

// A generous bound for a result another thread produces: reached only when
// the queue fails to wake its receiver.
template <class T>
T within(std::future<T>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the receiver was never woken";
    return f.get();
}

TEST(LossyQueue, KeepsOrderAndRefusesWhenFull) {
    LossyQueue<std::string> q(3);  // not a power of two: the capacity is exact
    EXPECT_EQ(q.Cap(), 3u);
    for (std::string v : {"a", "b", "c"}) EXPECT_TRUE(q.TryOffer(v));
    EXPECT_EQ(q.Len(), 3u);
    EXPECT_FALSE(q.HasRoom());
    std::string refused = "d";
    EXPECT_FALSE(q.TryOffer(refused));
    EXPECT_EQ(refused, "d");  // a refused item keeps its value

    EXPECT_EQ(q.TryRecv(), "a");
    EXPECT_TRUE(q.HasRoom());
    EXPECT_TRUE(q.TryOffer(refused));
    for (const char* want : {"b", "c", "d"}) EXPECT_EQ(q.TryRecv(), want);
    EXPECT_FALSE(q.TryRecv().has_value());
    EXPECT_EQ(q.Len(), 0u);
}

TEST(LossyQueue, CloseRefusesOffersAndLetsTheReceiverDrain) {
    LossyQueue<int> q(4);
    EXPECT_TRUE(q.TrySend(1));
    EXPECT_TRUE(q.TrySend(2));
    q.Close();
    EXPECT_FALSE(q.TrySend(3));
    EXPECT_FALSE(q.HasRoom());
    EXPECT_EQ(q.Recv(), 1);
    EXPECT_EQ(q.Recv(), 2);
    EXPECT_FALSE(q.Recv().has_value());
}

TEST(LossyQueue, AQuietReceiverIsWokenByTheFirstItem) {
    LossyQueue<int> q(1000, std::chrono::milliseconds(1));
    auto got = std::async(std::launch::async, [&] { return q.Recv(); });
    // One short round finds nothing: the receiver then sleeps until an item comes.
    waitUntil([&] { return LossyQueueTestPeer::SleepsUntilNextItem(q); });
    EXPECT_TRUE(q.TrySend(7));
    EXPECT_EQ(within(got), 7);
}

TEST(LossyQueue, ABusyReceiverIsWokenEarlyOnlyWhenHalfFull) {
    // A round of an hour: only a producer can end this sleep.
    LossyQueue<int> q(4, std::chrono::hours(1));
    auto got = std::async(std::launch::async, [&] { return q.Recv(); });
    waitUntil([&] { return LossyQueueTestPeer::SleepsInBatches(q); });
    EXPECT_TRUE(q.TrySend(1));
    EXPECT_TRUE(LossyQueueTestPeer::SleepsInBatches(q));  // one of four: no wake-up
    EXPECT_TRUE(q.TrySend(2));                            // half full: woken
    EXPECT_EQ(within(got), 1);
    EXPECT_EQ(q.TryRecv(), 2);
}

TEST(LossyQueue, RecvUntilEndsWhenDoneCloses) {
    LossyQueue<int> q(8, std::chrono::hours(1));
    Signal done;
    auto got = std::async(std::launch::async, [&] { return q.RecvUntil(done); });
    waitUntil([&] { return LossyQueueTestPeer::SleepsInBatches(q); });
    done.Close();
    EXPECT_FALSE(within(got).has_value());
    // A ready item wins over a closed signal.
    EXPECT_TRUE(q.TrySend(5));
    EXPECT_EQ(q.RecvUntil(done), 5);
}

// Also at the smallest capacities, where one cell alone could not tell a full
// queue from an empty one: two producers could claim it and the receiver
// then waited for an item that never came.
TEST(LossyQueue, ManyProducersLoseNothingThatWasAccepted) {
    for (const size_t capacity : {size_t{64}, size_t{2}, size_t{1}}) {
        SCOPED_TRACE(capacity);
        constexpr int producers = 4;
        const int perProducer = capacity == 64 ? 20000 : 2000;
        LossyQueue<std::pair<int, int>> q(capacity, std::chrono::milliseconds(1));
        std::vector<std::thread> threads;
        std::atomic<int> accepted{0};
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < perProducer; ++i) {
                    std::pair<int, int> item{p, i};
                    while (!q.TryOffer(item)) std::this_thread::yield();  // refused: offer again
                    accepted.fetch_add(1);
                }
            });
        }
        std::vector<int> next(producers, 0);
        int received = 0;
        while (received < producers * perProducer) {
            ASSERT_LE(q.Len(), capacity);
            auto item = q.Recv();
            ASSERT_TRUE(item.has_value());
            auto [p, i] = *item;
            ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
            ++next[p];
            ++received;
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(accepted.load(), producers * perProducer);
        EXPECT_FALSE(q.TryRecv().has_value());
    }
}

}  // namespace
}  // namespace vorex
