/*
 * Turns the bytes of a Parquet page section into integers, byte strings or Datums.
 * `readDataPageValues` picks a decoder by encoding. The decoders are stacked: the delta byte
 * arrays build on the delta integers, and these, like the hybrid runs, build on `readBitPacked`.
 * They share one ByteCursor and leave it behind what they consumed, so calls must follow the order
 * of the sections in the page. The run decoders may return fewer values than wanted, and their
 * callers compare the counts.
 */
#include "parquet/encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/io.h"
#include "parquet/limits.h"

namespace vorex::parquet {

namespace {

const Error errFewerValues = Error::New("parquet: page data holds fewer values than announced");
const Error errTooManyValues = Error::New("parquet: too many values in one page");

Error badBitWidth(int w) {
    return Error::New("parquet: invalid bit width " + std::to_string(w));
}

// The value of `width` bits at bit `bit` of `data` (bits of each byte from the least significant up).
uint64_t bitsAt(std::span<const uint8_t> data, uint64_t bit, int width) {
    // Takes the bits byte by byte, low part first. Three bits at bit 6 take 2 from the first byte
    // (off 6) and 1 from the next, which lands at bit 2 of the result. Nothing is checked here:
    // bit + width must lie inside `data`, which `readBitPacked` ensures by its count.
    uint64_t v = 0;
    for (int got = 0; got < width;) {
        uint8_t b = data[static_cast<size_t>(bit >> 3)];
        int off = static_cast<int>(bit & 7);
        int take = std::min(8 - off, width - got);
        v |= static_cast<uint64_t>((b >> off) & ((1u << take) - 1)) << got;
        got += take;
        bit += static_cast<uint64_t>(take);
    }
    return v;
}

Result<uint32_t> readLength32(ByteCursor& c) {
    if (c.Left() == 0) return io::ErrEOF;
    if (c.Left() < 4) return io::ErrUnexpectedEOF;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(c.Data[c.Pos + static_cast<size_t>(i)]) << (8 * i);
    c.Pos += 4;
    return n;
}

}  // namespace

// The position of the highest set bit: 0 gives 0, 1 gives 1, 7 gives 3 and 8 gives 4.
int getBitWidth(uint64_t n) {
    return n == 0 ? 0 : 64 - std::countl_zero(n);
}

// Seven bits a byte, lowest group first, with the top bit set on all but the last byte: 0xAC 0x02
// gives 44 + (2 << 7) = 300. At most ten bytes are read, as the shift runs from 0 to 63.
Result<uint64_t> readUnsignedVarInt(ByteCursor& c) {
    if (c.Left() == 0) return io::ErrEOF;
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (c.Left() == 0) return io::ErrUnexpectedEOF;
        uint8_t b = c.Data[c.Pos++];
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return v;
    }
    return Error::New("parquet: variable-length integer too long");
}

Result<int64_t> readZigZagVarInt(ByteCursor& c) {
    auto n = readUnsignedVarInt(c);
    if (!n.ok()) return n.err();
    // The low bit is the sign: 3 gives 1 ^ -1 = -2 and 4 gives 2 ^ 0 = 2.
    return static_cast<int64_t>(*n >> 1) ^ -static_cast<int64_t>(*n & 1);
}

Error readRLE(ByteCursor& c, uint64_t header, int bitWidth, uint64_t limit, std::vector<int64_t>& out) {
    if (bitWidth < 0 || bitWidth > 32) return badBitWidth(bitWidth);
    // The repeated value takes whole bytes, so width 9 reads two; width 0 reads none and repeats
    // 0.
    size_t bytes = static_cast<size_t>((bitWidth + 7) / 8);
    if (c.Left() < bytes) return io::ErrUnexpectedEOF;
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(c.Data[c.Pos + i]) << (8 * i);
    c.Pos += bytes;
    uint64_t n = std::min(header >> 1, limit);
    out.insert(out.end(), static_cast<size_t>(n), static_cast<int64_t>(v));
    return {};
}

