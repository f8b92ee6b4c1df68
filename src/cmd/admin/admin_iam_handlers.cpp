// The identity-store routes: IAM users, canned policies and the mapping of a
// user to a policy. Each change is made here first, then every peer is told
// to reload what changed.
//
// Access keys and policy names come from the query and become object names
// and etcd keys, so each is checked (checkIAMName) before anything is
// stored or removed; a new user's keys must also have the lengths of a valid
// credential.
#include <nlohmann/json.hpp>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/json_detail.h"
#include "cmd/admin/admin_handlers.h"
#include "cmd/admin/admin_peers.h"
#include "cmd/iam/iam_store.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/auth/credentials.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/vadmin/sealed_payload.h"

namespace vorex {
namespace {

// The common start of every identity handler: log context, request check,
// the identity store, and the answers.
struct adminIAMFrame {
    adminIAMFrame(http::ResponseWriter& w, http::Request& r, std::string_view api)
        : w(w), r(r), ctx(newContext(r, w, api)) {}

    // The request check and the identity store; with `changes`, refused in
    // write-once mode.
    bool begin(bool changes) {
        // From here on, false means that the error answer has already been written, so the caller
        // must return at once and write nothing more. The request check runs before the write-once
        // check, so a request that fails authentication gets that error whatever mode the server
        // is in.
        if (!validateAdminReq(ctx, w, r)) return false;
        if (changes && wormEnabled.load()) return fail(ErrMethodNotAllowed);
        // The frame keeps this shared pointer until the handler ends, so a store swapped out
        // meanwhile stays alive for the request. validateAdminReq tests the store through a load
        // of its own, hence the second test for null here.
        iam = identityStore.load();
        if (!iam) return fail(ErrXVorexServerNotInitialized);
        return true;
    }
    // Returns false so that begin can answer and refuse in one statement; the handlers return
    // nothing and cast the result away.
    bool fail(APIErrorCode code) {
        writeErrorResponseJSON(ctx, w, ToAPIErr(code), r.URL);
        return false;
    }
    bool fail(const Error& err) {
        writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, err), r.URL);
        return false;
    }
    void ok() { writeResponse(w, 200, std::nullopt, mimeNone); }
    template <class F>
    void tellPeers(F&& f) {
        // Without a notifier there is nobody to tell. Call this only after the store has accepted
        // the change, or the peers would hear of a change that was not made. Their errors are
        // logged and go no further, since the change already stands on this node.
        if (auto peers = getAdminPeerNotifier()) logAdminPeerErrs(ctx, f(*peers));
    }

    http::ResponseWriter& w;
    http::Request& r;
    const Context ctx;
    std::shared_ptr<IAMSys> iam;
};

// Reads three optional text members and ignores all others. A member that is absent or null leaves
// its field at the default, while one of another type fails the whole record:
// {"secretKey":"abc","status":null} sets only SecretKey, and {"status":1} is an error.
Result<UserInfo> adminDecodeUserInfo(std::string_view text) {
    auto j = ParseJSON(text);
    if (j.is_discarded() || !j.is_object()) return Error::New("the user record is not a JSON object");
    UserInfo u;
    for (auto [key, field] : {std::pair{"secretKey", &u.SecretKey}, std::pair{"policyName", &u.PolicyName},
                              std::pair{"status", &u.Status}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return Error::New(std::string("the user record's ") + key + " is not a text");
        *field = it->get<std::string>();
    }
    return u;
}

}  // namespace

