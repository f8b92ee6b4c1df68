// Records as the quick package sees them: a document tree (`Value`), the
// per-type codecs that move a C++ value into and out of that tree, and the
// field table by which a structure becomes a record.
//
// A record declares its fields once, in order, with the field's name (its YAML
// key is that name in lower case) and its JSON member name:
//
//   struct myConfig {
//       std::string Version;
//       std::map<std::string, std::string> Aliases;
//       static constexpr auto quickRecord() {
//           return quick::Record<myConfig>("myConfig",
//               quick::Field("Version", "version", &myConfig::Version),
//               quick::Field("Aliases", "aliases", &myConfig::Aliases));
//       }
//   };
//
// Field types: std::string, bool, integers, floating point, std::vector,
// std::map with text keys, std::optional (null when empty), other records, and
// any type with a `Codec` specialisation of its own. Members left out of the
// table are left out of every form (a slot for the owner's use, say). A
// record that checks itself once read declares `Error checkDecoded()`, which
// decoding calls after the members are in; its error is the decoding's.
//
// Decoding follows the documents' usual rules: JSON member names are matched to
// a field exactly first and otherwise without regard to case, YAML keys to the
// lower-case field name; members without a field are ignored; null leaves a
// value as it was, except that it empties lists, maps and optionals; a value
// of the wrong kind is an error naming the value's kind, the field and its type.
//
// Thread safety: the codecs are stateless; a Value is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/strings.h"

namespace vorex::quick {

// Which member names a record's fields take.
enum class Naming { JSON, YAML };

// One node of a parsed or to-be-written document.
struct Value {
    enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
    struct Member;

    Kind kind = Kind::Null;
    bool boolean = false;
    // A plain YAML scalar (kind String): its type is that of the field it fills.
    bool untyped = false;
    // Number: its text as written; String: the text.
    std::string text;
    std::vector<Value> items;
    // In document order, repeated names kept.
    std::vector<Member> members;

