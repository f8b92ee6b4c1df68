// Signature V2: the string to sign and the three verifiers.
#include "cmd/auth/signature_v2.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/strings.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace {

// Both members are views, so a target must not outlive the text it was split from.
struct requestTarget {
    std::string_view path;
    std::string_view query;
};

// The target as sent on the request line, split at its first "?".
requestTarget splitTarget(const http::Request& r) {
    // "/b/o?acl" gives path "/b/o" and query "acl". Both stay percent-encoded, because the V2
    // signature covers the encoded path.
    auto cut = Cut(r.RequestURI, "?");
    return {cut.before, cut.after};
}

// The date of a header-signed request: "X-Amz-Date", else "Date".
APIErrorCode checkRequestDate(const http::Request& r, Time now) {
    std::string date = r.Header.Get("X-Amz-Date");
    if (date.empty()) date = r.Header.Get("Date");
    if (date.empty()) return ErrDateHeaderMissing;
    auto t = parseAmzDate(date);
    if (!t.ok()) return ErrMalformedDate;
    // The same two-sided window as for V4 requests.
    return checkClockSkew(*t, now);
}

}  // namespace

Result<queryParamsV2> unescapeQueries(std::string_view encodedQuery) {
    queryParamsV2 out;
    // Splitting comes before decoding, so an escaped delimiter cannot create a parameter:
    // "uploads&prefix=a%26b" gives {"uploads", ""} and {"prefix", "a&b"}.
    for (const std::string& piece : Split(encodedQuery, "&")) {
        auto cut = Cut(piece, "=");
        auto name = QueryUnescape(cut.before);
        if (!name.ok()) return name.err();
        auto value = QueryUnescape(cut.after);
        if (!value.ok()) return value.err();
        out.push_back({std::move(*name), std::move(*value)});
    }
    return out;
}

bool repeatsSubResource(const queryParamsV2& query) {
    // Names outside resourceList may repeat, since the canonical resource leaves them out.
    for (std::string_view key : resourceList) {
        auto named = [&](const queryParamV2& p) { return p.name == key; };
        if (std::count_if(query.begin(), query.end(), named) > 1) return true;
    }
    return false;
}

bool subResourceHoldsDelimiter(const queryParamsV2& query) {
    auto isSubResource = [](std::string_view name) {
        return std::find(resourceList.begin(), resourceList.end(), name) != resourceList.end();
    };
    for (const queryParamV2& p : query) {
        if (!isSubResource(p.name)) continue;
        // After the name's own "=" a further one starts nothing; an "&"
        // followed by a sub-resource's name reads as that sub-resource. Any
        // other "&" (a file name "a&b.txt") is plain text.
        const std::vector<std::string> pieces = Split(p.value, "&");
        // Starts at 1 because piece 0 is the value's own text. For "partNumber" with the decoded
        // value "2&uploadId=x" the pieces are "2" and "uploadId=x"; the second names a
        // sub-resource, so the result is true.
        for (size_t i = 1; i < pieces.size(); i++) {
            if (isSubResource(Cut(pieces[i], "=").before)) return true;
        }
    }
    return false;
}

// Builds one "name:value" line per x-amz- header, with repeated values joined by a bare comma and
// otherwise unchanged. The newline is a separator, not a terminator; getStringToSignV2 adds the
// last one.
std::string canonicalizedAmzHeadersV2(const http::Header& headers) {
    std::vector<std::pair<std::string, std::string>> amz;
    for (const auto& f : headers) {
        std::string name = ToLower(f.Key);
        if (!HasPrefix(name, "x-amz-")) continue;
        amz.emplace_back(std::move(name), Join(f.Values, ","));
    }
    // Sorts on the lower-cased names, so the letter case and order in which the headers arrived do
    // not affect the signature.
    std::sort(amz.begin(), amz.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [name, value] : amz) {
        if (!out.empty()) out += '\n';
        out += name;
        out += ':';
        out += value;
    }
    return out;
}

std::string canonicalizedResourceV2(std::string_view encodedResource, const queryParamsV2& query) {
    std::string canonical;
    // Walks the list rather than the query, which yields the canonical order without sorting:
    // "uploadId=7&partNumber=2&x=1" on "/b/o" becomes "/b/o?partNumber=2&uploadId=7".
    for (std::string_view key : resourceList) {
        auto it = std::find_if(query.begin(), query.end(), [&](const queryParamV2& p) { return p.name == key; });
        if (it == query.end()) continue;
        if (!canonical.empty()) canonical += '&';
        canonical.append(key);
        // "acl" and "acl=" both come out as plain "acl".
        if (!it->value.empty()) {
            canonical += '=';
            canonical += it->value;
        }
    }
    if (canonical.empty()) return std::string(encodedResource);
    return std::string(encodedResource) + "?" + canonical;
}

