// Namespace locks when nobody contends: a local lock+unlock pair through the
// map (table look-up, reference count, timed mutex) beside a bare
// std::shared_mutex lock+unlock in the same run, and the distributed mutex
// over four in-process lock servers that grant at once (one task per server
// per try). Run: namespace_lock_bench --benchmark_min_time=1s
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/nslock/namespace_lock.h"
#include "lokra/drwmutex.h"
#include "pelta/lrwmutex.h"

namespace {

using namespace vorex;

// The server runs many threads, and the C library takes a mutex with plain,
// unlocked instructions while its process has only one: a thread is started
// and ended before any benchmark runs, so every mutex here (the bare one, the
// table's) costs what it costs in the server.
[[maybe_unused]] const bool multiThreaded = [] {
    std::thread([] {}).join();
    return true;
}();

void BM_SharedMutex(benchmark::State& state) {
    std::shared_mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutex);

void BM_LRWMutex(benchmark::State& state) {
    pelta::LRWMutex m;
    const std::string id = "7b0f9c2e-1d3a-4f5b-8c6d-0e1f2a3b4c5d";
    for (auto _ : state) {
        if (!m.GetLock(id, pelta::LockSource::At(std::source_location::current()), std::chrono::minutes(10))) {
            state.SkipWithError("lock not taken");
        }
        m.Unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRWMutex);

// The map's own lock step and unlock step: what every local namespace lock costs.
void BM_NSLockMap(benchmark::State& state) {
    nsLockMap m(false);
    const std::string id = "7b0f9c2e-1d3a-4f5b-8c6d-0e1f2a3b4c5d";
    for (auto _ : state) {
        if (!m.Lock("bucket", "photos/2026/12/img-0001.jpg", id, std::chrono::minutes(10))) {
            state.SkipWithError("lock not taken");
        }
        m.Unlock("bucket", "photos/2026/12/img-0001.jpg", id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NSLockMap);

// Through an instance, with the time-out bookkeeping of GetLock.
void BM_NSLockInstance(benchmark::State& state) {
    nsLockMap m(false);
    dynamicTimeout timeout(std::chrono::minutes(10), std::chrono::minutes(10));
    auto l = m.NewNSLock(Context(), "bucket", "photos/2026/12/img-0001.jpg");
    for (auto _ : state) {
        if (l->GetLock(timeout)) state.SkipWithError("lock not taken");
        l->Unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NSLockInstance);

// What an object operation pays: a new instance (a fresh UUID), lock, unlock.
void BM_NSLockNewInstance(benchmark::State& state) {
    nsLockMap m(false);
    dynamicTimeout timeout(std::chrono::minutes(10), std::chrono::minutes(10));
    for (auto _ : state) {
        auto l = m.NewNSLock(Context(), "bucket", "photos/2026/12/img-0001.jpg");
        if (l->GetLock(timeout)) state.SkipWithError("lock not taken");
        l->Unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NSLockNewInstance);

// A lock server that grants and releases at once.
class GrantingLocker final : public lokra::NetLocker {
public:
    lokra::LockReply ForceUnlock(const lokra::LockArgs&) override { return {true, {}}; }
    lokra::LockReply Lock(const lokra::LockArgs&) override { return {true, {}}; }
    lokra::LockReply RLock(const lokra::LockArgs&) override { return {true, {}}; }
    lokra::LockReply RUnlock(const lokra::LockArgs&) override { return {true, {}}; }
    std::string ServerAddr() const override { return "node:9000"; }
    std::string ServiceEndpoint() const override { return "/vorex/lock"; }
    lokra::LockReply Unlock(const lokra::LockArgs&) override { return {true, {}}; }
};

void BM_DRWMutexFourServers(benchmark::State& state) {
    std::vector<std::shared_ptr<lokra::NetLocker>> servers;
    for (int i = 0; i < 4; ++i) servers.push_back(std::make_shared<GrantingLocker>());
    auto ds = lokra::Lokra::New(servers, 0);
    if (!ds.ok()) {
        state.SkipWithError("no coordinator");
        return;
    }
    lokra::DRWMutex m(Context(), "bucket/photos/2026/12/img-0001.jpg", *ds);
    for (auto _ : state) {
        if (!m.GetLock("7b0f9c2e-1d3a-4f5b-8c6d-0e1f2a3b4c5d", "[bench.cpp:1:f()]", std::chrono::minutes(10))) {
            state.SkipWithError("lock not taken");
        }
        m.Unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DRWMutexFourServers)->UseRealTime();

}  // namespace
