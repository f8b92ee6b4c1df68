// The CSV reader of S3 Select: turns the decompressed object stream into
// records. A record delimiter other than a newline is rewritten into
// newlines in front of the parser (recordReader), so the parser only ever
// sees newlines as record ends.
//
// Thread safety: a reader is used by the request's task only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "pkg/s3select/csv/args.h"
#include "pkg/s3select/csv/record.h"
#include "pkg/s3select/record_reader.h"

namespace vorex::csv {

// Replaces the record delimiter of the source (borrowed) by newlines.
class recordReader final : public io::Reader {
public:
    recordReader(io::Reader& source, std::string recordDelimiter)
        : reader_(&source), recordDelimiter_(std::move(recordDelimiter)) {}
    // A failure of the source (its end included) is returned with no bytes;
    // bytes already rewritten are kept for the next call in that case only
    // when they were not yet counted.
    io::ReadResult Read(std::span<uint8_t> p) override;

private:
    io::Reader* reader_;
    std::string recordDelimiter_;
    uint8_t oneByte_ = 0;
    bool useOneByte_ = false;
};

// Parses CSV lines: fields split at the field delimiter, double-quoted fields
// (lazy quoting), comment and empty lines skipped, CRLF taken as LF.
class parser {
public:
    parser(io::Reader& source, char comma, char comment);
    // Reads the next record: `fields` is its fields' bytes, each but the
    // last followed by one separator byte, and `ends` where each field ends
    // in it. A line without quotes is split where it lies in the read buffer
    // (`fields` views it until the next Read); a quoted one is unquoted into
    // `buf`, which `fields` then views. io::ErrEOF at the end,
    // errInvalidDelim for a delimiter the parser cannot use,
    // OverMaxRecordSize for a record longer than maxRecordSize, or the
    // source's error.
    Error Read(std::string& buf, std::string_view& fields, std::vector<uint32_t>& ends);

private:
    // The next line with its "\n" (CRLF made LF; none at the end of the
    // input); ErrEOF with an empty line at the end.
    Error readLine(std::string_view& line);
    Error fill();

    io::Reader* src_;
    const char comma_;
    const char comment_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    Error srcErr_;
    std::string lineBuf_;   // a line that spans refills
    size_t recordBytes_ = 0;
};

class Reader final : public s3select::recordReader {
public:
    // Opens the reader over `rc` (owned); with a header ("use", "ignore")
    // reads the first record at once: io::ErrEOF for an empty input, else
    // CSVParsingError. On failure `rc` is not closed (the caller closes it).
    static Result<std::unique_ptr<Reader>> New(std::unique_ptr<io::ReadCloser>& rc, const ReaderArgs& args);

    Result<sql::Record*> Read() override;
    Error Close() override;

private:
    Reader(std::unique_ptr<io::ReadCloser> rc, const ReaderArgs& args);

    ReaderArgs args_;
    std::unique_ptr<io::ReadCloser> readCloser_;
    csv::recordReader delimiterReader_;
    parser csvReader_;
    std::shared_ptr<const columnSet> columnNames_;  // the header's names with "use"
    std::shared_ptr<const columnSet> positional_;   // _1 ... _n of the last field count
    Record record_;
};

// CSVParsingError with `cause`.
Error errCSVParsing(Error cause);

}  // namespace vorex::csv