// Lays out method, MD5, content type, date, amz lines and resource. A missing header still leaves
// its empty line: a GET of "/b/o" with expires "900" and no such headers gives
// "GET\n\n\n900\n/b/o". A non-empty expires takes the place of the Date header, and that is the
// one difference between the presigned and the header form.
std::string getStringToSignV2(std::string_view method, std::string_view encodedResource,
                              const queryParamsV2& query, const http::Header& headers, std::string_view expires) {
    std::string amz = canonicalizedAmzHeadersV2(headers);
    // Added only when there are amz lines; otherwise an empty line would stand before the resource
    // and change the signature.
    if (!amz.empty()) amz += '\n';
    // An "X-Amz-Date" header does not stand for "Date" here; it is one of the amz lines.
    const std::string date = expires.empty() ? headers.Get("Date") : std::string(expires);
    std::string s(method);
    s += '\n';
    s += headers.Get("Content-Md5");
    s += '\n';
    s += headers.Get("Content-Type");
    s += '\n';
    s += date;
    s += '\n';
    s += amz;
    s += canonicalizedResourceV2(encodedResource, query);
    return s;
}

// The key is the secret's raw bytes. The 20-byte SHA-1 digest becomes 28 base64 characters.
std::string calculateSignatureV2(std::string_view stringToSign, std::string_view secret) {
    auto h = NewHMAC(NewSHA1, AsBytes(secret));
    h->Write(stringToSign);
    return Base64Encode(std::span<const uint8_t>(h->Sum()));
}

std::string signatureV2(const auth::Credentials& cred, std::string_view method, std::string_view encodedResource,
                        const queryParamsV2& query, const http::Header& headers) {
    // The empty expires selects the Date header as the date line.
    return calculateSignatureV2(getStringToSignV2(method, encodedResource, query, headers, ""),
                                cred.SecretKey);
}

std::string preSignatureV2(const auth::Credentials& cred, std::string_view method,
                           std::string_view encodedResource, const queryParamsV2& query,
                           const http::Header& headers, std::string_view expires) {
    // The expires text is signed as given, not as a parsed number, so leading zeros remain part of
    // the signed text.
    return calculateSignatureV2(getStringToSignV2(method, encodedResource, query, headers, expires),
                                cred.SecretKey);
}

bool compareSignatureV2(std::string_view sig1, std::string_view sig2) {
    auto a = Base64Decode(sig1);
    auto b = Base64Decode(sig2);
    if (!a.ok() || !b.ok()) return false;
    return ConstantTimeEqual(std::span<const uint8_t>(*a), std::span<const uint8_t>(*b));
}

// The query's key wins over the header's. A caller that goes on to read the header must therefore
// confirm that it names the same key, as doesSignV2Match does with its prefix.
keyLookup getReqAccessKeyV2(const http::Request& r, const TokenContext& ctx) {
    if (std::string key = r.Query().Get("AWSAccessKeyId"); !key.empty()) return checkKeyValid(key, ctx);
    auto fields = Split(r.Header.Get("Authorization"), " ");
    // Exactly one space and, below, exactly one colon are accepted: "AWS  key:sig" with two spaces
    // splits into three fields and is refused.
    if (fields.size() != 2) return {{}, false, ErrMissingFields};
    auto parts = Split(TrimSpace(fields[1]), ":");
    if (parts.size() != 2) return {{}, false, ErrMissingFields};
    return checkKeyValid(parts[0], ctx);
}

keyLookup validateV2AuthHeader(const http::Request& r, const TokenContext& ctx) {
    const std::string v2Auth = r.Header.Get("Authorization");
    if (v2Auth.empty()) return {{}, false, ErrAuthorizationHeaderInvalid};
    if (!HasPrefix(v2Auth, signV2Algorithm)) return {{}, false, ErrUnsupportedAuthorizationMechanism};
    return getReqAccessKeyV2(r, ctx);
}

