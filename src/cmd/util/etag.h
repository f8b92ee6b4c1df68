// The pattern that strips the double quotes around an ETag.
//
// Thread safety: the pattern is compiled once and only read afterwards; the
// functions are safe from any task.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vorex {

// As few double quotes as possible, the shortest run of other characters
// (captured), as few double quotes as possible, the end of the text.
const re2::RE2& etagQuotesPattern();
// Every match of etagQuotesPattern replaced by its capture: the double quotes
// around an ETag go, the text between them stays.
std::string trimETagQuotes(std::string_view etag);

}  // namespace vorex
