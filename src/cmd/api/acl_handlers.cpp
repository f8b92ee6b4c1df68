// The ACL, CORS and tagging answers, and the empty answers for the other
// sub-resources the server does not keep.
#include "cmd/api/acl_handlers.h"

#include <optional>

#include "base/scope_guard.h"
#include "base/xml.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/logger/audit.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/util/utils.h"

namespace vorex {

// ---- documents ------------------------------------------------------------------------

void grantee::EncodeXML(XMLWriter& x) const {
    // Both attributes are written even when empty. The first declares the "xsi" prefix that the
    // second one uses.
    x.Open("Grantee", {{"xmlns:xsi", XMLNS}, {"xsi:type", XMLXSI}});
    x.Element("Type", Type);
    if (!ID.empty()) x.Element("ID", ID);
    if (!DisplayName.empty()) x.Element("DisplayName", DisplayName);
    if (!URI.empty()) x.Element("URI", URI);
    x.Close();
}

// The grantee writes its own element, so the permission follows as its sibling inside Grant.
void grant::EncodeXML(XMLWriter& x) const {
    x.Open("Grant");
    Grantee.EncodeXML(x);
    x.Element("Permission", Permission);
    x.Close();
}

void accessControlPolicy::EncodeXML(XMLWriter& x) const {
    x.Open("AccessControlPolicy");
    // The owner's element is opened and closed in one chain, leaving the policy element open for
    // the list.
    x.Open("Owner").Element("ID", Owner.ID).Element("DisplayName", Owner.DisplayName).Close();
    x.Open("AccessControlList");
    for (const grant& g : Grants) g.EncodeXML(x);
    // Two closes in a row: first the list, then the policy. Without grants the list element is
    // still written, with no children.
    x.Close();
    x.Close();
}

// List values become repeated sibling elements without a wrapper, so an empty list leaves no trace
// in the document.
void corsRule::EncodeXML(XMLWriter& x) const {
    x.Open("CORSRule");
    for (const auto& v : AllowedHeaders) x.Element("AllowedHeaders", v);
    for (const auto& v : AllowedMethods) x.Element("AllowedMethod", v);
    for (const auto& v : AllowedOrigins) x.Element("AllowedOrigin", v);
    for (const auto& v : ExposeHeaders) x.Element("ExposeHeader", v);
    // Written even when 0, unlike the lists above.
    x.Element("MaxAgeSeconds", std::to_string(MaxAgeSeconds));
    x.Close();
}

void corsConfiguration::EncodeXML(XMLWriter& x) const {
    x.Open("CORSConfiguration");
    // Without rules the root element is written with no children, which is what fixedCORSAnswer
    // leads to.
    for (const corsRule& rule : CorsRule) rule.EncodeXML(x);
    x.Close();
}

void tagging::EncodeXML(XMLWriter& x) const {
    x.Open("Tagging").Open("TagSet");
    for (const tagElem& t : TagSet.Tag) x.Open("Tag").Element("Key", t.Key).Element("Value", t.Value).Close();
    // Closes TagSet, then Tagging; each Tag was already closed within the loop.
    x.Close().Close();
}

// Owner is left at its defaults, so its ID and DisplayName elements come out empty, while the
// grantee's empty ID, DisplayName and URI are omitted by its encoder.
accessControlPolicy fixedACLAnswer() {
    accessControlPolicy acl;
    grant g;
    g.Grantee.XMLNS = std::string(xmlSchemaInstanceNS);
    g.Grantee.XMLXSI = "CanonicalUser";
    g.Grantee.Type = "CanonicalUser";
    g.Permission = "FULL_CONTROL";
    acl.Grants.push_back(std::move(g));
    return acl;
}

corsConfiguration fixedCORSAnswer() {
    // A default value holds no rules.
    return {};
}

tagging fixedTaggingAnswer() {
    tagging t;
    // The one default element makes the encoder write a Tag with empty Key and Value; without it
    // TagSet would have no children.
    t.TagSet.Tag.push_back({});
    return t;
}

// ---- handlers -------------------------------------------------------------------------

namespace {

// The checks before every answer here: the object layer is there, the
// request may read the bucket's policy, and the bucket (or the object) exists.
// False when an error answer was written.
bool checkSubresourceRequest(const objectAPIHandlers& api, const Context& ctx, http::ResponseWriter& w,
                             http::Request& r, bool onObject) {
    const std::string bucket = r.Var("bucket");
    // The object variable is read only for object routes; on bucket routes the name stays empty
    // and is not used.
    const std::string object = onObject ? r.Var("object") : std::string();
    // The shared pointer keeps the object layer alive for the whole check, even if the server
    // drops its own reference meanwhile.
    std::shared_ptr<ObjectLayer> objAPI = api.ObjectAPI();
    if (!objAPI) {
        writeErrorResponse(ctx, w, ToAPIErr(ErrXVorexServerNotInitialized), r.URL, guessIsBrowserReq(r));
        return false;
    }
    // Object sub-resources are authorised on the bucket alone.
    if (APIErrorCode code = checkRequestAuthType(ctx, r, "s3:GetBucketPolicy", bucket, ""); code != ErrNone) {
        writeErrorResponse(ctx, w, ToAPIErr(code), r.URL, guessIsBrowserReq(r));
        return false;
    }
    // The lookup follows the authorisation, so a refused caller gets the same error whether or not
    // the name exists. The info itself is discarded; only the error matters.
    Error err = onObject ? objAPI->GetObjectInfo(ctx, bucket, object, ObjectOptions{}).err()
                         : objAPI->GetBucketInfo(ctx, bucket).err();
    if (err) {
        writeErrorResponse(ctx, w, toAPIError(ctx, err), r.URL, guessIsBrowserReq(r));
        return false;
    }
    return true;
}

// The document itself is the answer: no declaration, none of the common
// headers, the implicit 200 of the first write.
template <XMLResponse T>
void writeFixedDocument(http::ResponseWriter& w, const T& doc) {
    XMLWriter x;
    doc.EncodeXML(x);
    // Moves the finished text out of the writer. The local string has to outlive the write below,
    // which gets only a span over its bytes.
    const std::string body = std::move(x).str();
    // A failed write means the client has gone; nothing is left to answer.
    ignoreError(w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size())).err,
                "client gone");
    ignoreError(w.Flush(), "client gone");
}