Error readBitPacked(ByteCursor& c, uint64_t groups, int bitWidth, uint64_t limit, std::vector<int64_t>& out) {
    if (bitWidth < 0 || bitWidth > 64) return badBitWidth(bitWidth);
    if (bitWidth == 0) {
        // Width 0 stores no bytes, so only `limit` bounds the count. Comparing with limit / 8
        // first keeps groups * 8 from overflowing.
        uint64_t n = groups > limit / 8 ? limit : std::min(groups * 8, limit);
        out.insert(out.end(), static_cast<size_t>(n), 0);
        return {};
    }
    // groups * width bytes, or what is left of the data.
    uint64_t w = static_cast<uint64_t>(bitWidth);
    // When groups alone exceeds the bytes left, so does groups * w, and the product that could
    // overflow is not formed.
    uint64_t runBytes = groups > c.Left() ? c.Left() : std::min<uint64_t>(groups * w, c.Left());
    // Only values whose bits are all there count: one group of width 3 needs 3 bytes, and with 2
    // left it yields 16 / 3 = 5 values instead of 8.
    uint64_t n = std::min({groups > UINT64_MAX / 8 ? UINT64_MAX : groups * 8, runBytes * 8 / w, limit});
    auto data = c.Data.subspan(c.Pos, static_cast<size_t>(runBytes));
    out.reserve(out.size() + static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) out.push_back(static_cast<int64_t>(bitsAt(data, i * w, bitWidth)));
    // Moves past the whole run even when `limit` kept fewer values, so that the next run or
    // miniblock starts in the right place.
    c.Pos += static_cast<size_t>(runBytes);
    return {};
}

Result<std::vector<int64_t>> readRLEBitPackedHybrid(ByteCursor& c, std::optional<uint64_t> length, int bitWidth,
                                                    uint64_t limit) {
    if (bitWidth < 0 || bitWidth > 32) return badBitWidth(bitWidth);
    uint64_t n;
    if (length) {
        n = *length;
    } else {
        auto l = readLength32(c);
        if (!l.ok()) return l.err();
        n = *l;
    }
    n = std::min<uint64_t>(n, c.Left());
    // The runs get a cursor of their own and `c` steps over the whole section at once, so whatever
    // follows is found even if decoding stops early at `limit`.
    ByteCursor run{c.Data.subspan(c.Pos, static_cast<size_t>(n)), 0};
    c.Pos += static_cast<size_t>(n);
    std::vector<int64_t> out;
    while (run.Left() > 0 && out.size() < limit) {
        auto header = readUnsignedVarInt(run);
        if (!header.ok()) return header.err();
        // The header's low bit picks the kind: 3 is a bit-packed run of one group (8 values), 8 is
        // a repeat of 4 copies.
        Error err = (*header & 1) ? readBitPacked(run, *header >> 1, bitWidth, limit - out.size(), out)
                                  : readRLE(run, *header, bitWidth, limit - out.size(), out);
        if (err) return err;
    }
    return out;
}

// The header holds the block size in values, the miniblocks per block, the total count and the
// first value; blocks of differences follow.
Result<std::vector<int64_t>> readDeltaBinaryPackedInt(ByteCursor& c, uint64_t limit) {
    auto blockSize = readUnsignedVarInt(c);
    if (!blockSize.ok()) return blockSize.err();
    auto miniblocks = readUnsignedVarInt(c);
    if (!miniblocks.ok()) return miniblocks.err();
    auto total = readUnsignedVarInt(c);
    if (!total.ok()) return total.err();
    auto first = readZigZagVarInt(c);
    if (!first.ok()) return first.err();
    if (*total > limit) return errTooManyValues;
    std::vector<int64_t> out;
    if (*total == 0) return out;
    out.reserve(static_cast<size_t>(*total));
    out.push_back(*first);
    if (*total == 1) return out;
    if (*miniblocks == 0) return Error::New("parquet: delta block without miniblocks");
    // Miniblock length in groups of 8: 128 values in 4 miniblocks give 32 each, so 4 groups. With
    // 0 groups the loop below would gain no values.
    uint64_t groups = *blockSize / *miniblocks / 8;
    if (groups == 0) return Error::New("parquet: delta miniblock smaller than one group");
    // Summed as unsigned, so that large differences wrap around instead of overflowing a signed
    // integer.
    uint64_t prev = static_cast<uint64_t>(*first);
    std::vector<int64_t> deltas;
    while (out.size() < *total) {
        auto minDelta = readZigZagVarInt(c);
        if (!minDelta.ok()) return minDelta.err();
        if (c.Left() < *miniblocks) return io::ErrUnexpectedEOF;
        auto widths = c.Data.subspan(c.Pos, static_cast<size_t>(*miniblocks));
        c.Pos += static_cast<size_t>(*miniblocks);
        for (uint8_t width : widths) {
            // Miniblocks past the last value are not stored, whatever their width says.
            if (out.size() >= *total) break;
            // The last miniblock may be padded: only the values still owed are kept, while
            // `readBitPacked` passes over all of its bytes.
            uint64_t want = std::min(groups > UINT64_MAX / 8 ? UINT64_MAX : groups * 8, *total - out.size());
            deltas.clear();
            if (Error err = readBitPacked(c, groups, width, want, deltas)) return err;
            if (deltas.size() < want) return io::ErrUnexpectedEOF;
            for (int64_t d : deltas) {
                // Stored differences are relative to the block's minDelta: after 7, with minDelta
                // -2, stored 0 and 3 give 5 and 6.
                prev += static_cast<uint64_t>(*minDelta) + static_cast<uint64_t>(d);
                out.push_back(static_cast<int64_t>(prev));
            }
        }
    }
    return out;
}

