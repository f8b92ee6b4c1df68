// V4 signing primitives and the three verifiers.
#include "cmd/auth/signature_v4.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cmd/util/server_values.h"
#include "s3client/pkg/s3utils/utils.h"
#include "sha256accel/sha256accel.h"

namespace vorex {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The lower-cased names of a signed header map with their values, sorted by name.
std::vector<std::pair<std::string, const std::vector<std::string>*>> sortedHeaders(const http::Header& h) {
    // Holds pointers to the value lists, so the result must not outlive or survive changes to the
    // header map. The canonical header block and the signed-header list both use this order and
    // therefore agree.
    std::vector<std::pair<std::string, const std::vector<std::string>*>> out;
    out.reserve(h.Len());
    for (const auto& f : h) out.emplace_back(ToLower(f.Key), &f.Values);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// RFC 3986 percent-encoding, byte by byte: the form escaping leaves a "+"
// only for a space (a literal "+" is "%2B").
std::string uriEncode(std::string_view s) {
    // For example "a b+c" is first escaped to "a+b%2Bc" and then becomes "a%20b%2Bc".
    return ReplaceAll(QueryEscape(s), "+", "%20");
}

}  // namespace

APIErrorCode checkPathUTF8(std::string_view path) {
    return ValidUTF8(path) ? ErrNone : ErrXVorexInvalidObjectName;
}

// The signing key is derived from the scope's date while the string to sign carries the request's
// time. Requiring the same day stops a key derived for one day from vouching for a request dated
// on another.
bool sameScopeDay(const credentialHeader& cred, Time requestTime) {
    return FormatDate(cred.scope.date) == FormatDate(requestTime);
}

// Drops outer white space and turns each inner run into one space: "  a \t b  " gives "a b". Text
// inside quotes gets the same treatment.
std::string signV4TrimAll(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        const size_t start = i;
        while (i < s.size() && !isSpace(s[i])) ++i;
        // Reached with trailing white space: the first scan ran to the end, so no word is left,
        // and leaving here avoids a trailing space.
        if (i == start) break;
        if (!out.empty()) out += ' ';
        out.append(s.substr(start, i - start));
    }
    return out;
}

// Writes one line per header, each value trimmed before the commas are added: values " 1" and "2
// 3" of "X-Amz-Meta-A" give "x-amz-meta-a:1,2 3" and a newline.
std::string getCanonicalHeaders(const http::Header& signedHeaders) {
    std::string out;
    for (const auto& [name, values] : sortedHeaders(signedHeaders)) {
        out += name;
        out += ':';
        for (size_t i = 0; i < values->size(); ++i) {
            if (i > 0) out += ',';
            out += signV4TrimAll((*values)[i]);
        }
        out += '\n';
    }
    return out;
}

std::string getSignedHeaders(const http::Header& signedHeaders) {
    std::string out;
    for (const auto& entry : sortedHeaders(signedHeaders)) {
        if (!out.empty()) out += ';';
        out += entry.first;
    }
    return out;
}

std::string canonicalQueryText(const Values& query) {
    // Clients sort the encoded pairs, names first, then values; so do we.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, values] : query) {
        const std::string encodedName = uriEncode(name);
        for (const std::string& v : values) pairs.emplace_back(encodedName, uriEncode(v));
    }
    // Comparing pairs differs from comparing joined text. As pairs "a" precedes "a-b"; joined,
    // "a-b=1" would precede "a=1" because "-" is a lower byte than "=". Equal names are ordered by
    // value, so "a=2&a=1" becomes "a=1&a=2".
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += name;
        // Written even for an empty value, so a bare "acl" is signed as "acl=".
        out += '=';
        out += value;
    }
    return out;
}

// Joins six newline-separated parts. `payload` is the payload hash or marker text, not the body,
// and urlPath is the decoded path, which is encoded here; passing an encoded path would escape its
// "%" again.
std::string getCanonicalRequest(const http::Header& extractedSignedHeaders, std::string_view payload,
                                std::string_view queryStr, std::string_view urlPath, std::string_view method) {
    std::string out;
    out.reserve(256);
    out.append(method);
    out += '\n';
    out += s3utils::EncodePath(urlPath);
    out += '\n';
    // Text from canonicalQueryText holds no "+"; this matters for query text that a caller built
    // with form escaping.
    out += ReplaceAll(queryStr, "+", "%20");
    out += '\n';
    out += getCanonicalHeaders(extractedSignedHeaders);
    // The header block already ends its last line, so this newline makes the empty line that
    // separates it from the signed-header list.
    out += '\n';
    out += getSignedHeaders(extractedSignedHeaders);
    out += '\n';
    out.append(payload);
    return out;
}

