// The errors that cross the node-to-node protocols: the one table that maps
// a text back to its fixed value and a kind back to its typed error.
//
// Errors travel as their kind and text (typed kinds with their fields too);
// on arrival a known text becomes the very same fixed value again, so callers
// keep comparing by identity. The areas that own such errors register them
// at process start (processInit); the codec and the clients only read.
//
// Thread safety: filled by the start-up task before other tasks run, read
// without a lock afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorex::rest {

// A typed error kind and how its fields travel.
struct TypedWireError {
    std::string kind;                     // what err.Kind() returns
    std::vector<std::string> fieldNames;  // the fields after "Kind" and "Text", in order
    // The field values of `err`, in fieldNames order; nullopt when `err` only
    // bears the kind's name (a remote error that came back as text).
    std::function<std::optional<std::vector<std::string>>(const Error& err)> fields;
    // The error rebuilt from the values that arrived ("" for a missing one).
    std::function<Error(std::vector<std::string> values)> make;
};

class WireErrors {
public:
    // Start-up only. A text registered twice keeps its first value.
    void AddFixed(std::initializer_list<Error> errs);
    void AddTyped(TypedWireError kind);

    // The registered fixed value whose text is exactly `text`; empty when none.
    Error ByText(std::string_view text) const;
    // The registered typed kind named `kind`; null when none.
    const TypedWireError* ByKind(std::string_view kind) const;
    // True when some typed kind has a field named `name`.
    bool IsFieldName(std::string_view name) const;

    const std::vector<Error>& Fixed() const { return fixed_; }

private:
    std::vector<Error> fixed_;
    std::vector<TypedWireError> typed_;
};

// The process's table (made on first use, empty until registration).
WireErrors& wireErrors();

}  // namespace vorex::rest
