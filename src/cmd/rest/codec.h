// The record encoding between nodes: MessagePack, one form for the storage,
// lock and peer protocols.
//
// A record is a map from its field names (the C++ member names) to their
// values, so either end may skip fields it does not know. Values: integers,
// booleans, texts, byte strings, times (an array of Unix seconds and
// nanoseconds, so the zero time survives), lists, text maps, nested records and
// errors. An error travels as nil (none) or as a map with its kind and text,
// plus the digests for a HashMismatchError, and comes back as the same kind:
// a HashMismatchError with both digests, every other error as a RemoteError
// whose text is the sender's (the protocol clients map texts back to their
// fixed values).
//
// A record type takes part by specialising RecordFields:
//
//   template <> struct rest::RecordFields<VolInfo> {
//       static constexpr auto fields = std::make_tuple(rest::Field("Name", &VolInfo::Name),
//                                                      rest::Field("Created", &VolInfo::Created));
//   };
//
// Decoding never trusts a count or a length from the wire beyond the bytes that
// actually arrived, and a streamed value may not grow beyond a fixed maximum.
//
// Thread safety: Encoder, Decoder and StreamDecoder belong to one task at a
// time; the free functions are safe from any task.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex::rest {

// The largest single value a StreamDecoder gathers (a listing of a very large
// directory still fits; a peer cannot make a reader buffer without bound).
inline constexpr size_t kMaxRecordSize = 256u << 20;

inline const Error errRecordTooLarge = Error::New("rest: record larger than the allowed maximum");

// A value that does not decode: "rest: cannot decode <what>: <why>".
class DecodeError final : public ErrorBase {
public:
    DecodeError(std::string what, std::string why) : What(std::move(what)), Why(std::move(why)) {}
    std::string Message() const override { return "rest: cannot decode " + What + ": " + Why; }
    std::string_view Kind() const override { return "DecodeError"; }
    const std::string What;
    const std::string Why;
};

// An error received from another node: its kind and text as the sender had them.
class RemoteError final : public ErrorBase {
public:
    RemoteError(std::string kind, std::string text) : kind_(std::move(kind)), text_(std::move(text)) {}
    std::string Message() const override { return text_; }
    std::string_view Kind() const override { return kind_; }

private:
    const std::string kind_;
    const std::string text_;
};

// Appends MessagePack values to a growing buffer.
class Encoder {
public:
    void MapHeader(uint32_t n);
    void ArrayHeader(uint32_t n);
    void Str(std::string_view s);
    void Bin(std::span<const uint8_t> b);
    void Int(int64_t v);
    void Uint(uint64_t v);
    void Bool(bool v);
    void Double(double v);
    void Nil();
    void TimeValue(Time t);
    void ErrorValue(const Error& err);

    const std::vector<uint8_t>& Bytes() const { return buf_; }
    std::vector<uint8_t> Take() { return std::move(buf_); }
    void Clear() { buf_.clear(); }

private:
    // Room for `n` more bytes at the end; returns where they start.
    char* grow(size_t n);
    std::vector<uint8_t> buf_;
};

// Reads MessagePack values from a byte span in order.
class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> data) : cur_(data.data()), end_(data.data() + data.size()) {}

    Result<uint32_t> MapHeader();
    Result<uint32_t> ArrayHeader();
    Result<std::string> Str();
    Result<std::vector<uint8_t>> Bin();
    Result<int64_t> Int();
    Result<uint64_t> Uint();
    Result<bool> Bool();
    // A float or a double (both widen to double).
    Result<double> Double();
    // True (and consumed) when the next value is nil.
    bool TakeNil();
    Result<Time> TimeValue();
    // The error (empty for nil) into `out`; the failure to decode as the result.
    Error ErrorValue(Error& out);
    // Skips one whole value of any kind.
    Error Skip();

    bool AtEnd() const { return cur_ >= end_; }
    size_t Remaining() const { return static_cast<size_t>(end_ - cur_); }

private:
    // Checks that one whole value of the expected kind starts at cur_.
    Error expect(int type, std::string_view what);

    const uint8_t* cur_;
    const uint8_t* end_;
};

// ---- generic values and records ---------------------------------------------

template <class R, class M>
struct FieldDef {
    std::string_view name;
    M R::*member;
};

template <class R, class M>
constexpr FieldDef<R, M> Field(std::string_view name, M R::*member) {
    return {name, member};
}

// Specialise with `static constexpr auto fields = std::make_tuple(Field(...), ...)`.
template <class R>
struct RecordFields;

template <class R>
concept Record = requires {
    RecordFields<R>::fields;
};

void encodeValue(Encoder& e, bool v);
void encodeValue(Encoder& e, double v);
void encodeValue(Encoder& e, const std::string& v);
void encodeValue(Encoder& e, const std::vector<uint8_t>& v);
void encodeValue(Encoder& e, Time v);
void encodeValue(Encoder& e, const Error& v);
void encodeValue(Encoder& e, const std::map<std::string, std::string>& v);
Error decodeValue(Decoder& d, bool& v);
Error decodeValue(Decoder& d, double& v);
Error decodeValue(Decoder& d, std::string& v);
Error decodeValue(Decoder& d, std::vector<uint8_t>& v);
Error decodeValue(Decoder& d, Time& v);
Error decodeValue(Decoder& d, Error& v);
Error decodeValue(Decoder& d, std::map<std::string, std::string>& v);

// A count or size that does not fit the destination type.
Error rangeError(std::string_view what);

template <std::integral I>
requires(!std::is_same_v<I, bool>) void encodeValue(Encoder& e, I v) {
    if constexpr (std::is_signed_v<I>) {
        e.Int(static_cast<int64_t>(v));
    } else {
        e.Uint(static_cast<uint64_t>(v));
    }
}

