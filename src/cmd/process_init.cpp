/*
 * Runs the start-up steps of the server package from one fixed table, in table order, on the
 * calling thread. Both entry points go through runSteps and differ only in whether the background
 * steps run. They share initState, which lets the steps run once per process, so a step must not
 * call either entry point.
 */
#include "cmd/process_init.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/logonce.h"
#include "cmd/notify/bucket_metadata.h"
#include "cmd/notify/notification_sys.h"
#include "cmd/objectlayer/bucket_metadata_cleanup.h"
#include "cmd/response/api_errors.h"
#include "cmd/server/metrics.h"
#include "cmd/server/server_flags.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/console_colors.h"
#include "cmd/util/ui_errors.h"
#include "pkg/cpu/cpu.h"
#include "pkg/mem/allocator.h"
#include "pkg/mem/mem.h"

namespace vorex {

namespace {

void initColors() {
    initConsoleColors();
}

void initLogger() {
    logger::Init("", logger::buildToolchainRoot);
    logger::RegisterUIError(fmtError);
}

void initAPIErrorTable() {
    (void)apiErrorTable();
}

// A deleted bucket's policy and notification records go with it, whichever
// object layer deleted it.
void initBucketMetadataCleanup() {
    setBucketMetadataCleanup(deleteBucketMetadata);
}

void initFlagDefaults() {
    initDefaultConfigDirs();
    (void)globalFlags();
}

// Being constexpr, the table needs no start-up code of its own and can be read even before main.
constexpr processInitStep steps[] = {
    {"allocator", mem::TuneAllocator, false},
    {"consoleColors", initColors, false},
    {"logger", initLogger, false},
    {"defaultMetrics", registerDefaultMetrics, false},
    {"apiErrorTable", initAPIErrorTable, false},
    {"localIPSets", initLocalIPSets, false},
    {"flagDefaults", initFlagDefaults, false},
    {"storageWireErrors", registerStorageWireErrors, false},
    {"objectEncryption", installObjectEncryption, false},
    {"notificationTargetMakers", registerNotificationTargetMakers, false},
    {"bucketMetadataCleanup", initBucketMetadataCleanup, false},
    {"logOnceCleanup", logger::startLogOnceCleanup, true},
    {"cpuSampler", cpu::StartHistoricSampler, true},
    {"memSampler", mem::StartHistoricSampler, true},
    {"allocatorTrim", mem::StartAllocatorTrim, true},
};

// 0 not started, 1 running, 2 done.
std::atomic<int> initState{0};

void runSteps(bool background) {
    int expected = 0;
    // The exchange from 0 to 1 admits one caller. On failure `expected` receives the state found:
    // 2 means the steps are finished, 1 that they still run, which ends the process. After
    // processInitForTests a later processInit also finds 2, so the background steps stay off.
    if (!initState.compare_exchange_strong(expected, 1)) {
        if (expected == 2) return;
        std::fputs("fatal error: process initialisation entered again while it runs\n", stderr);
        std::abort();
    }
    for (const processInitStep& s : steps) {
        if (s.background && !background) continue;
        s.run();
    }
    // Set only after the last step has returned, so 2 means that every selected step is complete.
    initState.store(2);
}

}  // namespace

std::span<const processInitStep> processInitSteps() {
    return steps;
}

void processInit() {
    runSteps(true);
}

void processInitForTests() {
    runSteps(false);
}

}  // namespace vorex
