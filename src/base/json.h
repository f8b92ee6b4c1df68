// JSON helpers over nlohmann/json: the wire forms of Time, Duration and byte
// lists, and the writer that escapes "<", ">" and "&".
//
// This header pulls in only <nlohmann/json_fwd.hpp>, so it may appear in
// public headers. The templates that need the full library (the Duration
// serializer and the omit-when-empty setters) are in "base/json_detail.h",
// which includes <nlohmann/json.hpp> and is meant for .cpp files only.
//
// Documents from outside the process are parsed through ParseJSON (in
// "base/json_detail.h") or checked with JSONTooDeep first: nlohmann parses
// without recursion, but copying, dumping and walking a value recurse, so an
// unbounded nest would exhaust a thread's stack.
//
// Forms: a Time is RFC 3339 text with up to nine fraction digits, trailing
// zeros trimmed, ending in "Z" (the zero time is "0001-01-01T00:00:00Z");
// a Duration is its nanosecond count as an integer; bytes are standard base64
// with padding. JSON null reads as the zero value of each.
//
// Thread safety: pure functions; safe from any task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace vorex {

// Found by nlohmann through argument-dependent lookup, so `j["t"] = t` and
// `j.get<Time>()` work. from_json throws the library's exception (type_error
// for a non-text value, other_error for unparsable text), as nlohmann's own
// conversions do; use TimeFromJSON where an exception is not wanted.
void to_json(nlohmann::json& j, const Time& t);
void to_json(nlohmann::ordered_json& j, const Time& t);
void from_json(const nlohmann::json& j, Time& t);
void from_json(const nlohmann::ordered_json& j, Time& t);

// The deepest nesting of arrays and objects accepted in a document from
// outside: far beyond any record or policy the system reads.
inline constexpr size_t kMaxJSONDepth = 512;

// What a document nested deeper than kMaxJSONDepth is refused with.
inline const Error errJSONTooDeep = Error::New("json: document nests too deeply");

// True when `text` nests arrays and objects deeper than `maxDepth`. Brackets
// inside strings do not count; `text` need not be valid JSON. One linear pass.
bool JSONTooDeep(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// The RFC 3339 form used for Time in JSON.
std::string TimeJSONText(Time t);

// Non-throwing readers: an error names what was wrong with the value.
Result<Time> TimeFromJSON(const nlohmann::json& j);
Result<Time> TimeFromJSON(const nlohmann::ordered_json& j);
// TimeFromJSON of a JSON text holding `s`, for readers that build no value.
Result<Time> TimeFromJSONText(std::string_view s);
// An integer in the signed 64-bit range; floats and texts are refused.
Result<Duration> DurationFromJSON(const nlohmann::json& j);
Result<Duration> DurationFromJSON(const nlohmann::ordered_json& j);
// Base64 text (standard alphabet, padded) or null.
Result<std::vector<uint8_t>> BytesFromJSON(const nlohmann::json& j);
Result<std::vector<uint8_t>> BytesFromJSON(const nlohmann::ordered_json& j);

// Serialises `j` (compact when indent < 0) with "<", ">" and "&" written as
// \u003c, \u003e and \u0026; invalid UTF-8 in texts becomes U+FFFD instead of
// failing. Never throws.
std::string DumpJSON(const nlohmann::json& j, int indent = -1);
std::string DumpJSON(const nlohmann::ordered_json& j, int indent = -1);

// The escaping pass of DumpJSON over text that is already valid JSON: those
// three characters only ever occur inside strings there, so replacing them
// everywhere is exact.
std::string EscapeJSONHTML(std::string_view json);

}  // namespace vorex
