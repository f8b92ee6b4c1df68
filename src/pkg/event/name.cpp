/*
 * Maps event names between their number, their text and their JSON string, and expands wildcards
 * into concrete names. Both text directions use one table, so its order must match the numeric
 * constants in the header.
 */
#include "pkg/event/name.h"

#include <nlohmann/json.hpp>

#include <array>

namespace vorex::event {
namespace {

// Index = value - 1; one source for the text forms and their parsing.
constexpr std::array<std::string_view, 10> kNameTexts = {
    "s3:ObjectAccessed:*",
    "s3:ObjectAccessed:Get",
    "s3:ObjectAccessed:Head",
    "s3:ObjectCreated:*",
    "s3:ObjectCreated:CompleteMultipartUpload",
    "s3:ObjectCreated:Copy",
    "s3:ObjectCreated:Post",
    "s3:ObjectCreated:Put",
    "s3:ObjectRemoved:*",
    "s3:ObjectRemoved:Delete",
};

}  // namespace

std::string Name::String() const {
    // Guards the table index, since a Name can hold any int, including the default 0. A value of 8
    // reads index 7, "s3:ObjectCreated:Put".
    if (v_ < 1 || v_ > static_cast<int>(kNameTexts.size())) return {};
    return std::string(kNameTexts[static_cast<size_t>(v_ - 1)]);
}

// These lists are separate from the text table, so a new concrete name must also be added to its
// wildcard here.
std::vector<Name> Name::Expand() const {
    if (*this == ObjectAccessedAll) return {ObjectAccessedGet, ObjectAccessedHead};
    if (*this == ObjectCreatedAll) {
        return {ObjectCreatedCompleteMultipartUpload, ObjectCreatedCopy, ObjectCreatedPost, ObjectCreatedPut};
    }
    if (*this == ObjectRemovedAll) return {ObjectRemovedDelete};
    return {*this};
}

Result<Name> ParseName(std::string_view s) {
    for (size_t i = 0; i < kNameTexts.size(); ++i) {
        // Adding 1 reverses the offset used by String: "s3:ObjectCreated:Copy" matches at index 5
        // and gives value 6.
        if (kNameTexts[i] == s) return Name(static_cast<int>(i + 1));
    }
    return ErrInvalidEventName(std::string(s));
}

void to_json(nlohmann::json& j, const Name& n) { j = n.String(); }
void to_json(nlohmann::ordered_json& j, const Name& n) { j = n.String(); }

Result<Name> NameFromJSON(const nlohmann::json& j) {
    // The type test must precede get_ref, which throws on a mismatch instead of returning an
    // error.
    if (!j.is_string()) return Error::New(std::string("cannot unmarshal ") + j.type_name() + " into an event name");
    return ParseName(j.get_ref<const std::string&>());
}

}  // namespace vorex::event
