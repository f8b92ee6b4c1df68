// MessagePack through MsgPuck: its encoders write into our buffer, its checks
// tell whether a whole value has arrived before anything is decoded.
#include "cmd/rest/codec.h"

#include <msgpuck.h>

#include <algorithm>
#include <cstring>

#include "cmd/rest/wire_errors.h"

namespace vorex::rest {

namespace {

// MsgPuck reads and writes through char pointers while the buffers here hold uint8_t, so both
// views name the same bytes.
const char* asChars(const uint8_t* p) {
    return reinterpret_cast<const char*>(p);
}

// The bytes of a text or byte field for the encoders, which copy them with
// memcpy: an empty field may have no storage at all, and memcpy must not be
// given a null pointer even for zero bytes.
const char* sourceBytes(const void* p) {
    static const char none = 0;
    return p != nullptr ? static_cast<const char*>(p) : &none;
}

std::string_view typeName(mp_type t) {
    switch (t) {
        case MP_NIL: return "nil";
        case MP_UINT: return "unsigned integer";
        case MP_INT: return "integer";
        case MP_STR: return "text";
        case MP_BIN: return "bytes";
        case MP_ARRAY: return "list";
        case MP_MAP: return "map";
        case MP_BOOL: return "boolean";
        case MP_FLOAT:
        case MP_DOUBLE: return "floating-point number";
        case MP_EXT: return "extension";
    }
    // The switch has no default; a value outside the listed kinds ends here, so an error message
    // can still be built.
    return "unknown value";
}

// The field names of an error travelling inside a record.
constexpr std::string_view kErrKind = "Kind";
// Encoder and Decoder share these two names, and they are part of the wire form: a node that used
// another spelling would have its key skipped as unknown.
constexpr std::string_view kErrText = "Text";

}  // namespace

// The text of rangeError("time") is "rest: cannot decode time: count or value out of range".
Error rangeError(std::string_view what) {
    return DecodeError(std::string(what), "count or value out of range");
}

// ---- Encoder -----------------------------------------------------------------

char* Encoder::grow(size_t n) {
    // Room for a typical record at once, not a regrowth per field.
    if (buf_.capacity() == 0) buf_.reserve(256);
    size_t at = buf_.size();
    // The resize may move the buffer, so the returned pointer holds only until the next grow. The
    // encoders size a value with mp_sizeof_* and then write exactly that many bytes; any
    // difference would leave stray zeros or run past the end.
    buf_.resize(at + n);
    return reinterpret_cast<char*>(buf_.data() + at);
}

// Writes only the count of pairs. The caller must follow with exactly n keys, each with its value,
// or whatever comes after is read as part of this map.
void Encoder::MapHeader(uint32_t n) {
    mp_encode_map(grow(mp_sizeof_map(n)), n);
}

void Encoder::ArrayHeader(uint32_t n) {
    mp_encode_array(grow(mp_sizeof_array(n)), n);
}

void Encoder::Str(std::string_view s) {
    auto len = static_cast<uint32_t>(s.size());
    mp_encode_str(grow(mp_sizeof_str(len)), sourceBytes(s.data()), len);
}

void Encoder::Bin(std::span<const uint8_t> b) {
    auto len = static_cast<uint32_t>(b.size());
    mp_encode_bin(grow(mp_sizeof_bin(len)), sourceBytes(b.data()), len);
}

void Encoder::Int(int64_t v) {
    // MsgPuck's mp_encode_int takes only negative numbers, so zero and above go out in the
    // unsigned form. That is why Decoder::Int has to accept both kinds.
    if (v >= 0) {
        Uint(static_cast<uint64_t>(v));
        return;
    }
    mp_encode_int(grow(mp_sizeof_int(v)), v);
}

void Encoder::Uint(uint64_t v) {
    // The encoding is as short as the value permits: 5 takes one byte, 300 takes three.
    mp_encode_uint(grow(mp_sizeof_uint(v)), v);
}

void Encoder::Bool(bool v) {
    mp_encode_bool(grow(mp_sizeof_bool(v)), v);
}

void Encoder::Double(double v) {
    mp_encode_double(grow(mp_sizeof_double(v)), v);
}

void Encoder::Nil() {
    mp_encode_nil(grow(mp_sizeof_nil()));
}

// Seconds may be negative, for times before 1970. Decoder::TimeValue refuses an array of any other
// length and nanoseconds of a full second or more.
void Encoder::TimeValue(Time t) {
    ArrayHeader(2);
    Int(t.Unix());
    Uint(static_cast<uint64_t>(t.Nanosecond()));
}

void Encoder::ErrorValue(const Error& err) {
    if (!err) {
        Nil();
        return;
    }
    if (const TypedWireError* t = wireErrors().ByKind(err.Kind())) {
        // A kind found in the table may still yield no values for this error; it then falls
        // through to the plain two-entry form below.
        if (auto values = t->fields(err)) {
            // The count must match the entries written: kind, text and one per value, so an error
            // with two values is a map of 4.
            MapHeader(static_cast<uint32_t>(2 + values->size()));
            Str(kErrKind);
            Str(t->kind);
            Str(kErrText);
            Str(err.Message());
            for (size_t i = 0; i < values->size(); ++i) {
                // A value without a matching field name is still written, under an empty key,
                // because the header has already counted it.
                Str(i < t->fieldNames.size() ? std::string_view(t->fieldNames[i]) : std::string_view());
                Str((*values)[i]);
            }
            return;
        }
    }
    MapHeader(2);
    Str(kErrKind);
    Str(err.Kind());
    Str(kErrText);
    Str(err.Message());
}

// ---- Decoder -----------------------------------------------------------------

Error Decoder::expect(int type, std::string_view what) {
    // Must come first: the kind is read from the byte at cur_, which exists only if data is left.
    if (cur_ >= end_) return DecodeError(std::string(what), "unexpected end of data");
    const char* p = asChars(cur_);
    const char* e = asChars(end_);
    mp_type t = mp_typeof(*p);
    // The sign of a number, not the caller's type, decides its wire kind: 5 written by
    // Encoder::Int arrives as MP_UINT. Either integer kind therefore passes here, and Int and Uint
    // check the range themselves. A float passes where a double is wanted.
    bool ok = t == type || (type == MP_INT && t == MP_UINT) || (type == MP_UINT && t == MP_INT) ||
              (type == MP_DOUBLE && t == MP_FLOAT);
    if (!ok) return DecodeError(std::string(what), "found " + std::string(typeName(t)));
    ptrdiff_t need = 0;
    switch (t) {
        case MP_NIL: need = mp_check_nil(p, e); break;
        case MP_UINT: need = mp_check_uint(p, e); break;
        case MP_INT: need = mp_check_int(p, e); break;
        case MP_STR: need = mp_check_strl(p, e); break;
        case MP_BIN: need = mp_check_binl(p, e); break;
        case MP_ARRAY: need = mp_check_array(p, e); break;
        case MP_MAP: need = mp_check_map(p, e); break;
        case MP_BOOL: need = mp_check_bool(p, e); break;
        case MP_FLOAT: need = mp_check_float(p, e); break;
        case MP_DOUBLE: need = mp_check_double(p, e); break;
        default: return DecodeError(std::string(what), "found " + std::string(typeName(t)));
    }
    // A positive result is the number of bytes missing. For texts, byte strings, lists and maps
    // only the header has been checked at this point, not the contents.
    if (need > 0) return DecodeError(std::string(what), "unexpected end of data");
    return {};
}

Result<uint32_t> Decoder::MapHeader() {
    if (Error err = expect(MP_MAP, "map")) return err;
    // Decoding advances a copy, and cur_ follows only on success, so a refused value leaves the
    // decoder where it was. The count is the sender's claim; callers compare it with Remaining()
    // or let reading the entries fail.
    const char* p = asChars(cur_);
    uint32_t n = mp_decode_map(&p);
    cur_ = reinterpret_cast<const uint8_t*>(p);
    return n;
}

Result<uint32_t> Decoder::ArrayHeader() {
    if (Error err = expect(MP_ARRAY, "list")) return err;
    const char* p = asChars(cur_);
    uint32_t n = mp_decode_array(&p);
    cur_ = reinterpret_cast<const uint8_t*>(p);
    return n;
}

Result<std::string> Decoder::Str() {
    if (Error err = expect(MP_STR, "text")) return err;
    const char* p = asChars(cur_);
    uint32_t len = mp_decode_strl(&p);
    // The length is compared with the bytes left before anything is allocated: a text claiming 10
    // bytes with 3 left fails here. Comparing lengths also avoids forming a pointer beyond the
    // data.
    if (len > static_cast<size_t>(asChars(end_) - p)) return DecodeError("text", "unexpected end of data");
    std::string s(p, len);
    cur_ = reinterpret_cast<const uint8_t*>(p + len);
    return s;
}

Result<std::vector<uint8_t>> Decoder::Bin() {
    if (Error err = expect(MP_BIN, "bytes")) return err;
    const char* p = asChars(cur_);
    uint32_t len = mp_decode_binl(&p);
    if (len > static_cast<size_t>(asChars(end_) - p)) return DecodeError("bytes", "unexpected end of data");
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    // The bytes are copied, so the result does not depend on the decoder's input staying alive.
    std::vector<uint8_t> v(b, b + len);
    cur_ = b + len;
    return v;
}

Result<int64_t> Decoder::Int() {
    if (Error err = expect(MP_INT, "integer")) return err;
    const char* p = asChars(cur_);
    int64_t v;
    if (mp_typeof(*p) == MP_UINT) {
        uint64_t u = mp_decode_uint(&p);
        // Values from 2^63 up have no int64_t form; the cast would turn them negative.
        if (u > static_cast<uint64_t>(INT64_MAX)) return rangeError("integer");
        v = static_cast<int64_t>(u);
    } else {
        v = mp_decode_int(&p);
    }
    cur_ = reinterpret_cast<const uint8_t*>(p);
    return v;
}

Result<uint64_t> Decoder::Uint() {
    if (Error err = expect(MP_UINT, "unsigned integer")) return err;
    const char* p = asChars(cur_);
    uint64_t v;
    if (mp_typeof(*p) == MP_INT) {
        int64_t i = mp_decode_int(&p);
        // A signed encoding is fine as long as its value is not negative; -1 would otherwise
        // become 2^64 - 1.
        if (i < 0) return rangeError("unsigned integer");
        v = static_cast<uint64_t>(i);
    } else {
        v = mp_decode_uint(&p);
    }
    cur_ = reinterpret_cast<const uint8_t*>(p);
    return v;
}

Result<bool> Decoder::Bool() {
    if (Error err = expect(MP_BOOL, "boolean")) return err;
    const char* p = asChars(cur_);
    bool v = mp_decode_bool(&p);
    cur_ = reinterpret_cast<const uint8_t*>(p);
    return v;
}

Result<double> Decoder::Double() {
    if (Error err = expect(MP_DOUBLE, "floating-point number")) return err;
    const char* p = asChars(cur_);
    // Widening a float to double is exact.
    double v = mp_typeof(*p) == MP_FLOAT ? static_cast<double>(mp_decode_float(&p)) : mp_decode_double(&p);
    cur_ = reinterpret_cast<const uint8_t*>(p);
    return v;
}

bool Decoder::TakeNil() {
    if (cur_ >= end_ || mp_typeof(*asChars(cur_)) != MP_NIL) return false;
    // Nil is a single byte, so one step consumes it.
    ++cur_;
    return true;
}

Result<Time> Decoder::TimeValue() {
    auto n = ArrayHeader();
    if (!n.ok()) return n.err();
    // The two elements are read without further counting, so any other length would put the
    // decoder out of step with the data.
    if (*n != 2) return DecodeError("time", "expected two numbers");
    auto sec = Int();
    if (!sec.ok()) return sec.err();
    auto nsec = Uint();
    if (!nsec.ok()) return nsec.err();
    // Nanoseconds are a fraction of one second: 999999999 is the largest accepted.
    if (*nsec >= 1000000000) return rangeError("time");
    // Far beyond any real date, and short of overflowing Time's own count.
    constexpr int64_t kLimit = int64_t{1} << 60;
    if (*sec < -kLimit || *sec > kLimit) return rangeError("time");
    return Time::FromUnix(*sec, static_cast<int64_t>(*nsec));
}

Error Decoder::ErrorValue(Error& out) {
    // Cleared first, so nil leaves "no error" in out. The returned error speaks only of the
    // decoding, never of the error received.
    out = Error();
    if (TakeNil()) return {};
    auto n = MapHeader();
    if (!n.ok()) return n.err();
    const WireErrors& table = wireErrors();
    std::string kind, text;
    std::vector<std::pair<std::string, std::string>> fields;
    // Entries may come in any order, so everything is collected first and the error is built after
    // the loop, once the kind is known.
    for (uint32_t i = 0; i < *n; ++i) {
        auto key = Str();
        if (!key.ok()) return key.err();
        std::string* dst = nullptr;
        if (*key == kErrKind) {
            dst = &kind;
        } else if (*key == kErrText) {
            dst = &text;
        } else if (table.IsFieldName(*key)) {
            // The pointer into the vector is valid only until the next emplace_back; it is used
            // within this same round.
            dst = &fields.emplace_back(std::move(*key), std::string()).second;
        }
        if (!dst) {
            // The value of an unknown key may be of any kind, nested ones included, and must be
            // consumed whole so that the next read starts at a key.
            if (Error err = Skip()) return err;
            continue;
        }
        auto v = Str();
        if (!v.ok()) return v.err();
        *dst = std::move(*v);
    }
    if (const TypedWireError* t = table.ByKind(kind)) {
        // make takes its values by position, in the order of fieldNames. A field that did not
        // arrive stays an empty text, and a repeated one keeps its last value.
        std::vector<std::string> values(t->fieldNames.size());
        for (auto& [name, value] : fields) {
            auto at = std::find(t->fieldNames.begin(), t->fieldNames.end(), name);
            if (at != t->fieldNames.end()) values[at - t->fieldNames.begin()] = std::move(value);
        }
        out = t->make(std::move(values));
    } else {
        // A kind not in the table keeps its name and text in a RemoteError; a missing or empty
        // kind becomes "error".
        out = RemoteError(kind.empty() ? "error" : std::move(kind), std::move(text));
    }
    return {};
}

Error Decoder::Skip() {
    if (cur_ >= end_) return DecodeError("value", "unexpected end of data");
    const char* p = asChars(cur_);
    // mp_check walks the value with everything nested in it, and only a complete one moves cur_.
    if (mp_check(&p, asChars(end_)) != 0) return DecodeError("value", "malformed or cut short");
    cur_ = reinterpret_cast<const uint8_t*>(p);
    return {};
}

// ---- generic values -----------------------------------------------------------

void encodeValue(Encoder& e, bool v) {
    e.Bool(v);
}
void encodeValue(Encoder& e, double v) {
    e.Double(v);
}
void encodeValue(Encoder& e, const std::string& v) {
    e.Str(v);
}
// This overload is preferred to the vector template of the header, so bytes travel as one byte
// string rather than as a list of integers.
void encodeValue(Encoder& e, const std::vector<uint8_t>& v) {
    e.Bin(v);
}
void encodeValue(Encoder& e, Time v) {
    e.TimeValue(v);
}
void encodeValue(Encoder& e, const Error& v) {
    e.ErrorValue(v);
}
void encodeValue(Encoder& e, const std::map<std::string, std::string>& v) {
    e.MapHeader(static_cast<uint32_t>(v.size()));
    // std::map iterates in key order, so equal maps give equal bytes.
    for (const auto& [k, x] : v) {
        e.Str(k);
        e.Str(x);
    }
}

Error decodeValue(Decoder& d, bool& v) {
    auto r = d.Bool();
    if (!r.ok()) return r.err();
    // The destination is assigned only after a successful read; on failure the caller's value is
    // unchanged.
    v = *r;
    return {};
}

Error decodeValue(Decoder& d, double& v) {
    auto r = d.Double();
    if (!r.ok()) return r.err();
    v = *r;
    return {};
}

Error decodeValue(Decoder& d, std::string& v) {
    auto r = d.Str();
    if (!r.ok()) return r.err();
    v = std::move(*r);
    return {};
}

Error decodeValue(Decoder& d, std::vector<uint8_t>& v) {
    auto r = d.Bin();
    if (!r.ok()) return r.err();
    v = std::move(*r);
    return {};
}

Error decodeValue(Decoder& d, Time& v) {
    auto r = d.TimeValue();
    if (!r.ok()) return r.err();
    v = *r;
    return {};
}

Error decodeValue(Decoder& d, Error& v) {
    return d.ErrorValue(v);
}

Error decodeValue(Decoder& d, std::map<std::string, std::string>& v) {
    v.clear();
    if (d.TakeNil()) return {};
    auto n = d.MapHeader();
    if (!n.ok()) return n.err();
    // Each entry needs at least two bytes, so a count above the bytes left cannot be true: 1000
    // entries with 20 bytes left fail before the loop.
    if (*n > d.Remaining()) return rangeError("map");
    for (uint32_t i = 0; i < *n; ++i) {
        auto k = d.Str();
        if (!k.ok()) return k.err();
        auto x = d.Str();
        if (!x.ok()) return x.err();
        // For a repeated key the last value wins.
        v.insert_or_assign(std::move(*k), std::move(*x));
    }
    return {};
}

// ---- StreamDecoder -------------------------------------------------------------

Error StreamDecoder::fill() {
    // Once the stream has ended or failed it is not read again; later calls get the same error.
    if (readErr_) return readErr_;
    // Moving the tail overwrites the bytes of values already handed out, which is why a span from
    // NextRaw lasts only until the next call.
    if (pos_ > 0) {
        // Keep the unconsumed tail at the front so the buffer never creeps.
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    // By now the buffer holds nothing but one unfinished value. A value of exactly max_ bytes
    // still passes, since NextRaw finds it complete before asking for more.
    if (end_ >= max_) return errRecordTooLarge;
    // Grows only when the unfinished value fills the buffer: 4 KiB, 8 KiB, 16 KiB and so on, cut
    // at max_. This also guarantees that the read below has room for at least one byte.
    if (end_ == cap_) {
        // Grown without zeroing: the reader fills the bytes before they are used.
        const size_t want = std::min(std::max<size_t>(cap_ * 2, 4 << 10), max_);
        auto bigger = std::make_unique_for_overwrite<uint8_t[]>(want);
        if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        cap_ = want;
    }
    auto r = r_->Read({buf_.get() + end_, cap_ - end_});
    end_ += r.n;
    if (r.err) readErr_ = r.err;
    // A read may bring bytes together with an error. The bytes count first, and the stored error
    // surfaces at the next fill, so a last value arriving with the end of the stream is not lost.
    if (r.n == 0 && r.err) return r.err;
    return {};
}

Result<std::span<const uint8_t>> StreamDecoder::NextRaw() {
    for (;;) {
        if (end_ > pos_) {
            const char* start = asChars(buf_.get() + pos_);
            const char* p = start;
            // Success leaves p just past the first whole value; otherwise more bytes are read and
            // the check starts again from the value's first byte.
            if (mp_check(&p, asChars(buf_.get() + end_)) == 0) {
                std::span<const uint8_t> v(buf_.get() + pos_, static_cast<size_t>(p - start));
                // Only this value is consumed. If one read brought values of 40 and 60 bytes, the
                // second call returns without touching the stream.
                pos_ += v.size();
                return v;
            }
        }
        if (Error err = fill()) {
            // Bytes left over at the end of the stream belong to a value that was cut off; with
            // none left the stream ended between values.
            if (err == io::ErrEOF) return end_ > pos_ ? io::ErrUnexpectedEOF : io::ErrEOF;
            return err;
        }
    }
}

Error StreamDecoder::SkipLeading(uint8_t byte) {
    for (;;) {
        while (pos_ < end_ && buf_[pos_] == byte) ++pos_;
        // The first different byte stays in the buffer, as the start of the next value.
        if (pos_ < end_) return {};
        // Everything buffered has been skipped here, so fill restarts at the front, and a run of
        // skipped bytes of any length never counts towards max_.
        if (Error err = fill()) return err;
    }
}

}  // namespace vorex::rest
