/*
 * Derives signatures in stages: the request is reduced to a canonical text, its hash is put in a
 * string to sign together with time and scope, and a key derived from the secret signs that.
 * Header signing and presigning share these stages and differ in whether the signing parameters
 * travel as headers or as query keys. In both, the parameters must be in the request before the
 * canonical text is built, and the signature is added after it. One time value feeds the
 * timestamp, scope and key, because a mismatch between them would make the signature invalid. A
 * POST policy goes straight to the last stage.
 */
#include "s3client/pkg/s3signer/request_signature_v4.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex::s3signer {

namespace {

// White space as Unicode defines it (the Latin-1 spaces and category Z).
bool signerIsSpace(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// The lower-case names to sign, sorted, with "host" always among them, each
// with the values it is signed with.
std::vector<std::pair<std::string, std::vector<std::string>>> signerHeaderEntries(
    const http::Request& req, const headerNameSet& ignoredHeaders) {
    // Both the canonical header block and the signed-header list are built from this result, so
    // their names and order agree as long as both callers pass the same ignored set.
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    bool haveHost = false;
    for (const auto& f : req.Header) {
        if (ignoredHeaders.contains(f.Key)) continue;
        std::string name = ToLower(f.Key);
        // The host field is what goes on the wire as "Host".
        if (name == "host") {
            haveHost = true;
            out.emplace_back(std::move(name), std::vector<std::string>{getHostAddr(req)});
            continue;
        }
        out.emplace_back(std::move(name), f.Values);
    }
    // The host is added before the sort so that it lands in its alphabetical place.
    if (!haveHost) out.emplace_back("host", std::vector<std::string>{getHostAddr(req)});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// For example "a b+c" is first escaped to "a+b%2Bc" and then becomes "a%20b%2Bc".
std::string signerQueryEscape(std::string_view s) {
    // QueryEscape writes a literal "+" as "%2B", so every "+" it leaves is a space.
    return ReplaceAll(QueryEscape(s), "+", "%20");
}

}  // namespace

// Names are brought to canonical form here and again for each lookup, so the two sides compare as
// plain strings.
headerNameSet::headerNameSet(std::initializer_list<std::string_view> names) {
    for (auto n : names) canonical_.push_back(http::CanonicalHeaderKey(n));
}

bool headerNameSet::contains(std::string_view name) const {
    const std::string c = http::CanonicalHeaderKey(name);
    return std::find(canonical_.begin(), canonical_.end(), c) != canonical_.end();
}

// The set is built on the first call and lives until the program ends, so callers may keep the
// reference.
const headerNameSet& v4SkippedHeaders() {
    static const headerNameSet set{"Authorization", "Content-Type", "Content-Length", "User-Agent"};
    return set;
}

const headerNameSet& streamingSkippedHeaders() {
    static const headerNameSet set{"Authorization", "User-Agent", "Content-Type"};
    return set;
}

std::array<uint8_t, 32> sum256(std::span<const uint8_t> data) { return SHA256Sum(data); }

std::array<uint8_t, 32> sumHMAC(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    return HMACSHA256(key, data);
}

std::string signV4TrimAll(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    // A space is only noted here and written just before the next visible character. Leading space
    // is dropped because the output is still empty, and trailing space because nothing follows it:
    // "  a \t b " becomes "a b".
    bool pendingSpace = false;
    while (!input.empty()) {
        const Rune rn = DecodeRune(input);
        // The original bytes are copied, not the decoded character written anew, so bytes that are
        // not valid UTF-8 are signed as they stand.
        const std::string_view piece = input.substr(0, rn.width);
        input.remove_prefix(rn.width);
        if (signerIsSpace(rn.r)) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        out += piece;
    }
    return out;
}

std::array<uint8_t, 32> getSigningKey(std::string_view secret, std::string_view loc, Time t) {
    // The joined text needs a name of its own, because AsBytes yields only a view and the text
    // must outlive the call that reads it.
    const std::string first = "AWS4" + std::string(secret);
    auto date = sumHMAC(AsBytes(first), AsBytes(FormatDate(t)));
    // Each result is the key of the next step, so the order of day, region, service and terminator
    // is fixed. The key depends on nothing in the request and is the same for a whole day in one
    // region.
    auto location = sumHMAC(date, AsBytes(loc));
    auto service = sumHMAC(location, AsBytes(std::string_view("s3")));
    return sumHMAC(service, AsBytes(std::string_view("aws4_request")));
}

std::string getSignature(const std::array<uint8_t, 32>& signingKey, std::string_view stringToSign) {
    const auto mac = sumHMAC(signingKey, AsBytes(stringToSign));
    return HexEncode(std::span<const uint8_t>(mac));
}

// For 2 January 2024 in us-east-1 this is "20240102/us-east-1/s3/aws4_request". The credential and
// the string to sign both use it, so they must be given the same time and region.
std::string getScope(std::string_view location, Time t) {
    return FormatDate(t) + "/" + std::string(location) + "/s3/aws4_request";
}

std::string getCredential(std::string_view accessKeyID, std::string_view location, Time t) {
    return std::string(accessKeyID) + "/" + getScope(location, t);
}

// The body is not read here. To have the signature cover the content, the caller must set its hash
// in the header before signing.
std::string getHashedPayload(const http::Request& req) {
    std::string hashed = req.Header.Get("X-Amz-Content-Sha256");
    if (hashed.empty()) return std::string(unsignedPayload);
    return hashed;
}

std::string getHostAddr(const http::Request& req) { return req.Host.empty() ? req.URL.Host : req.Host; }

std::string getCanonicalHeaders(const http::Request& req, const headerNameSet& ignoredHeaders) {
    std::string out;
    for (const auto& [name, values] : signerHeaderEntries(req, ignoredHeaders)) {
        out += name;
        out += ':';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out += ',';
            // Values other than the host are trimmed one by one before the commas join them, so "
            // a  b" and "c" become "a b,c".
            out += name == "host" ? values[i] : signV4TrimAll(values[i]);
        }
        out += '\n';
    }
    return out;
}

// A typical result is "host;x-amz-content-sha256;x-amz-date".
std::string getSignedHeaders(const http::Request& req, const headerNameSet& ignoredHeaders) {
    std::string out;
    for (const auto& entry : signerHeaderEntries(req, ignoredHeaders)) {
        if (!out.empty()) out += ';';
        out += entry.first;
    }
    return out;
}

std::string canonicalQuery(std::string_view rawQuery) {
    // This URL serves only to reach the query parser.
    URL u;
    u.RawQuery = std::string(rawQuery);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [key, values] : u.Query()) {
        const std::string k = signerQueryEscape(key);
        // Pairs are sorted after escaping because escaping can change the order: "{" sorts after
        // "a", but its escaped form "%7B" sorts before it. For plain keys, "b=2&a=2&a=1" becomes
        // "a=1&a=2&b=2".
        for (const auto& v : values) pairs.emplace_back(k, signerQueryEscape(v));
    }
    // The order verifiers rebuild: by encoded key, then by encoded value.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += k;
        // The "=" is written even for an empty value, as the canonical form requires.
        out += '=';
        out += v;
    }
    return out;
}

