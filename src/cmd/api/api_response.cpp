/*
 * Writes responses with their common headers, and error documents as XML or JSON. For an error,
 * documentFor collects the fields from the error row, the request's log information and the
 * response headers; encodeXML or encodeJSON turns them into text, and writeResponse sends it. The
 * request ID is read back from the response's X-Amz-Request-Id header, so that header has to be
 * set before an error is written. Other headers must also be in place before writeResponse, which
 * sends the status.
 */
#include "cmd/api/api_response.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/xml.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

struct APIErrorResponse {
    std::string Code, Message, Key, BucketName, Resource, Region, RequestID, HostID;
};

APIErrorResponse getAPIErrorResponse(const Context& ctx, const APIError& err, const std::string& resource,
                                     const std::string& requestID, const std::string& hostID) {
    auto info = logger::GetReqInfo(ctx);
    // Filled by position, in the order the fields are declared. All are strings, so a swapped pair
    // would still compile.
    return {err.Code, err.Description,   info->ObjectName, info->BucketName,
            resource, getServerRegion(), requestID,        hostID};
}

std::string encodeXML(const APIErrorResponse& e) {
    XMLWriter x;
    x.Declaration().Open("Error").Element("Code", e.Code).Element("Message", e.Message);
    if (!e.Key.empty()) x.Element("Key", e.Key);
    if (!e.BucketName.empty()) x.Element("BucketName", e.BucketName);
    x.Element("Resource", e.Resource);
    if (!e.Region.empty()) x.Element("Region", e.Region);
    x.Element("RequestId", e.RequestID).Element("HostId", e.HostID).Close();
    return std::move(x).str();
}

std::string encodeJSON(const APIErrorResponse& e) {
    // ordered_json keeps the order of insertion, where the plain json type would sort by key; the
    // fields thus follow the order of the XML elements.
    nlohmann::ordered_json j;
    j["Code"] = e.Code;
    j["Message"] = e.Message;
    if (!e.Key.empty()) j["Key"] = e.Key;
    if (!e.BucketName.empty()) j["BucketName"] = e.BucketName;
    j["Resource"] = e.Resource;
    if (!e.Region.empty()) j["Region"] = e.Region;
    j["RequestId"] = e.RequestID;
    j["HostId"] = e.HostID;
    return DumpJSON(j) + "\n";
}

APIErrorResponse documentFor(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                             const URL& reqURL) {
    return getAPIErrorResponse(ctx, err, reqURL.Path, w.Header().Get("X-Amz-Request-Id"),
                               clusterDeploymentID.Get());
}

}  // namespace

std::string mustGetRequestID(Time t) {
    char buf[32];
    // Upper-case hex without padding, so 255 nanoseconds gives "FF". A 64-bit value needs at most
    // 16 digits, which fits the buffer with its terminator.
    std::snprintf(buf, sizeof buf, "%" PRIX64, static_cast<uint64_t>(t.UnixNano()));
    return buf;
}

void setCommonHeaders(http::ResponseWriter& w) {
    std::string region = getServerRegion();
    if (!region.empty()) w.Header().SetExact("X-Amz-Bucket-Region", region);
    w.Header().Set("Accept-Ranges", "bytes");
    // Removes customer encryption keys from the response headers, so that these secrets are not
    // sent back.
    w.Header().Del("X-Amz-Server-Side-Encryption-Customer-Key");
    w.Header().Del("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key");
}

void writeResponse(http::ResponseWriter& w, int status, const std::optional<std::string>& body,
                   std::string_view contentType) {
    setCommonHeaders(w);
    if (!contentType.empty()) w.Header().Set("Content-Type", std::string(contentType));
    // No body and an empty body both announce length 0, but without a body the write and flush
    // below are skipped.
    w.Header().Set("Content-Length", std::to_string(body ? body->size() : 0));
    w.WriteHeader(status);
    if (body) {
        (void)w.WriteString(*body);
        ignoreError(w.Flush(), "the client has gone; nothing more to tell it");
    }
}

void writeErrorResponse(const Context& ctx, http::ResponseWriter& w, const APIError& err, const URL& reqURL,
                        bool browser) {
    if (err.Code == "SlowDown" || err.Code == "XVorexServerNotInitialized" ||
        err.Code == "XVorexReadQuorum" || err.Code == "XVorexWriteQuorum") {
        // In seconds, so clients are asked to wait two minutes. The error document still follows
        // below.
        w.Header().Set("Retry-After", "120");
    } else if (err.Code == "AccessDenied" && browser) {
        // Sends a browser from "/photos/a.txt" to "/vorex/photos/a.txt". This path returns early,
        // without the common headers or an error document.
        w.Header().Set("Location", "/vorex" + reqURL.Path);
        w.WriteHeader(307);
        return;
    }
    writeResponse(w, err.HTTPStatusCode, encodeXML(documentFor(ctx, w, err, reqURL)), "application/xml");
}

// Unlike the XML form, adds no Retry-After and never redirects.
void writeErrorResponseJSON(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                            const URL& reqURL) {
    writeResponse(w, err.HTTPStatusCode, encodeJSON(documentFor(ctx, w, err, reqURL)), "application/json");
}

void notFoundHandler(http::ResponseWriter& w, http::Request& r) {
    // The browser guess changes only AccessDenied answers; MethodNotAllowed needs none.
    writeErrorResponse(Context::Background(), w, ToAPIErr(ErrMethodNotAllowed), r.URL, false);
}

void notFoundHandlerJSON(http::ResponseWriter& w, http::Request& r) {
    writeErrorResponseJSON(Context::Background(), w, ToAPIErr(ErrMethodNotAllowed), r.URL);
}

}  // namespace vorex
