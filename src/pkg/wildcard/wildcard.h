// Wildcard matching of texts against simple patterns ("*" and "?").
//
// Patterns and texts are compared character by character after UTF-8
// decoding; each byte that is not part of valid UTF-8 counts as one
// character U+FFFD (so two invalid bytes compare equal).
//
// Thread safety: pure functions; safe from any task.
#pragma once

#include <string_view>

namespace vorex::wildcard {

// Whether `name` matches `pattern`: an empty pattern matches only the empty
// text, "*" matches everything; otherwise "*" matches any run of characters
// (also none) and "?" exactly one character, every other character itself.
// Runs in time proportional to the product of the lengths at worst (no
// exponential backtracking on patterns with many stars).
bool MatchSimple(std::string_view pattern, std::string_view name);

}  // namespace vorex::wildcard
