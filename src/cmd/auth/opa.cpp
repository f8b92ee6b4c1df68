/*
 * Asks an external policy agent over HTTP whether an action is allowed, and takes a failure at any
 * step for a refusal. OpaArgsFromJSON settles the agent's address and token, Opa::New makes a
 * client of them, and IsAllowed posts one question per call and lets opaAnswerAllows judge the
 * reply. Calls share only the client's arguments and limits, which IsAllowed does not change; the
 * request, its body and its timeout belong to the single call.
 */
#include "cmd/auth/opa.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/bytes_reader.h"
#include "base/context.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/strings.h"
#include "cmd/logger/redact.h"
#include "cmd/util/utils.h"
#include "pkg/iam/policy/statement.h"
#include "pkg/policy/json_reader.h"

namespace vorex {

std::atomic<std::shared_ptr<const Opa>> policyAgent;

namespace {

// Keeps an unset variable (nullopt) apart from one set to empty text, which OpaArgsFromJSON still
// treats as present.
std::optional<std::string> processEnv(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// The member of `obj` named `name` in any letter case: the exact spelling
// first, else the last one that matches without regard to case.
const nlohmann::ordered_json* memberFold(const nlohmann::ordered_json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
    const nlohmann::ordered_json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (EqualFold(it.key(), name)) found = &it.value();
    }
    return found;
}

}  // namespace

Result<OpaArgs> OpaArgsFromJSON(const nlohmann::json& j, const EnvLookup& getenv) {
    const EnvLookup& env = getenv ? getenv : EnvLookup(processEnv);
    OpaArgs out;
    // An address from the environment replaces the JSON as a whole: a token in the JSON is then
    // ignored, even when the environment supplies none.
    if (auto u = env(envIAMOpaURL)) {
        auto parsed = net::ParseURL(*u);
        if (!parsed.ok()) return parsed.err();
        out.URL = std::move(*parsed);
        out.AuthToken = env(envIAMOpaAuthToken).value_or("");
        return out;
    }
    if (j.is_null()) return out;
    if (!j.is_object()) return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into OpaArgs");
    // Converted through text because memberFold works on ordered objects. The members arrive in
    // the sorted order of `j`, so with both "URL" and "Url" present and no "url", the later "Url"
    // wins.
    auto ordered = nlohmann::ordered_json::parse(j.dump());
    if (const auto* u = memberFold(ordered, "url"); u && !u->is_null()) {
        if (!u->is_string()) return Error::New("json: cannot unmarshal " + std::string(u->type_name()) + " into URL");
        auto parsed = net::ParseURL(u->get_ref<const std::string&>());
        if (!parsed.ok()) return parsed.err();
        out.URL = std::move(*parsed);
    }
    if (const auto* t = memberFold(ordered, "authToken"); t && !t->is_null()) {
        if (!t->is_string()) {
            return Error::New("json: cannot unmarshal " + std::string(t->type_name()) + " into AuthToken");
        }
        out.AuthToken = t->get<std::string>();
    }
    return out;
}

nlohmann::json OpaArgsToJSON(const OpaArgs& a) {
    return nlohmann::json{{"url", a.URL.String()}, {"authToken", a.AuthToken}};
}

// Two shapes allow: {"result":true} and {"result":{"allow":true}}. Anything else refuses,
// including {"result":"true"}, {"result":{}} and text that does not parse, so only a real boolean
// can grant access.
bool opaAnswerAllows(std::string_view body) {
    auto j = policy::parseFirstJSONValue(body);
    if (!j.ok() || !j->is_object()) return false;
    const auto* result = memberFold(*j, "result");
    if (!result || result->is_null()) return false;
    if (result->is_boolean()) return result->get<bool>();
    if (!result->is_object()) return false;
    const auto* allow = memberFold(*result, "allow");
    return allow && allow->is_boolean() && allow->get<bool>();
}

std::shared_ptr<const Opa> Opa::New(OpaArgs args, Limits limits) {
    // Without an address there is no agent to ask, so callers have to expect null.
    if (args.URL.String().empty()) return nullptr;
    if (!args.Transport) args.Transport = NewCustomHTTPTransport();
    if (!args.CloseRespFn) args.CloseRespFn = http::DrainBody;
    return std::shared_ptr<const Opa>(new Opa(std::move(args), limits));
}

bool Opa::IsAllowed(const iampolicy::Args& args) const {
    if (!args_.Transport) return false;
    if (!args.Action.IsValid()) return false;
    nlohmann::ordered_json question = args.ToJSON();
    // Credentials and keys that came in as request headers stay here.
    if (auto c = question.find("conditions"); c != question.end() && c->is_object()) {
        for (auto it = c->begin(); it != c->end();) {
            // erase returns the following member, so the iterator is advanced by hand only when
            // the member stays; advancing after an erase as well would skip one unchecked.
            if (logger::IsSecretHeader(it.key())) {
                it = c->erase(it);
            } else {
                ++it;
            }
        }
    }
    // The reader only views this string and the request only points at the reader, so both have to
    // outlive the exchange.
    const std::string body = nlohmann::ordered_json{{"input", std::move(question)}}.dump();

    // The timeout hangs on the background context because the caller passes none; cancel() waits
    // until the reply's body has been dealt with.
    auto [ctx, cancel] = WithTimeout(Context::Background(), limits_.Timeout);
    io::BytesReader rd(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    http::ClientRequest req;
    req.Method = "POST";
    req.URL = args_.URL.String();
    req.Header.Set("Content-Type", "application/json");
    if (!args_.AuthToken.empty()) req.Header.Set("Authorization", args_.AuthToken);
    req.Body = &rd;
    req.ContentLength = static_cast<int64_t>(body.size());
    auto resp = args_.Transport->Do(ctx, std::move(req));
    if (!resp.ok()) {
        cancel();
        return false;
    }
    bool allowed = false;
    bool readToEnd = false;
    // Only a successful answer counts: an agent that fails (500) with an
    // allowing body must not open the door.
    if (resp->StatusCode == 200) {
        // One byte beyond the bound is let through to tell a full answer from an oversized one:
        // with a bound of 100, a longer body yields 101 bytes and is refused instead of being
        // judged by its first 100.
        io::LimitedReader limited(*resp->Body, limits_.MaxAnswerBytes + 1);
        auto data = io::ReadAll(limited);
        if (data.ok() && static_cast<int64_t>(data->size()) <= limits_.MaxAnswerBytes) {
            readToEnd = true;
            allowed = opaAnswerAllows(
                std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        }
    }
    // A body that was not read to its end (refused status, over the bound, a
    // read failure) is not drained: its connection is dropped instead of
    // reading bytes without bound.
    if (readToEnd) {
        args_.CloseRespFn(resp->Body.get());
    } else {
        ignoreError(resp->Body->Close(), "the connection of an unread answer is dropped");
    }
    cancel();
    return allowed;
}

}  // namespace vorex
