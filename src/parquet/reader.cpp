/*
 * Hands out the rows of a Parquet file as records, fetching byte ranges through a caller-supplied
 * function. New loads the metadata; Read then opens the selected columns of the current row group,
 * takes one value from each per row, and closes them once the group's row count is reached. Each
 * Column loads its pages on demand and keeps the latest dictionary page for the data pages after
 * it. Columns point into the reader's metadata and index map, so both must stay in place while
 * columns are open. A column that ends early or is damaged yields empty values, and the other
 * columns go on.
 */
#include "parquet/reader.h"

#include <charconv>

#include "parquet/thrift_compact.h"

namespace vorex::parquet {

namespace {

// Bytes asked of the metadata's stream per read: what a claimed length
// makes the reader allocate before the bytes have come.
constexpr size_t kMetadataReadStep = 1 << 20;

std::string datumText(const Datum& d) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "<nil>"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(int32_t i) const { return std::to_string(i); }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(float f) const {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, f);
            // to_chars writes the shortest text that reads back as the same number and adds no
            // terminator, so the end comes from r.ptr.
            return std::string(buf, r.ptr);
        }
        std::string operator()(double f) const {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, f);
            return std::string(buf, r.ptr);
        }
        std::string operator()(const std::string& s) const {
            std::string out = "[";
            for (size_t i = 0; i < s.size(); ++i) {
                if (i) out += ' ';
                // Strings are shown as byte numbers, "AB" as [65 66]. The cast keeps bytes above
                // 127 positive where char is signed.
                out += std::to_string(static_cast<uint8_t>(s[i]));
            }
            return out + "]";
        }
    };
    return std::visit(Visitor{}, d);
}

}  // namespace

// ---- Record -------------------------------------------------------------------

std::optional<Value> Record::Get(const std::string& name) const {
    // No result means the record has no such column; a column that has run out still returns a
    // Value, with an empty Datum.
    auto it = nameValueMap_.find(name);
    if (it == nameValueMap_.end()) return std::nullopt;
    return it->second;
}

// Follows the order of the schema elements. Names without a value in this record, such as columns
// that were not selected, are passed over, and a false from `fn` stops the walk.
void Record::Range(const std::function<bool(const std::string& name, const Value& v)>& fn) const {
    for (const std::string& name : *nameList_) {
        auto it = nameValueMap_.find(name);
        if (it == nameValueMap_.end()) continue;
        if (!fn(name, it->second)) return;
    }
}

// Gives, for example, map[a:{1 INT32} b:{<nil> DOUBLE}].
std::string Record::String() const {
    std::string out = "map[";
    bool first = true;
    Range([&](const std::string& name, const Value& v) {
        if (!first) out += ' ';
        first = false;
        out += name + ":{" + datumText(v.V) + " " + TypeName(v.Type) + "}";
        return true;
    });
    return out + "]";
}

// ---- footer and metadata ------------------------------------------------------

Result<uint32_t> footerSize(const GetReaderFunc& getReaderFunc) {
    // A Parquet file ends with a four-byte metadata length and a four-byte magic. The negative
    // offset counts from the end of the file, so this range is the length alone.
    auto rc = getReaderFunc(-8, 4);
    if (!rc.ok()) return rc.err();
    uint8_t buf[4];
    io::ReadResult r = io::ReadFull(**rc, buf);
    ignoreError((*rc)->Close(), "the bytes read decide; closing after them changes nothing");
    if (r.err) return r.err;
    // Lowest byte first: 10 02 00 00 is 528. Widening before the shift keeps the top byte out of a
    // signed int's sign bit.
    return static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 | static_cast<uint32_t>(buf[2]) << 16 |
           static_cast<uint32_t>(buf[3]) << 24;
}

