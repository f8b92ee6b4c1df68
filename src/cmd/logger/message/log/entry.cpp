/*
 * Writes a log entry as one JSON object, with a helper for each nested part. The ordered JSON type
 * keeps keys in the order they are inserted, so moving a statement changes the output.
 */
#include "cmd/logger/message/log/entry.h"

#include "base/json_detail.h"

namespace vorex::logger::log {

namespace {

nlohmann::ordered_json argsJSON(const Args& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    setIfNotEmpty(j, "bucket", a.Bucket);
    setIfNotEmpty(j, "object", a.Object);
    setIfNotEmpty(j, "metadata", a.Metadata);
    return j;
}

nlohmann::ordered_json apiJSON(const API& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    setIfNotEmpty(j, "name", a.Name);
    // Presence decides here, not content: arguments that are present but hold only empty fields
    // give "args":{}.
    if (a.Args) j["args"] = argsJSON(*a.Args);
    return j;
}

nlohmann::ordered_json traceJSON(const Trace& t) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    setIfNotEmpty(j, "message", t.Message);
    setIfNotEmpty(j, "source", t.Source);
    setIfNotEmpty(j, "variables", t.Variables);
    return j;
}

}  // namespace

std::string ToJSON(const Entry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    setIfNotEmpty(j, "deploymentid", e.DeploymentID);
    // Level and time are written even when empty, unlike the optional texts around them.
    j["level"] = e.Level;
    j["time"] = e.Time;
    if (e.API) j["api"] = apiJSON(*e.API);
    setIfNotEmpty(j, "remotehost", e.RemoteHost);
    setIfNotEmpty(j, "requestID", e.RequestID);
    setIfNotEmpty(j, "userAgent", e.UserAgent);
    setIfNotEmpty(j, "message", e.Message);
    // The trace appears under the key "error".
    if (e.Trace) j["error"] = traceJSON(*e.Trace);
    return DumpJSON(j);
}

}  // namespace vorex::logger::log