// All lengths come first, then all strings end to end, so the lengths must be decoded in full
// before the first string can be found.
Result<std::vector<std::string>> readDeltaLengthByteArrays(ByteCursor& c, uint64_t limit) {
    auto lengths = readDeltaBinaryPackedInt(c, limit);
    if (!lengths.ok()) return lengths.err();
    std::vector<std::string> out;
    out.reserve(lengths->size());
    for (int64_t n : *lengths) {
        if (n < 0) return Error::New("parquet: negative byte array length");
        if (static_cast<uint64_t>(n) > c.Left()) return io::ErrUnexpectedEOF;
        out.emplace_back(reinterpret_cast<const char*>(c.Data.data() + c.Pos), static_cast<size_t>(n));
        c.Pos += static_cast<size_t>(n);
    }
    return out;
}

// Each value is a prefix of the previous one plus a suffix of its own: after "apple", prefix 4 and
// suffix "y" give "apply". All prefix lengths precede the suffixes.
Result<std::vector<std::string>> readDeltaByteArrays(ByteCursor& c, uint64_t limit) {
    auto prefixes = readDeltaBinaryPackedInt(c, limit);
    if (!prefixes.ok()) return prefixes.err();
    auto suffixes = readDeltaLengthByteArrays(c, limit);
    if (!suffixes.ok()) return suffixes.err();
    if (suffixes->size() < prefixes->size()) return errFewerValues;
    std::vector<std::string> out;
    out.reserve(prefixes->size());
    // Counts rebuilt bytes, because a long prefix can be repeated at almost no cost in input; the
    // cap holds the sum over the page.
    uint64_t bytes = 0;
    for (size_t j = 0; j < prefixes->size(); ++j) {
        int64_t p = (*prefixes)[j];
        size_t prevLen = j == 0 ? 0 : out[j - 1].size();
        if (p < 0 || static_cast<uint64_t>(p) > prevLen) {
            return Error::New("parquet: prefix longer than the previous value");
        }
        std::string v;
        if (j > 0) v.assign(out[j - 1], 0, static_cast<size_t>(p));
        v += (*suffixes)[j];
        bytes += v.size();
        if (bytes > kMaxPageValueBytes) return Error::New("parquet: page values too large");
        out.push_back(std::move(v));
    }
    return out;
}

Result<std::vector<Datum>> readValues(ByteCursor& c, Type t, uint64_t count, int32_t typeLength) {
    std::vector<Datum> out;
    if (count > kMaxPageValues) return errTooManyValues;
    auto fixed = [&](size_t width, auto make) -> Error {
        for (uint64_t i = 0; i < count; ++i) {
            if (c.Left() == 0) return io::ErrEOF;
            if (c.Left() < width) return io::ErrUnexpectedEOF;
            out.push_back(make(c.Data.data() + c.Pos));
            c.Pos += width;
        }
        return {};
    };
    auto le = [](const uint8_t* p, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        return v;
    };
    Error err;
    switch (t) {
    case Type::BOOLEAN:
        // Packed bits, lowest first: index 9 is bit 1 of the second byte. The cursor moves only
        // after the loop, by whole bytes: 10 values take 2.
        for (uint64_t i = 0; i < count; ++i) {
            if (i / 8 >= c.Left()) return io::ErrEOF;
            out.push_back(((c.Data[c.Pos + static_cast<size_t>(i / 8)] >> (i % 8)) & 1) != 0);
        }
        c.Pos += static_cast<size_t>((count + 7) / 8);
        break;
    case Type::INT32:
        err = fixed(4, [&](const uint8_t* p) { return Datum{static_cast<int32_t>(static_cast<uint32_t>(le(p, 4)))}; });
        break;
    case Type::INT64:
        err = fixed(8, [&](const uint8_t* p) { return Datum{static_cast<int64_t>(le(p, 8))}; });
        break;
    case Type::INT96:
        err = fixed(12, [](const uint8_t* p) { return Datum{std::string(reinterpret_cast<const char*>(p), 12)}; });
        break;
    case Type::FLOAT:
        err = fixed(4, [&](const uint8_t* p) { return Datum{std::bit_cast<float>(static_cast<uint32_t>(le(p, 4)))}; });
        break;
    case Type::DOUBLE:
        err = fixed(8, [&](const uint8_t* p) { return Datum{std::bit_cast<double>(le(p, 8))}; });
        break;
    case Type::BYTE_ARRAY:
        for (uint64_t i = 0; i < count; ++i) {
            auto n = readLength32(c);
            if (!n.ok()) return n.err();
            if (*n > c.Left()) return io::ErrUnexpectedEOF;
            out.push_back(std::string(reinterpret_cast<const char*>(c.Data.data() + c.Pos), *n));
            c.Pos += *n;
        }
        break;
    case Type::FIXED_LEN_BYTE_ARRAY:
        if (typeLength < 0) return Error::New("parquet: negative type length");
        // Such values take no bytes, and `fixed` would report the end of the data when nothing is
        // left.
        if (typeLength == 0) {
            out.assign(static_cast<size_t>(count), Datum{std::string()});
            break;
        }
        err = fixed(static_cast<size_t>(typeLength), [&](const uint8_t* p) {
            return Datum{std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(typeLength))};
        });
        break;
    default:
        return Error::New("unknown parquet type " + TypeName(t));
    }
    if (err) return err;
    return out;
}