Result<FileMetaData> fileMetadata(const GetReaderFunc& getReaderFunc) {
    auto size = footerSize(getReaderFunc);
    if (!size.ok()) return size.err();
    // The metadata sits right before the eight closing bytes: a size of 500 asks for 500 bytes at
    // offset -508. The sum is done in 64 bits because the size may use all 32 and the result is
    // negated.
    auto rc = getReaderFunc(-(static_cast<int64_t>(*size) + 8), *size);
    if (!rc.ok()) return rc.err();
    // Read what the stream gives, up to the length, growing as bytes come.
    std::vector<uint8_t> bytes;
    Error readErr;
    while (bytes.size() < *size) {
        size_t old = bytes.size();
        size_t step = std::min<size_t>(kMetadataReadStep, *size - old);
        bytes.resize(old + step);
        io::ReadResult r = io::ReadFull(**rc, std::span<uint8_t>(bytes.data() + old, step));
        bytes.resize(old + r.n);
        if (r.err) {
            // A stream that ends early is not an error yet; the decoder decides whether the bytes
            // that came are enough, and a shortage is then reported as io::ErrUnexpectedEOF.
            if (r.err != io::ErrEOF && r.err != io::ErrUnexpectedEOF) readErr = r.err;
            break;
        }
    }
    ignoreError((*rc)->Close(), "the bytes read decide; closing after them changes nothing");
    if (readErr) return readErr;
    CompactReader r(bytes);
    FileMetaData meta;
    if (Error err = ReadFileMetaData(r, meta)) {
        return err == ErrThriftShort ? io::ErrUnexpectedEOF : err;
    }
    return meta;
}

// ---- Column -------------------------------------------------------------------

class Reader::Column {
public:
    Column(std::string name, const ColumnMetaData* meta, const std::vector<SchemaElement>* schema,
           const std::map<std::string, size_t>* nameIndexMap, std::unique_ptr<ChunkStream> chunk)
        : name_(std::move(name)), metadata_(meta), info_{meta, nameIndexMap, schema}, chunk_(std::move(chunk)) {
        // Without a chunk the column counts as ended from the start and gives an empty value for
        // each row.
        endOfValues_ = chunk_ == nullptr;
    }

    const std::string& Name() const { return name_; }

    // Never fails: after the column has ended it keeps returning an empty Datum with the column's
    // type. Once readPage returns, either a table is loaded or endOfValues_ is set.
    Value read() {
        if (!dataTable_) {
            readPage();
            valueIndex_ = 0;
        }
        if (endOfValues_) return Value{Datum{}, metadata_->type};
        // The value is moved out, so each slot can be read once. After the last one the table is
        // dropped, which makes the next call load a page.
        Value v{std::move(dataTable_->Values[valueIndex_++]), metadata_->type};
        if (valueIndex_ >= dataTable_->Values.size()) dataTable_.reset();
        return v;
    }

private:
    // Loads pages until a data page arrives. Dictionary pages on the way replace dictPage_, which
    // stays for all later pages of the chunk.
    void readPage() {
        while (!endOfValues_) {
            // The qualifier is needed because this member function hides the free function of the
            // same name.
            auto p = parquet::readPage(*chunk_, info_, dictPage_ ? &*dictPage_ : nullptr);
            if (!p.ok()) {
                // A damaged or ended chunk ends the column; the rows go on.
                endOfValues_ = true;
                ignoreError(chunk_->Close(), "the column has ended either way");
                return;
            }
            if (p->Header.type == PageType::DICTIONARY_PAGE) {
                dictPage_ = std::move(p->DataTable);
                continue;
            }
            Table t;
            t.Type = metadata_->type;
            t.Path = metadata_->path_in_schema;
            std::vector<Table> pages;
            pages.push_back(std::move(p->DataTable));
            t.Merge(std::move(pages));
            dataTable_ = std::move(t);
            return;
        }
    }

    std::string name_;
    bool endOfValues_ = false;
    size_t valueIndex_ = 0;
    const ColumnMetaData* metadata_;
    ColumnInfo info_;
    std::optional<Table> dictPage_;
    std::optional<Table> dataTable_;
    std::unique_ptr<ChunkStream> chunk_;
};

