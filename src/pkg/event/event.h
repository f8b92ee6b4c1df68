// Event: the bucket event record every target receives, and Log, the
// delivery envelope {"EventName", "Key", "Records"} some kinds wrap it in.
//
// JSON form: keys in the order of the members below; the "object" keys
// "size", "eTag", "contentType", "userMetadata" and "versionId" are left
// out when empty (0 for the size), every other key is always written; map
// entries come in ascending byte order of their keys; "<", ">" and "&"
// inside strings are written \u003c, \u003e and \u0026. Reading takes keys
// in any order, ignores unknown keys, reads null or a missing key as the
// empty value, and requires "eventName" holding a valid text form.
//
// Thread safety: value types and pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/event/name.h"

namespace vorex::event {

struct Identity {
    std::string PrincipalID;  // "principalId"
    friend bool operator==(const Identity&, const Identity&) = default;
};

struct Bucket {
    std::string Name;                  // "name"
    event::Identity OwnerIdentity;     // "ownerIdentity"
    std::string ARN;                   // "arn"
    friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct Object {
    std::string Key;                                  // "key": query-escaped object name
    int64_t Size = 0;                                 // "size", omitted when 0
    std::string ETag;                                 // "eTag", omitted when empty
    std::string ContentType;                          // "contentType", omitted when empty
    std::map<std::string, std::string> UserMetadata;  // "userMetadata", omitted when empty
    std::string VersionID;                            // "versionId", omitted when empty
    std::string Sequencer;                            // "sequencer"
    friend bool operator==(const Object&, const Object&) = default;
};

struct Metadata {
    std::string SchemaVersion;    // "s3SchemaVersion"
    std::string ConfigurationID;  // "configurationId"
    event::Bucket Bucket;         // "bucket"
    event::Object Object;         // "object"
    friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct Source {
    std::string Host;       // "host"
    std::string Port;       // "port"
    std::string UserAgent;  // "userAgent"
    friend bool operator==(const Source&, const Source&) = default;
};

struct Event {
    std::string EventVersion;                              // "eventVersion"
    std::string EventSource;                               // "eventSource"
    std::string AwsRegion;                                 // "awsRegion"
    std::string EventTime;                                 // "eventTime"
    Name EventName;                                        // "eventName"
    event::Identity UserIdentity;                          // "userIdentity"
    std::map<std::string, std::string> RequestParameters;  // "requestParameters"
    std::map<std::string, std::string> ResponseElements;   // "responseElements"
    Metadata S3;                                           // "s3"
    event::Source Source;                                  // "source"
    friend bool operator==(const Event&, const Event&) = default;
};

// The record as a JSON value with the member order above.
nlohmann::ordered_json EventToJSON(const Event& e);
// The record's JSON text (compact, HTML characters escaped).
std::string MarshalEvent(const Event& e);
// Reads one record. Errors: the JSON reader's (malformed text, a value of
// the wrong type) or ErrInvalidEventName; empty input is an error too.
Result<Event> UnmarshalEvent(std::string_view json);

struct Log {
    Name EventName;
    std::string Key;
    std::vector<Event> Records;
};

// {"EventName":...,"Key":...,"Records":[...]} with HTML characters escaped.
std::string MarshalLog(const Log& l);

}  // namespace vorex::event
