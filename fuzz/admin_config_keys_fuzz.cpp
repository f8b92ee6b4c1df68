// Configuration keys and values of the admin API from outside text: a key
// (a query parameter's name) and a value (an opened query value), split at
// the first NUL, the type taken from the last byte. Reading, normalising and
// writing the key and converting the value must never crash; a write that
// fails leaves the document unchanged, and a value written at a key with no
// number element reads back at the key.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/admin/admin_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data), size - 1);
    const auto type = static_cast<vorex::jsonKeyType>(data[size - 1] % 6);
    const size_t cut = in.find('\0');
    const std::string_view key = in.substr(0, cut);
    const std::string_view value = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

    nlohmann::json doc = nlohmann::json::parse(
        R"({"version":"33","region":"us-east-1","notify":{"webhook":{"1":{"enable":false,"endpoint":""}}},"list":[1,{"a":2}]})");
    (void)vorex::jsonValueAt(doc, key);
    (void)vorex::jsonTypeAt(doc, key);
    auto converted = vorex::convertValueType(value, type);
    if (!converted.ok()) return 0;
    const std::string norm = vorex::normalizeJSONKey(key);
    const nlohmann::json before = doc;
    if (!vorex::jsonSetAt(doc, norm, *converted)) {
        if (doc != before) std::abort();
        return 0;
    }
    if (norm == key && key.find(':') == std::string_view::npos &&
        vorex::jsonValueAt(doc, key) != *converted) {
        std::abort();
    }
    return 0;
}
