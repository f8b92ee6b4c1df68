/*
 * Collects the rules of a browser-upload form and renders them as a JSON policy document. The text
 * setters validate their input and pass through add, which records each rule twice: as a condition
 * for the policy and as a field for the form. Expiry and the length range have members of their
 * own and put nothing in the form data. String rebuilds the document from the current state on
 * each call, and base64 encodes that result, so setters must run before either is used.
 */
#include "s3client/post_policy.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/utf8.h"
#include "s3client/error_response.h"

namespace vorex::s3client {
namespace {

bool policyBlank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }

// Quotes and escapes one text, so that a quote or backslash in a key or value cannot end its JSON
// string early.
std::string policyJSONString(std::string_view s) { return DumpJSON(nlohmann::json(std::string(s))); }

// "2006-01-02T15:04:05" with up to three fraction digits, zeros trimmed, then "Z".
std::string policyExpiration(Time t) {
    std::string s = FormatISO8601Millis(t);  // "...05.000Z", the fraction cut, not rounded
    // The last five characters are the point, three digits and "Z". For "...05.120Z", head is
    // "...05" and frac "120", trimmed to "12", which gives "...05.12Z".
    std::string head = s.substr(0, s.size() - 5);
    std::string frac = s.substr(s.size() - 4, 3);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? head + "Z" : head + "." + frac + "Z";
}

}  // namespace

// A repeated form key overwrites its entry in formData, while conditions gains another element.
void PostPolicy::add(std::string matchType, std::string field, std::string value, std::string formKey) {
    // Copies value here because the next line moves from it; swapping the two lines would store a
    // moved-from text in the form.
    formData[std::move(formKey)] = value;
    conditions.push_back({std::move(matchType), std::move(field), std::move(value)});
}

Error PostPolicy::SetExpires(Time t) {
    if (t.IsZero()) return ErrInvalidArgument("No expiry time set.");
    expiration = t;
    return {};
}

Error PostPolicy::SetKey(std::string_view key) {
    if (policyBlank(key)) return ErrInvalidArgument("Object name is empty.");
    add("eq", "$key", std::string(key), "key");
    return {};
}

Error PostPolicy::SetKeyStartsWith(std::string_view prefix) {
    if (policyBlank(prefix)) return ErrInvalidArgument("Object prefix is empty.");
    add("starts-with", "$key", std::string(prefix), "key");
    return {};
}

Error PostPolicy::SetBucket(std::string_view bucket) {
    if (policyBlank(bucket)) return ErrInvalidArgument("Bucket name is empty.");
    add("eq", "$bucket", std::string(bucket), "bucket");
    return {};
}

Error PostPolicy::SetContentType(std::string_view contentType) {
    if (policyBlank(contentType)) return ErrInvalidArgument("No content type specified.");
    add("eq", "$Content-Type", std::string(contentType), "Content-Type");
    return {};
}

Error PostPolicy::SetContentLengthRange(int64_t min, int64_t max) {
    // Together the two checks leave 0 <= min <= max, so max needs no sign check of its own. Their
    // order picks the message: (5, -1) reports the larger minimum, (-1, 5) the negative one.
    if (min > max) return ErrInvalidArgument("Minimum limit is larger than maximum limit.");
    if (min < 0) return ErrInvalidArgument("Minimum limit cannot be negative.");
    contentLengthRange.min = min;
    contentLengthRange.max = max;
    return {};
}

Error PostPolicy::SetSuccessStatusAction(std::string_view status) {
    if (policyBlank(status)) return ErrInvalidArgument("Status is empty");
    add("eq", "$success_action_status", std::string(status), "success_action_status");
    return {};
}

Error PostPolicy::SetUserMetadata(std::string_view key, std::string_view value) {
    if (policyBlank(key)) return ErrInvalidArgument("Key is empty");
    if (policyBlank(value)) return ErrInvalidArgument("Value is empty");
    // The key "color" becomes the form field "x-amz-meta-color" and the condition name
    // "$x-amz-meta-color".
    std::string header = "x-amz-meta-" + std::string(key);
    add("eq", "$" + header, std::string(value), header);
    return {};
}

Error PostPolicy::SetUserData(std::string_view key, std::string_view value) {
    if (key.empty()) return ErrInvalidArgument("Key is empty");
    if (value.empty()) return ErrInvalidArgument("Value is empty");
    std::string header = "x-amz-" + std::string(key);
    add("eq", "$" + header, std::string(value), header);
    return {};
}

// Assembled by hand, which fixes the order: expiration first, then the conditions as they were
// added, then the length range. A bucket "b" and a range of 1 to 10 give
// [["eq","$bucket","b"],["content-length-range", 1, 10]] as the conditions.
std::string PostPolicy::String() const {
    std::string out = "{\"expiration\":\"" + policyExpiration(expiration) + "\"";
    std::vector<std::string> elems;
    for (const auto& c : conditions) {
        elems.push_back("[" + policyJSONString(c.matchType) + "," + policyJSONString(c.condition) + "," +
                        policyJSONString(c.value) + "]");
    }
    if (contentLengthRange.min != 0 || contentLengthRange.max != 0) {
        elems.push_back("[\"content-length-range\", " + std::to_string(contentLengthRange.min) + ", " +
                        std::to_string(contentLengthRange.max) + "]");
    }
    // With nothing to list, the "conditions" member is left out altogether instead of being
    // written as an empty array.
    if (!elems.empty()) {
        out += ",\"conditions\":[";
        for (size_t i = 0; i < elems.size(); i++) {
            if (i > 0) out += ",";
            out += elems[i];
        }
        out += "]";
    }
    return out + "}";
}

std::string PostPolicy::base64() const { return Base64Encode(std::string_view(String())); }

}  // namespace vorex::s3client
