// The admin API: the operator's REST interface under "/vorex/admin", its
// routes, the checks every admin request passes, the mapping of errors to
// rows of the API error table, and the handlers of the version, the
// configuration and the identity-store routes (the heal routes: see
// admin_heal_handlers.h). Answers and errors are JSON, never XML.
//
// Every handler makes its log context under its API name and calls
// validateAdminReq first: only header-signed V4 requests of the owner with a
// signed payload get further. Configuration documents, configuration values,
// the user list and user uploads travel sealed under the owner's secret key
// (pkg/vadmin).
//
// Service control, server information, performance, profiling, locks and
// tracing: admin_service_handlers.cpp, admin_trace_handlers.cpp. Healing:
// admin_heal_handlers.cpp.
//
// Thread safety: handlers keep no state; what they read and change is
// process-wide state of other areas (object layer, identity store, active
// configuration, owner credential), each safe from any task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/result.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/response/api_errors.h"

namespace vorex::http {
class Router;
}

namespace vorex {

class ObjectLayer;

inline constexpr std::string_view adminPathPrefix = "/vorex/admin";
inline constexpr std::string_view adminAPIVersionPrefix = "/v1";
// The version the version route answers.
inline constexpr std::string_view adminAPIVersion = "1";
// The largest canned-policy document an upload may carry.
inline constexpr int64_t maxCannedPolicySize = 20480;

struct AdminAPIVersionInfo {
    std::string Version;
};

struct adminAPIHandlers {
    void VersionHandler(http::ResponseWriter& w, http::Request& r) const;

    void GetConfigHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetConfigKeysHandler(http::ResponseWriter& w, http::Request& r) const;
    void SetConfigHandler(http::ResponseWriter& w, http::Request& r) const;
    void SetConfigKeysHandler(http::ResponseWriter& w, http::Request& r) const;

    void AddCannedPolicy(http::ResponseWriter& w, http::Request& r) const;
    void AddUser(http::ResponseWriter& w, http::Request& r) const;
    void SetUserPolicy(http::ResponseWriter& w, http::Request& r) const;
    void SetUserStatus(http::ResponseWriter& w, http::Request& r) const;
    void RemoveCannedPolicy(http::ResponseWriter& w, http::Request& r) const;
    void RemoveUser(http::ResponseWriter& w, http::Request& r) const;
    void ListUsers(http::ResponseWriter& w, http::Request& r) const;
    void ListCannedPolicies(http::ResponseWriter& w, http::Request& r) const;

    void ServiceStatusHandler(http::ResponseWriter& w, http::Request& r) const;
    void ServiceStopNRestartHandler(http::ResponseWriter& w, http::Request& r) const;
    void ServerInfoHandler(http::ResponseWriter& w, http::Request& r) const;
    void PerfInfoHandler(http::ResponseWriter& w, http::Request& r) const;
    void StartProfilingHandler(http::ResponseWriter& w, http::Request& r) const;
    void DownloadProfilingHandler(http::ResponseWriter& w, http::Request& r) const;
    void TopLocksHandler(http::ResponseWriter& w, http::Request& r) const;
    // Checks the signature only, so it serves before the object layer exists.
    void TraceHandler(http::ResponseWriter& w, http::Request& r) const;
    // Heal start, status, force start and stop (admin_heal_handlers.h).
    void HealHandler(http::ResponseWriter& w, http::Request& r) const;
    void BackgroundHealStatusHandler(http::ResponseWriter& w, http::Request& r) const;
};

// Every admin route on `router`: the version route under "/vorex/admin",
// the rest under "/vorex/admin/v1" (heal routes in erasure mode only, the
// configuration routes with enableConfigRoutes, the identity routes with
// enableIAMRoutes). A path under "/vorex/admin/v1" that matches no route
// (or lacks a required query parameter) is answered MethodNotAllowed (405)
// as a JSON error document.
void registerAdminRouter(http::Router& router, bool enableConfigRoutes, bool enableIAMRoutes);

// The active object layer, or null after the error answer was written:
// XVorexServerNotInitialized before the object layer and the identity store
// are published, else the row of checkAdminRequestAuthType's refusal.
std::shared_ptr<ObjectLayer> validateAdminReq(const Context& ctx, http::ResponseWriter& w, http::Request& r);

// apiErrorNone for no error; XVorexAdminConfigNoQuorum for errWriteQuorum;
// else the row of toAPIErrorCode (InternalError for a code without a row).
APIError toAdminAPIErr(const Context& ctx, const Error& err);

// The password of sealed payloads: the owner credential's secret key when
// it is valid, else the active configuration's.
std::string adminSealingPassword();
// The owner's access key, chosen the same way.
std::string adminOwnerAccessKey();

// A child of `ctx` whose log record has the tag key=value added.
Context adminLogTag(const Context& ctx, std::string key, std::string value);

// ---- configuration keys ------------------------------------------------------

// A key for writing: every element that is a decimal integer (optional sign,
// digits) gets a ":" in front, so that it names an object member.
std::string normalizeJSONKey(std::string_view key);

// The JSON type of the value at `key` (read unchanged: object members by
// name, array elements by a numeric element) as the conversion needs it.
enum class jsonKeyType { Null, False, True, Number, String, JSON };
jsonKeyType jsonTypeAt(const nlohmann::json& doc, std::string_view key);
// The value at `key`, null when the document lacks it.
nlohmann::json jsonValueAt(const nlohmann::json& doc, std::string_view key);
// Writes `value` at a normalised key (":n" names the member "n"), making the
// objects on the way; false and `doc` unchanged when a value that is not an
// object is in the way or the key is empty.
bool jsonSetAt(nlohmann::json& doc, std::string_view normalizedKey, const nlohmann::json& value);

// The text of a value as the type at its key asks: a boolean (the usual
// spellings of true and false), a finite number, the text itself, a JSON
// value (a text that does not parse gives null) or null.
Result<nlohmann::json> convertValueType(std::string_view value, jsonKeyType type);

}  // namespace vorex