// bitWidth serves two encodings: PLAIN takes it as the byte length of fixed-length values, RLE as
// the bit width of its integers.
Result<PageValues> readDataPageValues(ByteCursor& c, Encoding encoding, Type t, uint64_t count, int32_t bitWidth) {
    PageValues pv;
    if (count > kMaxPageValues) return errTooManyValues;
    auto ints = [&](const std::vector<int64_t>& v, bool narrow) -> Error {
        if (v.size() < count) return errFewerValues;
        pv.Values.reserve(static_cast<size_t>(count));
        for (size_t i = 0; i < count; ++i) {
            pv.Values.push_back(narrow ? Datum{static_cast<int32_t>(static_cast<uint32_t>(v[i]))} : Datum{v[i]});
        }
        return {};
    };
    switch (encoding) {
    case Encoding::PLAIN: {
        auto v = readValues(c, t, count, bitWidth);
        if (!v.ok()) return v.err();
        pv.Values = std::move(*v);
        return pv;
    }
    case Encoding::PLAIN_DICTIONARY:
    case Encoding::RLE_DICTIONARY: {
        pv.Indices = true;
        // Returns before the width byte is asked for, so a page with no values may be empty.
        if (count == 0) return pv;
        if (c.Left() == 0) return io::ErrEOF;
        int width = c.Data[c.Pos++];
        auto v = readRLEBitPackedHybrid(c, c.Left(), width, count);
        if (!v.ok()) return v.err();
        if (Error err = ints(*v, false)) return err;
        return pv;
    }
    case Encoding::RLE: {
        // Booleans are the one type the format lets RLE carry: one bit each.
        if (t == Type::BOOLEAN) {
            auto v = readRLEBitPackedHybrid(c, std::nullopt, 1, count);
            if (!v.ok()) return v.err();
            if (v->size() < count) return errFewerValues;
            for (size_t i = 0; i < count; ++i) pv.Values.push_back((*v)[i] != 0);
            return pv;
        }
        auto v = readRLEBitPackedHybrid(c, std::nullopt, bitWidth, count);
        if (!v.ok()) return v.err();
        if (Error err = ints(*v, t == Type::INT32)) return err;
        return pv;
    }
    case Encoding::BIT_PACKED:
        return Error::New("deprecated parquet encoding " + EncodingName(encoding));
    case Encoding::DELTA_BINARY_PACKED: {
        // Bounded by the page limit and not by `count`: a total above the limit is an error, and a
        // page may announce more values than are asked for.
        auto v = readDeltaBinaryPackedInt(c, kMaxPageValues);
        if (!v.ok()) return v.err();
        if (Error err = ints(*v, t == Type::INT32)) return err;
        return pv;
    }
    case Encoding::DELTA_LENGTH_BYTE_ARRAY:
    case Encoding::DELTA_BYTE_ARRAY: {
        auto v = encoding == Encoding::DELTA_BYTE_ARRAY ? readDeltaByteArrays(c, kMaxPageValues)
                                                        : readDeltaLengthByteArrays(c, kMaxPageValues);
        if (!v.ok()) return v.err();
        if (v->size() < count) return errFewerValues;
        pv.Values.reserve(static_cast<size_t>(count));
        for (size_t i = 0; i < count; ++i) pv.Values.push_back(std::move((*v)[i]));
        return pv;
    }
    default:
        return Error::New("unsupported parquet encoding " + EncodingName(encoding));
    }
}

}  // namespace vorex::parquet
