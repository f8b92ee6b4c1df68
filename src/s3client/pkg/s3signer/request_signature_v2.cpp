/*
 * Signs requests by joining a few header values, the x-amz headers and the resource into one
 * string, then taking a keyed hash of it. The header and presigned paths share the last two
 * writers and differ in the fourth line, which holds the date or the expiry. Each entry point must
 * therefore set that header before its string is built. The result goes into a request header in
 * one case and onto the end of the query in the other, while the POST policy skips the string
 * building and is hashed as given.
 */
#include "s3client/pkg/s3signer/request_signature_v2.h"

#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/url.h"
#include "s3client/pkg/s3signer/request_signature_v4.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex::s3signer {

namespace {

// The 20-byte digest always becomes 28 base64 characters ending in one "=", which matters where
// the result goes into a URL.
std::string signV2HMACSHA1Base64(std::string_view secret, std::string_view data) {
    auto mac = NewHMAC([] { return NewSHA1(); }, AsBytes(secret));
    mac->Write(AsBytes(data));
    return Base64Encode(std::span<const uint8_t>(mac->Sum()));
}

}  // namespace

// With the flag set, host "photos.s3.amazonaws.com" and path "/a.jpg" give "/photos/a.jpg". A host
// without a dot has no bucket label to take, so the path is used alone.
std::string encodeURL2Path(const http::Request& req, bool virtualHost) {
    if (virtualHost) {
        const std::string host = getHostAddr(req);
        const auto dot = host.find('.');
        if (dot != std::string::npos) {
            return s3utils::EncodePath("/" + host.substr(0, dot) + req.URL.Path);
        }
    }
    return s3utils::EncodePath(req.URL.Path);
}

// A header that is absent still contributes its empty line, so the position of each value stays
// fixed. A GET with only a date gives "GET", two empty lines, then the date.
void writeSignV2Headers(std::string& buf, const http::Request& req) {
    buf += req.Method + "\n";
    buf += req.Header.Get("Content-Md5") + "\n";
    buf += req.Header.Get("Content-Type") + "\n";
    buf += req.Header.Get("Date") + "\n";
}

void writePreSignV2Headers(std::string& buf, const http::Request& req) {
    buf += req.Method + "\n";
    buf += req.Header.Get("Content-Md5") + "\n";
    buf += req.Header.Get("Content-Type") + "\n";
    buf += req.Header.Get("Expires") + "\n";
}

void writeCanonicalizedHeaders(std::string& buf, const http::Request& req) {
    std::vector<std::pair<std::string, const std::vector<std::string>*>> amz;
    for (const auto& f : req.Header) {
        // Names are lowered before the prefix test and the sort, so the caller's spelling of a
        // header changes neither. The stored pointers refer to the request's own value lists,
        // which must stay untouched until the loop below ends.
        std::string lower = ToLower(f.Key);
        if (lower.starts_with("x-amz")) amz.emplace_back(std::move(lower), &f.Values);
    }
    std::sort(amz.begin(), amz.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, values] : amz) {
        buf += name;
        buf += ':';
        for (size_t i = 0; i < values->size(); ++i) {
            if (i > 0) buf += ',';
            buf += (*values)[i];
        }
        buf += '\n';
    }
}

void writeCanonicalizedResource(std::string& buf, const http::Request& req, bool isVirtualHost) {
    buf += encodeURL2Path(req, isVirtualHost);
    if (req.URL.RawQuery.empty()) return;
    const Values query = req.URL.Query();
    bool first = true;
    // Walking the fixed list rather than the query gives the signed order and drops other keys:
    // "uploadId=7&x=1&partNumber=2" becomes "?partNumber=2&uploadId=7".
    for (std::string_view resource : v2SubResources) {
        auto it = query.find(resource);
        if (it == query.end() || it->second.empty()) continue;
        buf += first ? '?' : '&';
        first = false;
        buf += resource;
        // A key with an empty value is written bare, as in "?acl", without "=".
        if (!it->second.front().empty()) {
            buf += '=';
            buf += it->second.front();
        }
    }
}

std::string stringToSignV2(const http::Request& req, bool virtualHost) {
    std::string buf;
    writeSignV2Headers(buf, req);
    writeCanonicalizedHeaders(buf, req);
    writeCanonicalizedResource(buf, req, virtualHost);
    return buf;
}

std::string preStringToSignV2(const http::Request& req, bool virtualHost) {
    std::string buf;
    writePreSignV2Headers(buf, req);
    writeCanonicalizedHeaders(buf, req);
    writeCanonicalizedResource(buf, req, virtualHost);
    return buf;
}

http::Request& SignV2(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                      bool virtualHost, Time now) {
    if (accessKeyID.empty() || secretAccessKey.empty()) return req;
    // The date is part of the signed string, so it has to be in place before stringToSignV2 reads
    // the headers.
    if (req.Header.Get("Date").empty()) req.Header.Set("Date", FormatHTTPDate(now));
    const std::string signature = signV2HMACSHA1Base64(secretAccessKey, stringToSignV2(req, virtualHost));
    req.Header.Set("Authorization", std::string(signV2Algorithm) + " " + std::string(accessKeyID) + ":" + signature);
    return req;
}

http::Request& PreSignV2(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                         int64_t expires, bool virtualHost, Time now) {
    if (accessKeyID.empty() || secretAccessKey.empty()) return req;
    // The expiry is an absolute Unix time: 1000 now and 60 seconds to live give "1060".
    const std::string epochExpires = std::to_string(now.Unix() + expires);
    if (req.Header.Get("Expires").empty()) req.Header.Set("Expires", epochExpires);

    const std::string signature = signV2HMACSHA1Base64(secretAccessKey, preStringToSignV2(req, virtualHost));

    Values query = req.URL.Query();
    const std::string googleSuffix = "." + std::string(s3utils::googleStorageHost);
    if (Contains(getHostAddr(req), googleSuffix)) {
        query.Set("GoogleAccessId", std::string(accessKeyID));
    } else {
        query.Set("AWSAccessKeyId", std::string(accessKeyID));
    }
    query.Set("Expires", epochExpires);
    req.URL.RawQuery = s3utils::QueryEncode(query);
    // Encoding turns the base64 "+" into "%2B" and "=" into "%3D", since a bare "+" in a query
    // would be read as a space. The signature is appended after QueryEncode has sorted the other
    // keys, which keeps it last.
    req.URL.RawQuery += "&Signature=" + s3utils::EncodePath(signature);
    return req;
}

std::string PostPresignSignatureV2(std::string_view policyBase64, std::string_view secretAccessKey) {
    return signV2HMACSHA1Base64(secretAccessKey, policyBase64);
}

}  // namespace vorex::s3signer
