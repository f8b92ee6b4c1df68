/*
 * Exercises channels and Select with real threads: buffering, rendezvous, closing, timeouts,
 * cancelling signals and fairness. The blocking tests share one pattern: start a thread, spin in
 * waitUntil until ChanTestPeer counts it as parked, then act from the test thread and join. That
 * order matters, because acting sooner could take the path for a thread that has not blocked yet.
 * Results written by a helper thread are atomics or are read after its join. The stress tests
 * instead run many threads freely and check totals and order at the end.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace vorex {

// Sees how many threads are parked on a channel, so tests can act once a
// thread is really blocked instead of sleeping and hoping.
struct ChanTestPeer {
    template <class T>
    static size_t BlockedReceivers(Chan<T>& ch) {
        // The queues change under mu_ as other threads park and leave, so the size is read under
        // the same lock. The count is a snapshot, reliable afterwards just where nothing else can
        // release the parked threads.
        std::lock_guard<std::mutex> l(ch.mu_);
        return ch.receivers_.size();
    }
    template <class T>
    static size_t BlockedSenders(Chan<T>& ch) {
        std::lock_guard<std::mutex> l(ch.mu_);
        return ch.senders_.size();
    }
};

namespace {

// Has no time limit: a condition that is never met hangs the test instead of failing it.
template <class Pred>
void waitUntil(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

TEST(Chan, BufferedKeepsOrderAndCapacity) {
    auto ch = MakeChan<int>(3);
    EXPECT_EQ(ch->Cap(), 3u);
    EXPECT_TRUE(ch->TrySend(1));
    // A blocking Send returns at once here because two of the three slots are still free; on a
    // full channel it would hang this single-threaded test.
    EXPECT_TRUE(ch->Send(2));
    EXPECT_TRUE(ch->TrySend(3));
    EXPECT_FALSE(ch->TrySend(4));  // full
    EXPECT_EQ(ch->Len(), 3u);
    EXPECT_EQ(ch->Recv(), 1);
    EXPECT_EQ(ch->TryRecv(), 2);
    EXPECT_EQ(ch->Recv(), 3);
    EXPECT_EQ(ch->TryRecv(), std::nullopt);
    EXPECT_EQ(ch->Len(), 0u);
}

TEST(Chan, ClosedChannelDrainsThenReportsClosed) {
    auto ch = MakeChan<std::string>(2);
    ASSERT_TRUE(ch->Send("a"));
    ch->Close();
    ch->Close();  // idempotent
    EXPECT_TRUE(ch->IsClosed());
    EXPECT_FALSE(ch->Send("b"));
    EXPECT_FALSE(ch->TrySend("c"));
    EXPECT_EQ(ch->Recv(), "a");
    EXPECT_EQ(ch->Recv(), std::nullopt);
    EXPECT_EQ(ch->TryRecv(), std::nullopt);
    // The hour makes a wrong wait obvious: the test would appear to hang instead of passing
    // slowly.
    EXPECT_EQ(ch->RecvFor(std::chrono::hours(1)), std::nullopt);  // does not wait
}

TEST(Chan, RendezvousSendBlocksUntilReceived) {
    auto ch = MakeChan<int>(0);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_TRUE(ch->Send(7));
        sent = true;
    });
    waitUntil([&] { return ChanTestPeer::BlockedSenders(*ch) == 1; });
    // Not a race: the sender is parked inside Send and nothing but the Recv below lets it go on to
    // set the flag.
    EXPECT_FALSE(sent.load());
    // Len counts buffered values, so the 7 held by the parked sender does not show.
    EXPECT_EQ(ch->Len(), 0u);
    EXPECT_EQ(ch->Recv(), 7);
    sender.join();
    EXPECT_TRUE(sent.load());
}

TEST(Chan, UnbufferedTrySendNeedsABlockedReceiver) {
    auto ch = MakeChan<int>(0);
    EXPECT_FALSE(ch->TrySend(1));  // nobody receiving: dropped
    EXPECT_EQ(ch->TryRecv(), std::nullopt);

    std::optional<int> got;
    std::thread receiver([&] { got = ch->Recv(); });
    waitUntil([&] { return ChanTestPeer::BlockedReceivers(*ch) == 1; });
    EXPECT_TRUE(ch->TrySend(5));
    // The 5 uses up the parked receiver at the moment of the hand-over, even if its thread has not
    // run again yet, so the 6 finds nobody.
    EXPECT_FALSE(ch->TrySend(6));  // one receiver takes one value
    receiver.join();
    EXPECT_EQ(got, 5);
    EXPECT_EQ(ch->TryRecv(), std::nullopt);
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
    auto in = MakeChan<int>(0);
    auto out = MakeChan<int>(0);
    auto full = MakeChan<int>(1);
    ASSERT_TRUE(full->Send(1));
    std::vector<std::thread> threads;
    // Three receivers share one channel, so a close that woke a single waiter would leave two
    // threads stuck in the joins below.
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { EXPECT_EQ(in->Recv(), std::nullopt); });
    threads.emplace_back([&] { EXPECT_FALSE(out->Send(9)); });
    threads.emplace_back([&] { EXPECT_FALSE(full->Send(2)); });
    // All five threads must be parked before the closes. One that arrived later would find its
    // channel closed on entry, and the wake-up would go untested.
    waitUntil([&] {
        return ChanTestPeer::BlockedReceivers(*in) == 3 && ChanTestPeer::BlockedSenders(*out) == 1 &&
               ChanTestPeer::BlockedSenders(*full) == 1;
    });
    in->Close();
    out->Close();
    full->Close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(full->Recv(), 1);  // the buffered value survives the close
    EXPECT_EQ(full->Recv(), std::nullopt);
    EXPECT_EQ(out->Recv(), std::nullopt);  // the blocked sender's value was not delivered
}

TEST(Chan, BlockedSenderOnFullBufferMovesInWhenSpaceFrees) {
    auto ch = MakeChan<int>(1);
    ASSERT_TRUE(ch->Send(1));
    std::thread sender([&] { EXPECT_TRUE(ch->Send(2)); });
    waitUntil([&] { return ChanTestPeer::BlockedSenders(*ch) == 1; });
    EXPECT_EQ(ch->Recv(), 1);
    sender.join();  // its value moved into the freed slot
    // Recv took the 1 and the parked 2 filled the slot, so the buffer is full again rather than
    // empty.
    EXPECT_EQ(ch->Len(), 1u);
    EXPECT_EQ(ch->Recv(), 2);
}

TEST(Chan, RecvUntilGivesUpWhenDoneButPrefersValues) {
    auto ch = MakeChan<int>(1);
    Signal done;
    ASSERT_TRUE(ch->Send(4));
    done.Close();
    EXPECT_EQ(ch->RecvUntil(done), 4);  // ready value wins
    EXPECT_EQ(ch->RecvUntil(done), std::nullopt);
    EXPECT_FALSE(ch->IsClosed());

    Signal later;
    // Starts with a value so that the empty result at the end must have come from RecvUntil.
    std::optional<int> got = 0;
    std::thread receiver([&] { got = ch->RecvUntil(later); });
    waitUntil([&] { return ChanTestPeer::BlockedReceivers(*ch) == 1; });
    later.Close();
    receiver.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(Chan, SendUntilGivesUpWhenDone) {
    auto ch = MakeChan<int>(0);
    Signal done;
    // Starts as true, the opposite of the expected result, so a SendUntil that reported success
    // would be noticed.
    std::atomic<bool> result{true};
    std::thread sender([&] { result = ch->SendUntil(1, done); });
    waitUntil([&] { return ChanTestPeer::BlockedSenders(*ch) == 1; });
    done.Close();
    sender.join();
    EXPECT_FALSE(result.load());
    EXPECT_EQ(ch->TryRecv(), std::nullopt);  // the abandoned value is gone
}

TEST(Chan, ShortRealTimeouts) {
    auto ch = MakeChan<int>(0);
    EXPECT_EQ(ch->RecvFor(std::chrono::milliseconds(5)), std::nullopt);
    EXPECT_FALSE(ch->SendFor(1, std::chrono::milliseconds(5)));
    // Shows that the timed-out send withdrew its value; a 1 left behind would be received here.
    EXPECT_EQ(ch->TryRecv(), std::nullopt);
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
    // Every value must reach a consumer before the channel is closed: a close
    // wakes everybody and would hide a lost wake-up. Timed receivers that
    // keep giving up must not strand values either.
    enum class Mix { kBlocking, kWithTimedReceivers };
    constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
    // 4 * 2000 = 8000 values. Producer p sends p * 2000 to p * 2000 + 1999, so together they cover
    // 0 to 7999 once each.
    constexpr long kTotal = kProducers * kEach;
    for (Mix mix : {Mix::kBlocking, Mix::kWithTimedReceivers}) {
        for (size_t cap : {size_t{0}, size_t{1}, size_t{64}}) {
            SCOPED_TRACE(testing::Message() << "capacity " << cap << " timed " << (mix != Mix::kBlocking));
            auto ch = MakeChan<int>(cap);
            // never stays open, so RecvUntil(never) ends just by the channel closing, while still
            // going through the code that watches a signal. all closes when the last value has
            // been counted.
            Signal never, all;
            std::atomic<long> sum{0};
            std::atomic<long> count{0};
            auto got = [&](int v) {
                sum += v;
                // Each atomic increment yields a different number, so exactly one consumer sees
                // 8000 and closes the signal.
                if (++count == kTotal) all.Close();
            };
            std::vector<std::thread> consumers, producers;
            for (int c = 0; c < kConsumers; ++c) {
                consumers.emplace_back([&, c] {
                    // In the timed mix consumers 1 and 3 poll with short timeouts while 0 and 2
                    // block in Recv. In the blocking mix 1 and 3 use RecvUntil instead.
                    if (mix == Mix::kWithTimedReceivers && c % 2 == 1) {
                        // RecvFor returns nothing both on timeout and on a closed channel, so its
                        // result cannot end the loop. The Len check keeps the consumer draining
                        // values that were buffered before the close.
                        while (!ch->IsClosed() || ch->Len() > 0) {
                            if (auto v = ch->RecvFor(std::chrono::microseconds(50))) got(*v);
                        }
                        return;
                    }
                    if (c % 2 == 0) {
                        while (auto v = ch->Recv()) got(*v);
                    } else {
                        while (auto v = ch->RecvUntil(never)) got(*v);
                    }
                });
            }
            for (int p = 0; p < kProducers; ++p) {
                producers.emplace_back([&, p] {
                    for (int i = 0; i < kEach; ++i) {
                        int v = p * kEach + i;
                        // Mix the blocking and polling paths.
                        if (i % 3 == 0 && ch->TrySend(v)) continue;
                        ASSERT_TRUE(ch->Send(v));
                    }
                });
            }
            for (auto& t : producers) t.join();
            // Must come before Close, for the reason given at the top. It is an EXPECT, not an
            // ASSERT, so that a failure still reaches the close and the joins; leaving with
            // joinable threads would terminate the process.
            EXPECT_TRUE(all.WaitFor(std::chrono::seconds(20)))
                << "stranded values: " << kTotal - count.load();
            ch->Close();
            for (auto& t : consumers) t.join();
            EXPECT_EQ(count.load(), kTotal);
            // 8000 * 7999 / 2 = 31996000. The count alone would miss one value lost and another
            // delivered twice; the sum catches that.
            EXPECT_EQ(sum.load(), kTotal * (kTotal - 1) / 2);
        }
    }
}

TEST(Chan, MoveOnlyValues) {
    auto ch = MakeChan<std::unique_ptr<int>>(0);
    std::thread sender([&] { EXPECT_TRUE(ch->Send(std::make_unique<int>(3))); });
    auto v = ch->Recv();
    sender.join();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 3);
}

// ---- Select ----

TEST(Chan, OnReceiverWaitingFiresOnceWhenAReceiverBlocks) {
    auto ch = MakeChan<int>(0);
    std::atomic<int> fired{0};
    ch->OnReceiverWaiting([&] { fired++; });
    EXPECT_FALSE(ch->TryRecv().has_value());
    EXPECT_EQ(fired.load(), 0) << "polling does not count as waiting";

    // The hook is the producer's cue to start sending.
    ch->OnReceiverWaiting([&] {
        fired++;
        // The send runs on its own thread because a rendezvous Send inside the hook could block
        // the receiver it is meant to serve. The thread is detached, so it captures ch by value
        // and shares ownership of the channel.
        std::thread([ch] { ch->Send(7); }).detach();
    });
    auto v = ch->Recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 7);
    // One, not two: setting the second hook replaced the first, which was still pending after the
    // poll.
    EXPECT_EQ(fired.load(), 1);

    // Already closed: runs at once. Closing with a hook pending runs it too.
    auto closed = MakeChan<int>(1);
    closed->Close();
    closed->OnReceiverWaiting([&] { fired++; });
    EXPECT_EQ(fired.load(), 2);
    auto pending = MakeChan<int>(1);
    pending->OnReceiverWaiting([&] { fired++; });
    pending->Close();
    EXPECT_EQ(fired.load(), 3);
}

// A producer that offers one value again and again keeps it whenever it is
// not taken: polling, or waiting until either of two signals closes.
TEST(Chan, OffersKeepTheValueWhenNotTaken) {
    auto ch = MakeChan<std::string>(0);
    std::string v = "entry";
    EXPECT_FALSE(ch->TryOffer(v));  // nobody waits
    EXPECT_EQ(v, "entry");

    Signal done, giveUp;
    std::thread t([&] { giveUp.Close(); });
    // done stays open, so giveUp alone ends this wait, whether it closes before the offer starts
    // or during it.
    EXPECT_FALSE(ch->OfferUntil(v, done, giveUp));
    t.join();
    EXPECT_EQ(v, "entry");
    // The offer that was given up must also have taken itself off the queue, or a later receiver
    // could be matched with it.
    EXPECT_EQ(ChanTestPeer::BlockedSenders(*ch), 0u);

    Signal later;
    std::thread receiver([&] {
        auto got = ch->Recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, "entry");
    });
    // Neither signal is closed, so the offer can end just by the receiver taking the value.
    EXPECT_TRUE(ch->OfferUntil(v, done, later));
    receiver.join();

    // With a receiver blocked, polling hands the value over.
    std::string next = "next";
    std::thread second([&] { EXPECT_EQ(ch->Recv().value_or(""), "next"); });
    waitUntil([&] { return ChanTestPeer::BlockedReceivers(*ch) == 1; });
    EXPECT_TRUE(ch->TryOffer(next));
    second.join();

    ch->Close();
    std::string last = "last";
    // Both signals are still open; the closed channel is what ends this offer, and the value is
    // kept in that case too.
    EXPECT_FALSE(ch->OfferUntil(last, done, later));
    EXPECT_EQ(last, "last");
}

TEST(Chan, SendUntilForGivesUpOnTimeoutOrDone) {
    auto ch = MakeChan<int>(0);
    Signal done;
    EXPECT_FALSE(ch->SendUntilFor(1, done, std::chrono::milliseconds(5)));
    done.Close();
    // done is already closed, so the 30 seconds are merely an upper bound.
    EXPECT_FALSE(ch->SendUntilFor(1, done, std::chrono::seconds(30)));
}

TEST(Select, PicksTheReadyChannel) {
    auto a = MakeChan<int>(1);
    auto b = MakeChan<std::string>(1);
    ASSERT_TRUE(b->Send("x"));
    RecvCase<int> ra(a);
    RecvCase<std::string> rb(b);
    // Select returns the position of the case that fired, here 1 for rb, and leaves the received
    // value in that case.
    EXPECT_EQ(Select({&ra, &rb}), 1);
    EXPECT_EQ(rb.value, "x");
    EXPECT_EQ(Select({&ra, &rb}, Duration::zero()), kSelectTimeout);  // poll: nothing ready
}

TEST(Select, WakesWhenAValueArrives) {
    auto a = MakeChan<int>(0);
    auto b = MakeChan<int>(0);
    RecvCase<int> ra(a), rb(b);
    std::thread sender([&] { EXPECT_TRUE(b->Send(42)); });  // rendezvous with the select
    EXPECT_EQ(Select({&ra, &rb}), 1);
    EXPECT_EQ(rb.value, 42);
    sender.join();
}

TEST(Select, ClosedChannelFiresWithNoValue) {
    auto a = MakeChan<int>(0);
    RecvCase<int> ra(a), none(static_cast<Chan<int>*>(nullptr));
    std::thread closer([&] { a->Close(); });
    // A case without a channel never fires but keeps its position, so ra is still number 1. An
    // empty value is how the caller tells a close from a received value.
    EXPECT_EQ(Select({&none, &ra}), 1);
    EXPECT_EQ(ra.value, std::nullopt);
    closer.join();
}

TEST(Select, ReturnsOnDoneAndOnTimeout) {
    auto a = MakeChan<int>(0);
    RecvCase<int> ra(a);
    Signal done;
    std::thread closer([&] { done.Close(); });
    EXPECT_EQ(Select({&ra}, done), kSelectDone);
    closer.join();
    EXPECT_EQ(Select({&ra}, std::chrono::milliseconds(5)), kSelectTimeout);

    // A ready case wins over a closed done signal.
    auto b = MakeChan<int>(1);
    ASSERT_TRUE(b->Send(1));
    RecvCase<int> rb(b);
    EXPECT_EQ(Select({&ra, &rb}, done), 1);
}

TEST(Select, NoReadyChannelStarves) {
    auto a = MakeChan<int>(100);
    auto b = MakeChan<int>(100);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(a->Send(i));
        ASSERT_TRUE(b->Send(i));
    }
    RecvCase<int> ra(a), rb(b);
    int counts[2] = {0, 0};
    // 100 selects share 200 buffered values, so both channels stay ready to the last round. A
    // Select that took the first ready case would count 100 and 0.
    for (int i = 0; i < 100; ++i) ++counts[Select({&ra, &rb})];
    EXPECT_GT(counts[0], 10);
    EXPECT_GT(counts[1], 10);
}

TEST(Select, ConcurrentSendersAllDelivered) {
    constexpr int kEach = 1000;
    std::vector<std::shared_ptr<Chan<int>>> chans;
    for (int i = 0; i < 3; ++i) chans.push_back(MakeChan<int>(i));  // capacities 0, 1, 2
    std::vector<std::thread> senders;
    for (auto& ch : chans) {
        senders.emplace_back([ch] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch->Send(i));
            ch->Close();
        });
    }
    // cases holds raw pointers, so owned must live as long as the loop. The cases are heap objects
    // and stay in place when the vector grows.
    std::vector<std::unique_ptr<RecvCase<int>>> owned;
    std::vector<SelectCase*> cases;
    for (auto& ch : chans) {
        owned.push_back(std::make_unique<RecvCase<int>>(ch));
        cases.push_back(owned.back().get());
    }
    int received = 0, open = 3;
    std::vector<int> next(3, 0);
    while (open > 0) {
        int k = Select(cases);
        ASSERT_GE(k, 0);
        auto* rc = static_cast<RecvCase<int>*>(cases[k]);
        if (!rc->value) {
            // A closed channel would keep firing and the loop would count it again. Setting the
            // entry to null rather than erasing it keeps k in step with next.
            cases[k] = nullptr;  // drop the closed channel from the select
            --open;
            continue;
        }
        EXPECT_EQ(*rc->value, next[k]++);  // per-channel order is kept
        ++received;
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(received, 3 * kEach);
}

}  // namespace
}  // namespace vorex
