/*
 * Decodes values by moving one cursor, pos_, forward over the bytes. ReadStruct and ReadList read
 * the headers and hand each value to a callback, which has to consume exactly that value, because
 * the next header is read wherever the cursor then stands. Skip does this for unwanted values and
 * recurses through the same two walkers. An error from a callback ends the walk that called it,
 * and depth_ is lowered again on the way out.
 */
#include "parquet/thrift_compact.h"

#include <bit>
#include <cstring>

namespace vorex::parquet {

namespace {

const Error errThriftDepth = Error::New("thrift: structure nested too deep");
const Error errThriftVarint = Error::New("thrift: variable-length integer too long");

// The lowest bit holds the sign, so small negative numbers stay short: 0, 1, 2, 3 decode to 0, -1,
// 1, -2. For 3, 1 ^ -1 gives -2.
int64_t unzigzag(uint64_t n) {
    return static_cast<int64_t>(n >> 1) ^ -static_cast<int64_t>(n & 1);
}

Error badType(uint8_t t) {
    return Error::New("thrift: invalid data type " + std::to_string(t));
}

bool knownType(uint8_t t) {
    return t >= 1 && t <= 12;
}

}  // namespace

Result<uint8_t> CompactReader::byte() {
    if (pos_ >= data_.size()) return ErrThriftShort;
    return data_[pos_++];
}

// Each byte adds seven bits, lowest group first, and its top bit says that more follow: 0xAC 0x02
// gives 44 + (2 << 7) = 300. A tenth byte that still asks for more is an error.
Result<uint64_t> CompactReader::ReadVarint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        auto b = byte();
        if (!b.ok()) return b.err();
        v |= static_cast<uint64_t>(*b & 0x7f) << shift;
        if ((*b & 0x80) == 0) return v;
        if (shift == 63) break;
    }
    return errThriftVarint;
}

// A caller that gets no error must lower depth_ itself when its walk ends; on failure depth_ is
// unchanged.
Error CompactReader::enter() {
    if (depth_ >= kMaxThriftDepth) return errThriftDepth;
    ++depth_;
    return {};
}

Result<bool> CompactReader::ReadBool(TType type) {
    if (type == TType::BoolTrue) return true;
    if (type == TType::BoolFalse) return false;
    return Error::New("thrift: field is not a boolean");
}

Result<int8_t> CompactReader::ReadByte() {
    auto b = byte();
    if (!b.ok()) return b.err();
    return static_cast<int8_t>(*b);
}

Result<int16_t> CompactReader::ReadI16() {
    auto v = ReadVarint();
    if (!v.ok()) return v.err();
    int64_t n = unzigzag(*v);
    if (n < INT16_MIN || n > INT16_MAX) return Error::New("thrift: i16 out of range");
    return static_cast<int16_t>(n);
}

Result<int32_t> CompactReader::ReadI32() {
    auto v = ReadVarint();
    if (!v.ok()) return v.err();
    int64_t n = unzigzag(*v);
    if (n < INT32_MIN || n > INT32_MAX) return Error::New("thrift: i32 out of range");
    return static_cast<int32_t>(n);
}

Result<int64_t> CompactReader::ReadI64() {
    auto v = ReadVarint();
    if (!v.ok()) return v.err();
    return unzigzag(*v);
}

Result<double> CompactReader::ReadDouble() {
    if (data_.size() - pos_ < 8) {
        pos_ = data_.size();
        return ErrThriftShort;
    }
    uint64_t bits = 0;
    // Built from the lowest byte up by shifts, so the result does not depend on the host's byte
    // order.
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return std::bit_cast<double>(bits);
}

Result<std::string> CompactReader::ReadBinary() {
    auto n = ReadVarint();
    if (!n.ok()) return n.err();
    // Comparing with the bytes left avoids pos_ + n, which a huge length could overflow.
    if (*n > data_.size() - pos_) {
        pos_ = data_.size();
        return ErrThriftShort;
    }
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<size_t>(*n));
    pos_ += static_cast<size_t>(*n);
    return s;
}

