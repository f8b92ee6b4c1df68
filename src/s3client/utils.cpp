/*
 * Supports the storage client at the edges of an HTTP exchange. Before a request, it turns an
 * endpoint text into a checked URL and computes body digests; afterwards, it decodes bounded XML
 * answers, drains bodies and sorts out headers. The header helpers build on cloneHeader and return
 * new values, leaving their input alone. The lookup tables and patterns are constant or built on
 * first use, and no other state is kept between calls.
 */
#include "s3client/utils.h"

#include <pugixml.hpp>
#include <re2/re2.h>

#include <array>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/xml.h"
#include "base/host_port.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex::s3client {

namespace {

constexpr std::array<std::string_view, 7> standardHeaderNames = {
    "content-type",     "cache-control", "content-encoding", "content-disposition", "content-language",
    "x-amz-website-redirect-location", "expires",
};

constexpr std::array<std::string_view, 6> sseHeaderNames = {
    "x-amz-server-side-encryption",
    "x-amz-server-side-encryption-aws-kms-key-id",
    "x-amz-server-side-encryption-context",
    "x-amz-server-side-encryption-customer-algorithm",
    "x-amz-server-side-encryption-customer-key",
    "x-amz-server-side-encryption-customer-key-MD5",
};

// The closing "/" ends the match right after the access key, so the scope behind it stays
// readable. The static is compiled once, on first use.
const RE2& credentialPattern() {
    static const RE2 re("Credential=([A-Z0-9]+)/");
    return re;
}

// The class also admits "[", as the pattern has always done.
const RE2& signaturePattern() {
    static const RE2 re("Signature=([[0-9a-f]+)");
    return re;
}

// Compares without regard to case, so the entry spelled with "MD5" matches a lower-case name as
// well. The size parameter lets tables of different lengths share one scan.
template <size_t N>
bool inLowerTable(const std::array<std::string_view, N>& table, std::string_view name) {
    for (auto e : table) {
        if (EqualFold(e, name)) return true;
    }
    return false;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& regionEndpoints() {
    // Initialised once even when several threads make the first call. The transparent std::less<>
    // lets callers look up a string_view without building a string.
    static const auto table = [] {
        std::map<std::string, std::string, std::less<>> m;
        for (std::string_view region :
             {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ca-central-1", "eu-west-1", "eu-west-2",
              "eu-west-3", "eu-central-1", "eu-north-1", "ap-east-1", "ap-south-1", "ap-southeast-1",
              "ap-southeast-2", "ap-northeast-1", "ap-northeast-2", "sa-east-1", "us-gov-west-1",
              "us-gov-east-1"}) {
            // For example, "eu-west-1" maps to "s3.dualstack.eu-west-1.amazonaws.com".
            m.emplace(region, "s3.dualstack." + std::string(region) + ".amazonaws.com");
        }
        // The China regions are added outside the loop because their hosts end in ".com.cn" and
        // carry no "dualstack" label.
        m.emplace("cn-north-1", "s3.cn-north-1.amazonaws.com.cn");
        m.emplace("cn-northwest-1", "s3.cn-northwest-1.amazonaws.com.cn");
        return m;
    }();
    return table;
}

Result<URL> getEndpointURL(std::string_view endpoint, bool secure) {
    std::string_view host = endpoint;
    std::string split;
    // Only the host part is validated: for "localhost:9000" that is "localhost". An endpoint
    // without a colon is taken as the host whole.
    if (Contains(endpoint, ":")) {
        auto hp = net::SplitHostPort(endpoint);
        if (!hp.ok()) return hp.err();
        split = hp->Host;
        host = split;
    }
    if (!s3utils::IsValidIP(host) && !s3utils::IsValidDomain(host)) {
        return ErrInvalidArgument("Endpoint: " + std::string(endpoint) +
                                  " does not follow ip address or domain name standards.");
    }
    // Built from the full endpoint, not from host, so that a port survives into the URL.
    auto u = ParseURL(std::string(secure ? "https" : "http") + "://" + std::string(endpoint));
    if (!u.ok()) return u.err();
    if (Error err = isValidEndpointURL(*u)) return err;
    return *u;
}

Error isValidEndpointURL(const URL& endpointURL) {
    if (endpointURL == URL{}) return ErrInvalidArgument("Endpoint url cannot be empty.");
    if (!endpointURL.Path.empty() && endpointURL.Path != "/") {
        return ErrInvalidArgument("Endpoint url cannot have fully qualified paths.");
    }
    // The leading dot makes this test catch hosts with something before the S3 name, such as
    // "x.s3.amazonaws.com"; plain "s3.amazonaws.com" does not contain it.
    if (Contains(endpointURL.Host, ".s3.amazonaws.com") && !s3utils::IsAmazonEndpoint(endpointURL)) {
        return ErrInvalidArgument("Amazon S3 endpoint should be 's3.amazonaws.com'.");
    }
    if (Contains(endpointURL.Host, ".googleapis.com") && endpointURL.Host != s3utils::googleStorageHost) {
        return ErrInvalidArgument("Google Cloud Storage endpoint should be '" +
                                  std::string(s3utils::googleStorageHost) + "'.");
    }
    return {};
}

// The parsed tree is local to this call, so decode must copy what it needs: nodes and text
// pointers taken from root dangle once it returns.
Error xmlDecoder(io::Reader& body, const std::function<Error(const pugi::xml_node& root)>& decode) {
    // One byte past the bound tells an oversized document from one of exactly that size.
    auto limited = io::LimitReader(body, maxXMLDocumentSize + 1);
    auto doc = io::ReadAll(limited);
    if (!doc.ok()) return doc.err();
    // The bound is 64 MiB, 67108864 bytes: a document of that size passes, while a longer one is
    // cut at 67108865 by the reader and refused here before any parsing.
    if (static_cast<int64_t>(doc->size()) > maxXMLDocumentSize) {
        return Error::New("XML document larger than " + std::to_string(maxXMLDocumentSize) + " bytes");
    }
    pugi::xml_document parsed;
    const auto res = parsed.load_buffer(doc->data(), doc->size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res) return Error::New(std::string("XML syntax error: ") + res.description());
    // Tested before decode runs, so the callback never receives a tree that failed the depth
    // check.
    if (XMLTooDeep(parsed)) return Error::New("XML syntax error: elements nested too deeply");
    const pugi::xml_node root = parsed.document_element();
    if (!root) return Error::New("XML syntax error: no root element");
    return decode(root);
}

std::string sum256Hex(std::span<const uint8_t> data) {
    auto sum = SHA256Sum(data);
    return HexEncode(std::span<const uint8_t>(sum.data(), sum.size()));
}

// Encodes the 16 raw digest bytes, not their hexadecimal text.
std::string sumMD5Base64(std::span<const uint8_t> data) {
    auto sum = MD5Sum(data);
    return Base64Encode(std::span<const uint8_t>(sum.data(), sum.size()));
}

void closeResponse(http::ClientResponse* resp) {
    if (!resp || !resp->Body) return;
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
        auto r = resp->Body->Read(buf);
        // An error is the only way out of the loop, so end of stream and a broken read both lead
        // to the Close below. The call lasts as long as the body does.
        if (r.err) break;
    }
    ignoreError(resp->Body->Close(), "the body was read to its end; nothing is lost");
}

http::Header cloneHeader(const http::Header& h) {
    http::Header out;
    // Adds values one at a time in their order; a field with an empty value list leaves no trace
    // in the copy.
    for (const auto& f : h) {
        for (const auto& v : f.Values) out.AddExact(f.Key, v);
    }
    return out;
}

http::Header filterHeader(const http::Header& h, std::initializer_list<std::string_view> names) {
    http::Header out = cloneHeader(h);
    for (auto n : names) out.Del(n);
    return out;
}

std::string redactSignature(std::string_view authorization) {
    // Other schemes have no layout the patterns could rely on, so the whole value is replaced.
    if (!authorization.starts_with("AWS4-HMAC-SHA256")) return "AWS **REDACTED**:**REDACTED**";
    std::string out(authorization);
    RE2::GlobalReplace(&out, credentialPattern(), "Credential=**REDACTED**/");
    RE2::GlobalReplace(&out, signaturePattern(), "Signature=**REDACTED**");
    return out;
}

std::string trimEtag(std::string etag) {
    if (!etag.empty() && etag.front() == '"') etag.erase(0, 1);
    // Tests for empty again because a lone quote has just been erased, and back() on an empty
    // string is undefined.
    if (!etag.empty() && etag.back() == '"') etag.pop_back();
    return etag;
}

// Whatever is not listed stays, so Cache-Control and Content-Encoding remain beside the
// x-amz-meta- headers.
http::Header objectMetadataOf(const http::Header& answer) {
    return filterHeader(answer, {"ETag", "Content-Length", "Last-Modified", "Content-Type", "Expires", "Connection",
                                 "Transfer-Encoding", "Accept-Ranges", "Date", "Server", "Vary", "x-amz-bucket-region",
                                 "x-amz-request-id", "x-amz-id-2", "Content-Security-Policy", "X-Xss-Protection"});
}

bool isStandardHeader(std::string_view name) { return inLowerTable(standardHeaderNames, name); }

bool isSSEHeader(std::string_view name) { return inLowerTable(sseHeaderNames, name); }

bool isAmzHeader(std::string_view name) {
    // Lowered first because starts_with and == are case-sensitive: "X-Amz-Meta-Color" must match.
    // A name such as "x-amz-date" fits none of the tests and gives false.
    std::string lower = ToLower(name);
    return lower.starts_with("x-amz-meta-") || lower.starts_with("x-amz-grant-") || lower == "x-amz-acl" ||
           isSSEHeader(name);
}

}  // namespace vorex::s3client
