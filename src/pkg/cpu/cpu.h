// Processor load of this process: one measurement (`GetLoad`, about 200 ms)
// and the process-wide historic load that a sampler task keeps up to date.
//
// Thread safety: `GetLoad` may run in many tasks at once; `HistoricLoad` is
// guarded by its own lock, so copies are consistent while the sampler folds
// new samples in.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/sync.h"
#include "base/time.h"

namespace vorex::cpu {

// A processor load sample in percent of one processor. JSON: "avg", "max",
// "min", "error" (left out when empty).
struct Load {
    double Avg = 0;
    double Max = 0;
    double Min = 0;
    std::string Error;

    bool operator==(const Load&) const = default;
};

void to_json(nlohmann::json& j, const Load& l);
void to_json(nlohmann::ordered_json& j, const Load& l);
void from_json(const nlohmann::json& j, Load& l);
void from_json(const nlohmann::ordered_json& j, Load& l);

// x rounded to 4 decimal places, halves away from zero.
double toFixed4(double x);

// The processor time the process used while the caller slept `window`.
Duration measure(Duration window);

// The load of three measurements of `window` each: the smallest, the largest
// and the integer mean of the times used, each as a fraction of the window
// rounded with toFixed4, times 100.
Load loadOf(const std::array<Duration, 3>& used, Duration window);

// Three measurements of 200 ms run at the same time.
Load GetLoad();

// The running load: Max and Min the extremes seen (a 0 counts as unset),
// Avg the mean of every sample's Avg so far.
class HistoricLoad {
public:
    void Fold(const Load& sample);
    Load Get() const;

private:
    mutable std::mutex mu_;
    Load load_;       // guarded by mu_
    double sum_ = 0;  // guarded by mu_: the sum of all samples' Avg
    uint64_t n_ = 0;  // guarded by mu_
};

// The process-wide historic load.
HistoricLoad& historicLoad();

// Every `interval` of `clock`, folds `sample()` into `into`, until `stop`
// closes. Runs in the calling task.
void runSampler(Clock& clock, Duration interval, const std::function<Load()>& sample, HistoricLoad& into,
                const Signal& stop);

// Starts, on its own task for the life of the process, the sampler of the
// process-wide historic load: GetLoad every 5 seconds.
void StartHistoricSampler();

}  // namespace vorex::cpu
