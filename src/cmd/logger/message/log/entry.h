// The error log record: what `LogIf` builds, the console target prints and
// the HTTP targets post, and what the console messages write in JSON mode.
//
// Namespace `vorex::logger::log`. The JSON form keeps the fields in the order
// declared here, leaves out the fields marked "omitted when empty", writes
// maps with sorted keys and escapes "<", ">" and "&".
//
// Thread safety: plain values; safe to share when not modified.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorex::logger::log {

struct Args {
    std::string Bucket;                           // "bucket", omitted when empty
    std::string Object;                           // "object", omitted when empty
    std::map<std::string, std::string> Metadata;  // "metadata", omitted when empty; never filled here

    bool operator==(const Args&) const = default;
};

struct API {
    std::string Name;               // "name", omitted when empty
    std::optional<log::Args> Args;  // "args", omitted when absent

    bool operator==(const API&) const = default;
};

struct Trace {
    std::string Message;                           // "message", omitted when empty: the error's text
    std::vector<std::string> Source;               // "source", omitted when empty: innermost frame first
    std::map<std::string, std::string> Variables;  // "variables", omitted when empty: the request's tags

    bool operator==(const Trace&) const = default;
};

struct Entry {
    std::string DeploymentID;         // "deploymentid", omitted when empty
    std::string Level;                // "level": "ERROR", "FATAL" or "INFO"
    std::string Time;                 // "time": UTC, RFC 3339 with up to nine fraction digits
    std::optional<log::API> API;      // "api", omitted when absent
    std::string RemoteHost;           // "remotehost", omitted when empty
    std::string RequestID;            // "requestID", omitted when empty
    std::string UserAgent;            // "userAgent", omitted when empty
    std::string Message;              // "message", omitted when empty (informational messages only)
    std::optional<log::Trace> Trace;  // "error", omitted when absent

    bool operator==(const Entry&) const = default;
};

// The entry's JSON text (no trailing newline). Never fails.
std::string ToJSON(const Entry& e);

}  // namespace vorex::logger::log
