/*
 * Turns the bytes of one column chunk into decoded tables, one page per readPage call. readPage
 * parses a header from peeked bytes, skips exactly that header, has readPageBytes take the body,
 * and passes the result to the decoder for the page's type. These steps share the read position of
 * one ChunkStream, so their order is fixed: the body is found only because the header was consumed
 * first. Version-2 pages are rebuilt in the version-1 layout, which lets one decoder serve both. A
 * dictionary page comes back as an ordinary table, and the caller must keep it and pass it in for
 * the data pages that follow.
 */
#include "parquet/page.h"

#include <algorithm>

#include "parquet/compression.h"
#include "parquet/limits.h"
#include "parquet/thrift_compact.h"

namespace vorex::parquet {

namespace {

// Bytes asked of the chunk's stream per read.
constexpr size_t kChunkReadStep = 1 << 20;
// Reads in a row that may return nothing before the stream counts as stuck.
constexpr int kMaxEmptyReads = 100;

const Error errNotInSchema = Error::New("parquet: column has no schema element");

// Tells whether a decoded value uses the variant alternative that belongs to the column type.
// INT96 and both byte array types share std::string. An empty value, or a type number outside the
// enumeration, fits nothing.
bool holdsType(const Datum& d, Type t) {
    switch (t) {
    case Type::BOOLEAN: return std::holds_alternative<bool>(d);
    case Type::INT32: return std::holds_alternative<int32_t>(d);
    case Type::INT64: return std::holds_alternative<int64_t>(d);
    case Type::FLOAT: return std::holds_alternative<float>(d);
    case Type::DOUBLE: return std::holds_alternative<double>(d);
    case Type::INT96:
    case Type::BYTE_ARRAY:
    case Type::FIXED_LEN_BYTE_ARRAY: return std::holds_alternative<std::string>(d);
    }
    return false;
}

// Returns a pointer into the schema vector, valid as long as that vector is unchanged, or null
// when the path is unmapped or its position lies past the end.
const SchemaElement* schemaElementOf(const std::string& path, const ColumnInfo& col) {
    auto it = col.NameIndexMap->find(path);
    if (it == col.NameIndexMap->end() || it->second >= col.Schema->size()) return nullptr;
    return &(*col.Schema)[it->second];
}

// Looks up each prefix of the path, so {"a","b"} asks for "a" and then "a.b", and counts the
// elements whose repetition type satisfies `counts`. A prefix without a schema element adds
// nothing, and an element without a repetition type counts as REQUIRED.
template <class Count>
int32_t countLevels(const std::vector<std::string>& path, const ColumnInfo& col, Count counts) {
    int32_t n = 0;
    std::string prefix;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) prefix += '.';
        prefix += path[i];
        const SchemaElement* e = schemaElementOf(prefix, col);
        if (!e) continue;
        if (counts(e->repetition_type.value_or(FieldRepetitionType::REQUIRED))) ++n;
    }
    return n;
}

// A maximum level of 0 means the page stores no such levels: the cursor stays where it is and the
// result is all zeros. Otherwise the maximum sets the bit width of the runs. Bit-packed runs hold
// multiples of eight values, so the decoder may return more than `count`; the surplus is dropped,
// while too few is an error.
Result<std::vector<int32_t>> readLevels(ByteCursor& c, int32_t maxLevel, uint64_t count) {
    if (maxLevel <= 0) return std::vector<int32_t>(static_cast<size_t>(count), 0);
    auto v = readRLEBitPackedHybrid(c, std::nullopt, getBitWidth(static_cast<uint64_t>(maxLevel)), count);
    if (!v.ok()) return v.err();
    if (v->size() < count) return Error::New("parquet: page holds fewer levels than values");
    std::vector<int32_t> out(static_cast<size_t>(count));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int32_t>((*v)[i]);
    return out;
}

// Appends the length as four bytes, lowest first: 300 becomes 2C 01 00 00.
void putLength(std::vector<uint8_t>& out, size_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

}  // namespace

// ---- ChunkStream ----------------------------------------------------------------

ChunkStream::~ChunkStream() {
    ignoreError(Close(), "a destroyed chunk has no one to tell");
}

// A second call finds no stream and succeeds, so the destructor may follow an explicit Close.
// Bytes already buffered stay readable, but fill fetches no more.
Error ChunkStream::Close() {
    if (!rc_) return {};
    Error err = rc_->Close();
    rc_.reset();
    return err;
}

