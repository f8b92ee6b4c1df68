// CompactReader: a decoder of the Thrift compact protocol over bytes held in
// memory, enough to read the Parquet file metadata and page headers.
//
// Every read is checked against the end of the data: running out gives
// ErrThriftShort (so a caller that fetches bytes on demand can fetch more and
// decode again), any other damage gives a decoding error. Lengths and counts
// from the data are never trusted for an allocation: strings are bounded by
// the bytes left and lists grow only as their elements decode. Nesting is
// bounded by kMaxThriftDepth.
//
// Thread safety: a reader belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace vorex::parquet {

// The data ended inside a value.
inline const Error ErrThriftShort = Error::New("thrift: unexpected end of data");

// Deeper nests of structures, lists and maps than any Parquet structure needs.
inline constexpr int kMaxThriftDepth = 64;

// The compact protocol's element types.
enum class TType : uint8_t {
    Stop = 0,
    BoolTrue = 1,
    BoolFalse = 2,
    Byte = 3,
    I16 = 4,
    I32 = 5,
    I64 = 6,
    Double = 7,
    Binary = 8,
    List = 9,
    Set = 10,
    Map = 11,
    Struct = 12,
};

class CompactReader {
public:
    explicit CompactReader(std::span<const uint8_t> data) : data_(data) {}

    // Bytes consumed so far.
    size_t Offset() const { return pos_; }

    // Calls `field` (id, type) for each field of the structure that starts
    // here, up to its stop byte. `field` must consume the field's value
    // (one of the readers below, or Skip).
    Error ReadStruct(const std::function<Error(int16_t id, TType type)>& field);

    Result<bool> ReadBool(TType type);  // a field's boolean lives in its type
    Result<int8_t> ReadByte();
    Result<int16_t> ReadI16();
    Result<int32_t> ReadI32();
    Result<int64_t> ReadI64();
    Result<double> ReadDouble();
    Result<std::string> ReadBinary();
    // Calls `elem` (element type) once per element of the list or set that
    // starts here.
    Error ReadList(const std::function<Error(TType elem)>& elem);
    // Consumes one value of `type`, whatever it holds.
    Error Skip(TType type);

    Result<uint64_t> ReadVarint();

private:
    Result<uint8_t> byte();
    Error enter();

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace vorex::parquet