void adminAPIHandlers::AddCannedPolicy(http::ResponseWriter& w, http::Request& r) const {
    adminIAMFrame f(w, r, "AddCannedPolicy");
    if (!f.begin(true)) return;
    const std::string name = r.Var("name");
    // A negative length (none announced) and an empty body both stop here, so the limit below
    // works with a positive number. A body of exactly maxCannedPolicySize bytes still passes the
    // next check.
    if (r.ContentLength <= 0) return (void)f.fail(ErrMissingContentLength);
    if (r.ContentLength > maxCannedPolicySize) return (void)f.fail(ErrEntityTooLarge);
    if (Error err = checkIAMName(name)) return (void)f.fail(err);

    // The reader ends at the announced length, so the size check above also bounds what the parser
    // can take in.
    io::LimitedReader body = io::LimitReader(*r.Body, r.ContentLength);
    iampolicy::ParsedPolicy parsed = iampolicy::ParseConfig(body);
    // A document that parses but has no Version counts as malformed too. All these cases get the
    // same answer, and nothing has been stored yet.
    if (parsed.err || !parsed.policy || parsed.policy->Version.empty())
        return (void)f.fail(ErrMalformedPolicy);
    if (Error err = f.iam->SetPolicy(name, *parsed.policy)) return (void)f.fail(err);
    f.tellPeers([&](adminPeerNotifier& p) { return p.LoadPolicy(name); });
    f.ok();
}

void adminAPIHandlers::RemoveCannedPolicy(http::ResponseWriter& w, http::Request& r) const {
    adminIAMFrame f(w, r, "RemoveCannedPolicy");
    if (!f.begin(true)) return;
    const std::string name = r.Var("name");
    if (Error err = checkIAMName(name)) return (void)f.fail(err);
    if (Error err = f.iam->DeletePolicy(name)) return (void)f.fail(err);
    // The peers are told to drop the policy, not to load it, because the store no longer holds it.
    f.tellPeers([&](adminPeerNotifier& p) { return p.DeletePolicy(name); });
    f.ok();
}

void adminAPIHandlers::ListCannedPolicies(http::ResponseWriter& w, http::Request& r) const {
    adminIAMFrame f(w, r, "ListCannedPolicies");
    if (!f.begin(false)) return;
    auto policies = f.iam->ListPolicies();
    if (!policies.ok()) return (void)f.fail(policies.err());
    nlohmann::json out = nlohmann::json::object();
    // Each document travels as Base64 text, so it is a plain string inside the outer object: a
    // policy p whose document is the two bytes {} comes out as {"p":"e30="}. With no policies the
    // answer is an empty object, not null.
    for (const auto& [name, doc] : *policies) out[name] = Base64Encode(doc);
    const std::string body = out.dump() + "\n";
    w.WriteHeader(200);
    (void)w.WriteString(body);
    (void)w.Flush();
}

void adminAPIHandlers::AddUser(http::ResponseWriter& w, http::Request& r) const {
    adminIAMFrame f(w, r, "AddUser");
    if (!f.begin(true)) return;
    const std::string accessKey = r.Var("accessKey");
    // The server's own access key may not become a stored user as well. This is tested first,
    // before the body is looked at.
    if (accessKey == adminOwnerAccessKey()) return (void)f.fail(ErrXVorexInvalidIAMCredentials);
    // A request without a length (negative) gets the same answer as one that is too large. An
    // empty body passes here and is left to the decryption below to judge.
    if (r.ContentLength < 0 || r.ContentLength > maxConfigPayloadSize) {
        return (void)f.fail(ErrXVorexAdminConfigTooLarge);
    }
    if (Error err = checkIAMName(accessKey)) return (void)f.fail(err);

    io::LimitedReader body = io::LimitReader(*r.Body, r.ContentLength);
    // The body is sealed under the server's own secret key, so the client must hold that key to
    // add a user. The limit keeps the read within the checked length.
    auto plain = vadmin::DecryptData(adminSealingPassword(), body);
    if (!plain.ok()) {
        // The real cause goes to the log only; the client gets the same code whether the body
        // could not be opened or held a bad record.
        logger::LogIf(f.ctx, plain.err());
        return (void)f.fail(ErrXVorexAdminConfigBadJSON);
    }
    auto uinfo =
        adminDecodeUserInfo(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!uinfo.ok()) {
        logger::LogIf(f.ctx, uinfo.err());
        return (void)f.fail(ErrXVorexAdminConfigBadJSON);
    }
    // The keys must make a valid credential: too short a key is refused here,
    // not found later as a user nobody can sign as.
    if (auto cred = auth::CreateCredentials(accessKey, uinfo->SecretKey); !cred.ok()) {
        return (void)f.fail(cred.err());
    }
    if (Error err = f.iam->SetUser(accessKey, *uinfo)) return (void)f.fail(err);
    // SetUser has succeeded by now, so a peer that reloads the user finds the new record. The
    // false is the notifier's temp argument: this is a lasting user.
    f.tellPeers([&](adminPeerNotifier& p) { return p.LoadUser(accessKey, false); });
    f.ok();
}

