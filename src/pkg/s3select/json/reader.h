// The JSON reader of S3 Select: decodes the stream as a sequence of JSON
// values (one object per line, or one document over many lines; both types
// read alike) and hands out each top-level value as one record. Objects keep
// their key order and repeated keys; numbers become doubles.
//
// The values are decoded on demand in the request's task, one at a time:
// only the current value is held, and at most maxRecordSize bytes of input
// go into one value (OverMaxRecordSize beyond), nested at most maxDepth deep.
//
// Thread safety: a reader is used by the request's task only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/io.h"
#include "pkg/s3select/json/args.h"
#include "pkg/s3select/json/record.h"
#include "pkg/s3select/record_reader.h"

namespace vorex::json {

// The deepest nesting of arrays and objects accepted in the input.
inline constexpr int maxDepth = 512;

class Reader final : public s3select::recordReader {
public:
    // Takes the stream (owned); never fails.
    Reader(std::unique_ptr<io::ReadCloser> rc, const ReaderArgs& args);

    // The next top-level value: an object as its pairs, anything else under
    // the key "_1". io::ErrEOF at the end; JSONParsingError for input that is
    // not JSON (after the values before it); OverMaxRecordSize.
    Result<sql::Record*> Read() override;
    Error Close() override;

private:
    // Byte access with refill; 0 with `eof_` at the end of the input.
    bool more();
    int peek() { return (pos_ < end_ || more()) ? buf_[pos_] : -1; }
    int next();
    void skipSpace();
    Error syntax(std::string_view what);
    Error value(sql::JSONValue& out, int depth);
    Error object(sql::KVS& out, int depth);
    Error string(std::string& out);
    Error number(sql::JSONValue& out);
    Error literal(std::string_view word);

    ReaderArgs args_;
    std::unique_ptr<io::ReadCloser> readCloser_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    Error srcErr_;
    Error err_;           // the first failure; every later Read returns it
    size_t valueBytes_ = 0;  // input bytes taken by the current value
    int64_t offset_ = 0;  // input bytes taken before buf_
    Record record_;
};

// JSONParsingError with `cause`.
Error errJSONParsing(Error cause);

}  // namespace vorex::json
