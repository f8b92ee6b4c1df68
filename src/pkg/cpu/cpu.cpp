/*
 * Measures the processor time this process uses and condenses it into percentages. GetLoad runs
 * measure on three threads and hands the results to loadOf; the sampler folds such loads into the
 * one HistoricLoad, whose lock lets readers copy it meanwhile.
 */
#include "pkg/cpu/cpu.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/sampler.h"
#include "base/task.h"

namespace vorex::cpu {

namespace {

Duration processCPUTime() {
    // This clock adds up the time of all threads of the process, so on several processors a load
    // can exceed 100 percent.
    struct timespec ts {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

template <class J>
void toJSON(J& j, const Load& l) {
    j = J::object();
    j["avg"] = l.Avg;
    j["max"] = l.Max;
    j["min"] = l.Min;
    if (!l.Error.empty()) j["error"] = l.Error;
}

template <class J>
void fromJSON(const J& j, Load& l) {
    // Keys missing from the input end up as 0 or empty instead of keeping old values.
    l = Load{};
    if (auto it = j.find("avg"); it != j.end()) l.Avg = it->template get<double>();
    if (auto it = j.find("max"); it != j.end()) l.Max = it->template get<double>();
    if (auto it = j.find("min"); it != j.end()) l.Min = it->template get<double>();
    if (auto it = j.find("error"); it != j.end()) l.Error = it->template get<std::string>();
}

}  // namespace

void to_json(nlohmann::json& j, const Load& l) {
    toJSON(j, l);
}
void to_json(nlohmann::ordered_json& j, const Load& l) {
    toJSON(j, l);
}
void from_json(const nlohmann::json& j, Load& l) {
    fromJSON(j, l);
}
void from_json(const nlohmann::ordered_json& j, Load& l) {
    fromJSON(j, l);
}

double toFixed4(double x) {
    const double scaled = x * 10000.0;
    // Half a unit is added in the direction of the sign before truncating: 0.12346 becomes 1234.6,
    // then 1235.1, then 0.1235, and -0.12346 gives -0.1235.
    return std::trunc(scaled + std::copysign(0.5, scaled)) / 10000.0;
}

Duration measure(Duration window) {
    const Duration before = processCPUTime();
    std::this_thread::sleep_for(window);
    return processCPUTime() - before;
}

Load loadOf(const std::array<Duration, 3>& used, Duration window) {
    const Duration lo = *std::min_element(used.begin(), used.end());
    const Duration hi = *std::max_element(used.begin(), used.end());
    const Duration avg = (used[0] + used[1] + used[2]) / 3;
    auto percent = [window](Duration d) {
        // Rounding precedes the factor 100, so a percentage keeps about two decimals: 50 ms of a
        // 200 ms window give 25, and a third of the window gives 33.33.
        return toFixed4(static_cast<double>(d.count()) / static_cast<double>(window.count())) * 100;
    };
    return Load{percent(avg), percent(hi), percent(lo), ""};
}

Load GetLoad() {
    static constexpr Duration window = std::chrono::milliseconds(200);
    std::array<Duration, 3> used{};
    {
        // Plain threads: the three sleeps must overlap, whatever the pool is doing.
        std::array<std::thread, 3> th;
        // Each thread writes only its own element, so no lock is needed, and the joins come before
        // loadOf reads them. The index is captured by value because the loop goes on changing it.
        for (size_t i = 0; i < th.size(); ++i) th[i] = std::thread([&used, i] { used[i] = measure(window); });
        for (auto& t : th) t.join();
    }
    return loadOf(used, window);
}

void HistoricLoad::Fold(const Load& sample) {
    std::lock_guard lock(mu_);
    if (sample.Max > load_.Max || load_.Max == 0) load_.Max = sample.Max;
    if (sample.Min < load_.Min || load_.Min == 0) load_.Min = sample.Min;
    // Keeping the sum and the count gives every sample equal weight: 10, 20 and 60 make 90 / 3 =
    // 30.
    sum_ += sample.Avg;
    ++n_;
    load_.Avg = sum_ / static_cast<double>(n_);
}

Load HistoricLoad::Get() const {
    std::lock_guard lock(mu_);
    return load_;
}

HistoricLoad& historicLoad() {
    // Built on the first call; the language makes that initialisation happen once even when
    // several threads arrive together.
    static HistoricLoad h;
    return h;
}

void runSampler(Clock& clock, Duration interval, const std::function<Load()>& sample, HistoricLoad& into,
                const Signal& stop) {
    RunSampler(clock, interval, sample, into, stop);
}

void StartHistoricSampler() {
    StartProcessSampler(std::chrono::seconds(5), GetLoad, historicLoad());
}

}  // namespace vorex::cpu