void adminAPIHandlers::RemoveUser(http::ResponseWriter& w, http::Request& r) const {
    adminIAMFrame f(w, r, "RemoveUser");
    if (!f.begin(true)) return;
    const std::string accessKey = r.Var("accessKey");
    if (Error err = checkIAMName(accessKey)) return (void)f.fail(err);
    if (Error err = f.iam->DeleteUser(accessKey)) return (void)f.fail(err);
    f.tellPeers([&](adminPeerNotifier& p) { return p.DeleteUser(accessKey); });
    f.ok();
}

void adminAPIHandlers::ListUsers(http::ResponseWriter& w, http::Request& r) const {
    adminIAMFrame f(w, r, "ListUsers");
    if (!f.begin(false)) return;
    auto users = f.iam->ListUsers();
    if (!users.ok()) return (void)f.fail(users.err());
    std::string body = "{";
    bool first = true;
    // The object is put together as text because MarshalJSON already gives each user's value as
    // JSON text. The key goes through the JSON library for its quotes and escapes, and the comma
    // comes before each entry but the first, so no users gives {}.
    for (const auto& [key, u] : *users) {
        if (!first) body += ",";
        first = false;
        body += nlohmann::json(key).dump() + ":" + u.MarshalJSON();
    }
    body += "}";
    // The list is sealed with the same password that AddUser opens its body with, so a reader
    // needs the server's secret key. A failure here can still be answered as an error, since
    // nothing has been written so far.
    auto sealed = vadmin::EncryptData(adminSealingPassword(), io::AsBytes(body));
    if (!sealed.ok()) return (void)f.fail(sealed.err());
    writeResponse(w, 200, std::string(sealed->begin(), sealed->end()), mimeJSON);
}

void adminAPIHandlers::SetUserStatus(http::ResponseWriter& w, http::Request& r) const {
    adminIAMFrame f(w, r, "SetUserStatus");
    if (!f.begin(true)) return;
    const std::string accessKey = r.Var("accessKey");
    const std::string status = r.Var("status");
    // The owner's key is refused here, so the status of the server's own account cannot be changed
    // through this route.
    if (accessKey == adminOwnerAccessKey()) return (void)f.fail(ErrInvalidRequest);
    if (Error err = checkIAMName(accessKey)) return (void)f.fail(err);
    if (Error err = f.iam->SetUserStatus(accessKey, status)) return (void)f.fail(err);
    f.tellPeers([&](adminPeerNotifier& p) { return p.LoadUser(accessKey, false); });
    f.ok();
}

void adminAPIHandlers::SetUserPolicy(http::ResponseWriter& w, http::Request& r) const {
    adminIAMFrame f(w, r, "SetUserPolicy");
    if (!f.begin(true)) return;
    const std::string accessKey = r.Var("accessKey");
    const std::string name = r.Var("name");
    if (accessKey == adminOwnerAccessKey()) return (void)f.fail(ErrInvalidRequest);
    if (Error err = checkIAMName(accessKey)) return (void)f.fail(err);
    if (Error err = checkIAMName(name)) return (void)f.fail(err);
    if (Error err = f.iam->SetUserPolicy(accessKey, name)) return (void)f.fail(err);
    // The peers reload the user and not the policy: the mapping changed, while the policy document
    // stayed as it was.
    f.tellPeers([&](adminPeerNotifier& p) { return p.LoadUser(accessKey, false); });
    f.ok();
}

}  // namespace vorex