    static Value Null();
    static Value Bool(bool b);
    static Value Number(std::string text);
    static Value String(std::string text);
    static Value Array();
    static Value Object();
    // "null", "bool", "number", "string", "array" or "object".
    std::string_view Description() const;
};

struct Value::Member {
    std::string key;
    Value value;
};

// The error for a value of the wrong kind at `where` (a field path).
Error typeMismatch(const Value& v, Naming naming, std::string_view where, std::string_view typeName);

// ---- leaf codecs (value.cpp) -------------------------------------------------

Error decodeString(const Value& v, std::string& out, Naming naming, std::string_view where);
Error decodeBool(const Value& v, bool& out, Naming naming, std::string_view where);
// Into the range [min, max]; `typeName` names the C++ type in errors.
Error decodeSigned(const Value& v, int64_t& out, int64_t min, int64_t max, Naming naming, std::string_view where,
                   std::string_view typeName);
Error decodeUnsigned(const Value& v, uint64_t& out, uint64_t max, Naming naming, std::string_view where,
                     std::string_view typeName);
Error decodeFloat(const Value& v, double& out, Naming naming, std::string_view where, std::string_view typeName);
std::string formatFloat(double d);
std::string childPath(std::string_view where, std::string_view key);

// ---- codecs ------------------------------------------------------------------

// Codec<T>: static Encode(const T&, Value&, Naming), Decode(const Value&, T&,
// Naming, where) -> Error, Equal(const T&, const T&) and TypeName().
template <class T>
struct Codec;

template <class T>
concept IsRecord = requires { T::quickRecord(); };

template <>
struct Codec<std::string> {
    static void Encode(const std::string& s, Value& out, Naming) { out = Value::String(s); }
    static Error Decode(const Value& v, std::string& out, Naming n, std::string_view where) {
        return decodeString(v, out, n, where);
    }
    static bool Equal(const std::string& a, const std::string& b) { return a == b; }
    static std::string TypeName() { return "string"; }
};

template <>
struct Codec<bool> {
    static void Encode(bool b, Value& out, Naming) { out = Value::Bool(b); }
    static Error Decode(const Value& v, bool& out, Naming n, std::string_view where) {
        return decodeBool(v, out, n, where);
    }
    static bool Equal(bool a, bool b) { return a == b; }
    static std::string TypeName() { return "bool"; }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
    static void Encode(T x, Value& out, Naming) { out = Value::Number(std::to_string(x)); }
    static Error Decode(const Value& v, T& out, Naming n, std::string_view where) {
        if constexpr (std::is_signed_v<T>) {
            int64_t x = out;
            Error err = decodeSigned(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n, where,
                                     TypeName());
            if (!err) out = static_cast<T>(x);
            return err;
        } else {
            uint64_t x = out;
            Error err = decodeUnsigned(v, x, std::numeric_limits<T>::max(), n, where, TypeName());
            if (!err) out = static_cast<T>(x);
            return err;
        }
    }
    static bool Equal(T a, T b) { return a == b; }
    static std::string TypeName() {
        return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    }
};

template <class T>
requires std::is_floating_point_v<T> struct Codec<T> {
    static void Encode(T x, Value& out, Naming) { out = Value::Number(formatFloat(static_cast<double>(x))); }
    static Error Decode(const Value& v, T& out, Naming n, std::string_view where) {
        double x = out;
        Error err = decodeFloat(v, x, n, where, TypeName());
        if (!err) out = static_cast<T>(x);
        return err;
    }
    static bool Equal(T a, T b) { return a == b; }
    static std::string TypeName() { return "float" + std::to_string(sizeof(T) * 8); }
};

template <class T>
struct Codec<std::vector<T>> {
    static void Encode(const std::vector<T>& xs, Value& out, Naming n) {
        out = Value::Array();
        out.items.resize(xs.size());
        for (size_t i = 0; i < xs.size(); ++i) Codec<T>::Encode(xs[i], out.items[i], n);
    }
    static Error Decode(const Value& v, std::vector<T>& out, Naming n, std::string_view where) {
        if (v.kind == Value::Kind::Null) {
            out.clear();
            return {};
        }
        if (v.kind != Value::Kind::Array) return typeMismatch(v, n, where, TypeName());
        std::vector<T> xs(v.items.size());
        for (size_t i = 0; i < xs.size(); ++i) {
            if (Error err = Codec<T>::Decode(v.items[i], xs[i], n, where)) return err;
        }
        out = std::move(xs);
        return {};
    }
    static bool Equal(const std::vector<T>& a, const std::vector<T>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!Codec<T>::Equal(a[i], b[i])) return false;
        }
        return true;
    }
    static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    using M = std::map<std::string, T>;
    static void Encode(const M& m, Value& out, Naming n) {
        out = Value::Object();
        out.members.reserve(m.size());
        for (const auto& [k, x] : m) {
            out.members.push_back({k, Value()});
            Codec<T>::Encode(x, out.members.back().value, n);
        }
    }
    static Error Decode(const Value& v, M& out, Naming n, std::string_view where) {
        if (v.kind == Value::Kind::Null) {
            out.clear();
            return {};
        }
        if (v.kind != Value::Kind::Object) return typeMismatch(v, n, where, TypeName());
        for (const auto& m : v.members) {
            T x{};
            if (Error err = Codec<T>::Decode(m.value, x, n, childPath(where, m.key))) return err;
            out[m.key] = std::move(x);
        }
        return {};
    }
    static bool Equal(const M& a, const M& b) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia->first != ib->first || !Codec<T>::Equal(ia->second, ib->second)) return false;
        }
        return true;
    }
    static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::optional<T>> {
    static void Encode(const std::optional<T>& x, Value& out, Naming n) {
        if (x) {
            Codec<T>::Encode(*x, out, n);
        } else {
            out = Value::Null();
        }
    }
    static Error Decode(const Value& v, std::optional<T>& out, Naming n, std::string_view where) {
        if (v.kind == Value::Kind::Null) {
            out.reset();
            return {};
        }
        T x = out ? *out : T{};
        if (Error err = Codec<T>::Decode(v, x, n, where)) return err;
        out = std::move(x);
        return {};
    }
    static bool Equal(const std::optional<T>& a, const std::optional<T>& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a || Codec<T>::Equal(*a, *b);
    }
    static std::string TypeName() { return "*" + Codec<T>::TypeName(); }
};

// A duration is written as its whole count of nanoseconds.
template <class R, class P>
struct Codec<std::chrono::duration<R, P>> {
    using D = std::chrono::duration<R, P>;
    static void Encode(const D& d, Value& out, Naming n) { Codec<R>::Encode(d.count(), out, n); }
    static Error Decode(const Value& v, D& out, Naming n, std::string_view where) {
        R x = out.count();
        if (Error err = Codec<R>::Decode(v, x, n, where)) return err;
        out = D(x);
        return {};
    }
    static bool Equal(const D& a, const D& b) { return a == b; }
    static std::string TypeName() { return "time.Duration"; }
};

// ---- records -------------------------------------------------------------------

template <class T, class M>
struct FieldDef {
    using Type = M;
    std::string_view name;
    std::string_view jsonKey;
    M T::*member;
};

template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view name, std::string_view jsonKey, M T::*member) {
    return {name, jsonKey, member};
}

template <class T, class... F>
struct RecordDef {
    std::string_view name;
    std::tuple<F...> fields;
};

template <class T, class... F>
constexpr RecordDef<T, F...> Record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>(fields...)};
}

namespace detail {

// The index of the field that takes member `key`, or -1.
template <class Def>
int fieldIndex(const Def& def, std::string_view key, Naming n) {
    int exact = -1, folded = -1, i = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    if (n == Naming::YAML) {
                        if (exact < 0 && ToLower(f.name) == key) exact = i;
                    } else if (exact < 0 && f.jsonKey == key) {
                        exact = i;
                    } else if (folded < 0 && EqualFold(f.jsonKey, key)) {
                        folded = i;
                    }
                    ++i;
                }(),
                ...);
        },
        def.fields);
    return exact >= 0 ? exact : folded;
}

}  // namespace detail

