// The `server` command: the start-up sequence that turns the command line
// and the environment into a running node, and the operations only it uses
// (argument and environment handling, the object layer's construction, the
// process limits).
//
// Every failure before the main loop is a fatal start-up error: its message
// is printed as a start-up error and the process ends with exit code 1.
//
// Thread safety: serverMain runs once, in the main task. The values declared
// here are written by it before the HTTP server starts (serverStartTime
// before the main loop) and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cli/cli.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/server/server_tls_pending.h"

namespace vorex {

class ObjectLayer;

// The listening address ("host:port") and the number of erasure sets.
extern std::string serverAddress;
extern int erasureSetCount;
// The end of start-up (UTC).
extern Time serverStartTime;

// The `server` command (action serverMain) and the `gateway` command (no action).
cli::Command serverCmd();
cli::Command gatewayCmd();

// The start-up sequence; never returns.
[[noreturn]] void serverMain(cli::Context& ctx);

// VOREX_ENDPOINTS exists (even empty) or the command has an argument.
bool endpointsPresent(cli::Context& ctx);
// The command line and the endpoints; every failure is fatal.
void serverHandleCmdArgs(cli::Context& ctx);
// One endpoint: the FS layer on its path. Several: the format wait, then
// the erasure sets with the format's geometry.
Result<std::shared_ptr<ObjectLayer>> newObjectLayer(const EndpointList& endpoints);

// Raises the thread, open-file and address-space limits to their maxima.
Error setMaxResources();
// The integer of `path` (the kernel's thread maximum by default).
Result<uint64_t> GetMaxThreads(const std::string& path = "/proc/sys/kernel/threads-max");
// Current and maximum limits.
Result<std::pair<uint64_t, uint64_t>> GetMaxOpenFileLimit();
Result<std::pair<uint64_t, uint64_t>> GetMaxMemoryLimit();
// 90 % of the kernel's thread maximum when above 10000, else 0 (leave the limit).
uint64_t threadLimitFor(uint64_t kernelMax);
// Sets the soft limit on threads (RLIMIT_NPROC) to `limit`, or to the hard
// limit when that is lower; the hard limit stays.
Error setThreadLimit(uint64_t limit);

}  // namespace vorex
