// The body of a service action (stop or restart) as the admin API reads it.
// Apart from the diagnostic routes, and whole here, so that what parses
// outside bytes stands on the runtime and the error table alone.
//
// Thread safety: value types and a pure function.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/response/api_errors.h"

namespace vorex {

// The service signals the main loop takes (the server's own names).
inline const std::string serviceStopSignal = "serviceStop";
inline const std::string serviceRestartSignal = "serviceRestart";

// A service action is a one-member document; anything longer is no action.
inline constexpr int64_t maxServiceActionSize = 4096;

// What a service action body asks for: the signal, or the row to answer.
struct serviceActionResult {
    std::string signal;
    APIErrorCode code = ErrNone;
};
// {"action":"stop"} and {"action":"restart"} (exact) give their signals;
// another action, also none, MalformedPOSTRequest; a body that is not a JSON
// object with a text "action" (or is longer than maxServiceActionSize)
// XVorexRequestBodyParse.
inline serviceActionResult parseServiceAction(std::string_view body) {
    if (static_cast<int64_t>(body.size()) > maxServiceActionSize) return {"", ErrXVorexRequestBodyParse};
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {"", ErrXVorexRequestBodyParse};
    std::string action;
    if (auto it = doc.find("action"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return {"", ErrXVorexRequestBodyParse};
        action = it->get<std::string>();
    }
    if (action == "stop") return {serviceStopSignal, ErrNone};
    if (action == "restart") return {serviceRestartSignal, ErrNone};
    return {"", ErrMalformedPOSTRequest};
}

}  // namespace vorex
