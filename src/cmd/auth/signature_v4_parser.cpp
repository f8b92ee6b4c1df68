// Parsers of the V4 credential, signed-headers and signature elements, of the
// Authorization header and of the presign query; the request date forms.
#include <cctype>

#include "base/strings.h"
#include "cmd/auth/signature_v4.h"

namespace vorex {

namespace {

// The day form "yyyymmdd": eight digits naming a calendar day.
Result<Time> parseDayForm(std::string_view s) {
    // The length is tested first because the suffix added below would otherwise let the timestamp
    // parser judge text of another length.
    if (s.size() != 8) return Error::New("not a day");
    // Midnight UTC is appended so that the timestamp parser does the work: "20240229" is read as
    // "20240229T000000Z", and whatever that parser rejects is no day.
    return ParseISO8601Basic(std::string(s) + "T000000Z");
}

// Region "US" is the same as no region.
std::string_view normalRegion(std::string_view r) {
    return r == "US" ? std::string_view() : r;
}

bool isValidRegion(std::string_view reqRegion, std::string_view confRegion) {
    // Only a truly empty configured region is a wildcard. A configured "US" gets past this line
    // and then matches just "" or "US", so "eu-west-1" fails against it.
    if (confRegion.empty()) return true;
    return normalRegion(reqRegion) == normalRegion(confRegion);
}

}  // namespace

std::string credentialHeader::getScope() const {
    // The region goes in as the client sent it, not normalised: a request that said "US" keeps
    // "US" here, since the client's own scope text holds that spelling.
    return FormatDate(scope.date) + "/" + scope.region + "/" + scope.service + "/" + scope.request;
}

authResult<credentialHeader> parseCredentialHeader(std::string_view credElement, std::string_view region,
                                                   serviceType stype) {
    // Splitting stops at the first "=", so a further "=" inside the access key stays part of the
    // value.
    auto creds = SplitN(TrimSpace(credElement), "=", 2);
    if (creds.size() != 2) return {{}, ErrMissingFields};
    if (creds[0] != "Credential") return {{}, ErrMissingCredentialField};
    auto elements = Split(TrimSpace(creds[1]), "/");
    // Four elements belong to the scope, so five is the least that leaves one for the access key.
    if (elements.size() < 5) return {{}, ErrCredentialMalformed};

    credentialHeader cred;
    // The access key may itself hold "/": it is everything before the scope.
    std::vector<std::string> keyParts(elements.begin(), elements.end() - 4);
    // For "ab/cd/20240229/us-east-1/s3/aws4_request" there are six elements; the last four are the
    // scope and the first two are joined again to "ab/cd". Counting from the end is what makes a
    // "/" in the key harmless.
    cred.accessKey = Join(keyParts, "/");
    // The length counts the inner slashes too. A short key is reported before the scope is looked
    // at, so its code wins over those of a bad day, region or service.
    if (cred.accessKey.size() < auth::accessKeyMinLen) return {{}, ErrInvalidAccessKeyId};
    const size_t n = elements.size();
    auto day = parseDayForm(elements[n - 4]);
    if (!day.ok()) return {{}, ErrCredentialDateFormat};
    cred.scope.date = *day;
    if (!isValidRegion(elements[n - 3], region)) return {{}, ErrAuthorizationHeaderMalformed};
    cred.scope.region = elements[n - 3];
    if (elements[n - 2] != stype) return {{}, ErrCredentialWrongService};
    cred.scope.service = elements[n - 2];
    if (elements[n - 1] != scopeTerminal) return {{}, ErrCredentialWrongTerminal};
    cred.scope.request = elements[n - 1];
    return {std::move(cred), ErrNone};
}

authResult<std::vector<std::string>> parseSignedHeader(std::string_view signedHdrElement) {
    // Every "=" splits here, unlike in the credential parser, so a second "=" anywhere in the
    // element gives three fields and ErrMissingFields.
    auto fields = Split(TrimSpace(signedHdrElement), "=");
    if (fields.size() != 2) return {{}, ErrMissingFields};
    if (fields[0] != "SignedHeaders") return {{}, ErrMissingSignedHeadersField};
    // "SignedHeaders=" still yields two fields; without this test it would go on as a list made of
    // an empty name.
    if (fields[1].empty()) return {{}, ErrMissingFields};
    return {Split(fields[1], ";"), ErrNone};
}

authResult<std::string> parseSignature(std::string_view signElement) {
    // Neither the length nor the hex digits are checked; the value is handed on as text for the
    // later comparison.
    auto fields = Split(TrimSpace(signElement), "=");
    if (fields.size() != 2) return {{}, ErrMissingFields};
    if (fields[0] != "Signature") return {{}, ErrMissingSignatureField};
    if (fields[1].empty()) return {{}, ErrMissingFields};
    return {std::move(fields[1]), ErrNone};
}

authResult<signValues> parseSignV4(std::string_view v4Auth, std::string_view region, serviceType stype) {
    // Dropping the spaces makes "a, b" and "a,b" equal, and also joins the algorithm to the first
    // element: "AWS4-HMAC-SHA256Credential=...". That is why the prefix is matched and cut below
    // without a space after it.
    const std::string value = ReplaceAll(v4Auth, " ", "");
    if (value.empty()) return {{}, ErrAuthorizationHeaderInvalid};
    if (!HasPrefix(value, signV4Algorithm)) return {{}, ErrUnsupportedAuthorizationMechanism};
    auto fields = Split(TrimSpace(TrimPrefix(value, signV4Algorithm)), ",");
    // Exactly three elements are accepted, so a trailing comma, which makes a fourth empty one, is
    // refused.
    if (fields.size() != 3) return {{}, ErrMissingFields};

    signValues sv;
    // The elements are taken by position. If "SignedHeaders" comes first, the credential parser
    // sees the wrong name and returns ErrMissingCredentialField.
    auto cred = parseCredentialHeader(fields[0], region, stype);
    if (!cred.ok()) return {{}, cred.code};
    sv.Credential = std::move(cred.value);
    auto hdrs = parseSignedHeader(fields[1]);
    if (!hdrs.ok()) return {{}, hdrs.code};
    sv.SignedHeaders = std::move(hdrs.value);
    auto sig = parseSignature(fields[2]);
    if (!sig.ok()) return {{}, sig.code};
    sv.Signature = std::move(sig.value);
    return {std::move(sv), ErrNone};
}

APIErrorCode doesV4PresignParamsExist(const Values& query) {
    for (std::string_view p : {"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Signature", "X-Amz-Date",
                               "X-Amz-SignedHeaders", "X-Amz-Expires"}) {
        // Presence alone counts here. An empty "X-Amz-Signature" passes and is refused later by
        // parseSignature with ErrMissingFields.
        if (!query.Has(p)) return ErrPresignedParamsMissing;
    }
    return ErrNone;
}

authResult<preSignValues> parsePreSignV4(const Values& query, std::string_view region, serviceType stype) {
    if (auto code = doesV4PresignParamsExist(query); code != ErrNone) return {{}, code};
    if (query.Get("X-Amz-Algorithm") != signV4Algorithm) return {{}, ErrPresignedAlgorithm};

    preSignValues pv;
    // The parameter holds only the bare value; putting the element name in front lets the header's
    // parser serve both carriers, with the same codes. The signed headers and the signature below
    // do likewise.
    auto cred = parseCredentialHeader("Credential=" + query.Get("X-Amz-Credential"), region, stype);
    if (!cred.ok()) return {{}, cred.code};
    pv.Credential = std::move(cred.value);
    auto date = ParseISO8601Basic(query.Get("X-Amz-Date"));
    if (!date.ok()) return {{}, ErrPresignedDateFormat};
    pv.Date = *date;
    // A plain number counts as seconds.
    auto expires = ParseDuration(query.Get("X-Amz-Expires") + "s");
    if (!expires.ok()) return {{}, ErrExpiresNotNumber};
    // Zero passes this test, and the one below lets 604800 seconds through but not 604801.
    if (expires->count() < 0) return {{}, ErrExpiresNegative};
    if (*expires > std::chrono::seconds(maxPresignExpirySeconds)) return {{}, ErrExpiresTooLarge};
    pv.Expires = *expires;
    auto hdrs = parseSignedHeader("SignedHeaders=" + query.Get("X-Amz-SignedHeaders"));
    if (!hdrs.ok()) return {{}, hdrs.code};
    pv.SignedHeaders = std::move(hdrs.value);
    auto sig = parseSignature("Signature=" + query.Get("X-Amz-Signature"));
    if (!sig.ok()) return {{}, sig.code};
    pv.Signature = std::move(sig.value);
    return {std::move(pv), ErrNone};
}

Result<Time> parseAmzDate(std::string_view s) {
    // RFC 1123 forms: the HTTP date with its zone replaced, then the offset applied.
    const size_t sp = s.rfind(' ');
    // The second condition demands a non-empty zone; after a trailing space the letter test below
    // would hold for no characters at all. ISO 8601 basic text has no space and goes straight to
    // the last attempt.
    if (sp != std::string_view::npos && sp + 1 < s.size()) {
        const std::string_view head = s.substr(0, sp);
        const std::string_view zone = s.substr(sp + 1);
        bool letters = true;
        for (char c : zone) letters = letters && std::isalpha(static_cast<unsigned char>(c));
        if (letters) {
            // A zone name other than the server's own carries no offset.
            auto t = ParseHTTPDate(std::string(head) + " GMT");
            // A failed parse does not return: control falls to the ISO attempt, so bad input of
            // each form ends in the same error message.
            if (t.ok()) return t;
        } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
            bool digits = true;
            for (char c : zone.substr(1)) digits = digits && std::isdigit(static_cast<unsigned char>(c));
            auto t = ParseHTTPDate(std::string(head) + " GMT");
            // The digit test must come before the arithmetic, which turns characters into numbers
            // by subtracting '0'.
            if (digits && t.ok()) {
                const int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
                const int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
                const int offset = (hh * 60 + mm) * 60 * (zone[0] == '-' ? -1 : 1);
                // A zone ahead of UTC shows a later clock, so its offset is taken away. "+0530"
                // gives (5 * 60 + 30) * 60 = 19800 seconds, and 12:00:00 becomes 06:30:00 UTC;
                // "-0530" gives 17:30:00.
                return t->Add(std::chrono::seconds(-offset));
            }
        }
    }
    auto t = ParseISO8601Basic(s);
    if (t.ok()) return t;
    return Error::New("invalid date format: " + quote(s));
}

}  // namespace vorex
