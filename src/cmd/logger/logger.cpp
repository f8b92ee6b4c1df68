/*
 * Keeps the logger's process-wide settings and turns an error and its request context into one log
 * entry for the registered targets. The setters write to the shared State, which logIf and the
 * console functions read on each call. LogIf, LogAlwaysIf and CriticalIf differ only in what they
 * filter and whether they throw; they meet in logIf, which builds the entry, anonymises it if
 * asked and sends it. Init belongs before the first logged error, since traces are trimmed with
 * the prefixes it stores.
 */
#include "cmd/logger/logger.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <typeinfo>

#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/logger/reqinfo.h"
#include "highwayhash/highwayhash.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex::logger {

namespace {

// The prefix under which the program's own top-level directories (cmd, pkg)
// lie in the tree; the build maps the checkout's root away, so file names
// start with it.
constexpr std::string_view kModulePathPrefix = "src/";

// The anonymisation key, made at random once per process. A fixed key would
// let anyone holding the binary reverse the digests of likely names by
// dictionary; digests only need to be stable within one process.
const std::array<uint8_t, highwayhash::KeySize>& anonymisationKey() {
    // The language runs this initialiser once even when several threads arrive together; Init
    // calls the function early so that the key exists before any entry needs it.
    static const std::array<uint8_t, highwayhash::KeySize> key = [] {
        std::array<uint8_t, highwayhash::KeySize> k{};
        if (Error err = CryptoRandom(k)) {
            // Without the crypto generator the jitter source still keeps the key
            // out of the binary; anonymisation is not a secret boundary.
            ignoreError(err, "fall back to the jitter source");
            JitterFill(k);
        }
        return k;
    }();
    return key;
}

// An entry "/build" becomes "/build/src/". The closing slash keeps "/build/src2" from matching and
// leaves no slash at the front of the trimmed name.
std::string trimPrefixEntry(std::string_view entry) {
    return PathJoin(entry, "src") + "/";
}

std::string errorTypeName(const Error& err) {
    const ErrorBase* e = err.get();
    // Applying typeid to a dereferenced null pointer would throw, so an absent error is answered
    // first.
    if (!e) return "";
    const char* mangled = typeid(*e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    // The demangler allocates with malloc, hence free; the name was copied out above, and freeing
    // null after a failure does nothing.
    std::free(demangled);
    return name;
}

}  // namespace

// ---- set-up ----------------------------------------------------------------------------

void Init(std::string_view sourcePaths, std::string_view toolchainRoots) {
    set::StringSet prefixes;
    prefixes.Add(trimPrefixEntry(buildToolchainRoot));
    for (std::string_view list : {sourcePaths, toolchainRoots}) {
        for (const auto& entry : Split(list, ":")) prefixes.Add(trimPrefixEntry(entry));
    }
    auto list = std::make_shared<std::vector<std::string>>(prefixes.ToSlice());
    // Goes last because trimTrace strips in list order: "/build/src/src/cmd/a.cpp" first loses
    // "/build/src/", then "src/", and ends as "cmd/a.cpp".
    list->emplace_back(kModulePathPrefix);
    // The finished list is swapped in whole, so a trace being trimmed meanwhile sees the old list
    // or the new one, not a partly filled one.
    state().trimPrefixes.store(std::move(list));
    (void)anonymisationKey();
}

void EnableJSON() {
    state().json = true;
    state().quiet = true;
}
void EnableQuiet() {
    state().quiet = true;
}
void EnableAnonymous() {
    state().anonymous = true;
}
bool IsJSON() {
    return state().json;
}
bool IsQuiet() {
    return state().quiet;
}
bool IsAnonymous() {
    return state().anonymous;
}

// Only logIf looks at this flag; console messages and audit entries go on while logging is
// suspended.
void Suspend() {
    state().suspended = true;
}
void Resume() {
    state().suspended = false;
}

void SetDeploymentID(std::string id) {
    state().deploymentID.store(std::make_shared<const std::string>(std::move(id)));
}
std::string GetDeploymentID() {
    return *state().deploymentID.load();
}

void RegisterUIError(UIErrorFormatter formatter) {
    state().uiErrorFormatter.store(std::make_shared<const UIErrorFormatter>(std::move(formatter)));
}

void AddTarget(std::shared_ptr<Target> target) {
    appendTarget(state().targets, std::move(target));
}
void AddAuditTarget(std::shared_ptr<Target> target) {
    appendTarget(state().auditTargets, std::move(target));
}
std::shared_ptr<const TargetList> Targets() {
    return state().targets.load();
}
std::shared_ptr<const TargetList> AuditTargets() {
    return state().auditTargets.load();
}

// Equal names give equal digests within one process, so entries can still be matched up; after a
// restart the key, and with it each digest, differs.
std::string hashString(std::string_view s) {
    auto sum = highwayhash::Sum256(anonymisationKey(), AsBytes(s));
    // The key is always 32 bytes, so the digest cannot fail.
    return sum.ok() ? HexEncode(std::span<const uint8_t>(sum->data(), sum->size())) : std::string();
}

// ---- error logging --------------------------------------------------------------------------

void LogIf(const Context& ctx, const Error& err, std::source_location loc) {
    if (!err) return;
    // The whole text must match: "read: disk not found" is still logged. LogAlwaysIf exists for
    // callers that want this error logged too.
    if (err.Message() == "disk not found") return;
    logIf(ctx, err, loc);
}

void LogAlwaysIf(const Context& ctx, const Error& err, std::source_location loc) {
    if (!err) return;
    logIf(ctx, err, loc);
}

void CriticalIf(const Context& ctx, const Error& err, std::source_location loc) {
    if (!err) return;
    // LogIf may stay silent, for a missing disk or while suspended, but the throw below happens
    // all the same.
    LogIf(ctx, err, loc);
    throw CriticalError(err);
}

void logIf(const Context& ctx, const Error& err, std::source_location loc) {
    State& st = state();
    // The cheap ways out come first, before the stack is walked and symbolised.
    if (st.suspended) return;
    auto targets = st.targets.load();
    if (targets->empty()) return;

    auto req = GetReqInfo(ctx);
    std::string api = req->API.empty() ? "SYSTEM" : req->API;

    std::map<std::string, std::string> variables;
    // When a tag key repeats, the later value replaces the earlier one.
    for (auto& kv : req->GetTags()) variables[kv.Key] = kv.Val;

    // The request's own deployment ID wins; the process-wide one only fills a gap.
    std::string deploymentID = req->DeploymentID;
    if (deploymentID.empty()) deploymentID = *st.deploymentID.load();

    log::Entry entry;
    entry.DeploymentID = std::move(deploymentID);
    entry.Level = "ERROR";
    entry.RemoteHost = req->RemoteHost;
    entry.RequestID = req->RequestID;
    entry.UserAgent = req->UserAgent;
    entry.Time = FormatRFC3339Nano(st.clock().Now());
    entry.API = log::API{api, log::Args{req->BucketName, req->ObjectName, {}}};
    // The walk has to happen here, on the thread that logs. The location was passed down unchanged
    // so that the trace can find the caller's frame and leave out the logger's own.
    entry.Trace = log::Trace{err.Message(), getTrace(loc), std::move(variables)};

    // Overwrites fields filled above, so it must stay ahead of the move into the record. The
    // error's type name stands in for its message, which may quote the very names hashed here.
    if (st.anonymous) {
        entry.API->Args->Bucket = hashString(entry.API->Args->Bucket);
        entry.API->Args->Object = hashString(entry.API->Args->Object);
        entry.RemoteHost = hashString(entry.RemoteHost);
        entry.Trace->Message = errorTypeName(err);
        entry.Trace->Variables.clear();
    }

    const Record record{std::move(entry)};
    // Each target gets the same record, time included, and a failed send does not keep it from the
    // next target.
    for (const auto& t : *targets) ignoreError(t->Send(record), "target failures never reach the caller");
}

}  // namespace vorex::logger
