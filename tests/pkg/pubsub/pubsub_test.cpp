#include "pkg/pubsub/pubsub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorex::pubsub {
namespace {

TEST(PubSub, PublishesToAcceptingSubscribersWithoutWaiting) {
    PubSub<std::string> hub;
    EXPECT_FALSE(hub.HasSubscribers());
    hub.Publish("nobody listens");

    auto all = MakeChan<std::string>(1);
    auto onlyB = MakeChan<std::string>(4);
    auto unbuffered = MakeChan<std::string>(0);
    auto s1 = hub.Subscribe(all);
    auto s2 = hub.Subscribe(onlyB, [](const std::string& s) { return s.starts_with("b"); });
    auto s3 = hub.Subscribe(unbuffered);
    EXPECT_TRUE(hub.HasSubscribers());
    EXPECT_EQ(hub.NumSubscribers(), 3u);

    hub.Publish("a1");
    hub.Publish("b1");  // `all` is full: it misses this one, and nobody blocks
    hub.Publish("b2");

    EXPECT_EQ(all->TryRecv(), "a1");
    EXPECT_FALSE(all->TryRecv().has_value());
    EXPECT_EQ(onlyB->TryRecv(), "b1");
    EXPECT_EQ(onlyB->TryRecv(), "b2");
    EXPECT_FALSE(onlyB->TryRecv().has_value());
    EXPECT_FALSE(unbuffered->TryRecv().has_value());  // it was not receiving
}

TEST(PubSub, EverySubscriberGetsTheWholeItem) {
    PubSub<std::string> hub;
    auto a = MakeChan<std::string>(2);
    auto full = MakeChan<std::string>(1);
    auto b = MakeChan<std::string>(2);
    auto skipped = MakeChan<std::string>(2);
    auto s1 = hub.Subscribe(a);
    auto s2 = hub.Subscribe(full);
    auto s3 = hub.Subscribe(b);
    auto s4 = hub.Subscribe(skipped, [](const std::string&) { return false; });  // the last one takes nothing
    ASSERT_TRUE(full->TrySend("already there"));
    const std::string big(1000, 'x');  // beyond any small-string buffer
    hub.Publish(big);
    hub.Publish(std::string(big));
    for (auto* ch : {&a, &b}) {
        EXPECT_EQ((*ch)->TryRecv(), big);
        EXPECT_EQ((*ch)->TryRecv(), big);
    }
    EXPECT_EQ(full->TryRecv(), "already there");
    EXPECT_FALSE(full->TryRecv().has_value());
    EXPECT_FALSE(skipped->TryRecv().has_value());
}

TEST(PubSub, SubscriptionEndsWithItsHandle) {
    PubSub<int> hub;
    auto ch = MakeChan<int>(4);
    {
        auto sub = hub.Subscribe(ch);
        hub.Publish(1);
        Subscription moved = std::move(sub);
        EXPECT_EQ(hub.NumSubscribers(), 1u);
    }
    EXPECT_FALSE(hub.HasSubscribers());
    hub.Publish(2);
    EXPECT_EQ(ch->TryRecv(), 1);
    EXPECT_FALSE(ch->TryRecv().has_value());

    auto sub = hub.Subscribe(ch);
    sub.Cancel();
    sub.Cancel();
    EXPECT_FALSE(hub.HasSubscribers());
}

TEST(PubSub, LossyQueueSubscribersBesideChannels) {
    PubSub<std::string> hub;
    auto q = std::make_shared<LossyQueue<std::string>>(1);
    auto ch = MakeChan<std::string>(1);
    auto s1 = hub.Subscribe(q);
    auto s2 = hub.Subscribe(ch, [](const std::string& s) { return s != "skip"; });
    EXPECT_TRUE(hub.WantsItems());

    hub.Publish("first");
    EXPECT_FALSE(hub.WantsItems());  // both full: a publisher may skip making items
    hub.Publish("lost");             // and nobody waits

    EXPECT_EQ(q->TryRecv(), "first");
    EXPECT_EQ(ch->TryRecv(), "first");
    hub.Publish("skip");
    EXPECT_EQ(q->TryRecv(), "skip");
    EXPECT_FALSE(ch->TryRecv().has_value());

    s1.Cancel();
    hub.Publish("after");
    EXPECT_FALSE(q->TryRecv().has_value());
}

// Subscribing and unsubscribing while publishers run: once Cancel returns,
// no item reaches the queue any more, however the passes interleave.
TEST(PubSub, NothingArrivesOnceUnsubscribedWhilePublishersRun) {
    PubSub<int> hub;
    // A second subscriber now and then (two cells: a queue of one is not safe for
    // several producers at once).
    auto other = std::make_shared<LossyQueue<int>>(2);
    std::atomic<bool> stop{false};
    constexpr int publishers = 4;
    std::atomic<uint64_t> published[publishers];
    for (auto& p : published) p.store(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < publishers; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                hub.Publish(t);
                published[t].fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        auto q = std::make_shared<LossyQueue<int>>(64);
        auto sub = hub.Subscribe(q);
        Subscription extra;
        if (round % 2) extra = hub.Subscribe(other);
        while (q->Len() == 0) std::this_thread::yield();  // some publisher reached it
        sub.Cancel();
        while (q->TryRecv()) {
        }
        // Every publisher finishes two more passes, all begun after Cancel.
        uint64_t seen[publishers];
        for (int t = 0; t < publishers; ++t) seen[t] = published[t].load();
        for (int t = 0; t < publishers; ++t) {
            while (published[t].load() < seen[t] + 2) std::this_thread::yield();
        }
        ASSERT_FALSE(q->TryRecv().has_value()) << "round " << round;
        (void)other->TryRecv();
    }
    stop.store(true);
    for (auto& th : threads) th.join();
    EXPECT_FALSE(hub.HasSubscribers());
    EXPECT_FALSE(hub.WantsItems());
    EXPECT_EQ(hub.NumSubscribers(), 0u);
}

TEST(PubSub, SubscriptionMayOutliveTheHub) {
    Subscription sub;
    {
        PubSub<int> hub;
        sub = hub.Subscribe(MakeChan<int>(1));
    }
    sub.Cancel();  // nothing to do, nothing to crash
}

}  // namespace
}  // namespace vorex::pubsub
