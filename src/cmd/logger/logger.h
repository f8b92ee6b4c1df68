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
#include "cmd/logger/state.h"
#include "cmd/logger/target.h"
#include "console/format.h"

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

// ---- call traces and anonymisation ---------------------------------------------------

// The file name with every trim prefix removed that it starts with, in list order.
std::string trimTrace(std::string_view file);
// The qualified name of a function from its signature as the compiler spells
// it: "void vorex::serverMain(vorex::cli::Context&)" gives "vorex::serverMain".
std::string functionName(std::string_view signature);
// The frame text "file:line:function()" of a call site, file name trimmed.
std::string getSource(const std::source_location& loc);
// The call trace of a call site, innermost frame first: the call site, then
// the frames that called it as far as a request or start-up entry point
// (`isTraceStop`). Without debugging information only the call site is known.
std::vector<std::string> getTrace(const std::source_location& loc);

// One frame of the running thread's stack as the stack walker reports it: the
// file as compiled (relative to the tree for our own files), its line and the
// demangled function name. Empty file: nothing is known of the frame.
struct CallFrame {
    std::string file;
    int line = 0;
    std::string function;
};
// The frames of the calling thread, innermost first (the walker's own left out).
std::vector<CallFrame> callerFrames();
// The call trace of `loc` from the frames of the stack it was captured on:
// the call site's own text, then the outer frames above the first one at the
// call site's file and line, skipping frames without a file and those of the
// platform (absolute or "../" paths), up to and including the first entry
// point. When no frame is at the call site, the call site alone.
std::vector<std::string> traceFromFrames(const std::source_location& loc, const std::vector<CallFrame>& frames);
// True for the functions a request or the start-up enters through, where a
// call trace ends.
bool isTraceStop(std::string_view function);
// The lower-case hexadecimal HighwayHash-256 digest (64 characters) of `s`
// under this process's anonymisation key. Stable within one process only.
std::string hashString(std::string_view s);

// ---- console messages ------------------------------------------------------------------

// A format text together with the place it was written, so that variadic
// console functions can still name their caller.
struct FormatLoc {
    FormatLoc(const char* f, std::source_location l = std::source_location::current())  // NOLINT
        : format(f), loc(l) {}
    FormatLoc(std::string_view f, std::source_location l = std::source_location::current())  // NOLINT
        : format(f), loc(l) {}
    FormatLoc(const std::string& f, std::source_location l = std::source_location::current())  // NOLINT
        : format(f), loc(l) {}
    std::string_view format;
    std::source_location loc;
};

void infoArgs(std::string_view format, std::span<const console::FormatArg> args);
void startupMessageArgs(std::string_view format, std::span<const console::FormatArg> args);
[[noreturn]] void fatal(const Error& err, std::string_view format, std::span<const console::FormatArg> args,
                        std::source_location loc);

// An informational message. Quiet and pretty: the format and arguments on the
// console printer. JSON: an entry with level "INFO" and the text as message.
template <class... A>
void Info(std::string_view format, const A&... args) {
    const console::FormatArg list[] = {console::FormatArg(args)..., console::FormatArg("")};
    infoArgs(format, std::span<const console::FormatArg>(list, sizeof...(A)));
}

// A start-up message: printed in the pretty presentation only.
template <class... A>
void StartupMessage(std::string_view format, const A&... args) {
    const console::FormatArg list[] = {console::FormatArg(args)..., console::FormatArg("")};
    startupMessageArgs(format, std::span<const console::FormatArg>(list, sizeof...(A)));
}

// A fatal message, then the process ends with exit code 1. With a format, the
// text is the UI-error formatter's (format filled in, error, JSON mode); with
// an empty format, the error's text.
template <class... A>
[[noreturn]] void Fatal(const Error& err, FormatLoc format, const A&... args) {
    const console::FormatArg list[] = {console::FormatArg(args)..., console::FormatArg("")};
    fatal(err, format.format, std::span<const console::FormatArg>(list, sizeof...(A)), format.loc);
}

// Fatal when `err` is present; nothing otherwise.
template <class... A>
void FatalIf(const Error& err, FormatLoc format, const A&... args) {
    if (!err) return;
    const console::FormatArg list[] = {console::FormatArg(args)..., console::FormatArg("")};
    fatal(err, format.format, std::span<const console::FormatArg>(list, sizeof...(A)), format.loc);
}

}  // namespace vorex::logger
