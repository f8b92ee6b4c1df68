// Processor load samples: the running fold, the sampler loop on a manual
// clock, the JSON form, and one real measurement.
#include "pkg/cpu/cpu.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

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

TEST(toFixed4, FourPlacesHalvesAwayFromZero) {
    const std::pair<double, double> cases[] = {
        {0.617283945, 0.6173}, {0.61724999, 0.6172}, {-0.617283945, -0.6173}, {-0.61724, -0.6172},
        {0, 0},                {1, 1},              {2.00004999, 2},         {0.00006, 0.0001},
    };
    for (const auto& [in, want] : cases) EXPECT_DOUBLE_EQ(toFixed4(in), want) << in;
}

TEST(loadOf, IntegerMeanThenRounding) {
    using std::chrono::nanoseconds;
    const Duration window = std::chrono::milliseconds(200);
    // 123,456,789 ns of 200 ms is 0.617283945: 61.73 percent.
    Load l = loadOf({nanoseconds(123456789), nanoseconds(123456789), nanoseconds(123456789)}, window);
    EXPECT_NEAR(l.Avg, 61.73, 1e-9);
    EXPECT_NEAR(l.Max, 61.73, 1e-9);
    EXPECT_NEAR(l.Min, 61.73, 1e-9);
    // The mean drops the remainder of the integer division before it is rounded.
    l = loadOf({nanoseconds(1), nanoseconds(0), nanoseconds(200000000)}, window);
    EXPECT_NEAR(l.Avg, 33.33, 1e-9);
    EXPECT_NEAR(l.Max, 100, 1e-9);
    EXPECT_NEAR(l.Min, 0, 1e-9);
    l = loadOf({nanoseconds(0), nanoseconds(0), nanoseconds(0)}, window);
    EXPECT_EQ(l, (Load{0, 0, 0, ""}));
}

// The processor time of this process as the kernel accounts it: user and
// system clock ticks of /proc/self/stat.
Duration procCPUTime() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised command name; utime and stime are the 14th and 15th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    return std::chrono::nanoseconds((utime + stime) * 1000000000LL / hz);
}

TEST(GetLoad, AgreesWithTheKernelsAccounting) {
    // One thread spins for the whole measurement: about one processor busy.
    std::atomic<bool> spin{true};
    std::thread spinner([&] {
        while (spin.load(std::memory_order_relaxed)) {
        }
    });
    const Duration before = procCPUTime();
    Load l = GetLoad();
    const Duration used = procCPUTime() - before;
    spin = false;
    spinner.join();

    EXPECT_TRUE(l.Error.empty());
    EXPECT_LE(l.Min, l.Avg);
    EXPECT_LE(l.Avg, l.Max);
    // The kernel counted the same processor time over a slightly longer span,
    // in ticks: both figures agree within a few ticks per 200 ms.
    const double kernelPercent = 100.0 * static_cast<double>(used.count()) / 200e6;
    EXPECT_NEAR(l.Avg, kernelPercent, 25) << "kernel " << kernelPercent;
    EXPECT_GT(l.Avg, 0);
}

}  // namespace
}  // namespace vorex::cpu
