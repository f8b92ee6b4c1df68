// Pieces the operator families share: value conversion, the per-key value
// checks, and the reading of JSON texts from outside.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/policy/condition/key.h"
#include "pkg/policy/condition/name.h"
#include "pkg/policy/condition/value.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex::condition {

// The strings of `values`; "value must be a string for %v condition" when
// one is of another kind.
Result<std::vector<std::string>> valuesToStrings(const ValueSet& values, const name& n);

// The checks every StringEquals-family value passes for its key: copy
// sources need an object and a valid bucket, the metadata directive is COPY
// or REPLACE, the encryption keys take AES256.
Error validateStringEqualsValue(const Key& key, const std::string& value, const name& n);
// The copy-source check alone (the only one StringLike applies).
Error validateCopySource(const Key& key, const std::string& value, const name& n);

// The message of a value refused for a key.
Error invalidValueError(const std::string& value, const Key& key, const name& n);

// A JSON text parsed whole; nesting deeper than any condition block needs is
// refused before parsing, so later recursive walks stay shallow.
Result<nlohmann::json> parseJSONText(std::string_view text);
// The string a JSON text holds; `what` names the expected thing in errors.
Result<std::string> parseJSONString(std::string_view text, std::string_view what);

}  // namespace vorex::condition
