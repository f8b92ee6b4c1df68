/*
 * Creates buckets, and reads, writes and removes the policy and lifecycle documents attached to
 * them. The public Client methods check the bucket name and describe the request in a
 * requestMetadata; bucketSend or bucketRemoveDocument then runs it, turns an unexpected status
 * into an error and closes the answer. In the public getters and setters an empty string stands
 * for "no document", while the lower-case getters and putters beneath them, some of which Core
 * calls directly, give it no such meaning.
 */
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes_reader.h"
#include "base/io.h"
#include "base/xml.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

std::span<const uint8_t> bucketBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One request whose answer must carry `okStatus`; the answer is drained and
// closed on every path. `body` (may be null) becomes the answer's text.
Error bucketSend(Client& c, std::string_view method, requestMetadata md, int okStatus, std::string* body = nullptr) {
    // The names are copied out first because md is moved into executeMethod, and the error built
    // from a bad status still needs them.
    std::string bucket = md.bucketName, object = md.objectName;
    auto r = c.executeMethod(Context::Background(), method, std::move(md));
    // A failed request can still carry an answer, which has to be closed before the error is
    // returned.
    if (r.err) {
        if (r.resp) closeResponse(&*r.resp);
        return r.err;
    }
    Error err;
    if (r.resp->StatusCode != okStatus) {
        err = httpRespToErrorResponse(&*r.resp, bucket, object);
    } else if (body) {
        // Policies and lifecycle documents are small; a peer cannot make us
        // hold more than an XML answer's bound.
        io::LimitedReader limited(*r.resp->Body, maxXMLDocumentSize + 1);
        // The reader stops one byte past maxXMLDocumentSize, so a document of exactly the bound
        // passes and a longer one shows up as too large instead of being silently cut short.
        auto all = io::ReadAll(limited);
        if (!all.ok()) {
            err = all.err();
        } else if (static_cast<int64_t>(all->size()) > maxXMLDocumentSize) {
            err = ErrInvalidArgument("Bucket configuration document is too large.");
        } else {
            // The caller's string is written only here, so it keeps its old content on every
            // failure.
            body->assign(all->begin(), all->end());
        }
    }
    closeResponse(&*r.resp);
    return err;
}

// The key with an empty value selects which of the bucket's documents the request is about.
requestMetadata bucketQuery(std::string_view bucketName, const char* key) {
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.queryValues.Set(key, "");
    return md;
}

// A removal counts as done when the server removed the document or there
// was none to remove; any other answer is the caller's to see.
Error bucketRemoveDocument(Client& c, std::string_view bucketName, const char* key, std::string_view absentCode) {
    requestMetadata md = bucketQuery(bucketName, key);
    md.contentSHA256Hex = std::string(s3signer::emptySHA256);
    auto r = c.executeMethod(Context::Background(), "DELETE", std::move(md));
    if (r.err) {
        if (r.resp) closeResponse(&*r.resp);
        return r.err;
    }
    Error err;
    // Both 200 and 204 mean the document is gone; bucketSend accepts a single status, so the
    // request is handled here instead.
    if (r.resp->StatusCode != 200 && r.resp->StatusCode != 204) {
        err = httpRespToErrorResponse(&*r.resp, bucketName, "");
        // Only the code passed by the caller is forgiven, so a missing bucket or a denied request
        // still comes back as an error.
        if (ToErrorResponse(err).Code == absentCode) err = {};
    }
    closeResponse(&*r.resp);
    return err;
}

}  // namespace

// The region is the given location, else the client's own region, else us-east-1. The name check
// is the strict one, unlike in the other methods here.
Error Client::MakeBucket(std::string_view bucketName, std::string_view location) {
    if (Error err = s3utils::CheckValidBucketNameStrict(bucketName)) return err;
    std::string loc(location);
    if (loc.empty()) loc = region_.empty() ? "us-east-1" : region_;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.bucketLocation = loc;
    std::string body;
    // These live outside the block below because md points at reader, which must stay alive until
    // bucketSend returns.
    io::StringReader reader;
    // S3 treats us-east-1 as the default and does not take it as a LocationConstraint, so that
    // region is requested by sending no body.
    if (loc != "us-east-1") {
        body = R"(<CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><LocationConstraint>)";
        AppendEscapedXML(body, loc);
        body += "</LocationConstraint></CreateBucketConfiguration>";
        reader.Reset(body);
        md.contentBody = &reader;
        md.contentLength = static_cast<int64_t>(body.size());
        // Both digests cover the finished text; anything appended to body after this point would
        // make them and contentLength wrong.
        md.contentMD5Base64 = sumMD5Base64(bucketBytes(body));
        md.contentSHA256Hex = sum256Hex(bucketBytes(body));
    }
    if (Error err = bucketSend(*this, "PUT", std::move(md), 200)) return err;
    // The region is remembered only once the server has accepted the bucket, so a failed creation
    // leaves no cache entry.
    bucketLocCache_->Set(bucketName, loc);
    return {};
}

