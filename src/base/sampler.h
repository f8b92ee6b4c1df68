// The process's periodic samplers (processor load, memory use): a sample
// taken on every tick and folded into a running figure.
//
// Thread safety: `into` must guard its own state (Fold runs on the sampler's
// task while others read it).
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"

namespace vorex {

// Every `interval` of `clock`, folds `sample()` into `into` (anything with a
// Fold of the sample), until `stop` closes. Runs in the calling task; the
// first sample comes one interval after the start.
template <class Sample, class Into>
void RunSampler(Clock& clock, Duration interval, const std::function<Sample()>& sample, Into& into,
                const Signal& stop) {
    RunEveryTick(clock, interval, stop, [&] { into.Fold(sample()); });
}

// Starts RunSampler on the real clock, on its own task for the life of the
// process.
template <class Sample, class Into>
void StartProcessSampler(Duration interval, Sample (*sample)(), Into& into) {
    static Signal never;
    go([interval, sample, &into] {
        RunSampler<Sample>(realClock(), interval, std::function<Sample()>(sample), into, never);
    });
}

}  // namespace vorex