// The service is fixed to serviceS3. The request verifiers do not use this function but take the
// scope from the presented credential.
std::string getScope(Time t, std::string_view region) {
    return FormatDate(t) + "/" + std::string(region) + "/" + std::string(serviceS3) + "/" +
           std::string(scopeTerminal);
}

std::string getStringToSign(std::string_view canonicalRequest, Time t, std::string_view scope) {
    std::string out(signV4Algorithm);
    out += '\n';
    out += FormatISO8601Basic(t);
    out += '\n';
    out.append(scope);
    out += '\n';
    // The canonical request enters as its SHA-256 in hex, 64 characters whatever its length.
    out += HexEncode(sha256accel::Sum256(canonicalRequest));
    return out;
}

// Returns the 32 raw bytes, so that a result can serve directly as the key of the next step.
std::array<uint8_t, 32> sumHMAC(std::span<const uint8_t> key, std::string_view data) {
    auto h = NewHMAC(sha256accel::New, key);
    h->Write(data);
    std::array<uint8_t, 32> out{};
    h->SumInto(out);
    return out;
}

// Chains four HMACs, each result being the key of the next: date, region, service, terminator. The
// secret is used in the first step alone, and the result holds for one day, region and service.
// Swapping two steps or passing hex between them gives a key that no client derives.
std::array<uint8_t, 32> getSigningKey(std::string_view secretKey, Time t, std::string_view region,
                                      serviceType stype) {
    const std::string first = std::string(signingKeyPrefix) + std::string(secretKey);
    auto date = sumHMAC(AsBytes(first), FormatDate(t));
    auto regionKey = sumHMAC(date, region);
    auto service = sumHMAC(regionKey, stype);
    return sumHMAC(service, scopeTerminal);
}

std::string getSignature(const std::array<uint8_t, 32>& signingKey, std::string_view stringToSign) {
    return HexEncode(sumHMAC(signingKey, stringToSign));
}

bool compareSignatureV4(std::string_view a, std::string_view b) {
    // Compares the hex text itself, where V2 decodes first, so letter case counts.
    return ConstantTimeEqual(a, b);
}

APIErrorCode checkClockSkew(Time t, Time now) {
    // Sub saturates far from now; negating its minimum would overflow.
    const Duration d = now.Sub(t);
    // Exactly globalMaxSkewTime in either direction still passes.
    if (d > globalMaxSkewTime || d < -globalMaxSkewTime) return ErrRequestTimeTooSkewed;
    return ErrNone;
}

authResult<Time> getSignedRequestTime(const http::Request& r, Time now) {
    std::string date = r.Header.Get("X-Amz-Date");
    if (date.empty()) date = r.Header.Get("Date");
    if (date.empty()) return {{}, ErrDateHeaderMissing};
    // The "Date" fallback is held to the same ISO 8601 basic form as "X-Amz-Date".
    auto t = ParseISO8601Basic(date);
    if (!t.ok()) return {{}, ErrMalformedDate};
    // Checked here too, so that no header-signed request depends on a
    // middleware layer for it.
    if (auto code = checkClockSkew(*t, now); code != ErrNone) return {{}, code};
    return {*t, ErrNone};
}

// Parses the header, gathers the signed headers, finds the key, checks the time, then rebuilds the
// signature and compares. The first failing step sets the error code, so reordering changes what
// clients see. hashedPayload is taken as given and only enters the canonical request; this
// function does not read the body.
APIErrorCode doesSignatureMatch(std::string_view hashedPayload, const http::Request& r, std::string_view region,
                                serviceType stype, const TokenContext& ctx) {
    auto sv = parseSignV4(r.Header.Get("Authorization"), region, stype);
    if (!sv.ok()) return sv.code;
    if (auto code = checkPathUTF8(r.URL.Path); code != ErrNone) return code;
    auto extracted = extractSignedHeaders(sv.value.SignedHeaders, r);
    if (!extracted.ok()) return extracted.code;
    auto key = checkKeyValid(sv.value.Credential.accessKey, ctx);
    if (key.code != ErrNone) return key.code;

    auto t = getSignedRequestTime(r, ctx.now);
    if (!t.ok()) return t.code;
    if (!sameScopeDay(sv.value.Credential, t.value)) return ErrAuthorizationHeaderMalformed;

    // Built from decoded values and encoded anew, so "%7E" and "~" in the request yield the same
    // text.
    const std::string queryStr = canonicalQueryText(r.Query());
    const std::string canonical =
        getCanonicalRequest(extracted.value, hashedPayload, queryStr, r.URL.Path, r.Method);
    const std::string stringToSign = getStringToSign(canonical, t.value, sv.value.Credential.getScope());
    const auto& scope = sv.value.Credential.scope;
    // Uses the scope's date, not the request's time, to match the scope written into the string to
    // sign.
    const auto signingKey = getSigningKey(key.cred.SecretKey, scope.date, scope.region, stype);
    if (!compareSignatureV4(getSignature(signingKey, stringToSign), sv.value.Signature)) {
        return ErrSignatureDoesNotMatch;
    }
    return ErrNone;
}

