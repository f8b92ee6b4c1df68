// The logger: the one way the server reports problems and messages.
//
// Error entries: a failure while serving goes to `LogIf` (or `LogOnceIf`,
// `LogAlwaysIf`, `CriticalIf`) with the request's context; the logger builds
// one log entry (level "ERROR") from the error, the request log context
// (cmd/logger/reqinfo.h) and the call site, and hands it to every log target.
// Call sites are captured with std::source_location, so the call trace is the
// one frame of the logging call, "cmd/object/x.cpp:10:vorex::putObject()".
//
// Console messages: `Info`, `StartupMessage`, `Fatal` and `FatalIf` print on
// standard output in one of three presentations: JSON lines (`EnableJSON`),
// quiet, or pretty. A fatal message ends the process with exit code 1.
//
// Settings and target lists are written during start-up only (by the
// server's command-line handling and start-up sequence) and read without
// locks by every task afterwards; nothing switches a setting off again.
//
// Namespaces: this package is `vorex::logger`; its records are
// `vorex::logger::log` (cmd/logger/message/log) and `vorex::logger::audit`
// (cmd/logger/message/audit); its targets are `vorex::logger::target::console`
// and `vorex::logger::target::http`, kept apart from `vorex::console` and
// `vorex::http`, which the logger uses.
//
// Thread safety: every function may be called from any task at any time;
// the set-up functions are meant for start-up.
#pragma once

#include <concepts>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/logger/call_trace.h"
#include "cmd/logger/console.h"
#include "cmd/logger/state.h"
#include "cmd/logger/target.h"

namespace vorex::logger {

// ---- set-up ----------------------------------------------------------------------

// Where the toolchain that built the server keeps its sources ("<root>/src/"
// is a trim prefix). There is no run-time override: a linked C++ program has
// no toolchain environment to consult.
inline constexpr std::string_view buildToolchainRoot = "/usr";

// Fills the trim prefixes of call traces from two colon-separated lists
// (each entry E becomes "E/src/"; an empty entry gives "src/") and makes the
// per-process anonymisation key.
void Init(std::string_view sourcePaths, std::string_view toolchainRoots);

// JSON mode also turns on quiet mode.
void EnableJSON();
void EnableQuiet();
// Names and addresses in error entries are replaced by their hashes.
void EnableAnonymous();
bool IsJSON();
bool IsQuiet();
bool IsAnonymous();

// While suspended, error entries are dropped (console messages still print).
// The start-up sequence suspends logging from its signal set-up until the
// object layer exists.
void Suspend();
void Resume();

// The default DeploymentID of error and audit entries.
void SetDeploymentID(std::string id);
std::string GetDeploymentID();

// The function that turns (intro text, error, JSON mode) into the text of a
// fatal message; the server registers its start-up error formatter.
void RegisterUIError(UIErrorFormatter formatter);

// Append to the log target list and to the audit target list.
void AddTarget(std::shared_ptr<Target> target);
void AddAuditTarget(std::shared_ptr<Target> target);
// The current lists (snapshots).
std::shared_ptr<const TargetList> Targets();
std::shared_ptr<const TargetList> AuditTargets();

// ---- error logging ----------------------------------------------------------------

// Nothing for no error, nor for an error whose text is exactly "disk not
// found" (compared by text: drives report it constantly while offline).
void LogIf(const Context& ctx, const Error& err, std::source_location loc = std::source_location::current());
// Every present error, "disk not found" included.
void LogAlwaysIf(const Context& ctx, const Error& err,
                 std::source_location loc = std::source_location::current());
// For a present error: LogIf, then throws CriticalError, which the
// critical-error guard of the HTTP server turns into an InternalError answer.
void CriticalIf(const Context& ctx, const Error& err,
                std::source_location loc = std::source_location::current());

// The identifier of a log-once slot: a text or an integer (never equal to each other).
class OnceID {
public:
    OnceID(std::string_view id) : key_("s:" + std::string(id)) {}    // NOLINT(google-explicit-constructor)
    OnceID(const std::string& id) : OnceID(std::string_view(id)) {}  // NOLINT(google-explicit-constructor)
    OnceID(const char* id) : OnceID(std::string_view(id)) {}         // NOLINT(google-explicit-constructor)
    template <std::integral I>
    OnceID(I id) : key_("i:" + std::to_string(id)) {}  // NOLINT(google-explicit-constructor)
    const std::string& Key() const { return key_; }

private:
    std::string key_;
};

// LogIf, unless the same error text was logged under `id` since the last
// reset of the log-once registry (every 30 minutes).
void LogOnceIf(const Context& ctx, const Error& err, const OnceID& id,
               std::source_location loc = std::source_location::current());

// Builds the error entry and sends it to every log target in order; `Send`
// results are ignored. Nothing while suspended.
void logIf(const Context& ctx, const Error& err, std::source_location loc);

// ---- anonymisation ----------------------------------------------------------------------

// The lower-case hexadecimal HighwayHash-256 digest (64 characters) of `s`
// under this process's anonymisation key. Stable within one process only.
std::string hashString(std::string_view s);

}  // namespace vorex::logger