template <IsRecord T>
struct Codec<T> {
    static constexpr auto def = T::quickRecord();

    static void Encode(const T& rec, Value& out, Naming n) {
        out = Value::Object();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        out.members.push_back(
                            {n == Naming::JSON ? std::string(f.jsonKey) : ToLower(f.name), Value()});
                        using M = typename std::remove_cvref_t<decltype(f)>::Type;
                        Codec<M>::Encode(rec.*(f.member), out.members.back().value, n);
                    }(),
                    ...);
            },
            def.fields);
    }

    static Error Decode(const Value& v, T& rec, Naming n, std::string_view where) {
        if (v.kind == Value::Kind::Null) return {};
        if (v.kind != Value::Kind::Object) return typeMismatch(v, n, where, TypeName());
        for (const auto& m : v.members) {
            int idx = detail::fieldIndex(def, m.key, n);
            if (idx < 0) continue;
            Error err;
            int i = 0;
            std::apply(
                [&](const auto&... f) {
                    (
                        [&] {
                            if (i++ != idx) return;
                            using M = typename std::remove_cvref_t<decltype(f)>::Type;
                            err = Codec<M>::Decode(m.value, rec.*(f.member), n,
                                                   childPath(where, n == Naming::JSON ? f.jsonKey : m.key));
                        }(),
                        ...);
                },
                def.fields);
            if (err) return err;
        }
        if constexpr (requires { rec.checkDecoded(); }) {
            return rec.checkDecoded();
        } else {
            return {};
        }
    }

    static bool Equal(const T& a, const T& b) {
        return std::apply(
            [&](const auto&... f) {
                return (Codec<typename std::remove_cvref_t<decltype(f)>::Type>::Equal(a.*(f.member), b.*(f.member)) &&
                        ...);
            },
            def.fields);
    }

    static std::string TypeName() { return std::string(def.name); }
};

// ---- type-erased view, for the Config object ---------------------------------

struct FieldInfo {
    std::string_view Name;
    std::string_view JSONKey;
    std::type_index Type;
    const void* (*Addr)(const void* rec);
    // Deep equality of two values of this field's type.
    bool (*Equal)(const void* a, const void* b);
};

struct RecordType {
    std::string_view Name;
    std::type_index Type;
    std::vector<FieldInfo> Fields;
    void (*Encode)(const void* rec, Value& out, Naming n);
    // All or nothing: on error the record is as it was.
    Error (*Decode)(const Value& v, void* rec, Naming n);
};

namespace detail {

template <class T, size_t I>
FieldInfo fieldInfo() {
    constexpr auto& f = std::get<I>(Codec<T>::def.fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Type;
    return FieldInfo{
        f.name,
        f.jsonKey,
        std::type_index(typeid(M)),
        [](const void* rec) -> const void* {
            return &(static_cast<const T*>(rec)->*(std::get<I>(Codec<T>::def.fields).member));
        },
        [](const void* a, const void* b) {
            return Codec<M>::Equal(*static_cast<const M*>(a), *static_cast<const M*>(b));
        },
    };
}

template <class T, size_t... I>
std::vector<FieldInfo> fieldInfos(std::index_sequence<I...>) {
    return {fieldInfo<T, I>()...};
}

}  // namespace detail

// The erased description of record type T; null when T is not a record.
template <class T>
const RecordType* recordTypeOf() {
    if constexpr (IsRecord<T>) {
        static const RecordType type{
            Codec<T>::def.name,
            std::type_index(typeid(T)),
            detail::fieldInfos<T>(
                std::make_index_sequence<std::tuple_size_v<decltype(Codec<T>::def.fields)>>()),
            [](const void* rec, Value& out, Naming n) { Codec<T>::Encode(*static_cast<const T*>(rec), out, n); },
            [](const Value& v, void* rec, Naming n) -> Error {
                T copy = *static_cast<T*>(rec);
                if (Error err = Codec<T>::Decode(v, copy, n, "")) return err;
                *static_cast<T*>(rec) = std::move(copy);
                return {};
            },
        };
        return &type;
    } else {
        return nullptr;
    }
}

// A borrowed reference to a caller's record (or to a value that is not one,
// which CheckData refuses). The record must outlive every use of the reference.
class RecordRef {
public:
    RecordRef() = default;
    template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, RecordRef>) RecordRef(T& rec)  // NOLINT
        : type_(recordTypeOf<T>()), ptr_(&rec) {}
    template <class T>
    RecordRef(T* rec)  // NOLINT: a reference to a record is as good as the record
        : type_(recordTypeOf<T>()), ptr_(rec) {}

    const RecordType* Type() const { return type_; }
    void* Ptr() const { return ptr_; }
    // The record as a T; null when it is of another type.
    template <class T>
    T* As() const {
        return type_ && type_->Type == std::type_index(typeid(T)) ? static_cast<T*>(ptr_) : nullptr;
    }

private:
    const RecordType* type_ = nullptr;
    void* ptr_ = nullptr;
};

}  // namespace vorex::quick
