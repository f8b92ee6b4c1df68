// Processor load samples: the running fold, the sampler loop on a manual
// clock, the JSON form, and one real measurement.
#include "pkg/cpu/cpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

namespace vorex::cpu {
namespace {

TEST(HistoricLoad, FoldKeepsExtremesAndMeanOfAverages) {
    HistoricLoad h;
    h.Fold(Load{10, 20, 5, ""});
    h.Fold(Load{30, 40, 2, ""});
    h.Fold(Load{20, 25, 0, ""});  // a Min of 0 is smaller, so it is taken
    Load l = h.Get();
    EXPECT_DOUBLE_EQ(l.Avg, 20);
    EXPECT_DOUBLE_EQ(l.Max, 40);
    EXPECT_DOUBLE_EQ(l.Min, 0);
    h.Fold(Load{20, 25, 7, ""});  // ... and a Min still 0 counts as unset
    EXPECT_DOUBLE_EQ(h.Get().Min, 7);
}

TEST(Load, JSON) {
    EXPECT_EQ(nlohmann::ordered_json(Load{1.5, 2, 1, ""}).dump(), R"({"avg":1.5,"max":2.0,"min":1.0})");
    EXPECT_EQ(nlohmann::ordered_json(Load{0, 0, 0, "x"}).dump(),
              R"({"avg":0.0,"max":0.0,"min":0.0,"error":"x"})");
    EXPECT_EQ(nlohmann::json::parse(R"({"avg":3,"max":4,"min":2,"error":"e"})").get<Load>(),
              (Load{3, 4, 2, "e"}));
}

TEST(runSampler, FoldsOneSamplePerTick) {
    ManualClock clock;
    HistoricLoad h;
    Signal stop;
    std::atomic<int> samples{0};
    Signal first, second;
    std::thread t([&] {
        runSampler(
            clock, std::chrono::seconds(5),
            [&] {
                const int n = ++samples;
                if (n == 1) first.Close();
                if (n == 2) second.Close();
                return Load{n * 10.0, 0, 0, ""};
            },
            h, stop);
    });
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::seconds(4));
    EXPECT_EQ(samples.load(), 0);
    clock.Advance(std::chrono::seconds(1));
    first.Wait();
    clock.Advance(std::chrono::seconds(5));
    second.Wait();
    stop.Close();
    t.join();
    EXPECT_EQ(samples.load(), 2);
    EXPECT_DOUBLE_EQ(h.Get().Avg, 15);
}

TEST(GetLoad, MeasuresThisProcess) {
    Load l = GetLoad();
    EXPECT_GE(l.Min, 0);
    EXPECT_LE(l.Min, l.Avg);
    EXPECT_LE(l.Avg, l.Max);
    EXPECT_TRUE(l.Error.empty());
}

}  // namespace
}  // namespace vorex::cpu
