// Memory use of this process: the resident size now (`GetUsage`) and the
// process-wide running average that a sampler task keeps up to date.
//
// Thread safety: `GetUsage` may run in any task; `HistoricUsage` is guarded
// by its own lock, so copies are consistent while the sampler folds new
// samples in.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"

namespace vorex::mem {

// A memory sample in bytes. JSON: "mem", "error" (left out when empty).
struct Usage {
    uint64_t Mem = 0;
    std::string Error;

    bool operator==(const Usage&) const = default;
};

void to_json(nlohmann::json& j, const Usage& u);
void to_json(nlohmann::ordered_json& j, const Usage& u);
void from_json(const nlohmann::json& j, Usage& u);
void from_json(const nlohmann::ordered_json& j, Usage& u);

// The memory the process holds from the operating system now: its resident
// size from "/proc/self/statm". When that cannot be read, Mem is 0 and Error
// says why.
Usage GetUsage();

// The resident size from a statm text (pages; second field) times the page size.
// Errors: a text without two decimal fields.
Result<uint64_t> parseStatm(std::string_view text, uint64_t pageSize);

// The running average in integer arithmetic: with n samples folded before,
// Mem becomes (n * Mem + new) / (n + 1), rounded down at every step.
class HistoricUsage {
public:
    void Fold(const Usage& sample);
    Usage Get() const;

private:
    mutable std::mutex mu_;
    uint64_t n_ = 0;  // guarded by mu_
    Usage usage_;     // guarded by mu_
};

// The process-wide historic usage.
HistoricUsage& historicUsage();

// Every `interval` of `clock`, folds `sample()` into `into`, until `stop`
// closes. Runs in the calling task.
void runSampler(Clock& clock, Duration interval, const std::function<Usage()>& sample, HistoricUsage& into,
                const Signal& stop);

// Starts, on its own task for the life of the process, the sampler of the
// process-wide historic usage: GetUsage every 5 seconds.
void StartHistoricSampler();

}  // namespace vorex::mem
