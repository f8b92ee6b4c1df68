/*
 * Turns JSON text into an ordered document and gives the record readers their common rules for
 * members, texts and text sets. parseFirstJSONValue drives DocumentBuilder, which receives parse
 * events and keeps a stack of pointers to the containers still open. The finished tree is then
 * walked by readObject, which maps each member to its declared name and leaves decoding to a
 * callback. JSON null counts as empty in the object and text readers, so refusing a missing value
 * is up to the caller's validity check.
 */
#include "pkg/policy/json_reader.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vorex::policy {
namespace {

// A document nests six levels at most (document, statements, statement,
// condition, operator, values); far deeper input is refused while parsing.
constexpr size_t kMaxDepth = 32;

// Builds the document with the library's event interface, so that a member
// given twice keeps its last value at the place of that value.
class DocumentBuilder {
public:
    bool null() { return put(JSON(nullptr)) != nullptr; }
    bool boolean(bool b) { return put(JSON(b)) != nullptr; }
    bool number_integer(JSON::number_integer_t v) { return put(JSON(v)) != nullptr; }
    bool number_unsigned(JSON::number_unsigned_t v) { return put(JSON(v)) != nullptr; }
    bool number_float(JSON::number_float_t v, const std::string&) { return put(JSON(v)) != nullptr; }
    bool string(std::string& s) { return put(JSON(std::move(s))) != nullptr; }
    // The event interface requires this handler, although JSON text has no binary values.
    bool binary(JSON::binary_t&) { return fail("json: binary values are not JSON"); }
    bool start_object(std::size_t) { return open(JSON::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JSON::array()); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(std::string("json: ") + e.what());
    }

    JSON root;
    std::string error;

private:
    bool fail(std::string message) {
        // The first message is kept, because it names the cause. Returning false tells the parser
        // to stop.
        if (error.empty()) error = std::move(message);
        return false;
    }

    bool open(JSON container) {
        // Checked before the container is stored: 32 containers may be open at once, and opening a
        // 33rd ends the parse.
        if (stack_.size() >= kMaxDepth) return fail("json: document nests too deeply");
        JSON* p = put(std::move(container));
        if (p == nullptr) return false;
        stack_.push_back(p);
        return true;
    }

    bool close() {
        // Drops only the pointer. The container itself already sits in its parent, or in `root`.
        stack_.pop_back();
        return true;
    }

    // Only the innermost open container grows, so pointers to the open
    // containers on the stack stay valid.
    JSON* put(JSON v) {
        // With no container open, the value is the whole document.
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        JSON& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        // Erasing first moves a repeated member to its last position: {"a":1,"b":2,"a":3} becomes
        // {"b":2,"a":3}. Plain assignment would leave "a" in front.
        top.erase(key_);
        JSON& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }

    std::vector<JSON*> stack_;
    // Name of the member whose value comes next. Nested objects may overwrite it, because put has
    // already placed their container under the outer name.
    std::string key_;
};

}  // namespace

Result<JSON> parseFirstJSONValue(std::string_view text) {
    DocumentBuilder b;
    // With strict off, the parser stops after the first complete value instead of reporting
    // trailing text as an error.
    bool ok = JSON::sax_parse(text.begin(), text.end(), &b, JSON::input_format_t::json, /*strict=*/false);
    if (!ok) return Error::New(b.error.empty() ? "json: unexpected end of JSON input" : b.error);
    return std::move(b.root);
}

Error jsonTypeError(const JSON& j, std::string_view what) {
    return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into " + std::string(what));
}

Error readObject(const JSON& j, std::string_view what, std::initializer_list<std::string_view> declared,
                 bool strict, const std::function<Error(std::string_view name, const JSON& value)>& read) {
    if (j.is_null()) return {};
    if (!j.is_object()) return jsonTypeError(j, what);
    // The builder merges only exact repeats, so "Action" and "action" both reach this loop and
    // `read` runs twice with the same declared name. A callback must therefore replace what it
    // stored before if the last one is to win.
    for (const auto& [member, value] : j.items()) {
        std::string_view name;
        for (std::string_view d : declared) {
            if (EqualFold(member, d)) {
                name = d;
                break;
            }
        }
        // An empty name means that nothing matched, so declared names must not be empty.
        if (name.empty()) {
            if (strict) return Error::New("json: unknown field " + quote(member));
            continue;
        }
        if (Error err = read(name, value)) return err;
    }
    return {};
}

Result<std::string> readText(const JSON& j, std::string_view what) {
    if (j.is_null()) return std::string();
    if (!j.is_string()) return jsonTypeError(j, what);
    return j.get<std::string>();
}

Result<std::set<std::string>> readTextSet(const JSON& j, std::string_view what) {
    std::set<std::string> out;
    if (j.is_null()) return out;
    if (j.is_string()) {
        out.insert(j.get<std::string>());
        return out;
    }
    if (!j.is_array()) return jsonTypeError(j, what);
    for (const JSON& item : j) {
        if (!item.is_string()) return jsonTypeError(item, what);
        // The ordered set sorts and removes repeats: ["b","a","b"] yields "a", "b".
        out.insert(item.get<std::string>());
    }
    return out;
}

Result<condition::Functions> readConditions(const JSON& j) {
    // The condition package works on the library's default JSON type, which sorts members by name,
    // so the document order of a condition block is lost here.
    return condition::Functions::FromJSON(nlohmann::json(j));
}

Result<JSON> writeConditions(const condition::Functions& fns) {
    Result<nlohmann::json> j = fns.ToJSON();
    if (!j.ok()) return j.err();
    return JSON(*j);
}

}  // namespace vorex::policy
