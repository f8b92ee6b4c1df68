// Reading the one JSON string that a Host or URL travels as (internal to pkg/net).
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorex::net {

// The text of a JSON string; "" for null. Any other JSON value, or text that
// is not JSON, is an error naming `what`.
Result<std::string> jsonText(std::string_view json, std::string_view what);

}  // namespace vorex::net
