// Wildcard matching of names against patterns with "*" and "?".
//
// Patterns and names are compared code point by code point after UTF-8
// decoding; each byte that does not begin valid UTF-8 counts as one U+FFFD
// (so two invalid bytes compare equal, and equal a real U+FFFD). "/" is an
// ordinary character: a star matches across path segments. There is no
// escape, no character class and no case folding.
//
// Both matchers run in time proportional to the product of the two lengths
// at worst: names come from clients and patterns from policies, so a pattern
// with many stars must not make a mismatch exponential.
//
// Thread safety: pure functions; safe from any task.
#pragma once

#include <span>
#include <string_view>

namespace vorex::wildcard {

// Whether `name` fits `pattern`, where a "?" that meets the end of the name
// matches nothing (a? fits a). An empty pattern fits only the empty name;
// "*" fits every name.
bool MatchSimple(std::string_view pattern, std::string_view name);

// Whether `name` fits `pattern`, where every "?" needs one code point of the
// name (a? does not fit a). Otherwise as MatchSimple. The matcher of the
// policy languages.
bool Match(std::string_view pattern, std::string_view name);

// The shared core over decoded code points: `simple` selects the
// MatchSimple treatment of "?" at the end of the name.
bool deepMatchRune(std::span<const char32_t> str, std::span<const char32_t> pattern, bool simple);

}  // namespace vorex::wildcard
