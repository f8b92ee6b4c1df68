// Reading policy documents from JSON: the shared rules of both policy
// languages. Only .cpp files of the policy packages include this header.
//
// Member names match their declared names without regard to letter case and
// are visited in document order, so a member given twice counts with its
// last occurrence. In strict mode (documents submitted by clients and
// operators) a member that the record does not declare is refused; otherwise
// it is skipped.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pkg/policy/condition/func.h"

namespace vorex::policy {

using JSON = nlohmann::ordered_json;

// The first JSON value of `text`; whatever follows it is not read. An exact
// member name given twice keeps its last value, placed where that value
// stood. Nesting deeper than any policy needs is refused.
Result<JSON> parseFirstJSONValue(std::string_view text);

// "json: cannot unmarshal <kind> into <what>".
Error jsonTypeError(const JSON& j, std::string_view what);

// For each member of the object `j` in document order, `read` is called with
// the declared name it matches. Null reads as an object without members;
// any other non-object is a type error. The first error ends the walk.
Error readObject(const JSON& j, std::string_view what, std::initializer_list<std::string_view> declared,
                 bool strict, const std::function<Error(std::string_view name, const JSON& value)>& read);

// A text; null reads as the empty text.
Result<std::string> readText(const JSON& j, std::string_view what);

// One text or an array of texts (duplicates collapse); null reads as none.
Result<std::set<std::string>> readTextSet(const JSON& j, std::string_view what);

// A statement's condition block, in the condition package's own form.
Result<condition::Functions> readConditions(const JSON& j);
Result<JSON> writeConditions(const condition::Functions& fns);

}  // namespace vorex::policy
