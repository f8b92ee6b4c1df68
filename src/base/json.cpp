/*
 * Reads times, durations and byte lists out of JSON values, writes times as text, and dumps
 * documents with HTML-sensitive characters escaped. Each conversion is written once as a template
 * and exposed through a pair of overloads, for nlohmann::json and for its ordered variant. The
 * throwing from_json and the Result-returning TimeFromJSON share timeFromJSON, so they accept the
 * same values. JSONTooDeep and EscapeJSONHTML work on plain text and build no JSON value.
 */
#include "base/json.h"

#include <limits>

#include "base/encoding.h"
#include "base/json_detail.h"

namespace vorex {
namespace {

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

template <class J>
Result<Time> timeFromJSON(const J& j) {
    if (j.is_null()) return Time{};
    if (!j.is_string())
        return Error::New(std::string("time: JSON value must be a text, not ") + j.type_name());
    return TimeFromJSONText(j.template get_ref<const typename J::string_t&>());
}

template <class J>
Result<Duration> durationFromJSON(const J& j) {
    if (j.is_null()) return Duration{0};
    // Must come before the is_number_integer test, which nlohmann also answers with true for
    // unsigned values. Without this branch 9223372036854775808, one above the int64_t maximum,
    // would be converted without a range check.
    if (j.is_number_unsigned()) {
        auto v = j.template get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return Error::New("duration: JSON number out of range: " + std::to_string(v));
        }
        return Duration{static_cast<int64_t>(v)};
    }
    if (j.is_number_integer()) return Duration{j.template get<int64_t>()};
    return Error::New(std::string("duration: JSON value must be an integer, not ") + j.type_name());
}

template <class J>
Result<std::vector<uint8_t>> bytesFromJSON(const J& j) {
    if (j.is_null()) return std::vector<uint8_t>{};
    if (!j.is_string())
        return Error::New(std::string("bytes: JSON value must be a text, not ") + j.type_name());
    return Base64Decode(j.template get_ref<const typename J::string_t&>());
}

template <class J>
void timeFromJSONOrThrow(const J& j, Time& t) {
    // Separates a wrong type from unparsable text, so that callers can catch type_error and
    // other_error apart. Null passes through and sets the zero Time; `t` is untouched when this
    // throws.
    if (!j.is_null() && !j.is_string()) {
        throw J::type_error::create(302, std::string("type must be string, but is ") + j.type_name(), &j);
    }
    auto r = timeFromJSON(j);
    if (!r.ok()) throw J::other_error::create(501, r.err().Message(), &j);
    t = *r;
}

template <class J>
std::string dumpJSON(const J& j, int indent) {
    // Escaping has to follow the dump: done on the values beforehand, the dump would escape the
    // added backslashes again.
    return EscapeJSONHTML(j.dump(indent, ' ', false, J::error_handler_t::replace));
}

}  // namespace

std::string TimeJSONText(Time t) {
    // The zero Time has a fixed text that TimeFromJSONText matches before parsing, so it reads
    // back as exactly Time{}.
    if (t.IsZero()) return std::string(kZeroTimeText);
    return FormatRFC3339Nano(t);
}

void to_json(nlohmann::json& j, const Time& t) {
    j = TimeJSONText(t);
}
void to_json(nlohmann::ordered_json& j, const Time& t) {
    j = TimeJSONText(t);
}
void from_json(const nlohmann::json& j, Time& t) {
    timeFromJSONOrThrow(j, t);
}
void from_json(const nlohmann::ordered_json& j, Time& t) {
    timeFromJSONOrThrow(j, t);
}

Result<Time> TimeFromJSONText(std::string_view s) {
    if (s == kZeroTimeText) return Time{};
    return ParseRFC3339(s);
}

Result<Time> TimeFromJSON(const nlohmann::json& j) {
    return timeFromJSON(j);
}
Result<Time> TimeFromJSON(const nlohmann::ordered_json& j) {
    return timeFromJSON(j);
}
Result<Duration> DurationFromJSON(const nlohmann::json& j) {
    return durationFromJSON(j);
}
Result<Duration> DurationFromJSON(const nlohmann::ordered_json& j) {
    return durationFromJSON(j);
}
Result<std::vector<uint8_t>> BytesFromJSON(const nlohmann::json& j) {
    return bytesFromJSON(j);
}
Result<std::vector<uint8_t>> BytesFromJSON(const nlohmann::ordered_json& j) {
    return bytesFromJSON(j);
}

std::string DumpJSON(const nlohmann::json& j, int indent) {
    return dumpJSON(j, indent);
}
std::string DumpJSON(const nlohmann::ordered_json& j, int indent) {
    return dumpJSON(j, indent);
}

// Depth equal to `maxDepth` is accepted: with a limit of 2, "[[]]" passes and "[[[" returns true
// at the third bracket, without scanning the rest. Both bracket kinds share one counter and are
// not matched against each other.
bool JSONTooDeep(std::string_view text, size_t maxDepth) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > maxDepth) return true;
                break;
            case ']':
            case '}':
                // A stray closing bracket is ignored; decrementing at 0 would wrap the unsigned
                // counter and make the next opening bracket miscount.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

std::string EscapeJSONHTML(std::string_view json) {
    size_t extra = 0;
    for (char c : json) {
        // One character becomes six, hence 5 extra. "a<b" needs 3 + 5 = 8 bytes, so the
        // reservation below is exact and the second pass does not reallocate.
        if (c == '<' || c == '>' || c == '&') extra += 5;
    }
    if (extra == 0) return std::string(json);
    std::string out;
    out.reserve(json.size() + extra);
    for (char c : json) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace vorex