std::string getCanonicalRequest(http::Request& req, const headerNameSet& ignoredHeaders) {
    // This comes first because the query line below is read back from the request.
    req.URL.RawQuery = canonicalQuery(req.URL.RawQuery);
    // An empty path goes on the wire as "/", so it is signed as "/".
    const std::string uri = req.URL.Path.empty() ? std::string("/") : s3utils::EncodePath(req.URL.Path);
    std::string out;
    out += req.Method;
    out += '\n';
    out += uri;
    out += '\n';
    out += req.URL.RawQuery;
    out += '\n';
    out += getCanonicalHeaders(req, ignoredHeaders);
    // Each header line already ends with a line break, so this one makes the empty line that
    // separates the headers from the list of their names.
    out += '\n';
    out += getSignedHeaders(req, ignoredHeaders);
    out += '\n';
    out += getHashedPayload(req);
    return out;
}

// The four lines are algorithm, timestamp, scope and the hash of the canonical request. Any change
// to a signed part of the request reaches the signature through that hash.
std::string getStringToSignV4(Time t, std::string_view location, std::string_view canonicalRequest) {
    return std::string(signV4Algorithm) + "\n" + FormatISO8601Basic(t) + "\n" + getScope(location, t) + "\n" +
           getSHA256Hash(canonicalRequest);
}

