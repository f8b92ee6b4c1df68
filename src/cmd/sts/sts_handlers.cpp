/*
 * Exchanges a proven caller for a temporary credential. registerSTSRouter leads a signed form POST
 * to AssumeRole, and other form POSTs and those addressed by query to AssumeRoleWithJWT.
 * AssumeRole proves the caller by signature and builds the claims itself, while AssumeRoleWithJWT
 * takes them from the validated token. Both pass the claims and a policy name to
 * stsIssueTempCredential, which must succeed before a success document is written. A helper that
 * returns an empty optional has already answered the error, so the handler just returns.
 */
#include "cmd/sts/sts_handlers.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/http/form.h"
#include "base/http/router.h"
#include "base/xml.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/config/config_apply.h"
#include "cmd/config/config_load.h"
#include "cmd/iam/iam_store.h"
#include "cmd/logger/audit.h"
#include "cmd/logger/logger.h"
#include "cmd/response/api_response.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/iam/validator/jwt.h"

namespace vorex {

namespace {

constexpr std::string_view stsActionAssumeRole = "AssumeRole";
constexpr std::string_view stsActionWebIdentity = "AssumeRoleWithWebIdentity";
constexpr std::string_view stsActionClientGrants = "AssumeRoleWithClientGrants";

// The region AssumeRole signatures must name: the active configuration's
// (GetRegion), so that a region set only in the configuration is enforced
// too; before any configuration, the environment's.
std::string stsRegion() {
    if (auto cfg = activeServerConfig.load()) return cfg->GetRegion();
    return serverRegion.Get();
}

// The outcome of checkAssumeRoleAuth: the caller's credential, or an STS row,
// or the signature check's S3 error.
struct stsAuth {
    // Filled only when both codes below are none. At most one of the two is set, which tells
    // AssumeRole which error table to answer from.
    auth::Credentials cred;
    STSErrorCode sts = ErrSTSNone;
    APIErrorCode s3 = ErrNone;
};

// Decides who may call AssumeRole: first the kind of signature, then the signature itself, then
// the account behind the key. Requests not signed with V4 are denied before any signature work.
stsAuth checkAssumeRoleAuth(const Context& ctx, http::Request& r) {
    if (getRequestAuthType(r) != authType::authSignedV4) return {{}, ErrSTSAccessDenied, ErrNone};
    // The region and the token context are read once, so that the signature check and the key
    // lookup below judge the request by the same values.
    const std::string region = stsRegion();
    const TokenContext tc = currentTokenContext();
    if (APIErrorCode code = isReqAuthenticated(ctx, r, region, serviceSTS, tc); code != ErrNone) {
        return {{}, ErrSTSNone, code};
    }
    // The check above yields only a code, so the key is looked up here to learn whose credential
    // signed the request and whether it is the owner's.
    keyLookup who = getReqAccessKeyV4(r, region, serviceSTS, tc);
    if (who.code != ErrNone) return {{}, ErrSTSNone, who.code};
    // The owner needs no temporary credential, and one temporary credential
    // must not mint another.
    if (who.owner) return {{}, ErrSTSAccessDenied, ErrNone};
    if (!who.cred.SessionToken.empty()) return {{}, ErrSTSAccessDenied, ErrNone};
    // A session token sent with the request is refused too, even when the credential found for the
    // key has none.
    if (!getSessionToken(r).empty()) return {{}, ErrSTSAccessDenied, ErrNone};
    return {std::move(who.cred), ErrSTSNone, ErrNone};
}

// Writes the audit entry of an action when the request ends.
class stsAudit {
public:
    // Keeps references to the writer and the request, so the object must not outlive the handler
    // call. The action is held as its own copy.
    stsAudit(http::ResponseWriter& w, const http::Request& r, std::string action)
        : w_(w), r_(r), action_(std::move(action)) {}
    // Running from the destructor covers each return after construction, refusals included, and
    // places the entry after the answer has been written. The handlers create the object once the
    // action is known to be supported, so earlier refusals make no entry here.
    ~stsAudit() { logger::AuditLog(w_, r_, action_, nullptr); }
    stsAudit(const stsAudit&) = delete;
    stsAudit& operator=(const stsAudit&) = delete;

private:
    http::ResponseWriter& w_;
    const http::Request& r_;
    const std::string action_;
};

// The session policy of "Policy": empty, or a valid identity policy with a
// Version of at most maxSTSPolicySize bytes. Else InvalidParameterValue.
STSErrorCode stsCheckSessionPolicy(const std::string& policy) {
    // The length is tested before parsing, which bounds the parser's input: 2048 bytes pass on to
    // it, 2049 are refused.
    if (policy.size() > maxSTSPolicySize) return ErrSTSInvalidParameterValue;
    if (policy.empty()) return ErrSTSNone;
    iampolicy::ParsedPolicy parsed = iampolicy::ParseConfig(policy);
    // A policy that parses but names no Version is refused like one that does not parse.
    if (parsed.err || !parsed.policy || parsed.policy->Version.empty()) return ErrSTSInvalidParameterValue;
    return ErrSTSNone;
}

// The steps every action takes before its own: the form, its version and
// its action. Answers and returns nothing on a failure.
std::optional<Values> readSTSForm(const Context& ctx, http::ResponseWriter& w, http::Request& r) {
    auto form = http::ParseForm(r, maxSTSFormSize);
    if (!form.ok()) {
        logger::LogIf(ctx, form.err());
        writeSTSErrorResponse(w, ErrSTSInvalidParameterValue);
        return std::nullopt;
    }
    // A wrong version is answered like an absent one: both "2010-01-01" and no Version at all give
    // MissingParameter with status 400.
    if (const std::string version = form->Get("Version"); version != stsAPIVersion) {
        logger::LogIf(ctx, Error::New("Invalid STS API version " + version + ", expecting " +
                                      std::string(stsAPIVersion)));
        writeSTSErrorResponse(w, ErrSTSMissingParameter);
        return std::nullopt;
    }
    return std::move(*form);
}

// Only logs; the caller still has to write the answer.
void stsLogUnsupportedAction(const Context& ctx, const std::string& action) {
    logger::LogIf(ctx, Error::New("Unsupported action " + action));
}

// The answer to a failed SetTempUser. A policy the store holds but that has
// no statements grants nothing: the caller's request is at fault, not the
// server, and the credential would never work.
STSErrorCode stsTempUserFailure(const IAMSys& iam, const std::string& policyName, const Error& err) {
    // Both conditions are needed before the policy list is consulted. If the list cannot be read
    // or lacks the name, the failure stays an InternalError, status 500; a listed name turns it
    // into InvalidParameterValue, status 400.
    if (err == errInvalidArguments && !policyName.empty()) {
        auto policies = iam.ListPolicies();
        if (policies.ok() && policies->contains(policyName)) return ErrSTSInvalidParameterValue;
    }
    return ErrSTSInternalError;
}

// Null means that nobody is to be told. A request loads its own shared pointer, so replacing the
// announcer does not destroy a function that is still being called.
std::atomic<std::shared_ptr<const stsTempUserAnnouncer>> stsTempUserAnnouncerValue;

// The temporary credential of `claims`, signed with the owner's secret key,
// stored as a temporary user mapped to `policyName`. Answers and returns
// nothing on a failure.
std::optional<auth::Credentials> stsIssueTempCredential(const Context& ctx, http::ResponseWriter& w, IAMSys& iam,
                                                     nlohmann::json& claims, const std::string& policyName) {
    // Copied once, so the signing below uses one owner credential throughout.
    const auth::Credentials owner = GetCredential();
    auto cred = auth::GetNewCredentialsWithMetadata(claims, owner.SecretKey);
    if (!cred.ok()) {
        logger::LogIf(ctx, cred.err());
        writeSTSErrorResponse(w, ErrSTSInternalError);
        return std::nullopt;
    }
    // Claims without an expiry make a credential without a token that never
    // expires: never hand one out.
    if (cred->SessionToken.empty() || cred->Expiration == auth::epochNeverExpires || cred->IsExpired()) {
        writeSTSErrorResponse(w, ErrSTSInvalidParameterValue);
        return std::nullopt;
    }
    // The user is stored before the credential is returned, so a caller is not handed a key that
    // the store failed to accept.
    if (Error err = iam.SetTempUser(cred->AccessKey, *cred, policyName)) {
        logger::LogIf(ctx, err);
        writeSTSErrorResponse(w, stsTempUserFailure(iam, policyName, err));
        return std::nullopt;
    }
    // Must follow the successful store, because the nodes told of the key go on to load that user.
    if (auto announce = stsTempUserAnnouncerValue.load()) (*announce)(ctx, cred->AccessKey);
    return std::move(*cred);
}

// <Credentials> and <ResponseMetadata> of every answer.
void stsWriteAssumedRoleUser(XMLWriter& x) {
    // Both elements are written empty; the answer carries the structure without naming a role.
    x.Open("AssumedRoleUser").Element("Arn", "").Element("AssumeRoleId", "").Close();
}
void stsWriteCredentials(XMLWriter& x, const auth::Credentials& c) {
    x.Open("Credentials");
    auth::EncodeXML(x, c);
    x.Close();
}
void stsWriteResponseMetadata(XMLWriter& x, const std::string& requestID) {
    x.Open("ResponseMetadata");
    // An empty ID leaves the element out, and ResponseMetadata is then written with no children.
    if (!requestID.empty()) x.Element("RequestId", requestID);
    x.Close();
}

void stsWriteAssumeRoleResponse(http::ResponseWriter& w, const auth::Credentials& c) {
    XMLWriter x;
    x.Declaration();
    x.Open("AssumeRoleResponse", {{"xmlns", stsDocumentNamespace}});
    x.Open("AssumeRoleResult");
    stsWriteAssumedRoleUser(x);
    stsWriteCredentials(x, c);
    // Closes AssumeRoleResult, so that ResponseMetadata becomes its sibling under the root
    // element.
    x.Close();
    stsWriteResponseMetadata(x, w.Header().Get("x-amz-request-id"));
    x.Close();
    writeResponse(w, 200, std::move(x).str(), mimeXML);
}

// The answers of the token actions differ only in their element names.
void stsWriteJWTResponse(http::ResponseWriter& w, std::string_view action, const auth::Credentials& c,
                      const std::string& subject) {
    const bool web = action == stsActionWebIdentity;
    // The element names are built from the action: "AssumeRoleWithClientGrants" gives
    // "AssumeRoleWithClientGrantsResponse" around "AssumeRoleWithClientGrantsResult". Callers must
    // therefore pass an action already checked against the supported names.
    const std::string root = std::string(action) + "Response";
    const std::string result = std::string(action) + "Result";
    XMLWriter x;
    x.Declaration();
    x.Open(root, {{"xmlns", stsDocumentNamespace}});
    x.Open(result);
    stsWriteAssumedRoleUser(x);
    stsWriteCredentials(x, c);
    // An identity token without a usable subject still gets a credential; the answer merely lacks
    // this element.
    if (!subject.empty()) x.Element(web ? "SubjectFromWebIdentityToken" : "SubjectFromToken", subject);
    x.Close();
    stsWriteResponseMetadata(x, w.Header().Get("x-amz-request-id"));
    x.Close();
    writeResponse(w, 200, std::move(x).str(), mimeXML);
}

}  // namespace

// Authenticates before it reads the form, so an unproven caller is refused without its parameters
// being judged. All later checks come before stsIssueTempCredential, the one step here that stores
// anything.
void stsAPIHandlers::AssumeRole(http::ResponseWriter& w, http::Request& r) {
    Context ctx = newContext(r, w, stsActionAssumeRole);
    stsAuth who = checkAssumeRoleAuth(ctx, r);
    if (who.sts != ErrSTSNone) return writeSTSErrorResponse(w, who.sts);
    if (who.s3 != ErrNone) {
        // The signature check speaks in S3 error codes; they are answered in
        // an STS document all the same.
        const APIError e = ToAPIErr(who.s3);
        return writeSTSErrorResponse(w, e.Code, e.Description, e.HTTPStatusCode);
    }

    auto form = readSTSForm(ctx, w, r);
    if (!form) return;
    const std::string action = form->Get("Action");
    if (action != stsActionAssumeRole) {
        stsLogUnsupportedAction(ctx, action);
        return writeSTSErrorResponse(w, ErrSTSInvalidParameterValue);
    }
    // The context is made again from the form's action once that has been accepted.
    ctx = newContext(r, w, action);
    stsAudit audit(w, r, action);

    const std::string sessionPolicy = form->Get("Policy");
    if (STSErrorCode code = stsCheckSessionPolicy(sessionPolicy); code != ErrSTSNone) {
        return writeSTSErrorResponse(w, code);
    }
    auto duration = validator::GetDefaultExpiration(form->Get("DurationSeconds"));
    if (!duration.ok()) {
        // A duration beyond the permitted expiry is answered like the other duration errors but
        // not logged.
        if (duration.err() != validator::errDurationBeyondTokenExpiry) logger::LogIf(ctx, duration.err());
        return writeSTSErrorResponse(w, ErrSTSInvalidParameterValue);
    }
    auto iam = identityStore.load();
    if (!iam) {
        logger::LogIf(ctx, errServerNotInitialized);
        return writeSTSErrorResponse(w, ErrSTSInvalidParameterValue);
    }
    // The temporary user gets the policy mapped to the signing user. The name is used twice: as a
    // claim and as the mapping stored with the new user.
    auto policyName = iam->GetUserPolicy(who.cred.AccessKey);
    if (!policyName.ok()) {
        logger::LogIf(ctx, policyName.err());
        return writeSTSErrorResponse(w, ErrSTSInvalidParameterValue);
    }

    nlohmann::json claims = nlohmann::json::object();
    // An absolute time in Unix seconds: a duration of one hour at second 1000000 gives 1003600.
    // Without this claim stsIssueTempCredential would refuse the credential.
    claims["exp"] = UTCNow().Add(*duration).Unix();
    claims["policy"] = *policyName;
    claims[std::string(stsParentUserClaim)] = who.cred.AccessKey;
    // Base64 carries the policy document as one plain string inside the claims. The claim is left
    // out when no session policy was sent.
    if (!sessionPolicy.empty()) claims["sessionPolicy"] = Base64Encode(sessionPolicy);
    auto cred = stsIssueTempCredential(ctx, w, *iam, claims, *policyName);
    if (!cred) return;
    stsWriteAssumeRoleResponse(w, *cred);
}

// Serves both token actions and needs no request signature: the token is the proof. The validated
// claims are reused as the claims of the new credential, with the session policy added.
void stsAPIHandlers::AssumeRoleWithJWT(http::ResponseWriter& w, http::Request& r) {
    Context ctx = newContext(r, w, "AssumeRoleJWTCommon");
    auto form = readSTSForm(ctx, w, r);
    if (!form) return;
    const std::string action = form->Get("Action");
    if (action != stsActionWebIdentity && action != stsActionClientGrants) {
        stsLogUnsupportedAction(ctx, action);
        return writeSTSErrorResponse(w, ErrSTSInvalidParameterValue);
    }
    ctx = newContext(r, w, action);
    stsAudit audit(w, r, action);

    auto validators = tokenValidators.load();
    auto iam = identityStore.load();
    // Checked before the token is looked at, so a server still starting answers status 503 and the
    // client can try again.
    if (!validators || !iam) return writeSTSErrorResponse(w, ErrSTSNotInitialized);
    auto jwt = validators->Get("jwt");
    if (!jwt.ok()) {
        logger::LogIf(ctx, jwt.err());
        return writeSTSErrorResponse(w, ErrSTSInvalidParameterValue);
    }
    // Either parameter name works for either action; Token wins when both are filled.
    std::string token = form->Get("Token");
    if (token.empty()) token = form->Get("WebIdentityToken");
    auto claims = (*jwt)->Validate(token, form->Get("DurationSeconds"));
    if (!claims.ok()) {
        if (claims.err() == validator::errTokenExpired) {
            // Both rows carry the code "ExpiredToken"; the action only selects the description,
            // web identity token or client grants.
            return writeSTSErrorResponse(w, action == stsActionWebIdentity ? ErrSTSWebIdentityExpiredToken
                                                                            : ErrSTSClientGrantsExpiredToken);
        }
        if (claims.err() != validator::errDurationBeyondTokenExpiry) logger::LogIf(ctx, claims.err());
        return writeSTSErrorResponse(w, ErrSTSInvalidParameterValue);
    }

    const std::string sessionPolicy = form->Get("Policy");
    if (STSErrorCode code = stsCheckSessionPolicy(sessionPolicy); code != ErrSTSNone) {
        return writeSTSErrorResponse(w, code);
    }
    if (!sessionPolicy.empty()) (*claims)["sessionPolicy"] = Base64Encode(sessionPolicy);

    std::string policyName, subject;
    // The type is tested first because get would throw on a claim that is not a string. A missing
    // or non-string policy leaves the name empty, and the request still goes on to
    // stsIssueTempCredential.
    if (auto p = claims->find("policy"); p != claims->end() && p->is_string()) policyName = p->get<std::string>();
    if (auto s = claims->find("sub"); s != claims->end() && s->is_string()) subject = s->get<std::string>();
    auto cred = stsIssueTempCredential(ctx, w, *iam, *claims, policyName);
    if (!cred) return;
    stsWriteJWTResponse(w, action, *cred, subject);
}

void registerSTSRouter(http::Router& router) {
    // The signed route has to be registered before the plain form route, since a signed form POST
    // meets the conditions of both and would otherwise be handled as a token action.
    http::Router& sts = router.NewRoute().PathPrefix("/").Subrouter();
    // Keeps form requests that also have a query string away from the first two routes.
    auto noQuery = [](const http::Request& r) { return r.URL.RawQuery.empty(); };
    // Headers only: the forms carry identity tokens and the answers keys.
    sts.Methods({"POST"})
        .HeadersRegexp(
            {"Content-Type", "^application/x-www-form-urlencoded", "Authorization", "^AWS4-HMAC-SHA256"})
        .MatcherFunc(noQuery)
        .Handler(httpTraceHdrs("stsAPIHandlers.AssumeRole", stsAPIHandlers::AssumeRole));
    sts.Methods({"POST"})
        .HeadersRegexp({"Content-Type", "^application/x-www-form-urlencoded"})
        .MatcherFunc(noQuery)
        .Handler(httpTraceHdrs("stsAPIHandlers.AssumeRoleWithJWT", stsAPIHandlers::AssumeRoleWithJWT));
    // Action and Version must match here for the route to be taken at all, while the pattern for
    // Token accepts any value, an empty one included.
    sts.Methods({"POST"})
        .Queries({"Action", "AssumeRoleWithClientGrants", "Version", "2011-06-15", "Token", "{Token:.*}"})
        .Handler(httpTraceHdrs("stsAPIHandlers.AssumeRoleWithClientGrants",
                               stsAPIHandlers::AssumeRoleWithClientGrants));
    sts.Methods({"POST"})
        .Queries({"Action", "AssumeRoleWithWebIdentity", "Version", "2011-06-15", "WebIdentityToken",
                  "{Token:.*}"})
        .Handler(httpTraceHdrs("stsAPIHandlers.AssumeRoleWithWebIdentity",
                               stsAPIHandlers::AssumeRoleWithWebIdentity));
}

void setSTSTempUserAnnouncer(stsTempUserAnnouncer f) {
    // An empty function is stored as a null pointer, so the null test before the call is enough;
    // calling an empty std::function would throw.
    stsTempUserAnnouncerValue.store(f ? std::make_shared<const stsTempUserAnnouncer>(std::move(f)) : nullptr);
}

}  // namespace vorex