// Reads until `want` unread bytes are buffered, the chunk is used up, or the stream fails. The
// error is kept in readErr_, so later calls return it again without touching the stream.
Error ChunkStream::fill(size_t want) {
    int empty = 0;
    while (buf_.size() - pos_ < want && remaining_ > 0 && rc_ && !readErr_) {
        // Consumed bytes are dropped before each read, which keeps the buffer from growing to the
        // size of the chunk. This moves the unread bytes, so spans from an earlier Peek become
        // invalid.
        if (pos_ > 0) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
            pos_ = 0;
        }
        size_t step = std::min<uint64_t>(kChunkReadStep, static_cast<uint64_t>(remaining_));
        size_t old = buf_.size();
        // The buffer grows by the full step to give the read somewhere to write, then shrinks to
        // what actually came.
        buf_.resize(old + step);
        io::ReadResult r = rc_->Read(std::span<uint8_t>(buf_.data() + old, step));
        buf_.resize(old + r.n);
        remaining_ -= static_cast<int64_t>(r.n);
        if (r.err) {
            // A stream that ends early ends the chunk there.
            if (r.err == io::ErrEOF) {
                // With nothing remaining, Left() counts just the buffered bytes, and callers see
                // the true end.
                remaining_ = 0;
            } else {
                readErr_ = r.err;
            }
        } else if (r.n == 0 && ++empty >= kMaxEmptyReads) {
            readErr_ = io::ErrNoProgress;
        }
    }
    return readErr_;
}

// A stream error is reported only if it leaves fewer than `n` bytes; data that arrived before the
// failure is still served. The span may be longer than `n`, or shorter at the end of the chunk,
// and holds until the next Peek or ReadFull.
Result<std::span<const uint8_t>> ChunkStream::Peek(size_t n) {
    Error err = fill(n);
    if (err && buf_.size() - pos_ < n) return err;
    return std::span<const uint8_t>(buf_.data() + pos_, buf_.size() - pos_);
}

// Moves only within buffered bytes and fetches nothing, so the bytes to skip must have been peeked
// before.
void ChunkStream::Skip(size_t n) {
    pos_ += std::min(n, buf_.size() - pos_);
}

Result<std::vector<uint8_t>> ChunkStream::ReadFull(size_t n) {
    // A length beyond the chunk is refused before anything is fetched or allocated for it. The
    // size check after Peek covers a stream that ended earlier than the chunk's stated length.
    if (n > Left()) return io::ErrUnexpectedEOF;
    auto span = Peek(n);
    if (!span.ok()) return span.err();
    if (span->size() < n) return io::ErrUnexpectedEOF;
    std::vector<uint8_t> out(span->begin(), span->begin() + static_cast<std::ptrdiff_t>(n));
    Skip(n);
    return out;
}

// ---- levels and pages -------------------------------------------------------------

std::string columnPath(const std::vector<std::string>& parts) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) s += '.';
        s += parts[i];
    }
    return s;
}

// Both OPTIONAL and REPEATED elements add a definition level. With "a" OPTIONAL and "a.b"
// REPEATED, both mapped, the result is 2, while getMaxRepLevel gives 1.
int32_t getMaxDefLevel(const std::vector<std::string>& path, const ColumnInfo& col) {
    return countLevels(path, col, [](FieldRepetitionType t) { return t != FieldRepetitionType::REQUIRED; });
}

int32_t getMaxRepLevel(const std::vector<std::string>& path, const ColumnInfo& col) {
    return countLevels(path, col, [](FieldRepetitionType t) { return t == FieldRepetitionType::REPEATED; });
}

