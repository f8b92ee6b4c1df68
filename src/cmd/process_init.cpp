#include "cmd/process_init.h"

#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logonce.h"
#include "cmd/server/server_init.h"

namespace vorex {

namespace {

// Steps shared by the server and the tests. Subsystems add their one-time set-up here.
void initCommon() {
    initServerPackage();
    initLocalIPSets();
}

}  // namespace

void processInit() {
    initCommon();
    logger::startLogOnceCleanup();
}

void processInitForTests() {
    initCommon();
}

}  // namespace vorex
