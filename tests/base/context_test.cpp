/*
 * Builds small trees of contexts with WithCancel, WithTimeout, WithDeadline and WithValue and
 * checks that cancellation and deadlines flow down to descendants, while values are found by
 * searching up through the parents. Most deadline tests run on a ManualClock, so they move time
 * with Advance and can count armed timers; one uses a short real timeout to check that a blocked
 * receiver wakes. ContextTestPeer reads the cancel state inside a context, which lets tests see
 * when children register with a parent and when they leave it.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"

namespace vorex {

// Looks at a context's registrations, to check that children do not pile up
// in a long-lived parent.
struct ContextTestPeer {
    static size_t Children(const Context& c) {
        // The canceler is used without a null check, so pass a context that has one, such as a
        // result of WithCancel. The count is taken under the state's own mutex because children
        // can register and leave from other threads.
        detail::CancelState* cs = c.node_->canceler;
        std::lock_guard<std::mutex> l(cs->mu);
        return cs->children.size();
    }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const ContextKey<std::string> userKey{"user"};
const ContextKey<std::string> otherStringKey{"user"};  // same name, different slot
const ContextKey<int> countKey{"count"};

TEST(Context, BackgroundIsNeverDone) {
    Context bg = Context::Background();
    EXPECT_FALSE(bg.Err());
    EXPECT_FALSE(bg.Done().IsClosed());
    EXPECT_FALSE(bg.Deadline());
    EXPECT_EQ(bg.Value(userKey), nullptr);
    Context def;
    // Compared by address: a default-constructed context shares the very same done channel as
    // Background, not just an equal one.
    EXPECT_EQ(&def.Done(), &bg.Done());
}

TEST(Context, CancelSetsErrAndClosesDone) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    EXPECT_FALSE(ctx.Err());
    cancel();
    EXPECT_TRUE(ctx.Done().IsClosed());
    EXPECT_EQ(ctx.Err(), errContextCanceled);
    EXPECT_EQ(ctx.Err().Message(), "context canceled");
    cancel();  // harmless
    EXPECT_EQ(ctx.Err(), errContextCanceled);
}

TEST(Context, CancelPropagatesDownNotUp) {
    auto [root, cancelRoot] = WithCancel(Context());
    Context withVal = WithValue(root, countKey, 1);  // a value node in between
    auto [mid, cancelMid] = WithCancel(withVal);
    auto [leaf, cancelLeaf] = WithCancel(mid);
    auto [sibling, cancelSibling] = WithCancel(root);

    // Cancelling in the middle reaches the leaf below, but not the root or value node above, nor
    // the sibling branch.
    cancelMid();
    EXPECT_EQ(mid.Err(), errContextCanceled);
    EXPECT_EQ(leaf.Err(), errContextCanceled);
    EXPECT_FALSE(root.Err());
    EXPECT_FALSE(withVal.Err());
    EXPECT_FALSE(sibling.Err());

    cancelRoot();
    EXPECT_TRUE(withVal.Done().IsClosed());
    EXPECT_EQ(sibling.Err(), errContextCanceled);
}

TEST(Context, ChildOfDoneParentIsBornDone) {
    auto [parent, cancel] = WithCancel(Context());
    cancel();
    // The parent's cancellation has already run, so nothing will notify this child later; it has
    // to pick up the parent's error while being created.
    auto [child, cancelChild] = WithCancel(parent);
    EXPECT_EQ(child.Err(), errContextCanceled);
    EXPECT_TRUE(child.Done().IsClosed());
}

TEST(Context, DeadlineViaManualClock) {
    ManualClock clock;
    auto [parent, cancelParent] = WithCancel(Context());
    auto [ctx, cancel] = WithTimeout(parent, seconds(30), clock);
    auto [child, cancelChild] = WithCancel(ctx);
    ASSERT_TRUE(ctx.Deadline());
    EXPECT_EQ(ctx.Deadline()->Sub(clock.Now()), seconds(30));
    EXPECT_EQ(child.Deadline(), ctx.Deadline());  // inherited
    EXPECT_FALSE(parent.Deadline());

    clock.Advance(seconds(29));
    EXPECT_FALSE(ctx.Err());
    // 29 s + 1 s lands exactly on the 30 s deadline, so a timer must fire when the deadline is
    // reached, not only once it is past.
    clock.Advance(seconds(1));
    EXPECT_EQ(ctx.Err(), errDeadlineExceeded);
    EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
    EXPECT_EQ(child.Err(), errDeadlineExceeded);  // the parent's error
    EXPECT_FALSE(parent.Err());
    cancel();
    EXPECT_EQ(ctx.Err(), errDeadlineExceeded);  // first error stays
}

TEST(Context, DeadlineCases) {
    ManualClock clock;
    Time now = clock.Now();
    {
        // Already passed: done at once, no timer left armed.
        auto [ctx, cancel] = WithDeadline(Context(), now.Add(-seconds(1)), clock);
        EXPECT_EQ(ctx.Err(), errDeadlineExceeded);
        EXPECT_EQ(clock.PendingTimers(), 0u);
    }
    {
        // A later child deadline does not extend the parent's.
        auto [outer, c1] = WithTimeout(Context(), seconds(10), clock);
        auto [inner, c2] = WithTimeout(outer, seconds(60), clock);
        // The inner context asks for now + 60 s but reports now + 10 s. It needs no timer of its
        // own, because the outer one ends both, hence a count of 1.
        EXPECT_EQ(inner.Deadline(), outer.Deadline());
        EXPECT_EQ(clock.PendingTimers(), 1u);
        // Cancelling before the deadline stops the timer.
        c1();
        EXPECT_EQ(inner.Err(), errContextCanceled);
        EXPECT_EQ(clock.PendingTimers(), 0u);
    }
    {
        // Dropping a context with a deadline disarms its timer.
        auto [ctx, cancel] = WithTimeout(Context(), seconds(10), clock);
        EXPECT_EQ(clock.PendingTimers(), 1u);
    }
    // Neither ctx nor its cancel function exists any more and cancel was never called, so
    // destruction alone must have stopped the timer.
    EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, RealTimeoutIsShortAndWakesWaiters) {
    auto [ctx, cancel] = WithTimeout(Context(), milliseconds(10));
    auto ch = MakeChan<int>(0);
    // Nothing sends on or closes this channel, so the receive can end only through the context;
    // nullopt is how it reports that.
    EXPECT_EQ(ch->RecvUntil(ctx), std::nullopt);  // returns once the deadline passes
    EXPECT_EQ(ctx.Err(), errDeadlineExceeded);
}

TEST(Context, ValuesLookUpThroughParents) {
    auto base = WithValue(Context(), userKey, std::string("alice"));
    auto [cctx, cancel] = WithCancel(base);
    // WithValue also takes a ready-made shared_ptr to a const value; looking it up still gives the
    // int, not the pointer.
    auto counted = WithValue(cctx, countKey, std::make_shared<const int>(3));
    auto shadow = WithValue(counted, userKey, std::string("bob"));

    ASSERT_NE(counted.Value(userKey), nullptr);
    EXPECT_EQ(*counted.Value(userKey), "alice");  // found two levels up
    EXPECT_EQ(*counted.Value(countKey), 3);
    EXPECT_EQ(*shadow.Value(userKey), "bob");  // nearest wins
    EXPECT_EQ(*base.Value(userKey), "alice");  // parents unchanged
    EXPECT_EQ(base.Value(countKey), nullptr);
    EXPECT_EQ(shadow.Value(otherStringKey), nullptr);  // identity, not name

    // SharedValue shares ownership, so the string stays valid after the assignment below lets go
    // of the context that held it. A plain pointer from Value would not give that guarantee.
    std::shared_ptr<const std::string> kept = shadow.SharedValue(userKey);
    shadow = Context();
    EXPECT_EQ(*kept, "bob");
}

TEST(Context, ChildrenLeaveTheParentWhenCancelledOrDropped) {
    auto [parent, cancelParent] = WithCancel(Context());
    Context valued = WithValue(parent, countKey, 1);
    {
        auto [a, cancelA] = WithCancel(valued);  // registers with `parent` through the value node
        auto [b, cancelB] = WithCancel(parent);
        auto [c, cancelC] = WithTimeout(parent, seconds(30));
        EXPECT_EQ(ContextTestPeer::Children(parent), 3u);
        // An explicit cancel must unregister the child at once, while the variable a is still in
        // scope: 3 children become 2.
        cancelA();
        EXPECT_EQ(ContextTestPeer::Children(parent), 2u);
        EXPECT_FALSE(parent.Err());
    }
    EXPECT_EQ(ContextTestPeer::Children(parent), 0u);  // b and c dropped without cancel

    // A cancel function outliving its context does nothing harmful.
    CancelFunc late;
    {
        auto [d, cancelD] = WithCancel(parent);
        late = cancelD;
    }
    late();
    EXPECT_FALSE(parent.Err());
}

TEST(Context, ConcurrentCancelAndDerive) {
    // Children made while the parent is being cancelled end up cancelled, and
    // every waiter wakes.
    for (int round = 0; round < 50; ++round) {
        auto [parent, cancel] = WithCancel(Context());
        std::vector<std::thread> threads;
        std::atomic<int> woke{0};
        for (int i = 0; i < 4; ++i) {
            // Each thread gets its own copy of the parent context. The counter is captured by
            // reference, which is sound because all threads are joined before the round ends.
            threads.emplace_back([&, p = parent] {
                for (int j = 0; j < 20; ++j) {
                    auto [child, cancelChild] = WithCancel(p);
                    // Even rounds cancel the child and odd rounds just drop it, so both ways of
                    // leaving the parent race with the parent's cancellation.
                    if (j % 2 == 0) cancelChild();
                    if (j == 19) {
                        // 19 is odd, so this child was not cancelled by its own function. The wait
                        // can end only through the parent, whether its cancel ran before or after
                        // the child was derived; a missed registration would hang here.
                        child.Done().Wait();
                        EXPECT_TRUE(child.Err());
                        ++woke;
                    }
                }
            });
        }
        // Runs while the threads may still be deriving children; joining first would deadlock,
        // since each thread waits for this cancel.
        cancel();
        for (auto& t : threads) t.join();
        EXPECT_EQ(woke.load(), 4);
        EXPECT_EQ(ContextTestPeer::Children(parent), 0u);
    }
}

}  // namespace
}  // namespace vorex
