// JSON helpers that need the full nlohmann/json library: the Duration
// serializer, the checked integer readers and the omit-when-empty setters
// used to write records.
//
// Includes <nlohmann/json.hpp>: include this header from .cpp files only,
// never from a public header (use "base/json.h" there).
//
// Every translation unit that converts a Duration to or from JSON must
// include this header; without it the conversion does not compile (there is
// no silent fallback).
//
// Thread safety: pure functions; safe from any task.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"

NLOHMANN_JSON_NAMESPACE_BEGIN
// Duration as its nanosecond count.
template <>
struct adl_serializer<std::chrono::nanoseconds> {
    template <class J>
    static void to_json(J& j, std::chrono::nanoseconds d) {
        j = static_cast<std::int64_t>(d.count());
    }
    template <class J>
    static void from_json(const J& j, std::chrono::nanoseconds& d) {
        auto r = vorex::DurationFromJSON(j);
        if (!r.ok()) throw J::type_error::create(302, r.err().Message(), &j);
        d = *r;
    }
};
NLOHMANN_JSON_NAMESPACE_END

namespace vorex {
namespace jsondetail {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
struct isDuration : std::false_type {};
template <class R, class P>
struct isDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct isSmartPointer : std::false_type {};
template <class T, class D>
struct isSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct isSmartPointer<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept unorderedMap = requires {
    typename T::key_type;
    typename T::mapped_type;
    typename T::hasher;
};

template <class T>
inline constexpr bool alwaysFalse = false;

}  // namespace jsondetail

// An integer of type I from a JSON number: an integer that fits, or a
// floating-point number whose integer part fits (truncated, as a conversion
// does). A number outside I's range (1e300 as a size, -1e19 as a count, -1 as
// an unsigned field) and anything but a number are errors, never a wrapped
// or undefined value.
template <std::integral I, class J>
requires(!std::is_same_v<I, bool>) Result<I> IntegerFromJSON(const J& j) {
    const auto outOfRange = [&] { return Error::New("json: number " + j.dump() + " out of range for its field"); };
    if (j.is_number_unsigned()) {
        const auto v = j.template get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return outOfRange();
        return static_cast<I>(v);
    }
    if (j.is_number_integer()) {
        const auto v = j.template get<std::int64_t>();
        if constexpr (std::is_signed_v<I>) {
            if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                v > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                return outOfRange();
        } else {
            if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return outOfRange();
        }
        return static_cast<I>(v);
    }
    if (j.is_number_float()) {
        const double t = std::trunc(j.template get<double>());
        // I's range is [-2^digits, 2^digits) when signed and [0, 2^digits)
        // when not; both bounds are exact doubles.
        const double hi = std::ldexp(1.0, std::numeric_limits<I>::digits);
        const double lo = std::is_signed_v<I> ? -hi : 0.0;
        if (!(t >= lo && t < hi)) return outOfRange();  // NaN fails too
        return static_cast<I>(t);
    }
    return Error::New(std::string("json: an integer field cannot hold ") + j.type_name());
}

// J::parse of a document from outside, without exceptions: a discarded
// value (is_discarded()) when the text is not JSON or nests deeper than
// kMaxJSONDepth.
template <class J = nlohmann::json>
J ParseJSON(std::string_view text) {
    if (JSONTooDeep(text)) return J(J::value_t::discarded);
    return J::parse(text, nullptr, false);
}
template <class J = nlohmann::json>
J ParseJSON(std::span<const uint8_t> data) {
    return ParseJSON<J>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// IntegerFromJSON for from_json functions: throws the library's type_error
// (as its own conversions do) instead of returning the error.
template <std::integral I, class J>
requires(!std::is_same_v<I, bool>) I getJSONInteger(const J& j) {
    auto r = IntegerFromJSON<I>(j);
    if (!r.ok()) throw J::type_error::create(302, r.err().Message(), &j);
    return *r;
}

// The omit-when-empty rule: false, zero numbers and durations, the zero
// Time, empty texts, lists, maps and JSON values, absent optionals and null
// pointers count as empty.
template <class V>
bool isEmptyJSONValue(const V& v) {
    if constexpr (nlohmann::detail::is_basic_json<V>::value) {
        return v.is_null() || (v.is_structured() && v.empty()) || (v.is_string() && v.empty());
    } else if constexpr (std::is_same_v<V, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<V> || std::is_enum_v<V>) {
        return v == V{};
    } else if constexpr (std::is_same_v<V, Time>) {
        return v.IsZero();
    } else if constexpr (jsondetail::isDuration<V>::value) {
        return v.count() == 0;
    } else if constexpr (jsondetail::isOptional<V>::value) {
        return !v.has_value();
    } else if constexpr (std::is_pointer_v<V> && !std::is_convertible_v<V, std::string_view>) {
        return v == nullptr;
    } else if constexpr (jsondetail::isSmartPointer<V>::value) {
        return v == nullptr;
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        if constexpr (std::is_pointer_v<V>) {
            if (v == nullptr) return true;
        }
        return std::string_view(v).empty();
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        static_assert(jsondetail::alwaysFalse<V>, "no omit-when-empty rule for this type");
    }
}

// j[key] = value (pointers and optionals by what they hold; they must not be
// empty). Byte lists (std::vector<uint8_t>) are written as base64
// text; unordered maps are written with their keys sorted, as every map is.
template <class J, class V>
void setJSONValue(J& j, std::string_view key, const V& v) {
    if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
        j[std::string(key)] = Base64Encode(v);
    } else if constexpr (jsondetail::isOptional<V>::value) {
        setJSONValue(j, key, *v);
    } else if constexpr (std::is_convertible_v<const V&, std::string_view> &&
                         !nlohmann::detail::is_basic_json<V>::value) {
        j[std::string(key)] = std::string(std::string_view(v));
    } else if constexpr (std::is_pointer_v<V> || jsondetail::isSmartPointer<V>::value) {
        setJSONValue(j, key, *v);
    } else if constexpr (jsondetail::unorderedMap<V>) {
        j[std::string(key)] = std::map<typename V::key_type, typename V::mapped_type>(v.begin(), v.end());
    } else {
        j[std::string(key)] = v;
    }
}

// Sets j[key] unless `value` is empty by isEmptyJSONValue.
template <class J, class V>
void setIfNotEmpty(J& j, std::string_view key, const V& value) {
    if (isEmptyJSONValue(value)) return;
    setJSONValue(j, key, value);
}

}  // namespace vorex