// Returns an empty string when the bucket has no policy; other failures are passed on.
Result<std::string> Client::GetBucketPolicy(std::string_view bucketName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    auto p = getBucketPolicy(bucketName);
    if (!p.ok()) {
        if (ToErrorResponse(p.err()).Code == "NoSuchBucketPolicy") return std::string();
        return p.err();
    }
    return p;
}

// Reports a missing policy as a NoSuchBucketPolicy error, which GetBucketPolicy turns into an
// empty string and Core::GetBucketPolicy hands to its caller.
Result<std::string> Client::getBucketPolicy(std::string_view bucketName) {
    requestMetadata md = bucketQuery(bucketName, "policy");
    md.contentSHA256Hex = std::string(s3signer::emptySHA256);
    std::string text;
    if (Error err = bucketSend(*this, "GET", std::move(md), 200, &text)) return err;
    return text;
}

// An empty policy removes the stored one.
Error Client::SetBucketPolicy(std::string_view bucketName, std::string_view policy) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (policy.empty()) return removeBucketPolicy(bucketName);
    return putBucketPolicy(bucketName, policy);
}

// Checks the name again because Core::PutBucketPolicy arrives here without passing through
// SetBucketPolicy.
Error Client::putBucketPolicy(std::string_view bucketName, std::string_view policy) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    requestMetadata md = bucketQuery(bucketName, "policy");
    io::StringReader reader{std::string(policy)};
    md.contentBody = &reader;
    md.contentLength = static_cast<int64_t>(policy.size());
    // Success for a policy is 204, whereas putBucketLifecycle expects 200. The local reader is
    // still in scope during this call, as md points at it.
    return bucketSend(*this, "PUT", std::move(md), 204);
}

Error Client::removeBucketPolicy(std::string_view bucketName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    return bucketRemoveDocument(*this, bucketName, "policy", "NoSuchBucketPolicy");
}

Result<std::string> Client::GetBucketLifecycle(std::string_view bucketName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    auto l = getBucketLifecycle(bucketName);
    if (!l.ok()) {
        // As with policies, a missing document is an empty result and not a failure.
        if (ToErrorResponse(l.err()).Code == "NoSuchLifecycleConfiguration") return std::string();
        return l.err();
    }
    return l;
}

Result<std::string> Client::getBucketLifecycle(std::string_view bucketName) {
    std::string text;
    if (Error err = bucketSend(*this, "GET", bucketQuery(bucketName, "lifecycle"), 200, &text)) return err;
    return text;
}

// An empty document deletes the lifecycle configuration instead of storing an empty one.
Error Client::SetBucketLifecycle(std::string_view bucketName, std::string_view lifecycle) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (lifecycle.empty()) return removeBucketLifecycle(bucketName);
    return putBucketLifecycle(bucketName, lifecycle);
}

Error Client::putBucketLifecycle(std::string_view bucketName, std::string_view lifecycle) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    requestMetadata md = bucketQuery(bucketName, "lifecycle");
    io::StringReader reader{std::string(lifecycle)};
    md.contentBody = &reader;
    md.contentLength = static_cast<int64_t>(lifecycle.size());
    // The MD5 lets the server detect a body damaged on the way.
    md.contentMD5Base64 = sumMD5Base64(bucketBytes(lifecycle));
    return bucketSend(*this, "PUT", std::move(md), 200);
}

Error Client::removeBucketLifecycle(std::string_view bucketName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    return bucketRemoveDocument(*this, bucketName, "lifecycle", "NoSuchLifecycleConfiguration");
}

Result<std::string> Core::GetBucketPolicy(std::string_view bucket) const {
    return client_->getBucketPolicy(bucket);
}

// An empty policy is sent as a body of zero length here; the switch to removal happens only in
// Client::SetBucketPolicy.
Error Core::PutBucketPolicy(std::string_view bucket, std::string_view policy) const {
    return client_->putBucketPolicy(bucket, policy);
}

}  // namespace vorex::s3client