template <std::integral I>
requires(!std::is_same_v<I, bool>) Error decodeValue(Decoder& d, I& v) {
    if constexpr (std::is_signed_v<I>) {
        auto r = d.Int();
        if (!r.ok()) return r.err();
        if (*r < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
            *r > static_cast<int64_t>(std::numeric_limits<I>::max()))
            return rangeError("integer");
        v = static_cast<I>(*r);
    } else {
        auto r = d.Uint();
        if (!r.ok()) return r.err();
        if (*r > static_cast<uint64_t>(std::numeric_limits<I>::max())) return rangeError("integer");
        v = static_cast<I>(*r);
    }
    return {};
}

template <class T>
void encodeValue(Encoder& e, const std::vector<T>& v);
template <class T>
Error decodeValue(Decoder& d, std::vector<T>& v);

// A text-keyed map of any value (nil reads as the empty map).
template <class T>
void encodeValue(Encoder& e, const std::map<std::string, T>& v);
template <class T>
Error decodeValue(Decoder& d, std::map<std::string, T>& v);

template <Record R>
void encodeValue(Encoder& e, const R& r) {
    constexpr auto& fields = RecordFields<R>::fields;
    e.MapHeader(static_cast<uint32_t>(std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>));
    std::apply([&](const auto&... f) { ((e.Str(f.name), encodeValue(e, r.*(f.member))), ...); }, fields);
}

template <Record R>
Error decodeValue(Decoder& d, R& r) {
    auto n = d.MapHeader();
    if (!n.ok()) return n.err();
    for (uint32_t i = 0; i < *n; ++i) {
        auto key = d.Str();
        if (!key.ok()) return key.err();
        bool known = false;
        Error err;
        std::apply(
            [&](const auto&... f) {
                (void)((f.name == *key ? (known = true, err = decodeValue(d, r.*(f.member)), true) : false) ||
                       ...);
            },
            RecordFields<R>::fields);
        if (!known) err = d.Skip();
        if (err) return err;
    }
    return {};
}

template <class T>
void encodeValue(Encoder& e, const std::vector<T>& v) {
    e.ArrayHeader(static_cast<uint32_t>(v.size()));
    for (const auto& x : v) encodeValue(e, x);
}

template <class T>
Error decodeValue(Decoder& d, std::vector<T>& v) {
    auto n = d.ArrayHeader();
    if (!n.ok()) return n.err();
    v.clear();
    // Every element takes at least one byte: a count beyond what arrived is a lie.
    if (*n > d.Remaining()) return rangeError("list");
    v.reserve(*n);
    for (uint32_t i = 0; i < *n; ++i) {
        T x{};
        if (Error err = decodeValue(d, x)) return err;
        v.push_back(std::move(x));
    }
    return {};
}

template <class T>
void encodeValue(Encoder& e, const std::map<std::string, T>& v) {
    e.MapHeader(static_cast<uint32_t>(v.size()));
    for (const auto& [k, x] : v) {
        e.Str(k);
        encodeValue(e, x);
    }
}

template <class T>
Error decodeValue(Decoder& d, std::map<std::string, T>& v) {
    v.clear();
    if (d.TakeNil()) return {};
    auto n = d.MapHeader();
    if (!n.ok()) return n.err();
    if (*n > d.Remaining()) return rangeError("map");
    for (uint32_t i = 0; i < *n; ++i) {
        auto k = d.Str();
        if (!k.ok()) return k.err();
        T x{};
        if (Error err = decodeValue(d, x)) return err;
        v.insert_or_assign(std::move(*k), std::move(x));
    }
    return {};
}

// One value as bytes.
template <class T>
std::vector<uint8_t> Encode(const T& v) {
    Encoder e;
    encodeValue(e, v);
    return e.Take();
}

// Exactly one value from `data`; bytes after it are an error.
template <class T>
Error Decode(std::span<const uint8_t> data, T& out) {
    Decoder d(data);
    if (Error err = decodeValue(d, out)) return err;
    if (!d.AtEnd()) return DecodeError("value", "trailing bytes");
    return {};
}

// Reads whole values one after another from a stream (a reply body), each
// gathered in memory up to kMaxRecordSize (or the given maximum) and decoded.
class StreamDecoder {
public:
    explicit StreamDecoder(io::Reader& r, size_t maxValue = kMaxRecordSize) : r_(&r), max_(maxValue) {}

    // The next value into `out`. io::ErrEOF when the stream ended cleanly
    // between values, io::ErrUnexpectedEOF when it ended inside one, the
    // stream's own error, errRecordTooLarge or a DecodeError otherwise.
    template <class T>
    Error Next(T& out) {
        auto raw = NextRaw();
        if (!raw.ok()) return raw.err();
        return Decode(*raw, out);
    }
    // The bytes of the next whole value; valid until the next call.
    Result<std::span<const uint8_t>> NextRaw();
    // Skips every leading `byte` (the keep-alive spaces before a record). Fails
    // with the stream's error (io::ErrEOF included) when nothing else comes.
    Error SkipLeading(uint8_t byte);
    // The bytes read from the stream and not yet taken as values: a reader
    // that takes several values in a row can tell what it has at hand from
    // what it would have to wait for.
    size_t Buffered() const { return end_ - pos_; }

private:
    Error fill();

    io::Reader* r_;
    const size_t max_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t cap_ = 0;  // the size of buf_
    size_t pos_ = 0;  // first unconsumed byte
    size_t end_ = 0;  // end of the bytes read
    Error readErr_;   // sticky: the stream's end or failure
};

}  // namespace vorex::rest
