/*
 * Holds the registered errors in two vectors searched from front to back; both Add methods look an
 * entry up before appending it, so the first registration of a text or kind wins.
 */
#include "cmd/rest/wire_errors.h"

#include <algorithm>

namespace vorex::rest {

void WireErrors::AddFixed(std::initializer_list<Error> errs) {
    for (const Error& e : errs) {
        if (!ByText(e.Message())) fixed_.push_back(e);
    }
}

void WireErrors::AddTyped(TypedWireError kind) {
    if (!ByKind(kind.kind)) typed_.push_back(std::move(kind));
}

Error WireErrors::ByText(std::string_view text) const {
    for (const Error& e : fixed_) {
        if (e.Message() == text) return e;
    }
    return {};
}

const TypedWireError* WireErrors::ByKind(std::string_view kind) const {
    for (const TypedWireError& t : typed_) {
        // The pointer refers into typed_, so a later AddTyped that makes the vector grow
        // invalidates it.
        if (t.kind == kind) return &t;
    }
    return nullptr;
}

bool WireErrors::IsFieldName(std::string_view name) const {
    return std::any_of(typed_.begin(), typed_.end(), [&](const TypedWireError& t) {
        return std::find(t.fieldNames.begin(), t.fieldNames.end(), name) != t.fieldNames.end();
    });
}

WireErrors& wireErrors() {
    static WireErrors table;
    return table;
}

}  // namespace vorex::rest