// In a version-2 page the level sections stand uncompressed before the values, so they are read
// apart and only the rest is decompressed. Each section then gets the four-byte length that
// version-1 levels carry: 6 bytes of definition levels and 100 bytes of values become 4 + 6 + 100
// = 110 bytes.
Result<std::vector<uint8_t>> readPageBytes(ChunkStream& chunk, const PageHeader& h, CompressionCodec codec) {
    if (h.compressed_page_size < 0) return Error::New("parquet: negative page size");
    if (static_cast<uint64_t>(h.compressed_page_size) > kMaxPageSize) return Error::New("parquet: page too large");
    size_t total = static_cast<size_t>(h.compressed_page_size);
    size_t repLen = 0, defLen = 0;
    bool compressed = true;
    if (h.type == PageType::DATA_PAGE_V2 && h.data_page_header_v2) {
        const auto& v2 = *h.data_page_header_v2;
        if (v2.repetition_levels_byte_length < 0 || v2.definition_levels_byte_length < 0) {
            return Error::New("parquet: negative level section length");
        }
        repLen = static_cast<size_t>(v2.repetition_levels_byte_length);
        defLen = static_cast<size_t>(v2.definition_levels_byte_length);
        // Both lengths are non-negative 32-bit values here, so the sum cannot wrap, and this check
        // keeps the subtraction for the value section from going below zero.
        if (repLen + defLen > total) return Error::New("parquet: level sections longer than the page");
        // A writer may store a version-2 page as it is when compressing did not pay.
        compressed = v2.is_compressed;
    }
    auto rep = chunk.ReadFull(repLen);
    if (!rep.ok()) return rep.err();
    auto def = chunk.ReadFull(defLen);
    if (!def.ok()) return def.err();
    auto raw = chunk.ReadFull(total - repLen - defLen);
    if (!raw.ok()) return raw.err();
    Result<std::vector<uint8_t>> data = compressed ? uncompress(codec, *raw) : std::move(*raw);
    if (!data.ok()) return data.err();
    if (repLen == 0 && defLen == 0) return data;
    std::vector<uint8_t> out;
    out.reserve(8 + repLen + defLen + data->size());
    // An empty section gets no length prefix, matching readLevels, which consumes nothing when the
    // maximum level is 0.
    if (repLen) {
        putLength(out, repLen);
        out.insert(out.end(), rep->begin(), rep->end());
    }
    if (defLen) {
        putLength(out, defLen);
        out.insert(out.end(), def->begin(), def->end());
    }
    out.insert(out.end(), data->begin(), data->end());
    return out;
}

// Reads repetition levels, definition levels and values in that order from one cursor, replaces
// dictionary indices by their entries, checks the types, and spreads the values over the slots.
Result<Table> decodeDataPage(std::span<const uint8_t> bytes, const PageHeader& h, const ColumnInfo& col,
                             const Table* dict) {
    int32_t numValues;
    Encoding encoding;
    if (h.type == PageType::DATA_PAGE_V2) {
        if (!h.data_page_header_v2) return Error::New("parquet: page without its data page header");
        numValues = h.data_page_header_v2->num_values;
        encoding = h.data_page_header_v2->encoding;
    } else {
        if (!h.data_page_header) return Error::New("parquet: page without its data page header");
        numValues = h.data_page_header->num_values;
        encoding = h.data_page_header->encoding;
    }
    if (numValues < 0 || static_cast<uint64_t>(numValues) > kMaxPageValues) {
        return Error::New("parquet: invalid number of values " + std::to_string(numValues));
    }
    // Column::read takes the first value of a fresh table without testing for an empty one, so a
    // page without values must not get through.
    if (numValues == 0) return Error::New("parquet: data page without values");
    const ColumnMetaData& meta = *col.Meta;
    const SchemaElement* elem = schemaElementOf(columnPath(meta.path_in_schema), col);
    if (!elem) return errNotInSchema;

    Table t;
    t.Path = meta.path_in_schema;
    t.Type = meta.type;
    t.RepetitionType = elem->repetition_type.value_or(FieldRepetitionType::REQUIRED);
    t.MaxDefinitionLevel = getMaxDefLevel(t.Path, col);
    t.MaxRepetitionLevel = getMaxRepLevel(t.Path, col);
    t.ConvertedType = elem->converted_type;
    t.Encoding = encoding;

    auto count = static_cast<uint64_t>(numValues);
    ByteCursor c{bytes, 0};
    auto rep = readLevels(c, t.MaxRepetitionLevel, count);
    if (!rep.ok()) return rep.err();
    auto def = readLevels(c, t.MaxDefinitionLevel, count);
    if (!def.ok()) return def.err();
    uint64_t nulls = 0;
    // A slot below the maximum definition level is null and has no stored value. With maximum 1
    // and levels 1 0 1 there is one null, so two values are decoded.
    for (int32_t d : *def) nulls += d != t.MaxDefinitionLevel;

    auto values = readDataPageValues(c, encoding, meta.type, count - nulls, elem->type_length.value_or(0));
    if (!values.ok()) return values.err();
    if (values->Indices) {
        // Indices without a dictionary cannot be values of the column.
        if (!dict) return Error::New("parquet: dictionary page missing");
        // Entries are copied per slot: a long entry named often must not
        // multiply into more memory than a page may take.
        uint64_t bytes = 0;
        for (Datum& v : values->Values) {
            // A negative index turns into a huge unsigned number and fails the range check below.
            auto i = static_cast<uint64_t>(std::get<int64_t>(v));
            if (i >= dict->Values.size()) return Error::New("parquet: dictionary index out of range");
            const Datum& entry = dict->Values[static_cast<size_t>(i)];
            if (auto* s = std::get_if<std::string>(&entry)) {
                // Only strings are summed, and the limit is tested before the entry is copied.
                bytes += s->size();
                if (bytes > kMaxPageValueBytes) return Error::New("parquet: page values too large");
            }
            v = entry;
        }
    }
    for (const Datum& v : values->Values) {
        if (!holdsType(v, meta.type)) {
            return Error::New("parquet: " + EncodingName(encoding) + " values do not fit type " +
                              TypeName(meta.type));
        }
    }

    t.RepetitionLevels = std::move(*rep);
    t.DefinitionLevels = std::move(*def);
    t.Values.resize(static_cast<size_t>(count));
    size_t next = 0;
    for (size_t i = 0; i < t.Values.size(); ++i) {
        // Null slots keep the default Datum. Levels 1 0 1 with stored values A B give A, empty, B.
        if (t.DefinitionLevels[i] == t.MaxDefinitionLevel) t.Values[i] = std::move(values->Values[next++]);
    }
    return t;
}

