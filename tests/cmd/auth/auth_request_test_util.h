// Requests for the authentication-kind and gate tests, built from the few
// fields the classifier reads.
#pragma once

#include <optional>
#include <string>

#include "base/http/handler.h"

namespace vorex::authtest {

// The fields of a request the classifier reads, set one by one:
// Req().Method("PUT").Authorization(v4).
struct Req {
    std::string method = "GET";
    std::string query;
    // Optional, unlike the other fields, so that a header that is present but empty differs from
    // no header; for the others an empty string means the header is left out.
    std::optional<std::string> authorization;
    std::string contentSHA256;
    std::string contentType;
    std::string userAgent;

    // Each setter works on a copy and returns it, so a shared base request can be extended in
    // several ways without one case changing another.
    Req Method(std::string v) const { return with(&Req::method, std::move(v)); }
    Req Query(std::string v) const { return with(&Req::query, std::move(v)); }
    // Cannot go through with(), which takes a pointer to a plain string member, while this field
    // is an optional.
    Req Authorization(std::string v) const {
        Req r = *this;
        r.authorization = std::move(v);
        return r;
    }
    Req ContentSHA256(std::string v) const { return with(&Req::contentSHA256, std::move(v)); }
    Req ContentType(std::string v) const { return with(&Req::contentType, std::move(v)); }
    Req UserAgent(std::string v) const { return with(&Req::userAgent, std::move(v)); }

private:
    Req with(std::string Req::*field, std::string v) const {
        Req r = *this;
        r.*field = std::move(v);
        return r;
    }
};

// Passes an Authorization value on even when it is empty, since only its presence is asked. The
// path is fixed, so cases differ in method, query and headers alone.
inline http::Request makeRequest(const Req& q) {
    http::Request r;
    r.Method = q.method;
    r.URL.Path = "/bucket/object";
    r.URL.RawQuery = q.query;
    if (q.authorization) r.Header.Set("Authorization", *q.authorization);
    if (!q.contentSHA256.empty()) r.Header.Set("X-Amz-Content-Sha256", q.contentSHA256);
    if (!q.contentType.empty()) r.Header.Set("Content-Type", q.contentType);
    if (!q.userAgent.empty()) r.Header.Set("User-Agent", q.userAgent);
    return r;
}

inline const std::string v4 = "AWS4-HMAC-SHA256 Credential=AK/20240506/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=00";
inline const std::string v2 = "AWS AK:c2lnbmF0dXJl";
inline const std::string streaming = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
}  // namespace vorex::authtest
