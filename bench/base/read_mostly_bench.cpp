// Loads of a process-wide setting from many threads at once: the read-mostly
// holder beside std::atomic<std::shared_ptr>, which the hot settings used before.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/read_mostly.h"

namespace vorex {
namespace {

std::atomic<std::shared_ptr<const std::string>> atomicValue{std::make_shared<const std::string>("us-east-1")};
ReadMostly<std::string> readMostlyValue(std::make_shared<const std::string>("us-east-1"));

void BM_AtomicSharedPtrLoad(benchmark::State& state) {
    for (auto _ : state) {
        auto v = atomicValue.load();
        benchmark::DoNotOptimize(v->size());
    }
}
BENCHMARK(BM_AtomicSharedPtrLoad)->ThreadRange(1, 8)->UseRealTime();

void BM_ReadMostlyLoad(benchmark::State& state) {
    for (auto _ : state) {
        auto v = readMostlyValue.load();
        benchmark::DoNotOptimize(v->size());
    }
}
BENCHMARK(BM_ReadMostlyLoad)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace vorex
