// The server's command-line flags and the handling they share.
//
// `serverFlags` are the server command's own flags (the user-check tool's
// flags begin with them too); `globalFlags` are the application's global
// flags, whose directory defaults are computed once, at process
// initialisation, before any command line is parsed.
//
// Thread safety: the lists are immutable once made; `handleCommonCmdArgs`
// runs during start-up.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"

namespace vorex {

// The server command's flags: `address` (default ":9000").
const std::vector<cli::Flag>& serverFlags();

// The global flags, in order: `config-dir, C`, `certs-dir, S`, `quiet`,
// `anonymous`, `json`, `compat`.
const std::vector<cli::Flag>& globalFlags();

// ".vorex" in the user's home directory; "" when the home directory cannot
// be determined.
std::string getDefaultConfigDir();
// "certs" in getDefaultConfigDir() (the relative path "certs" when that is empty).
std::string getDefaultCertsDir();

// Applies the flags every command shares: "json", "quiet" and "anonymous"
// (given at this level or globally) switch the logger's modes on.
void handleCommonCmdArgs(cli::Context& ctx);

}  // namespace vorex