APIErrorCode doesPresignedSignatureMatch(std::string_view hashedPayload, const http::Request& r,
                                         std::string_view region, serviceType stype, const TokenContext& ctx) {
    const Values query = r.Query();
    auto pre = parsePreSignV4(query, region, stype);
    if (!pre.ok()) return pre.code;
    const preSignValues& pv = pre.value;
    // The signature is the one parameter it does not cover: a second one
    // would be read by nobody and checked by nothing.
    if (query.at("X-Amz-Signature").size() > 1) return ErrInvalidRequest;
    // The same day rule as in the header form, reported with a different code.
    if (!sameScopeDay(pv.Credential, pv.Date)) return ErrCredentialMalformed;
    if (auto code = checkPathUTF8(r.URL.Path); code != ErrNone) return code;
    auto key = checkKeyValid(pv.Credential.accessKey, ctx);
    if (key.code != ErrNone) return key.code;
    auto extracted = extractSignedHeaders(pv.SignedHeaders, r);
    if (!extracted.ok()) return extracted.code;

    if (pv.Date > ctx.now.Add(presignMaxAhead)) return ErrPresignedRequestNotYetValid;
    // An age equal to Expires still passes: with 60 seconds, a URL is accepted at 60 and refused
    // beyond it. The line above limits how far ahead the signing time may lie.
    if (ctx.now.Sub(pv.Date) > pv.Expires) return ErrPresignedRequestExpired;

    // The presign parameters must be in the form we would write them: an
    // expiry of "1.5" or "060", or signed headers out of order, are refused.
    const std::pair<std::string_view, std::string> normal[] = {
        {"X-Amz-Date", FormatISO8601Basic(pv.Date)},
        {"X-Amz-Expires", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pv.Expires).count())},
        {"X-Amz-SignedHeaders", getSignedHeaders(extracted.value)},
        {"X-Amz-Credential", key.cred.AccessKey + "/" + pv.Credential.getScope()},
    };
    // The cast to whole seconds is what exposes odd spellings: 1.5 seconds prints as "1" and "060"
    // as "60", and neither equals the text in the query.
    for (const auto& [name, want] : normal) {
        if (query.Get(name) != want) return ErrSignatureDoesNotMatch;
    }
    const std::string announced = query.Get("X-Amz-Content-Sha256");
    // The parameter is optional, but when present it must equal the hash that goes into the
    // canonical request.
    if (!announced.empty() && announced != hashedPayload) return ErrXAmzContentSHA256Mismatch;

    // Clients sign every parameter but the signature itself (the session
    // token included, which the authorisation step then checks).
    Values q = query;
    // Works on a copy, because the presented signature is still read from query below.
    q.Del("X-Amz-Signature");
    const std::string canonical =
        getCanonicalRequest(extracted.value, hashedPayload, canonicalQueryText(q), r.URL.Path, r.Method);
    const std::string stringToSign = getStringToSign(canonical, pv.Date, pv.Credential.getScope());
    const auto& scope = pv.Credential.scope;
    const auto signingKey = getSigningKey(key.cred.SecretKey, scope.date, scope.region, stype);
    if (!compareSignatureV4(getSignature(signingKey, stringToSign), query.Get("X-Amz-Signature"))) {
        return ErrSignatureDoesNotMatch;
    }
    return ErrNone;
}

APIErrorCode doesPolicySignatureV4Match(const http::Header& formValues, const TokenContext& ctx) {
    // The form field holds the bare credential; the tag gives it the shape it has inside an
    // Authorization header, which the shared parser takes.
    auto cred =
        parseCredentialHeader("Credential=" + formValues.Get("X-Amz-Credential"), getServerRegion(), serviceS3);
    // Every parse failure is reported as missing fields, whatever code the parser gave.
    if (!cred.ok()) return ErrMissingFields;
    auto key = checkKeyValid(cred.value.accessKey, ctx);
    if (key.code != ErrNone) return key.code;
    const auto& scope = cred.value.scope;
    const auto signingKey = getSigningKey(key.cred.SecretKey, scope.date, scope.region, serviceS3);
    // The string to sign is the Policy field as posted; no canonical request is built, and the
    // date and region come from the credential's scope.
    if (!compareSignatureV4(getSignature(signingKey, formValues.Get("Policy")), formValues.Get("X-Amz-Signature"))) {
        return ErrSignatureDoesNotMatch;
    }
    return ErrNone;
}

}  // namespace vorex
