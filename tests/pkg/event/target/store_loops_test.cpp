#include "pkg/event/target/store_loops.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>

#include "pkg/event/target/common.h"
#include "testutil/temp_dir.h"

namespace vorex::target {
namespace {

using namespace std::chrono_literals;

// A queued target whose Send answers from a script, then succeeds, and
// deletes the entry on success.
class ScriptedTarget final : public event::Target {
public:
    ScriptedTarget(std::shared_ptr<Store> store, std::deque<Error> script)
        : store_(std::move(store)), script_(std::move(script)) {}
    Error Close() override { return {}; }
    event::TargetID ID() const override { return {"1", "test"}; }
    Error Save(const event::Event& e) override { return store_->Put(e); }
    Error Send(const std::string& key) override {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back(key);
        if (!script_.empty()) {
            Error err = script_.front();
            script_.pop_front();
            return err;
        }
        return store_->Del(key);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(mu_);
        return calls_;
    }
    bool waitCalls(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (calls().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    std::shared_ptr<Store> store_;
    std::mutex mu_;
    std::deque<Error> script_;
    std::vector<std::string> calls_;
};

event::Event anEvent() {
    event::Event e;
    e.EventName = event::ObjectCreatedPut;
    return e;
}

TEST(StoreLoops, UnreachableTargetHoldsItsOldestKeyUntilReachable) {
    testutil::TempDir tmp;
    auto store = NewQueueStore(tmp.path(), 10);
    ASSERT_FALSE(store->Open());
    // Static: the queue's tasks may still read it as they end.
    static ManualClock clockStore;
    auto* clock = &clockStore;
    auto done = std::make_shared<Signal>();
    auto t = std::make_shared<ScriptedTarget>(store, std::deque<Error>{errTargetNotConnected, errTargetNotConnected});
    ASSERT_FALSE(t->Save(anEvent()));
    std::string key = store->List()[0].substr(0, 36);

    storeLoopOptions opts{clock, 3s, nullptr};
    sendEvents(t, replayEvents(store, done, opts), done, opts);
    ASSERT_TRUE(t->waitCalls(1));
    clock->WaitForTimers(1);
    EXPECT_EQ(t->calls().size(), 1u);  // no retry before the interval has passed
    clock->Advance(3s);
    ASSERT_TRUE(t->waitCalls(2));
    clock->WaitForTimers(1);
    clock->Advance(3s);
    ASSERT_TRUE(t->waitCalls(3));
    // The replay task may offer the key once more after its delivery.
    auto calls = t->calls();
    calls.resize(3);
    EXPECT_EQ(calls, (std::vector<std::string>(3, key)));
    for (int i = 0; i < 1000 && !store->List().empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(store->List().empty());
    done->Close();
}

TEST(StoreLoops, OtherFailuresAreLoggedAndNotRetriedAtOnce) {
    testutil::TempDir tmp;
    auto store = NewQueueStore(tmp.path(), 10);
    ASSERT_FALSE(store->Open());
    // Static: the queue's tasks may still read it as they end.
    static ManualClock clockStore;
    auto* clock = &clockStore;
    auto done = std::make_shared<Signal>();
    auto t = std::make_shared<ScriptedTarget>(store, std::deque<Error>{Error::New("sending event failed with 500")});
    ASSERT_FALSE(t->Save(anEvent()));
    std::mutex mu;
    std::vector<std::string> logged;
    storeLoopOptions opts{clock, 3s, [&](const Error& e) {
                              std::lock_guard<std::mutex> l(mu);
                              logged.push_back(e.Message());
                          }};
    sendEvents(t, replayEvents(store, done, opts), done, opts);
    ASSERT_TRUE(t->waitCalls(1));
    // The sender pauses, and the replay task waits for its next listing.
    clock->WaitForTimers(2);
    EXPECT_EQ(t->calls().size(), 1u);
    {
        std::lock_guard<std::mutex> l(mu);
        EXPECT_EQ(logged, (std::vector<std::string>{"sending event failed with 500"}));
    }
    // The key stays queued and is offered again by a later listing.
    clock->Advance(3s);
    ASSERT_TRUE(t->waitCalls(2));
    done->Close();
}

TEST(StoreLoops, StopSignalClosesTheKeyQueueAndEndsRetries) {
    testutil::TempDir tmp;
    auto store = NewQueueStore(tmp.path(), 10);
    ASSERT_FALSE(store->Open());
    // Static: the queue's tasks may still read it as they end.
    static ManualClock clockStore;
    auto* clock = &clockStore;
    auto done = std::make_shared<Signal>();
    auto keys = replayEvents(store, done, {clock, 3s, nullptr});
    clock->WaitForTimers(1);  // an empty listing: the replay task waits
    done->Close();
    for (int i = 0; i < 1000 && !keys->IsClosed(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(keys->IsClosed());
    EXPECT_FALSE(keys->Recv().has_value());

    // A sender started after the stop signal sends nothing.
    auto t = std::make_shared<ScriptedTarget>(store, std::deque<Error>{});
    auto open = MakeChan<std::string>(1);
    ASSERT_TRUE(open->TrySend("k"));
    sendEvents(t, open, done, {clock, 3s, nullptr});
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(t->calls().empty());
}

TEST(StoreLoops, KeysAreFileNamesWithoutTheirEnding) {
    testutil::TempDir tmp;
    auto store = NewQueueStore(tmp.path(), 10);
    ASSERT_FALSE(store->Open());
    std::ofstream(tmp / "stray") << "x";
    // Static: the queue's tasks may still read it as they end.
    static ManualClock clockStore;
    auto* clock = &clockStore;
    auto done = std::make_shared<Signal>();
    auto keys = replayEvents(store, done, {clock, 3s, nullptr});
    auto k = keys->RecvFor(10s);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(*k, "stray");
    done->Close();
}

}  // namespace
}  // namespace vorex::target
