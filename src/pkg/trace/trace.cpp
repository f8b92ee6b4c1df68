/*
 * Converts a trace Info to JSON text and back. ToJSON builds the request and response objects in a
 * fixed key order and leaves out several fields when they are empty; FromJSON fills an Info field
 * by field and stops at the first error. The reading helpers differ in strictness: text turns a
 * missing or mistyped value into an empty string, while headers, bodies, times and the status code
 * can fail the whole parse.
 */
#include "pkg/trace/trace.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_detail.h"

namespace vorex::trace {

namespace {

using ojson = nlohmann::ordered_json;

ojson headersJSON(const http::Header& h) {
    // Repeated keys are merged into one list in order of appearance. ojson keeps insertion order,
    // so the sorted map is what makes the output independent of the order of the keys.
    std::map<std::string, std::vector<std::string>> sorted;
    for (const auto& f : h) {
        auto& v = sorted[f.Key];
        v.insert(v.end(), f.Values.begin(), f.Values.end());
    }
    ojson j = ojson::object();
    for (auto& [k, v] : sorted) j[k] = v;
    return j;
}

void putHeaders(ojson& j, const char* key, const http::Header& h) {
    if (!h.Empty()) j[key] = headersJSON(h);
}

void putBody(ojson& j, const std::vector<uint8_t>& body) {
    if (!body.empty()) j["body"] = Base64Encode(body);
}

Error readHeaders(const ojson& j, http::Header& out) {
    // Null stands for a missing key here, since member returns it for one; ToJSON omits empty
    // headers.
    if (j.is_null()) return {};
    if (!j.is_object()) return Error::New("trace: headers must be an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it->is_array()) return Error::New("trace: header " + it.key() + " must be a list");
        for (const auto& v : *it) {
            if (!v.is_string()) return Error::New("trace: header " + it.key() + " must hold texts");
            // Values are added one by one, so a key with an empty list leaves no trace in out.
            out.AddExact(it.key(), v.get<std::string>());
        }
    }
    return {};
}

Error readBody(const ojson& j, std::vector<uint8_t>& out) {
    // There is no null check as in readHeaders: a missing key arrives as null, and BytesFromJSON
    // decides what that means.
    auto b = BytesFromJSON(j);
    if (!b.ok()) return b.err();
    out = std::move(*b);
    return {};
}

Error readTime(const ojson& j, Time& out) {
    auto t = TimeFromJSON(j);
    if (!t.ok()) return t.err();
    out = *t;
    return {};
}

std::string text(const ojson& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into j or to the shared null, so j must outlive the result.
const ojson& member(const ojson& j, const char* key) {
    static const ojson null;
    auto it = j.find(key);
    return it != j.end() ? *it : null;
}

}  // namespace

std::string ToJSON(const Info& info) {
    ojson req;
    req["time"] = TimeJSONText(info.ReqInfo.Time);
    req["method"] = info.ReqInfo.Method;
    if (!info.ReqInfo.Path.empty()) req["path"] = info.ReqInfo.Path;
    if (!info.ReqInfo.RawQuery.empty()) req["rawquery"] = info.ReqInfo.RawQuery;
    putHeaders(req, "headers", info.ReqInfo.Headers);
    putBody(req, info.ReqInfo.Body);
    req["client"] = info.ReqInfo.Client;

    ojson resp;
    resp["time"] = TimeJSONText(info.RespInfo.Time);
    putHeaders(resp, "headers", info.RespInfo.Headers);
    putBody(resp, info.RespInfo.Body);
    // A status of 0 counts as not set. Without the key, FromJSON leaves StatusCode at its initial
    // value.
    if (info.RespInfo.StatusCode != 0) resp["statuscode"] = info.RespInfo.StatusCode;

    ojson j;
    j["nodename"] = info.NodeName;
    j["funcname"] = info.FuncName;
    j["request"] = std::move(req);
    j["response"] = std::move(resp);
    return DumpJSON(j);
}

Result<Info> FromJSON(std::string_view json) {
    auto j = ParseJSON<ojson>(json);
    if (j.is_discarded() || !j.is_object()) return Error::New("trace: not a JSON object");
    Info info;
    info.NodeName = text(j, "nodename");
    info.FuncName = text(j, "funcname");
    const ojson& req = member(j, "request");
    const ojson& resp = member(j, "response");
    // A missing member is null and so fails this test too; both objects are required even if they
    // hold little.
    if (!req.is_object() || !resp.is_object())
        return Error::New("trace: request and response must be objects");
    if (auto err = readTime(member(req, "time"), info.ReqInfo.Time)) return err;
    info.ReqInfo.Method = text(req, "method");
    info.ReqInfo.Path = text(req, "path");
    info.ReqInfo.RawQuery = text(req, "rawquery");
    if (auto err = readHeaders(member(req, "headers"), info.ReqInfo.Headers)) return err;
    if (auto err = readBody(member(req, "body"), info.ReqInfo.Body)) return err;
    info.ReqInfo.Client = text(req, "client");
    if (auto err = readTime(member(resp, "time"), info.RespInfo.Time)) return err;
    if (auto err = readHeaders(member(resp, "headers"), info.RespInfo.Headers)) return err;
    if (auto err = readBody(member(resp, "body"), info.RespInfo.Body)) return err;
    const ojson& status = member(resp, "statuscode");
    if (!status.is_null()) {
        // Refuses 200.0 and "200" alike. A whole number too large for int, such as 3000000000,
        // gets past this test and is caught by the conversion below.
        if (!status.is_number_integer()) return Error::New("trace: statuscode must be an integer");
        auto code = IntegerFromJSON<int>(status);
        if (!code.ok()) return Error::New("trace: statuscode out of range");
        info.RespInfo.StatusCode = *code;
    }
    return info;
}

}  // namespace vorex::trace