// Runs the steps in the order that settles which error a bad request gets: key, query, resource,
// header form, date and last the signature. The HMAC is computed only after the other checks have
// passed.
APIErrorCode doesSignV2Match(const http::Request& r, const TokenContext& ctx) {
    auto key = validateV2AuthHeader(r, ctx);
    if (key.code != ErrNone) return key.code;
    const auto target = splitTarget(r);
    auto queries = unescapeQueries(target.query);
    if (!queries.ok()) return ErrPresignedParamsMissing;
    if (repeatsSubResource(*queries) || subResourceHoldsDelimiter(*queries)) return ErrInvalidRequest;
    auto resource = getResource(target.path, r.Host, *bucketDomains.Load());
    if (!resource.ok()) return ErrInvalidRequest;

    const std::string v2Auth = r.Header.Get("Authorization");
    const std::string prefix = std::string(signV2Algorithm) + " " + key.cred.AccessKey + ":";
    // Ties the header to the account that was looked up, since the look-up may have taken its key
    // from the query. It also guarantees that the substr below starts just after the colon.
    if (!HasPrefix(v2Auth, prefix)) return ErrSignatureDoesNotMatch;
    const std::string_view presented = std::string_view(v2Auth).substr(prefix.size());
    // Checked here too, so that no header-signed request depends on a
    // middleware layer for it.
    if (auto code = checkRequestDate(r, ctx.now); code != ErrNone) return code;

    // All parameters are passed in; canonicalizedResourceV2 picks out the sub-resources.
    const std::string expected = signatureV2(key.cred, r.Method, *resource, *queries, r.Header);
    return compareSignatureV2(presented, expected) ? ErrNone : ErrSignatureDoesNotMatch;
}

APIErrorCode doesPresignV2SignatureMatch(const http::Request& r, const TokenContext& ctx) {
    const auto target = splitTarget(r);
    auto queries = unescapeQueries(target.query);
    if (!queries.ok()) return ErrPresignedParamsMissing;

    std::string expires, signature, accessKey;
    bool seenExpires = false, seenSignature = false, seenAccessKey = false;
    // A later copy of one of these would win here while the handlers read
    // the first: one value each.
    auto take = [](std::string& into, bool& seen, std::string value) {
        // A flag rather than an emptiness test, so that "Expires=&Expires=9" counts as a repeat.
        // The first value stays in place.
        if (seen) return false;
        seen = true;
        into = std::move(value);
        return true;
    };
    queryParamsV2 kept;
    // Moves values out of *queries, which must not be read after the loop. The three signing
    // parameters go to their own variables and the rest to kept, which is what gets signed.
    for (queryParamV2& p : *queries) {
        // Catches the empty piece in "a=1&&b=2" and also a wholly empty query, which
        // unescapeQueries returns as one empty piece.
        if (p.name.empty()) return ErrPresignedParamsMissing;
        bool once = true;
        if (p.name == "Expires") {
            once = take(expires, seenExpires, std::move(p.value));
        } else if (p.name == "Signature") {
            once = take(signature, seenSignature, std::move(p.value));
        } else if (p.name == "AWSAccessKeyId") {
            once = take(accessKey, seenAccessKey, std::move(p.value));
        } else {
            kept.push_back(std::move(p));
        }
        if (!once) return ErrInvalidRequest;
    }
    if (repeatsSubResource(kept) || subResourceHoldsDelimiter(kept)) return ErrInvalidRequest;
    // A parameter that is present but empty counts as missing.
    if (accessKey.empty() || signature.empty() || expires.empty()) return ErrPresignedParamsMissing;
    auto key = checkKeyValid(accessKey, ctx);
    if (key.code != ErrNone) return key.code;
    auto expiry = ParseInt(expires, 10, 64);
    if (!expiry.ok()) return ErrExpiresNotNumber;
    // Unix seconds, with the last second included: when now is 1000, an Expires of 1000 passes and
    // 999 is expired.
    if (*expiry < ctx.now.Unix()) return ErrPresignedRequestExpired;
    auto resource = getResource(target.path, r.Host, *bucketDomains.Load());
    if (!resource.ok()) return ErrInvalidRequest;

    // Passes the original expires text, not the parsed number, because the client signed the text.
    const std::string expected = preSignatureV2(key.cred, r.Method, *resource, kept, r.Header, expires);
    return compareSignatureV2(signature, expected) ? ErrNone : ErrSignatureDoesNotMatch;
}

APIErrorCode doesPolicySignatureMatch(const http::Header& formValues, const TokenContext& ctx) {
    // Presence alone decides, so an empty "Signature" field still selects the V2 check.
    if (formValues.Has("Signature")) return doesPolicySignatureV2Match(formValues, ctx);
    return doesPolicySignatureV4Match(formValues, ctx);
}

APIErrorCode doesPolicySignatureV2Match(const http::Header& formValues, const TokenContext& ctx) {
    auto key = checkKeyValid(formValues.Get("AWSAccessKeyId"), ctx);
    if (key.code != ErrNone) return key.code;
    // The string to sign is the Policy field exactly as posted, with no method, headers or
    // resource around it. Decoding or reformatting it first would change the signature.
    const std::string expected = calculateSignatureV2(formValues.Get("Policy"), key.cred.SecretKey);
    return compareSignatureV2(formValues.Get("Signature"), expected) ? ErrNone : ErrSignatureDoesNotMatch;
}

}  // namespace vorex
