#include "cmd/process_init.h"

#include "cmd/api/api_errors.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logonce.h"
#include "cmd/server/server_init.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/cpu/cpu.h"
#include "pkg/mem/mem.h"

namespace vorex {

namespace {

// Steps shared by the server and the tests. Subsystems add their one-time set-up here.
void initCommon() {
    (void)apiErrorTable();  // built now, before any request can look a row up
    initServerPackage();
    initLocalIPSets();
    registerStorageWireErrors();
}

}  // namespace

void processInit() {
    initCommon();
    logger::startLogOnceCleanup();
    cpu::StartHistoricSampler();
    mem::StartHistoricSampler();
}

void processInitForTests() {
    initCommon();
}

}  // namespace vorex
