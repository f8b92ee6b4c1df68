#include "cmd/process_init.h"

namespace vorex {

namespace {

// Steps shared by the server and the tests. Subsystems add their one-time set-up here.
void initCommon() {}

}  // namespace

void processInit() {
    initCommon();
}

void processInitForTests() {
    initCommon();
}

}  // namespace vorex