// Common path of the fixed documents: claims if audited, then the checks, then the document. The
// callers build doc before the checks run, so it is simply dropped when a check fails. The
// onObject flag chooses which existence check applies.
template <XMLResponse T>
void documentHandler(const objectAPIHandlers& api, http::ResponseWriter& w, http::Request& r, std::string_view name,
                     bool audit, bool onObject, const T& doc) {
    Context ctx = newContext(r, w, name);
    tokenClaims claims;
    // Read before the guard is set up, because the audit entry needs the claims even when a check
    // fails.
    if (audit) claims = mustGetClaimsFromToken(r);
    // The audit entry is written on every way out.
    auto auditEntry = makeScopeGuard([&] {
        // The guard captures by reference, so claims has to be declared before it: locals are
        // destroyed in reverse order, and the entry is written while claims still exists.
        if (audit) logger::AuditLog(w, r, name, claims.get());
    });
    // The error answer is already written on false; writing more here would append to it.
    if (!checkSubresourceRequest(api, ctx, w, r, onObject)) return;
    writeFixedDocument(w, doc);
}

// An empty 200 with the common headers, once the bucket's checks pass.
void emptyHandler(const objectAPIHandlers& api, http::ResponseWriter& w, http::Request& r, std::string_view name) {
    Context ctx = newContext(r, w, name);
    // Passes false, so only the bucket is looked up.
    if (!checkSubresourceRequest(api, ctx, w, r, false)) return;
    // No body and no content type, in contrast to writeFixedDocument, which bypasses
    // writeResponse.
    writeResponse(w, http::StatusOK, std::nullopt, mimeNone);
}

}  // namespace