Error CompactReader::ReadStruct(const std::function<Error(int16_t id, TType type)>& field) {
    if (Error err = enter()) return err;
    // Field ids are coded as steps from the previous one, and a nested structure counts from its
    // own 0.
    int16_t last = 0;
    Error out;
    for (;;) {
        auto h = byte();
        if (!h.ok()) {
            out = h.err();
            break;
        }
        // Only a whole zero byte ends the structure; 0x10, with type 0 but a step of 1, is refused
        // below.
        if (*h == 0) break;
        uint8_t t = *h & 0x0f;
        uint8_t delta = *h >> 4;
        if (!knownType(t)) {
            out = badType(t);
            break;
        }
        int16_t id;
        // With last = 1, header 0x26 means step 2 and type 6, an I64 with id 3. A step of 0 means
        // the full id follows.
        if (delta != 0) {
            id = static_cast<int16_t>(last + delta);
        } else {
            auto v = ReadI16();
            if (!v.ok()) {
                out = v.err();
                break;
            }
            id = *v;
        }
        last = id;
        if (Error err = field(id, static_cast<TType>(t))) {
            out = err;
            break;
        }
    }
    --depth_;
    return out;
}

Error CompactReader::ReadList(const std::function<Error(TType elem)>& elem) {
    auto h = byte();
    if (!h.ok()) return h.err();
    uint8_t t = *h & 0x0f;
    uint64_t n = *h >> 4;
    // Counts up to 14 fit in the header, as 0x35 for three I32 values; 15 says that a varint holds
    // the count.
    if (n == 15) {
        auto v = ReadVarint();
        if (!v.ok()) return v.err();
        n = *v;
    }
    if (n > 0 && !knownType(t)) return badType(t);
    // Every element takes at least one byte, so a count beyond the bytes
    // left cannot be met.
    if (n > data_.size() - pos_) {
        pos_ = data_.size();
        return ErrThriftShort;
    }
    if (Error err = enter()) return err;
    Error out;
    for (uint64_t i = 0; i < n; ++i) {
        TType et = static_cast<TType>(t);
        if (et == TType::BoolTrue || et == TType::BoolFalse) {
            // Inside a list a boolean is one byte of its own: 1 true, else false.
            auto b = byte();
            if (!b.ok()) {
                out = b.err();
                break;
            }
            // The byte is consumed here, so the callback gets the value through the type and must
            // read nothing more.
            et = *b == 1 ? TType::BoolTrue : TType::BoolFalse;
        }
        if (Error err = elem(et)) {
            out = err;
            break;
        }
    }
    --depth_;
    return out;
}

Error CompactReader::Skip(TType type) {
    switch (type) {
    case TType::BoolTrue:
    case TType::BoolFalse:
        return {};
    case TType::Byte:
        return byte().err();
    case TType::I16:
    case TType::I32:
    case TType::I64:
        return ReadVarint().err();
    case TType::Double:
        return ReadDouble().err();
    case TType::Binary: {
        auto n = ReadVarint();
        if (!n.ok()) return n.err();
        if (*n > data_.size() - pos_) {
            pos_ = data_.size();
            return ErrThriftShort;
        }
        pos_ += static_cast<size_t>(*n);
        return {};
    }
    case TType::List:
    case TType::Set:
        return ReadList([&](TType et) { return Skip(et); });
    case TType::Map: {
        auto n = ReadVarint();
        if (!n.ok()) return n.err();
        // An empty map is the zero count alone, with no byte for the key and value types.
        if (*n == 0) return {};
        auto kv = byte();
        if (!kv.ok()) return kv.err();
        uint8_t kt = *kv >> 4, vt = *kv & 0x0f;
        if (!knownType(kt)) return badType(kt);
        if (!knownType(vt)) return badType(vt);
        if (*n > data_.size() - pos_) {
            pos_ = data_.size();
            return ErrThriftShort;
        }
        if (Error err = enter()) return err;
        Error out;
        for (uint64_t i = 0; i < *n && !out; ++i) {
            // Booleans in a map are whole bytes, as in a list.
            for (uint8_t t : {kt, vt}) {
                TType et = static_cast<TType>(t);
                if (et == TType::BoolTrue || et == TType::BoolFalse) {
                    out = byte().err();
                } else {
                    out = Skip(et);
                }
                // After a failed key its value must not be read; the outer loop then ends on out
                // as well.
                if (out) break;
            }
        }
        --depth_;
        return out;
    }
    case TType::Struct:
        return ReadStruct([&](int16_t, TType t) { return Skip(t); });
    case TType::Stop:
        break;
    }
    return badType(static_cast<uint8_t>(type));
}

}  // namespace vorex::parquet
