/*
 * Reads Parquet's file metadata and page headers from a CompactReader into plain structs. Each
 * structure has one function that hands `readStruct` its required field ids and a switch from
 * field id to member. The switch reads through a Fields object bound to the field at hand, and
 * nested structures call the next function down, from file to row group to column chunk. A field
 * must be consumed in full, read or skipped, because the next one starts right behind it. Errors
 * go straight up and may leave the target partly filled.
 */
#include "parquet/metadata.h"

#include <array>

namespace vorex::parquet {

namespace {

// One structure's fields: each reader checks the wire type and skips a value
// of another type, as a generated reader does.
class Fields {
public:
    // Made anew for each field: `t` is the wire type from that field's header, and the reader
    // stands at its value. One call of a read method or of `skip` consumes it.
    Fields(CompactReader& r, TType t) : r_(r), t_(t) {}

    // Int may be an enum: the number is cast unchecked, so a value with no enumerator survives,
    // and `enumName` prints it as a number.
    template <class Int>
    Error i32(Int& out) {
        if (t_ != TType::I32) return r_.Skip(t_);
        auto v = r_.ReadI32();
        if (!v.ok()) return v.err();
        out = static_cast<Int>(*v);
        return {};
    }
    // The optional is set only if an i32 really came: a value of another type is skipped without
    // error and must not show up as a present 0.
    template <class Int>
    Error i32(std::optional<Int>& out) {
        Int v{};
        bool had = t_ == TType::I32;
        if (Error err = i32(v)) return err;
        if (had) out = v;
        return {};
    }
    Error i64(int64_t& out) {
        if (t_ != TType::I64) return r_.Skip(t_);
        auto v = r_.ReadI64();
        if (!v.ok()) return v.err();
        out = *v;
        return {};
    }
    Error i64(std::optional<int64_t>& out) {
        int64_t v = 0;
        bool had = t_ == TType::I64;
        if (Error err = i64(v)) return err;
        if (had) out = v;
        return {};
    }
    Error str(std::string& out) {
        if (t_ != TType::Binary) return r_.Skip(t_);
        auto v = r_.ReadBinary();
        if (!v.ok()) return v.err();
        out = std::move(*v);
        return {};
    }
    // A boolean field has no bytes of its own: the compact protocol puts its value into the type
    // in the field header, so nothing is read here.
    Error boolean(bool& out) {
        if (t_ != TType::BoolTrue && t_ != TType::BoolFalse) return r_.Skip(t_);
        out = t_ == TType::BoolTrue;
        return {};
    }
    // Appends the elements to `out`. `one` has to read an element from the reader itself, since
    // Fields knows the type of the list and not of its elements. An element is added only after it
    // was read without error.
    template <class Elem, class Fn>
    Error list(std::vector<Elem>& out, TType want, Fn&& one) {
        if (t_ != TType::List && t_ != TType::Set) return r_.Skip(t_);
        return r_.ReadList([&](TType et) -> Error {
            // Elements of another type are passed over one by one, so they add nothing and the
            // reader still ends up behind the list.
            if (et != want) return r_.Skip(et);
            Elem e{};
            if (Error err = one(e)) return err;
            out.push_back(std::move(e));
            return {};
        });
    }
    bool is(TType want) const { return t_ == want; }
    Error skip() { return r_.Skip(t_); }

private:
    CompactReader& r_;
    TType t_;
};

// Reads a structure whose field readers are in `field`; fails when a field
// whose id is in `required` did not come (with its name from `names`).
template <class Fn>
Error readStruct(CompactReader& r, std::string_view structName, std::initializer_list<std::pair<int, const char*>> required,
                 Fn&& field) {
    // One bit per field id; ids in `required` must therefore lie between 1 and 63.
    uint64_t seen = 0;
    Error err = r.ReadStruct([&](int16_t id, TType t) -> Error {
        // Ids come from the data and may be negative or large, and shifting by them would be
        // undefined. The bit records that the id came, even if its reader then skips a value of
        // the wrong type.
        if (id > 0 && id < 64) seen |= uint64_t{1} << id;
        Fields f(r, t);
        return field(id, f);
    });
    if (err) return err;
    // Checked after the whole structure, as fields may come in any order; a read error is reported
    // first.
    for (const auto& [id, name] : required) {
        if ((seen & (uint64_t{1} << id)) == 0) {
            return Error::New("thrift: required field " + std::string(name) + " of " + std::string(structName) +
                              " is not set");
        }
    }
    return {};
}

Error readSchemaElement(CompactReader& r, SchemaElement& e) {
    return readStruct(r, "SchemaElement", {{4, "name"}}, [&](int16_t id, Fields& f) -> Error {
        switch (id) {
        case 1: return f.i32(e.type);
        case 2: return f.i32(e.type_length);
        case 3: return f.i32(e.repetition_type);
        case 4: return f.str(e.name);
        case 5: return f.i32(e.num_children);
        case 6: return f.i32(e.converted_type);
        default: return f.skip();
        }
    });
}

// Field 8 and those above 11 are read past without being stored; the index and dictionary offsets
// (10 and 11) may be absent without an error.
Error readColumnMetaData(CompactReader& r, ColumnMetaData& m) {
    return readStruct(r, "ColumnMetaData",
                      {{1, "type"}, {2, "encodings"}, {3, "path_in_schema"}, {4, "codec"}, {5, "num_values"},
                       {6, "total_uncompressed_size"}, {7, "total_compressed_size"}, {9, "data_page_offset"}},
                      [&](int16_t id, Fields& f) -> Error {
                          switch (id) {
                          case 1: return f.i32(m.type);
                          case 2:
                              // Reads with `r` directly: `f` is bound to the list's type, while
                              // `list` has already made sure that the element is an i32.
                              return f.list(m.encodings, TType::I32, [&](Encoding& e) {
                                  auto v = r.ReadI32();
                                  if (!v.ok()) return v.err();
                                  e = static_cast<Encoding>(*v);
                                  return Error{};
                              });
                          case 3:
                              return f.list(m.path_in_schema, TType::Binary, [&](std::string& s) {
                                  auto v = r.ReadBinary();
                                  if (!v.ok()) return v.err();
                                  s = std::move(*v);
                                  return Error{};
                              });
                          case 4: return f.i32(m.codec);
                          case 5: return f.i64(m.num_values);
                          case 6: return f.i64(m.total_uncompressed_size);
                          case 7: return f.i64(m.total_compressed_size);
                          case 9: return f.i64(m.data_page_offset);
                          case 10: return f.i64(m.index_page_offset);
                          case 11: return f.i64(m.dictionary_page_offset);
                          default: return f.skip();
                          }
                      });
}

// The metadata is not in the required list, so a chunk without it passes and leaves meta_data as
// it was; success here is no proof that it came.
Error readColumnChunk(CompactReader& r, ColumnChunk& c) {
    return readStruct(r, "ColumnChunk", {{2, "file_offset"}}, [&](int16_t id, Fields& f) -> Error {
        switch (id) {
        case 1: return f.str(c.file_path);
        case 2: return f.i64(c.file_offset);
        case 3:
            // `readColumnMetaData` starts with a field header at once, so a value of another type
            // has to be turned away first.
            if (!f.is(TType::Struct)) return f.skip();
            return readColumnMetaData(r, c.meta_data);
        default: return f.skip();
        }
    });
}

Error readRowGroup(CompactReader& r, RowGroup& g) {
    return readStruct(r, "RowGroup", {{1, "columns"}, {2, "total_byte_size"}, {3, "num_rows"}},
                      [&](int16_t id, Fields& f) -> Error {
                          switch (id) {
                          case 1:
                              return f.list(g.columns, TType::Struct,
                                            [&](ColumnChunk& c) { return readColumnChunk(r, c); });
                          case 2: return f.i64(g.total_byte_size);
                          case 3: return f.i64(g.num_rows);
                          default: return f.skip();
                          }
                      });
}

Error readDataPageHeader(CompactReader& r, DataPageHeader& h) {
    return readStruct(r, "DataPageHeader",
                      {{1, "num_values"}, {2, "encoding"}, {3, "definition_level_encoding"},
                       {4, "repetition_level_encoding"}},
                      [&](int16_t id, Fields& f) -> Error {
                          switch (id) {
                          case 1: return f.i32(h.num_values);
                          case 2: return f.i32(h.encoding);
                          case 3: return f.i32(h.definition_level_encoding);
                          case 4: return f.i32(h.repetition_level_encoding);
                          default: return f.skip();
                          }
                      });
}

Error readDictionaryPageHeader(CompactReader& r, DictionaryPageHeader& h) {
    return readStruct(r, "DictionaryPageHeader", {{1, "num_values"}, {2, "encoding"}},
                      [&](int16_t id, Fields& f) -> Error {
                          switch (id) {
                          case 1: return f.i32(h.num_values);
                          case 2: return f.i32(h.encoding);
                          // `f.boolean` leaves `b` alone and reports no error for another type, so
                          // `had` decides whether is_sorted is set.
                          case 3: {
                              bool b = false;
                              bool had = f.is(TType::BoolTrue) || f.is(TType::BoolFalse);
                              if (Error err = f.boolean(b)) return err;
                              if (had) h.is_sorted = b;
                              return {};
                          }
                          default: return f.skip();
                          }
                      });
}

Error readDataPageHeaderV2(CompactReader& r, DataPageHeaderV2& h) {
    return readStruct(r, "DataPageHeaderV2",
                      {{1, "num_values"}, {2, "num_nulls"}, {3, "num_rows"}, {4, "encoding"},
                       {5, "definition_levels_byte_length"}, {6, "repetition_levels_byte_length"}},
                      [&](int16_t id, Fields& f) -> Error {
                          switch (id) {
                          case 1: return f.i32(h.num_values);
                          case 2: return f.i32(h.num_nulls);
                          case 3: return f.i32(h.num_rows);
                          case 4: return f.i32(h.encoding);
                          case 5: return f.i32(h.definition_levels_byte_length);
                          case 6: return f.i32(h.repetition_levels_byte_length);
                          // Not required: when the field is absent, is_compressed keeps the value
                          // that `h` came with.
                          case 7: return f.boolean(h.is_compressed);
                          default: return f.skip();
                          }
                      });
}

// Looks the number up in a table whose order must match the enum's values. A file can hold any
// number, so one outside the table, negative ones included, is given in decimal: 12 among the 10
// encodings gives "12".
template <class T, size_t N>
std::string enumName(const std::array<const char*, N>& names, T v) {
    auto i = static_cast<int32_t>(v);
    if (i >= 0 && static_cast<size_t>(i) < N) return names[static_cast<size_t>(i)];
    return std::to_string(i);
}

}  // namespace

std::string TypeName(Type t) {
    static constexpr std::array<const char*, 8> names = {
        "BOOLEAN", "INT32", "INT64", "INT96", "FLOAT", "DOUBLE", "BYTE_ARRAY", "FIXED_LEN_BYTE_ARRAY"};
    return enumName(names, t);
}

std::string EncodingName(Encoding e) {
    // Position is meaning here: GROUP_VAR_INT must stay in place 1 for PLAIN_DICTIONARY to be
    // found at 2.
    static constexpr std::array<const char*, 10> names = {
        "PLAIN",         "GROUP_VAR_INT",           "PLAIN_DICTIONARY", "RLE",            "BIT_PACKED",
        "DELTA_BINARY_PACKED", "DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY", "RLE_DICTIONARY", "BYTE_STREAM_SPLIT"};
    return enumName(names, e);
}

std::string PageTypeName(PageType t) {
    static constexpr std::array<const char*, 4> names = {"DATA_PAGE", "INDEX_PAGE", "DICTIONARY_PAGE",
                                                         "DATA_PAGE_V2"};
    return enumName(names, t);
}

Error ReadFileMetaData(CompactReader& r, FileMetaData& m) {
    return readStruct(r, "FileMetaData", {{1, "version"}, {2, "schema"}, {3, "num_rows"}, {4, "row_groups"}},
                      [&](int16_t id, Fields& f) -> Error {
                          switch (id) {
                          case 1: return f.i32(m.version);
                          case 2:
                              return f.list(m.schema, TType::Struct,
                                            [&](SchemaElement& e) { return readSchemaElement(r, e); });
                          case 3: return f.i64(m.num_rows);
                          case 4:
                              return f.list(m.row_groups, TType::Struct,
                                            [&](RowGroup& g) { return readRowGroup(r, g); });
                          default: return f.skip();
                          }
                      });
}

// Success says nothing about the nested headers: none of 5, 7 and 8 is required, and their
// presence is not matched against `type`, so a caller has to test the optional it needs before
// use.
Error ReadPageHeader(CompactReader& r, PageHeader& h) {
    return readStruct(r, "PageHeader", {{1, "type"}, {2, "uncompressed_page_size"}, {3, "compressed_page_size"}},
                      [&](int16_t id, Fields& f) -> Error {
                          switch (id) {
                          case 1: return f.i32(h.type);
                          case 2: return f.i32(h.uncompressed_page_size);
                          case 3: return f.i32(h.compressed_page_size);
                          // Stored only; the checksum is not compared with the page bytes here.
                          case 4: return f.i32(h.crc);
                          case 5:
                              if (!f.is(TType::Struct)) return f.skip();
                              // emplace makes a fresh header before reading, so the optional is
                              // already set if the read then fails.
                              return readDataPageHeader(r, h.data_page_header.emplace());
                          case 7:
                              if (!f.is(TType::Struct)) return f.skip();
                              return readDictionaryPageHeader(r, h.dictionary_page_header.emplace());
                          case 8:
                              if (!f.is(TType::Struct)) return f.skip();
                              return readDataPageHeaderV2(r, h.data_page_header_v2.emplace());
                          default: return f.skip();
                          }
                      });
}

}  // namespace vorex::parquet
