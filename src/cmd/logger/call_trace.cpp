// Call traces: the stack of the logging thread walked with the compiler's own
// unwinder and symbolised from the binary's line tables (libbacktrace, which
// comes with the compiler). Where it is not available the trace is the call
// site alone.
#include "cmd/logger/call_trace.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#if __has_include(<backtrace.h>)
#include <backtrace.h>
#include <cxxabi.h>
#define VOREX_HAVE_BACKTRACE 1
#endif

#include "base/function_name.h"
#include "base/strings.h"
#include "cmd/logger/state.h"

namespace vorex::logger {

std::string trimTrace(std::string_view file) {
    auto prefixes = state().trimPrefixes.load();
    std::string_view name = file;
    for (const auto& p : *prefixes) {
        if (HasPrefix(name, p)) name.remove_prefix(p.size());
    }
    return std::string(name);
}

std::string functionName(std::string_view sig) {
    return FunctionName(sig);
}

std::string getSource(const std::source_location& loc) {
    if (loc.file_name() == nullptr || *loc.file_name() == '\0') return "";
    return trimTrace(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" +
           functionName(loc.function_name()) + "()";
}

namespace {

// Where requests and the start-up enter our code: the router's call of a
// handler, the server's and the gateway's main functions and the browser API
// handlers.
constexpr std::string_view kTraceStops[] = {
    "vorex::http::Router::ServeHTTP",
    "vorex::serverMain",
    "vorex::StartGateway",
    "vorex::webAPIHandlers::ListBuckets",
    "vorex::webAPIHandlers::MakeBucket",
    "vorex::webAPIHandlers::DeleteBucket",
    "vorex::webAPIHandlers::ListObjects",
    "vorex::webAPIHandlers::RemoveObject",
    "vorex::webAPIHandlers::Login",
    "vorex::webAPIHandlers::GenerateAuth",
    "vorex::webAPIHandlers::SetAuth",
    "vorex::webAPIHandlers::GetAuth",
    "vorex::webAPIHandlers::CreateURLToken",
    "vorex::webAPIHandlers::Upload",
    "vorex::webAPIHandlers::Download",
    "vorex::webAPIHandlers::DownloadZip",
    "vorex::webAPIHandlers::GetBucketPolicy",
    "vorex::webAPIHandlers::ListAllBucketPolicies",
    "vorex::webAPIHandlers::SetBucketPolicy",
    "vorex::webAPIHandlers::PresignedGet",
    "vorex::webAPIHandlers::ServerInfo",
    "vorex::webAPIHandlers::StorageInfo",
};

bool platformFile(std::string_view file) {
    return HasPrefix(file, "/") || HasPrefix(file, "../");
}

#ifdef VOREX_HAVE_BACKTRACE

backtrace_state* walkerState() {
    // Made once and kept: the state caches the binary's debugging information.
    static backtrace_state* st = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
    return st;
}

// One physical frame: the line of its outermost inlined layer (the function
// the code was compiled into) and the symbol's qualified name.
int onLine(void* data, uintptr_t, const char* file, int line, const char*) {
    auto* f = static_cast<CallFrame*>(data);
    // Called innermost layer first: the last call is the containing function.
    f->file = file ? file : "";
    f->line = line;
    return 0;
}

void onSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
    auto* f = static_cast<CallFrame*>(data);
    if (!symname) return;
    int status = 0;
    char* demangled = abi::__cxa_demangle(symname, nullptr, nullptr, &status);
    f->function = status == 0 && demangled ? demangled : symname;
    std::free(demangled);
    // Spelled as the compiler spells it in call-site signatures.
    for (size_t at; (at = f->function.find("(anonymous namespace)")) != std::string::npos;)
        f->function.replace(at, 21, "{anonymous}");
}

int onPC(void* data, uintptr_t pc) {
    auto* frames = static_cast<std::vector<uintptr_t>*>(data);
    frames->push_back(pc);
    return frames->size() >= 256 ? 1 : 0;  // deep enough for any trace
}

#endif

}  // namespace

bool isTraceStop(std::string_view function) {
    for (std::string_view s : kTraceStops) {
        if (function == s) return true;
    }
    return false;
}

std::vector<CallFrame> callerFrames() {
    std::vector<CallFrame> frames;
#ifdef VOREX_HAVE_BACKTRACE
    backtrace_state* st = walkerState();
    if (!st) return frames;
    std::vector<uintptr_t> pcs;
    backtrace_simple(st, 1, onPC, nullptr, &pcs);
    frames.reserve(pcs.size());
    for (uintptr_t pc : pcs) {
        CallFrame f;
        // Return addresses point after the call: the call itself is one byte back.
        backtrace_pcinfo(st, pc - 1, onLine, nullptr, &f);
        backtrace_syminfo(st, pc - 1, onSymbol, nullptr, &f);
        frames.push_back(std::move(f));
    }
#endif
    return frames;
}

std::vector<std::string> traceFromFrames(const std::source_location& loc, const std::vector<CallFrame>& frames) {
    std::vector<std::string> trace;
    std::string site = getSource(loc);
    if (site.empty()) return trace;
    trace.push_back(std::move(site));
    if (isTraceStop(functionName(loc.function_name()))) return trace;
    const std::string siteFile = trimTrace(loc.file_name());
    size_t i = 0;
    while (i < frames.size() &&
           !(frames[i].line == static_cast<int>(loc.line()) && trimTrace(frames[i].file) == siteFile)) {
        i++;
    }
    for (i++; i < frames.size(); i++) {
        const CallFrame& f = frames[i];
        if (f.file.empty() || platformFile(f.file) || f.function.empty()) continue;
        std::string fn = functionName(f.function);
        trace.push_back(trimTrace(f.file) + ":" + std::to_string(f.line) + ":" + fn + "()");
        if (isTraceStop(fn)) break;
    }
    return trace;
}

std::vector<std::string> getTrace(const std::source_location& loc) {
    return traceFromFrames(loc, state().walkStack() ? callerFrames() : std::vector<CallFrame>{});
}

}  // namespace vorex::logger
