/*
 * Turns event records and their log envelope into JSON text, and reads a single record back.
 * Writing builds one ordered JSON tree from the inside out in EventToJSON, which both MarshalEvent
 * and MarshalLog then dump. Reading parses the whole text first, then pulls each value through
 * small typed helpers that share one rule for absent values. Those helpers report a wrong type by
 * throwing, and UnmarshalEvent turns the throw into an error result, so a caller gets either a
 * full record or an error.
 */
#include "pkg/event/event.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_detail.h"

namespace vorex::event {
namespace {

using ojson = nlohmann::ordered_json;

// Also used for the bucket owner, so both identities share one shape; an empty principal is still
// written as "".
ojson identityJSON(const Identity& id) {
    ojson j = ojson::object();
    j["principalId"] = id.PrincipalID;
    return j;
}

// std::map iterates in byte order of its keys, which the form requires.
ojson mapJSON(const std::map<std::string, std::string>& m) {
    // Starting from an explicit object makes an empty map come out as {}; a default-constructed
    // value would come out as null.
    ojson j = ojson::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
}

// Reading: what was wrong, for the error text.
struct readError {
    // Thrown by the helpers below and caught in UnmarshalEvent, so it must not be used on a path
    // without that handler.
    std::string what;
};

// Folds a missing key and an explicit null into nullptr, so the helpers built on it need only one
// test for absence. The pointer refers into `j` and lives no longer than it does.
const nlohmann::json* member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Returns a reference either into `j` or to `empty`, so both must outlive the result; this is why
// callers pass a static empty object. With "s3" missing, the lookups below it run on {} and yield
// empty values without special cases.
const nlohmann::json& objectAt(const nlohmann::json& j, const char* key, const nlohmann::json& empty) {
    const auto* v = member(j, key);
    if (!v) return empty;
    if (!v->is_object()) throw readError{std::string("\"") + key + "\" is not an object"};
    return *v;
}

std::string stringAt(const nlohmann::json& j, const char* key) {
    const auto* v = member(j, key);
    if (!v) return {};
    if (!v->is_string()) throw readError{std::string("\"") + key + "\" is not a string"};
    return v->get<std::string>();
}

std::map<std::string, std::string> mapAt(const nlohmann::json& j, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : objectAt(j, key, empty).items()) {
        // A null value keeps its key with an empty string, unlike a null member, which counts as
        // absent: {"a":null,"b":"x"} reads as a="" and b="x".
        if (v.is_null()) {
            out[k];
            continue;
        }
        if (!v.is_string()) throw readError{std::string("a value of \"") + key + "\" is not a string"};
        out[k] = v.get<std::string>();
    }
    return out;
}

Identity identityAt(const nlohmann::json& j, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    return Identity{stringAt(objectAt(j, key, empty), "principalId")};
}

}  // namespace

nlohmann::ordered_json EventToJSON(const Event& e) {
    // ordered_json writes keys in insertion order, so the order of the assignments in this
    // function is the order in the output.
    ojson obj = ojson::object();
    obj["key"] = e.S3.Object.Key;
    // Leaving out 0 loses nothing, because a missing "size" leaves the field at its default of 0
    // when read.
    if (e.S3.Object.Size != 0) obj["size"] = e.S3.Object.Size;
    if (!e.S3.Object.ETag.empty()) obj["eTag"] = e.S3.Object.ETag;
    if (!e.S3.Object.ContentType.empty()) obj["contentType"] = e.S3.Object.ContentType;
    if (!e.S3.Object.UserMetadata.empty()) obj["userMetadata"] = mapJSON(e.S3.Object.UserMetadata);
    if (!e.S3.Object.VersionID.empty()) obj["versionId"] = e.S3.Object.VersionID;
    obj["sequencer"] = e.S3.Object.Sequencer;

    ojson bucket = ojson::object();
    bucket["name"] = e.S3.Bucket.Name;
    bucket["ownerIdentity"] = identityJSON(e.S3.Bucket.OwnerIdentity);
    bucket["arn"] = e.S3.Bucket.ARN;

    ojson s3 = ojson::object();
    s3["s3SchemaVersion"] = e.S3.SchemaVersion;
    s3["configurationId"] = e.S3.ConfigurationID;
    s3["bucket"] = std::move(bucket);
    s3["object"] = std::move(obj);

    ojson source = ojson::object();
    source["host"] = e.Source.Host;
    source["port"] = e.Source.Port;
    source["userAgent"] = e.Source.UserAgent;

    ojson j = ojson::object();
    j["eventVersion"] = e.EventVersion;
    j["eventSource"] = e.EventSource;
    j["awsRegion"] = e.AwsRegion;
    j["eventTime"] = e.EventTime;
    j["eventName"] = e.EventName.String();
    j["userIdentity"] = identityJSON(e.UserIdentity);
    j["requestParameters"] = mapJSON(e.RequestParameters);
    j["responseElements"] = mapJSON(e.ResponseElements);
    j["s3"] = std::move(s3);
    j["source"] = std::move(source);
    return j;
}