// ---- Reader -------------------------------------------------------------------

Reader::~Reader() {
    ignoreError(Close(), "Close never fails");
}

// Without `columnNames` every column is read; an empty set selects none. Names are compared with
// the full dotted column path. The name list is held by a shared pointer, so the records can use
// one list between them.
Result<std::unique_ptr<Reader>> Reader::New(GetReaderFunc getReaderFunc,
                                            std::optional<std::set<std::string>> columnNames) {
    auto meta = fileMetadata(getReaderFunc);
    if (!meta.ok()) return meta.err();
    std::unique_ptr<Reader> r(new Reader());
    r->getReaderFunc_ = std::move(getReaderFunc);
    r->meta_ = std::move(*meta);
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(r->meta_.schema.size());
    for (const SchemaElement& e : r->meta_.schema) names->push_back(e.name);
    r->nameList_ = std::move(names);
    r->columnNames_ = std::move(columnNames);
    return r;
}

Error Reader::getColumns() {
    const RowGroup& rg = meta_.row_groups[rowGroupIndex_];
    for (size_t p = 0; p < rg.columns.size(); ++p) {
        const ColumnChunk& cc = rg.columns[p];
        const ColumnMetaData& md = cc.meta_data;
        std::string path = columnPath(md.path_in_schema);
        if (columnNames_ && !columnNames_->contains(path)) continue;
        // A chunk whose data lies in another file is left out, so its column does not appear in
        // the records at all.
        if (!cc.file_path.empty()) continue;
        // The dictionary page, when there is one, precedes the data pages, so the range has to
        // start there.
        int64_t offset = md.dictionary_page_offset.value_or(md.data_page_offset);
        int64_t length = md.total_compressed_size;
        std::unique_ptr<ChunkStream> chunk;
        // A chunk that cannot lie inside the file is a damaged column, not a
        // range to ask for (a negative offset would count from the end).
        if (offset >= 0 && length > 0) {
            auto rc = getReaderFunc_(offset, length);
            if (!rc.ok()) {
                // The streams opened so far are closed here, not left behind.
                ignoreError(Close(), "Close never fails");
                return rc.err();
            }
            chunk = std::make_unique<ChunkStream>(std::move(*rc), length);
        }
        // Element 0 of the schema is the root, so in a flat schema the column at position 0
        // belongs to element 1.
        nameIndexMap_[path] = p + 1;
        columns_[path] = std::make_unique<Column>(path, &md, &meta_.schema, &nameIndexMap_, std::move(chunk));
    }
    return {};
}

Result<Record> Reader::Read() {
    for (;;) {
        if (rowGroupIndex_ >= meta_.row_groups.size()) return io::ErrEOF;
        if (!columnsOpen_) {
            // On failure columnsOpen_ stays false, and the next call tries the same row group
            // again.
            if (Error err = getColumns()) return err;
            columnsOpen_ = true;
            rowIndex_ = 0;
        }
        // The row count in the metadata decides when a group ends, not the length of its columns.
        // A group without rows is passed over by the same test.
        if (rowIndex_ >= meta_.row_groups[rowGroupIndex_].num_rows) {
            ignoreError(Close(), "Close never fails");
            ++rowGroupIndex_;
            continue;
        }
        Record rec(nameList_);
        // Every open column advances by one value per record, which keeps the columns in step.
        for (auto& [path, col] : columns_) rec.Set(path, col->read());
        ++rowIndex_;
        return rec;
    }
}

// Destroying the columns closes their streams. The row group index is kept, so a Read after Close
// starts the current group again from its first row.
Error Reader::Close() {
    columns_.clear();
    nameIndexMap_.clear();
    columnsOpen_ = false;
    rowIndex_ = 0;
    return {};
}

}  // namespace vorex::parquet