// The two ACL routes are the ones that ask for an audit entry; the other fixed documents pass
// false.
void objectAPIHandlers::GetBucketACLHandler(http::ResponseWriter& w, http::Request& r) const {
    documentHandler(*this, w, r, "GetBucketACL", true, false, fixedACLAnswer());
}
// Also requires the object to exist, so a missing key gets an error instead of the fixed policy.
void objectAPIHandlers::GetObjectACLHandler(http::ResponseWriter& w, http::Request& r) const {
    documentHandler(*this, w, r, "GetObjectACL", true, true, fixedACLAnswer());
}
void objectAPIHandlers::GetBucketCorsHandler(http::ResponseWriter& w, http::Request& r) const {
    documentHandler(*this, w, r, "GetBucketCorsHandler", false, false, fixedCORSAnswer());
}
void objectAPIHandlers::GetBucketTaggingHandler(http::ResponseWriter& w, http::Request& r) const {
    documentHandler(*this, w, r, "GetBucketTagging", false, false, fixedTaggingAnswer());
}
// The object is looked up first, so the fixed tag set is returned only for a key that exists.
void objectAPIHandlers::GetObjectTaggingHandler(http::ResponseWriter& w, http::Request& r) const {
    documentHandler(*this, w, r, "GetObjectTagging", false, true, fixedTaggingAnswer());
}

void objectAPIHandlers::GetBucketWebsiteHandler(http::ResponseWriter& w, http::Request& r) const {
    emptyHandler(*this, w, r, "GetBucketWebsite");
}
void objectAPIHandlers::GetBucketVersioningHandler(http::ResponseWriter& w, http::Request& r) const {
    emptyHandler(*this, w, r, "GetBucketVersioning");
}
void objectAPIHandlers::GetBucketAccelerateHandler(http::ResponseWriter& w, http::Request& r) const {
    emptyHandler(*this, w, r, "GetBucketAccelerate");
}
void objectAPIHandlers::GetBucketRequestPaymentHandler(http::ResponseWriter& w, http::Request& r) const {
    emptyHandler(*this, w, r, "GetBucketRequestPayment");
}
void objectAPIHandlers::GetBucketLoggingHandler(http::ResponseWriter& w, http::Request& r) const {
    emptyHandler(*this, w, r, "GetBucketLogging");
}
void objectAPIHandlers::GetBucketLifecycleHandler(http::ResponseWriter& w, http::Request& r) const {
    // S3 clients take this error, not an empty answer, for "no lifecycle rules".
    Context ctx = newContext(r, w, "GetBucketLifecycle");
    // Runs first so that a missing bucket or a refused request gets its own error, not the
    // lifecycle one.
    if (!checkSubresourceRequest(*this, ctx, w, r, false)) return;
    writeErrorResponse(ctx, w, ToAPIErr(ErrNoSuchLifecycleConfiguration), r.URL, guessIsBrowserReq(r));
}
void objectAPIHandlers::GetBucketReplicationHandler(http::ResponseWriter& w, http::Request& r) const {
    emptyHandler(*this, w, r, "GetBucketReplication");
}
// Removes nothing, since no tags are kept: the request passes the same checks as the reads and
// gets an empty 200.
void objectAPIHandlers::DeleteBucketTaggingHandler(http::ResponseWriter& w, http::Request& r) const {
    emptyHandler(*this, w, r, "DeleteBucketTagging");
}
void objectAPIHandlers::DeleteBucketWebsiteHandler(http::ResponseWriter& w, http::Request& r) const {
    emptyHandler(*this, w, r, "DeleteBucketWebsite");
}

}  // namespace vorex
