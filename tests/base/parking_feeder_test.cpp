#include "base/parking_feeder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"

namespace vorex {
namespace {

using namespace std::chrono_literals;

// Counts the feeder's runs that hold a thread, so a test can wait until the
// feeder parked instead of sleeping.
struct runCounter {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    int started = 0;

    // Shared with the feeder, whose last run may end after the test.
    static std::function<void(bool)> hook(const std::shared_ptr<runCounter>& c) {
        return [c](bool on) {
            {
                std::lock_guard<std::mutex> l(c->mu);
                c->running += on ? 1 : -1;
                c->started += on ? 1 : 0;
            }
            c->cv.notify_all();
        };
    }
    // True once the feeder ran and no run holds a thread (parked or ended).
    bool waitParked() {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 30s, [&] { return started > 0 && running == 0; });
    }
};

// 0, 1, ... n-1, then the end.
std::function<std::optional<int>()> countTo(int n, std::shared_ptr<std::atomic<int>> made = nullptr) {
    auto next = std::make_shared<int>(0);
    return [n, next, made]() -> std::optional<int> {
        if (*next >= n) return std::nullopt;
        if (made) ++*made;
        return (*next)++;
    };
}

std::vector<int> drain(Chan<int>& ch) {
    std::vector<int> out;
    while (auto v = ch.RecvFor(30s)) out.push_back(*v);
    EXPECT_TRUE(ch.IsClosed()) << "feed stalled";
    return out;
}

TEST(ParkingFeeder, FillsABufferedChannelThenParksAndResumesOnDemand) {
    auto ch = MakeChan<int>(4);
    auto runs = std::make_shared<runCounter>();
    auto made = std::make_shared<std::atomic<int>>(0);
    ParkingFeederOptions<int> o;
    o.next = countTo(10, made);
    o.onRun = runCounter::hook(runs);
    StartParkingFeeder(ch, std::move(o));
    // Zero hand-over: the feeder parks as soon as the buffer is full, with one
    // value made and kept.
    ASSERT_TRUE(runs->waitParked());
    EXPECT_EQ(ch->Len(), 4u);
    EXPECT_EQ(made->load(), 5);
    EXPECT_EQ(drain(*ch), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ParkingFeeder, HandOverWaitsOnTheGivenClock) {
    ManualClock clock;
    auto ch = MakeChan<int>(0);
    auto runs = std::make_shared<runCounter>();
    ParkingFeederOptions<int> o;
    o.next = countTo(3);
    o.handOver = 1s;
    o.clock = &clock;
    o.onRun = runCounter::hook(runs);
    StartParkingFeeder(ch, std::move(o));
    // The first value waits for a receiver until the clock says the
    // hand-over time is up; then the feeder gives its thread back.
    clock.WaitForTimers(1);
    {
        std::lock_guard<std::mutex> l(runs->mu);
        EXPECT_EQ(runs->running, 1);
    }
    clock.Advance(1s);
    ASSERT_TRUE(runs->waitParked());
    // A receiver that waits resumes it, and the kept value comes first.
    auto first = ch->RecvFor(30s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 0);
    // A receiver that is quick enough takes the rest without any clock time.
    std::vector<int> rest;
    while (auto v = ch->RecvFor(30s)) rest.push_back(*v);
    EXPECT_EQ(rest, (std::vector<int>{1, 2}));
    EXPECT_TRUE(ch->IsClosed());
}

TEST(ParkingFeeder, EndSignalDeadSourceAndFailureCloseTheChannel) {
    {
        // The end signal, raised while parked: the next receive sees the end.
        auto ch = MakeChan<int>(1);
        auto end = std::make_shared<Signal>();
        auto runs = std::make_shared<runCounter>();
        ParkingFeederOptions<int> o;
        o.next = countTo(1000);
        o.end = end;
        o.onRun = runCounter::hook(runs);
        StartParkingFeeder(ch, std::move(o));
        ASSERT_TRUE(runs->waitParked());
        end->Close();
        EXPECT_LE(drain(*ch).size(), 1u);
    }
    {
        // A source that died while parked: the value made before is dropped.
        auto ch = MakeChan<int>(1);
        auto alive = std::make_shared<std::atomic<bool>>(true);
        auto runs = std::make_shared<runCounter>();
        ParkingFeederOptions<int> o;
        o.next = countTo(1000);
        o.live = [alive] { return alive->load(); };
        o.onRun = runCounter::hook(runs);
        StartParkingFeeder(ch, std::move(o));
        ASSERT_TRUE(runs->waitParked());
        alive->store(false);
        EXPECT_EQ(drain(*ch), (std::vector<int>{0}));  // only what was queued already
    }
    {
        // A source that throws ends the feed instead of leaving the reader hanging.
        auto ch = MakeChan<int>(0);
        ParkingFeederOptions<int> o;
        o.next = []() -> std::optional<int> { throw std::runtime_error("broken source"); };
        o.handOver = 1s;
        StartParkingFeeder(ch, std::move(o));
        EXPECT_TRUE(drain(*ch).empty());
    }
}

TEST(ParkingFeeder, ADroppedChannelFreesTheFeederAndItsSource) {
    auto source = std::make_shared<int>(0);
    std::weak_ptr<int> alive = source;
    std::weak_ptr<Chan<int>> weak;
    {
        auto ch = MakeChan<int>(2);
        weak = ch;
        auto runs = std::make_shared<runCounter>();
        ParkingFeederOptions<int> o;
        o.next = [source]() -> std::optional<int> { return (*source)++; };
        o.onRun = runCounter::hook(runs);
        StartParkingFeeder(ch, std::move(o));
        ASSERT_TRUE(runs->waitParked());
        source.reset();
    }
    EXPECT_TRUE(weak.expired());
    // The task of the last run lets go of the feeder just after it parked.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!alive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace vorex
