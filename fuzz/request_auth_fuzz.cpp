// What request authorisation reads from a request before anyone is
// authenticated: the object name check, the client's address behind
// forwarding headers, the condition values and the session token's claims.
// Input lines: object name, "Forwarded", "X-Forwarded-For", the session
// token, the raw query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/strings.h"
#include "cmd/api/request_auth.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/policy/policy_sys.h"
#include "pkg/handlers/source_ip.h"

using namespace vorex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        ownerCredential.store(std::make_shared<const auth::Credentials>(
            *auth::CreateCredentials("fuzzowner", "fuzz-owner-secret")));
        return true;
    }();
    (void)ready;
    std::vector<std::string> parts;
    for (auto p : Split(std::string_view(reinterpret_cast<const char*>(data), size), "\n")) parts.emplace_back(p);
    parts.resize(5);
    const std::string& object = parts[0];

    if (checkAuthObjectName(object) == ErrNone && !object.empty()) {
        // An accepted name has no element a policy or a drive path would read differently.
        if (hasBadPathComponent(object) || object.front() == '/' || Contains(object, "//")) std::abort();
    }

    http::Request r;
    r.Method = "GET";
    r.URL.Path = "/bucket/" + object;
    r.URL.RawQuery = parts[4];
    r.RemoteAddr = "192.0.2.1:4000";
    r.Header.Add("Forwarded", parts[1]);
    r.Header.Add("X-Forwarded-For", parts[2]);
    r.Header.Add("X-Amz-Security-Token", parts[3]);

    handlers::SetTrustedProxies({});
    if (handlers::GetSourceIP(r) != "192.0.2.1") std::abort();
    auto values = getConditionValues(r, "", "");
    for (auto name : {"CurrentTime", "EpochTime", "principaltype", "SecureTransport", "SourceIp", "UserAgent",
                      "Referer", "userid", "username"}) {
        auto it = values.find(name);
        if (it == values.end() || it->second.size() != 1) std::abort();
    }
    if (values["username"].front() != "" || values["SourceIp"].front() != "192.0.2.1") std::abort();

    handlers::SetTrustedProxies({"192.0.2.1"});
    (void)handlers::GetSourceIP(r);
    handlers::SetTrustedProxies({});

    auto claims = getClaimsFromToken(r);
    if (claims.ok()) {
        const nlohmann::json& c = **claims;
        if (!c.is_object()) std::abort();
        if (!parts[3].empty() && (!c.contains("accessKey") || !c["accessKey"].is_string())) std::abort();
    }
    return 0;
}