std::string MarshalEvent(const Event& e) { return DumpJSON(EventToJSON(e)); }

Result<Event> UnmarshalEvent(std::string_view text) {
    nlohmann::json j = ParseJSON(text);
    // A parse failure arrives as a discarded value, not an exception, so it must be tested before
    // any other use of `j`.
    if (j.is_discarded()) {
        return Error::New(text.empty() ? "unexpected end of JSON input" : "invalid event record: malformed JSON");
    }
    if (!j.is_object()) return Error::New("invalid event record: not a JSON object");
    try {
        static const nlohmann::json empty = nlohmann::json::object();
        Event e;
        e.EventVersion = stringAt(j, "eventVersion");
        e.EventSource = stringAt(j, "eventSource");
        e.AwsRegion = stringAt(j, "awsRegion");
        e.EventTime = stringAt(j, "eventTime");
        // Every record written has a name; one without cannot be written back.
        const auto* n = member(j, "eventName");
        if (!n) throw readError{"missing \"eventName\""};
        auto name = NameFromJSON(*n);
        // Passed on as it is, without the "invalid event record" prefix, so a caller can still
        // recognise ErrInvalidEventName by its kind.
        if (!name.ok()) return name.err();
        e.EventName = *name;
        e.UserIdentity = identityAt(j, "userIdentity");
        e.RequestParameters = mapAt(j, "requestParameters");
        e.ResponseElements = mapAt(j, "responseElements");

        // These references point into `j` or to the static empty object, so no part of the tree is
        // copied while descending.
        const auto& s3 = objectAt(j, "s3", empty);
        e.S3.SchemaVersion = stringAt(s3, "s3SchemaVersion");
        e.S3.ConfigurationID = stringAt(s3, "configurationId");
        const auto& bucket = objectAt(s3, "bucket", empty);
        e.S3.Bucket.Name = stringAt(bucket, "name");
        e.S3.Bucket.OwnerIdentity = identityAt(bucket, "ownerIdentity");
        e.S3.Bucket.ARN = stringAt(bucket, "arn");
        const auto& obj = objectAt(s3, "object", empty);
        e.S3.Object.Key = stringAt(obj, "key");
        if (const auto* size = member(obj, "size")) {
            // Refuses fractions and floating-point forms such as 5.0, which the conversion below
            // would otherwise accept and truncate.
            if (!size->is_number_integer()) throw readError{"\"size\" is not an integer"};
            // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes
            // the integer test yet would turn negative as int64_t. The sign test comes first
            // because reading a negative number as uint64_t would make it look huge.
            if (size->is_number_unsigned() && size->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
                throw readError{"\"size\" is out of range"};
            }
            e.S3.Object.Size = size->get<int64_t>();
        }
        e.S3.Object.ETag = stringAt(obj, "eTag");
        e.S3.Object.ContentType = stringAt(obj, "contentType");
        e.S3.Object.UserMetadata = mapAt(obj, "userMetadata");
        e.S3.Object.VersionID = stringAt(obj, "versionId");
        e.S3.Object.Sequencer = stringAt(obj, "sequencer");

        const auto& source = objectAt(j, "source", empty);
        e.Source.Host = stringAt(source, "host");
        e.Source.Port = stringAt(source, "port");
        e.Source.UserAgent = stringAt(source, "userAgent");
        return e;
    } catch (const readError& r) {
        return Error::New("invalid event record: " + r.what);
    }
}

std::string MarshalLog(const Log& l) {
    // An explicit array makes a log without records write "Records":[] instead of null. Records
    // keep their order in the vector, and each carries its own event name, which is not compared
    // with the envelope's.
    ojson records = ojson::array();
    for (const auto& e : l.Records) records.push_back(EventToJSON(e));
    ojson j = ojson::object();
    j["EventName"] = l.EventName.String();
    j["Key"] = l.Key;
    j["Records"] = std::move(records);
    return DumpJSON(j);
}

}  // namespace vorex::event
