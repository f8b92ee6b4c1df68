// The external policy agent client: the settings record `OpaArgs` and the
// client `Opa`, whose one question, IsAllowed, hands an identity-policy
// authorisation question to an outside HTTP service and reads its allow or
// deny.
//
// A question is one POST of {"input": <the question>} to the agent's URL; the
// agent's answer counts only when it comes with status 200 within the time
// allowed (10 s) and within 1 MiB. Condition values that carry credentials
// or keys (the headers of the shared redaction list) are left out of the
// question, so the agent never sees a secret.
//
// Thread safety: an Opa holds no mutable state; IsAllowed may run on any
// number of request tasks at once (the transport pools its connections).
// `policyAgent` is a snapshot swapped whole.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/net/url.h"

namespace vorex::http {
class Client;
}
namespace vorex::iampolicy {
struct Args;
}

namespace vorex {

inline constexpr std::string_view envIAMOpaURL = "VOREX_IAM_OPA_URL";
inline constexpr std::string_view envIAMOpaAuthToken = "VOREX_IAM_OPA_AUTHTOKEN";

// The bounds of one question to the agent.
inline constexpr Duration opaRequestTimeout = std::chrono::seconds(10);
inline constexpr int64_t opaMaxAnswerBytes = 1 << 20;

struct OpaArgs {
    // Where the agent listens; empty: no agent.
    net::URL URL;
    // Sent verbatim as the "Authorization" header when not empty.
    std::string AuthToken;
    // The connection layer; not part of the JSON form.
    std::shared_ptr<http::Client> Transport;
    // Disposes of every answer body; not part of the JSON form. Null: drained.
    std::function<void(io::ReadCloser*)> CloseRespFn;

    // Every record is accepted.
    Error Validate() const { return {}; }
};

// The JSON form {"url": text or null, "authToken": text}, member names in
// any letter case, other members ignored; a "url" that does not parse is the
// error. When the environment variable VOREX_IAM_OPA_URL is set (even to the
// empty text) the JSON is not looked at: the URL is that variable's value and
// the token VOREX_IAM_OPA_AUTHTOKEN's. `getenv` looks a variable up (null
// result: unset); the default is the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
Result<OpaArgs> OpaArgsFromJSON(const nlohmann::json& j, const EnvLookup& getenv = {});
nlohmann::json OpaArgsToJSON(const OpaArgs& a);

// Whether an agent's answer body allows: the first JSON value of `body` as
// {"result": true|false} or else {"result": {"allow": true|false}} (member
// names in any letter case); anything else refuses.
bool opaAnswerAllows(std::string_view body);

class Opa {
public:
    // The bounds of one question; tests shorten them.
    struct Limits {
        Duration Timeout = opaRequestTimeout;
        int64_t MaxAnswerBytes = opaMaxAnswerBytes;
    };

    // A client for `args`; null when the URL's text form is empty. Without a
    // transport in `args` a new one of NewCustomHTTPTransport is made.
    static std::shared_ptr<const Opa> New(OpaArgs args, Limits limits);
    static std::shared_ptr<const Opa> New(OpaArgs args) { return New(std::move(args), Limits{}); }

    // True only when the agent answered allow (status 200, in time, within
    // the size bound). Every failure refuses; nothing is logged.
    bool IsAllowed(const iampolicy::Args& args) const;

    const OpaArgs& args() const { return args_; }

private:
    Opa(OpaArgs args, Limits limits) : args_(std::move(args)), limits_(limits) {}
    const OpaArgs args_;
    const Limits limits_;
};

// The policy agent of this process; null when none is configured.
extern std::atomic<std::shared_ptr<const Opa>> policyAgent;

}  // namespace vorex