// Dictionary pages carry no levels, so the table gets values only. A missing schema element is no
// error here; the type length is then taken as 0.
Result<Table> decodeDictionaryPage(std::span<const uint8_t> bytes, const ColumnInfo& col, int32_t numValues) {
    if (numValues < 0) return Error::New("parquet: invalid number of values " + std::to_string(numValues));
    const ColumnMetaData& meta = *col.Meta;
    const SchemaElement* elem = schemaElementOf(columnPath(meta.path_in_schema), col);
    ByteCursor c{bytes, 0};
    auto values = readValues(c, meta.type, static_cast<uint64_t>(numValues), elem ? elem->type_length.value_or(0) : 0);
    if (!values.ok()) return values.err();
    Table t;
    t.Path = meta.path_in_schema;
    t.Type = meta.type;
    t.Values = std::move(*values);
    return t;
}

Result<Page> readPage(ChunkStream& chunk, const ColumnInfo& col, const Table* dict) {
    Page p;
    // Headers come in all sizes (statistics may hold long values): decode
    // from what is buffered and fetch more while the header runs past it.
    size_t want = 1024;
    for (;;) {
        auto span = chunk.Peek(want);
        if (!span.ok()) return span.err();
        if (span->empty()) return io::ErrEOF;
        CompactReader r(*span);
        // Each attempt parses from the first header byte again, so fields left by a shortened
        // attempt are cleared.
        p.Header = PageHeader{};
        Error err = ReadPageHeader(r, p.Header);
        if (!err) {
            chunk.Skip(r.Offset());
            break;
        }
        // Only a header cut off by the buffer is worth another try, and only while the chunk has
        // bytes beyond this span.
        if (err != ErrThriftShort || span->size() >= chunk.Left()) return err;
        if (span->size() >= kMaxPageHeaderSize) return Error::New("parquet: page header too large");
        // The request must exceed what is buffered, or fill would return the same bytes and the
        // loop would not advance. After asking for 1024 and getting 3000, the next request is
        // 6000, subject to the cap.
        want = std::min<size_t>(std::max(want, span->size()) * 2, kMaxPageHeaderSize);
    }
    const PageHeader& h = p.Header;
    auto bytes = readPageBytes(chunk, h, col.Meta->codec);
    if (!bytes.ok()) return bytes.err();
    switch (h.type) {
    case PageType::DATA_PAGE:
    case PageType::DATA_PAGE_V2: {
        auto t = decodeDataPage(*bytes, h, col, dict);
        if (!t.ok()) return t.err();
        p.DataTable = std::move(*t);
        return p;
    }
    case PageType::DICTIONARY_PAGE: {
        if (!h.dictionary_page_header) return Error::New("parquet: page without its dictionary page header");
        auto t = decodeDictionaryPage(*bytes, col, h.dictionary_page_header->num_values);
        if (!t.ok()) return t.err();
        p.DataTable = std::move(*t);
        return p;
    }
    case PageType::INDEX_PAGE:
        return Error::New("page type " + PageTypeName(h.type) + " is not supported");
    }
    // The type number comes from the file, so it may match none of the cases.
    return Error::New("unknown page type " + PageTypeName(h.type));
}

}  // namespace vorex::parquet
