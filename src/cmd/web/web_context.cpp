/*
 * Turns the facts of one browser call into the logger's ReqInfo, and keeps a list of names inside
 * a map that holds plain strings. SetObjects writes the list as JSON text and Objects reads it
 * back. newWebContext asks the argument record for its facts once, then builds the context from
 * them and the request's headers.
 */
#include "cmd/web/web_context.h"

#include <nlohmann/json.hpp>

#include "cmd/logger/reqinfo.h"
#include "cmd/util/server_values.h"
#include "pkg/handlers/source_ip.h"

namespace vorex {

std::string KeyValueMap::get(std::string_view key) const {
    auto it = m_.find(key);
    return it == m_.end() ? std::string() : it->second;
}

std::vector<std::string> KeyValueMap::Objects() const {
    auto it = m_.find(std::string_view("Objects"));
    if (it == m_.end()) return {};
    // With exceptions off, bad text parses to a discarded value, which is not an array and so
    // gives an empty list.
    auto doc = nlohmann::json::parse(it->second, nullptr, false);
    if (!doc.is_array()) return {};
    std::vector<std::string> names;
    for (const auto& e : doc) {
        if (!e.is_string()) return {};
        names.push_back(e.get<std::string>());
    }
    return names;
}

void KeyValueMap::SetObjects(const std::vector<std::string>& names) {
    // Names may hold bytes that are not UTF-8; the replace handler substitutes them, where the
    // default one would throw.
    m_["Objects"] = nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Context newWebContext(const http::Request& r, const ToKeyValuer& args, std::string_view api) {
    const KeyValueMap facts = args.ToKeyValue();
    const std::string prefix = facts.Prefix();
    auto info = logger::NewReqInfo({.RemoteHost = handlers::GetSourceIP(r),
                                    .UserAgent = r.Header.Get("User-Agent"),
                                    .DeploymentID = clusterDeploymentID.Get(),
                                    .API = std::string(api),
                                    .BucketName = facts.Bucket(),
                                    .ObjectName = prefix.empty() ? facts.Object() : prefix});
    return logger::SetReqInfo(Context::Background(), info);
}

}  // namespace vorex
