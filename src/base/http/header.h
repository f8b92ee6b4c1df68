// Header: the header fields of an HTTP request or response (and of a multipart part).
//
// A multimap from field name to values, in the order fields were first added.
// Lookups ignore letter case. `Set` and `Add` store a name in its canonical form
// ("content-type" becomes "Content-Type"); `SetExact` keeps the spelling it is
// given, for the few fields that must appear on the wire with a fixed spelling
// ("ETag", "X-Amz-..."). Fields parsed from the wire have canonical names.
//
// Values are stored as given; when a header is written to the wire every CR, LF
// and NUL in a value becomes a space, so a value can never split a message.
//
// Thread safety: a value type; safe to share when not modified.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorex::http {

// The canonical form of a field name: the first letter and every letter after
// a hyphen upper case, the rest lower case ("x-amz-date" -> "X-Amz-Date").
// A name holding a byte that is not a token character (a space, a colon, a
// control byte) is returned unchanged, as other HTTP stacks do.
std::string CanonicalHeaderKey(std::string_view name);

// True for a non-empty field name made of token characters only.
bool ValidHeaderFieldName(std::string_view name);
// True when a value holds no CR, LF, NUL or other control byte but tab.
bool ValidHeaderFieldValue(std::string_view value);

struct HeaderField {
    std::string Key;  // spelling used on the wire
    std::vector<std::string> Values;
};

class Header {
public:
    using const_iterator = std::vector<HeaderField>::const_iterator;

    Header() = default;

    // The first value of the field, or "" when it is absent.
    std::string Get(std::string_view key) const;
    // All values of the field; empty when it is absent.
    const std::vector<std::string>& Values(std::string_view key) const;
    bool Has(std::string_view key) const { return find(key) != nullptr; }

    // Replaces the field's values with `value`, under the canonical name.
    void Set(std::string_view key, std::string value);
    // Appends a value to the field (canonical name when the field is new).
    void Add(std::string_view key, std::string value);
    // As Set, but the field goes on the wire spelt exactly as `key`.
    void SetExact(std::string_view key, std::string value);
    // As Add, keeping the spelling of `key` when the field is new.
    void AddExact(std::string_view key, std::string value);
    // As `*this = src` followed by SetExact(key, value) for each pair of `set`
    // (distinct keys), but assigning into the fields this header holds
    // already: refilled from headers of one shape again and again, it stops
    // allocating once its texts have room enough.
    void AssignAndSet(const Header& src,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> set);
    void Del(std::string_view key);
    void Clear() { fields_.clear(); }

    // Number of distinct fields.
    size_t Len() const { return fields_.size(); }
    bool Empty() const { return fields_.empty(); }
    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.end(); }

    // "Key: value\r\n" for every value, values cleaned of CR, LF and NUL; fields
    // whose name is not a valid token are left out.
    void AppendWire(std::string& out) const;

private:
    const HeaderField* find(std::string_view key) const;
    HeaderField* find(std::string_view key);
    void append(std::string key, std::string value);

    std::vector<HeaderField> fields_;
};

}  // namespace vorex::http
