// The server package's one-time initialisation of the logger and of the
// flag defaults, run by processInit before any command line is parsed.
//
// Thread safety: call once, from main, before other threads exist.
#pragma once

namespace vorex {

// Trim prefixes and anonymisation key of the logger, the start-up error
// formatter `fmtError`, and the global flags' directory defaults.
void initServerPackage();

}  // namespace vorex
