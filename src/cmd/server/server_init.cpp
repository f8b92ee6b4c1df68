/*
 * Hands the logger its build root and error formatter, then calls globalFlags for its effect
 * alone, dropping the result.
 */
#include "cmd/server/server_init.h"

#include "cmd/logger/logger.h"
#include "cmd/server/server_flags.h"
#include "cmd/util/ui_errors.h"

namespace vorex {

void initServerPackage() {
    logger::Init("", logger::buildToolchainRoot);
    logger::RegisterUIError(fmtError);
    (void)globalFlags();
}

}  // namespace vorex