http::Request& SignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                      std::string_view sessionToken, std::string_view location, Time now) {
    if (accessKeyID.empty() || secretAccessKey.empty()) return req;
    // Fractions of a second are dropped, and this one value then dates the header, the scope and
    // the key.
    const Time t = Time::FromUnix(now.Unix());
    // The date and the session token are set before the canonical request is built, so both are
    // among the signed headers.
    req.Header.SetExact("X-Amz-Date", FormatISO8601Basic(t));
    if (!sessionToken.empty()) req.Header.SetExact("X-Amz-Security-Token", std::string(sessionToken));

    const std::string canonicalRequest = getCanonicalRequest(req, v4SkippedHeaders());
    const std::string stringToSign = getStringToSignV4(t, location, canonicalRequest);
    const auto signingKey = getSigningKey(secretAccessKey, location, t);
    const std::string credential = getCredential(accessKeyID, location, t);
    const std::string signedHeaders = getSignedHeaders(req, v4SkippedHeaders());
    const std::string signature = getSignature(signingKey, stringToSign);

    // "Authorization" is in the skipped set, so a value left by an earlier signing does not
    // influence a new one.
    req.Header.Set("Authorization", std::string(signV4Algorithm) + " Credential=" + credential +
                                        ", SignedHeaders=" + signedHeaders + ", Signature=" + signature);
    return req;
}

http::Request& PreSignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                         std::string_view sessionToken, std::string_view location, int64_t expires, Time now) {
    if (accessKeyID.empty() || secretAccessKey.empty()) return req;
    const Time t = Time::FromUnix(now.Unix());
    const std::string credential = getCredential(accessKeyID, location, t);
    // The list of signed headers is itself a query parameter, so it is needed before the query is
    // put together.
    const std::string signedHeaders = getSignedHeaders(req, v4SkippedHeaders());

    Values query = req.URL.Query();
    query.Set("X-Amz-Algorithm", std::string(signV4Algorithm));
    query.Set("X-Amz-Date", FormatISO8601Basic(t));
    query.Set("X-Amz-Expires", std::to_string(expires));
    query.Set("X-Amz-SignedHeaders", signedHeaders);
    query.Set("X-Amz-Credential", credential);
    if (!sessionToken.empty()) query.Set("X-Amz-Security-Token", std::string(sessionToken));
    req.URL.RawQuery = query.Encode();

    // This call also rewrites the query just encoded into canonical order, so the signature must
    // not be appended before it.
    const std::string canonicalRequest = getCanonicalRequest(req, v4SkippedHeaders());
    const std::string stringToSign = getStringToSignV4(t, location, canonicalRequest);
    const auto signingKey = getSigningKey(secretAccessKey, location, t);
    const std::string signature = getSignature(signingKey, stringToSign);

    // A signature cannot cover itself, so it joins the query last. It is plain hex and needs no
    // escaping.
    req.URL.RawQuery += "&X-Amz-Signature=" + signature;
    return req;
}

std::string PostPresignSignatureV4(std::string_view policyBase64, Time t, std::string_view secretAccessKey,
                                   std::string_view location) {
    // The policy text takes the place of the string to sign. The time and region must match the
    // credential sent along with the form, or the derived keys differ.
    const auto signingKey = getSigningKey(secretAccessKey, location, t);
    return getSignature(signingKey, policyBase64);
}

}  // namespace vorex::s3signer
