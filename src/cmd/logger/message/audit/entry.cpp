/*
 * Builds an audit record from a finished request and writes it as JSON. ToEntry copies what it
 * needs out of the request, the response headers and the claims, blanking secret values on the
 * way, so ToJSON works from the entry alone and does no redaction itself. An entry filled in by
 * other means must therefore have its secrets blanked before it reaches ToJSON.
 */
#include "cmd/logger/message/audit/entry.h"

#include "base/http/handler.h"
#include "base/http/status.h"
#include "base/json_detail.h"
#include "base/strings.h"
#include "cmd/logger/redact.h"
#include "pkg/handlers/source_ip.h"

namespace vorex::logger::audit {

namespace {

std::string joined(const std::vector<std::string>& values) {
    return Join(values, ",");
}

std::map<std::string, std::string> headerMap(const vorex::http::Header& h) {
    std::map<std::string, std::string> m;
    for (const auto& f : h) {
        std::string key = vorex::http::CanonicalHeaderKey(f.Key);
        // Keys are canonical, so two fields that differ only in letter case share one slot and the
        // later one wins. A secret keeps its key, which shows that the header was sent.
        m[key] = IsSecretHeader(f.Key) ? "" : joined(f.Values);
    }
    return m;
}

}  // namespace

Entry ToEntry(vorex::http::ResponseWriter& w, const vorex::http::Request& r, std::string_view api,
              int statusCode, const nlohmann::json* claims, std::string_view deploymentID, Clock& clock) {
    Entry e;
    e.Version = std::string(Version);
    e.DeploymentID = std::string(deploymentID);
    e.Time = FormatRFC3339Nano(clock.Now());
    e.API.Name = std::string(api);
    e.API.Bucket = r.Var("bucket");
    e.API.Object = r.Var("object");
    if (statusCode != 0) {
        e.API.Status = std::string(vorex::http::StatusText(statusCode));
        e.API.StatusCode = statusCode;
    }
    e.RemoteHost = handlers::GetSourceIP(r);
    e.RequestID = w.Header().Get("X-Amz-Request-Id");
    e.UserAgent = r.Header.Get("User-Agent");
    // Null, non-object and empty claims all leave the pointer null. Otherwise the entry owns a
    // copy and does not depend on the caller's object staying alive.
    if (claims && claims->is_object() && !claims->empty()) {
        e.ReqClaims = std::make_shared<const nlohmann::json>(*claims);
    }

    for (const auto& [key, values] : r.Query()) {
        e.ReqQuery[key] = IsSecretQueryParam(key) ? "" : joined(values);
    }
    e.ReqHeader = headerMap(r.Header);

    // The ETag goes in bare, under its fixed spelling, in every entry.
    const vorex::http::Header& resp = w.Header();
    e.RespHeader = headerMap(resp);
    // The copied header may be keyed by another spelling, such as "Etag", and would then stand
    // beside the "ETag" set next. A response value of "abc" in double quotes ends up as plain abc.
    std::erase_if(e.RespHeader, [](const auto& kv) { return EqualFold(kv.first, "ETag"); });
    e.RespHeader["ETag"] = std::string(Trim(resp.Get("ETag"), "\""));
    return e;
}

std::string ToJSON(const Entry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = e.Version;
    setIfNotEmpty(j, "deploymentid", e.DeploymentID);
    j["time"] = e.Time;
    nlohmann::ordered_json api = nlohmann::ordered_json::object();
    setIfNotEmpty(api, "name", e.API.Name);
    setIfNotEmpty(api, "bucket", e.API.Bucket);
    setIfNotEmpty(api, "object", e.API.Object);
    setIfNotEmpty(api, "status", e.API.Status);
    setIfNotEmpty(api, "statusCode", e.API.StatusCode);
    // Assigned without an emptiness check, so an entry with no API details still has "api":{}.
    j["api"] = std::move(api);
    setIfNotEmpty(j, "remotehost", e.RemoteHost);
    setIfNotEmpty(j, "requestID", e.RequestID);
    setIfNotEmpty(j, "userAgent", e.UserAgent);
    if (e.ReqClaims && e.ReqClaims->is_object() && !e.ReqClaims->empty()) {
        // Claims are a plain map: written with sorted keys like every map here.
        j["requestClaims"] = nlohmann::ordered_json::parse(
            e.ReqClaims->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    setIfNotEmpty(j, "requestQuery", e.ReqQuery);
    setIfNotEmpty(j, "requestHeader", e.ReqHeader);
    setIfNotEmpty(j, "responseHeader", e.RespHeader);
    return DumpJSON(j);
}

}  // namespace vorex::logger::audit
