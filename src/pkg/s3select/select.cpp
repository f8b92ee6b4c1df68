/*
 * Decodes a select request from XML, opens the object in the requested input format and streams
 * the resulting rows back as messages. NewS3Select bounds and parses the body, and UnmarshalXML
 * fills in the arguments and parses the SQL statement. Open builds the chain of object stream,
 * progressReader and CSV or JSON reader, or gives the callback to the Parquet reader. Evaluate
 * pulls records through the statement into a messageWriter; it uses statement_ and recordReader_
 * unchecked, so decoding and Open must have succeeded first. Errors before Evaluate are returned,
 * while its own go into the answer.
 */
#include "pkg/s3select/select.h"

#include <pugixml.hpp>

#include "base/strings.h"
#include "base/xml.h"
#include "pkg/s3select/csv/reader.h"
#include "pkg/s3select/json/reader.h"
#include "pkg/s3select/progress_reader.h"
#include "pkg/s3select/select_errors.h"
#include "pkg/s3select/sql/statement.h"

namespace vorex::s3select {

namespace {

// A failure inside a serialization element: the front's own errors pass,
// anything else is a malformed document.
Error asMalformed(Error err) {
    if (err.As<s3Error>()) return err;
    return errMalformedXML(std::move(err));
}

Result<std::string> decodeCompressionType(const pugi::xml_node& node) {
    // Lower-casing comes first, so "GZIP" and "gzip" give the same value; an element without text
    // counts as "none".
    std::string v = ToLower(XMLCharData(node));
    if (v.empty()) return std::string("none");
    if (v != "none" && v != "gzip" && v != "bzip2") {
        return errInvalidCompressionFormat(Error::New("invalid compression format '" + v + "'"));
    }
    return v;
}

}  // namespace

// Decodes into a local that is assigned to *this last, so a failure leaves the object unchanged.
// Elements with other names are skipped.
Error InputSerialization::UnmarshalXML(const pugi::xml_node& node) {
    InputSerialization in;
    bool csvSeen = false, jsonSeen = false;
    for (auto c : node.children()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view name = XMLLocalName(c);
        if (name == "CompressionType") {
            Result<std::string> ct = decodeCompressionType(c);
            if (!ct.ok()) return errMalformedXML(ct.err());
            in.CompressionType = *ct;
        } else if (name == "CSV") {
            if (Error err = in.CSVArgs.UnmarshalXML(c)) return errMalformedXML(err);
            csvSeen = true;
        } else if (name == "JSON") {
            if (Error err = in.JSONArgs.UnmarshalXML(c)) return errMalformedXML(err);
            jsonSeen = true;
        } else if (name == "Parquet") {
            in.ParquetArgs = true;
        }
    }
    // Counts the formats instead of stopping at the first: CSV together with JSON gives 2, no
    // format gives 0, and both are refused. When the count is 1, `format` was set exactly once.
    int found = 0;
    if (csvSeen && !in.CSVArgs.IsEmpty()) {
        in.format = "csv";
        ++found;
    }
    if (jsonSeen && !in.JSONArgs.IsEmpty()) {
        in.format = "json";
        ++found;
    }
    if (in.ParquetArgs) {
        // Tested after the loop because CompressionType may stand before or after Parquet in the
        // document.
        if (in.CompressionType != "none") {
            return errInvalidRequestParameter(Error::New("CompressionType must be NONE for Parquet format"));
        }
        in.format = "parquet";
        ++found;
    }
    if (found != 1) return errInvalidDataSource({});
    in.unmarshaled = true;
    *this = std::move(in);
    return {};
}

Error OutputSerialization::UnmarshalXML(const pugi::xml_node& node) {
    OutputSerialization out;
    for (auto c : node.children()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view name = XMLLocalName(c);
        if (name == "CSV") {
            if (Error err = out.CSVArgs.UnmarshalXML(c)) return errMalformedXML(err);
        } else if (name == "JSON") {
            if (Error err = out.JSONArgs.UnmarshalXML(c)) return errMalformedXML(err);
        }
    }
    // No seen flags here: the count relies on IsEmpty being true for arguments that were never
    // decoded.
    int found = 0;
    if (!out.CSVArgs.IsEmpty()) {
        out.format = "csv";
        ++found;
    }
    if (!out.JSONArgs.IsEmpty()) {
        out.format = "json";
        ++found;
    }
    if (found != 1) {
        return errObjectSerializationConflict(
            Error::New("either CSV or JSON should be present in OutputSerialization"));
    }
    out.unmarshaled = true;
    *this = std::move(out);
    return {};
}

S3Select::S3Select() = default;
S3Select::~S3Select() = default;
S3Select::S3Select(S3Select&&) noexcept = default;
S3Select& S3Select::operator=(S3Select&&) noexcept = default;

// Collects everything in `parsed` and moves it into *this only once the SQL text has parsed, so an
// error leaves the request as it was. A repeated Expression replaces the earlier one.
Error S3Select::UnmarshalXML(const pugi::xml_node& root) {
    std::string_view rootName = XMLLocalName(root);
    if (rootName != "SelectRequest" && rootName != "SelectObjectContentRequest") {
        return errMalformedXML(
            Error::New("expected element type <SelectRequest> but have <" + std::string(rootName) + ">"));
    }
    S3Select parsed;
    for (auto c : root.children()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view name = XMLLocalName(c);
        if (name == "Expression") {
            parsed.Expression = XMLCharData(c);
        } else if (name == "ExpressionType") {
            parsed.ExpressionType = XMLCharData(c);
        } else if (name == "InputSerialization") {
            if (Error err = parsed.Input.UnmarshalXML(c)) return asMalformed(err);
        } else if (name == "OutputSerialization") {
            if (Error err = parsed.Output.UnmarshalXML(c)) return asMalformed(err);
        } else if (name == "RequestProgress") {
            for (auto e : c.children()) {
                if (e.type() != pugi::node_element || XMLLocalName(e) != "Enabled") continue;
                Result<bool> b = csv::parseXMLBool(XMLCharData(e));
                if (!b.ok()) return errMalformedXML(b.err());
                parsed.Progress.Enabled = *b;
            }
        }
    }
    // The checks run in a fixed order after the loop: expression type, input, output, statement. A
    // request with several mistakes is answered with the first of them.
    parsed.ExpressionType = ToLower(parsed.ExpressionType);
    if (parsed.ExpressionType != "sql") {
        return errInvalidExpressionType(Error::New("invalid expression type '" + parsed.ExpressionType + "'"));
    }
    if (parsed.Input.IsEmpty()) {
        return errMissingRequiredParameter(Error::New("InputSerialization must be provided"));
    }
    if (parsed.Output.IsEmpty()) {
        return errMissingRequiredParameter(Error::New("OutputSerialization must be provided"));
    }
    auto st = sql::ParseSelectStatement(parsed.Expression);
    // Returned as it is, so an SQL error is not reported as a malformed document.
    if (!st.ok()) return st.err();
    parsed.statement_ = std::move(*st);
    *this = std::move(parsed);
    return {};
}

Result<std::unique_ptr<S3Select>> NewS3Select(io::Reader& body) {
    // One byte beyond the limit is enough to tell the cases apart: a body of exactly
    // maxSelectRequestSize bytes passes, and a longer one is refused without reading the rest.
    auto limited = io::LimitReader(body, maxSelectRequestSize + 1);
    auto data = io::ReadAll(limited);
    if (!data.ok()) return errMalformedXML(data.err());
    if (static_cast<int64_t>(data->size()) > maxSelectRequestSize) {
        return errMalformedXML(Error::New("the request document is larger than " +
                                          std::to_string(maxSelectRequestSize) + " bytes"));
    }
    pugi::xml_document doc;
    auto res = doc.load_buffer(data->data(), data->size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res) {
        return errMalformedXML(Error::New("XML syntax error at offset " + std::to_string(res.offset) + ": " +
                                          res.description()));
    }
    // Rejects deep nesting before the decoders walk the tree.
    if (XMLTooDeep(doc)) return errMalformedXML(Error::New("XML syntax error: elements nested too deeply"));
    pugi::xml_node root = doc.document_element();
    if (!root) return errMalformedXML(io::ErrEOF);
    auto s3s = std::make_unique<S3Select>();
    if (Error err = s3s->UnmarshalXML(root)) return err;
    return s3s;
}

// ---- Open, Evaluate, Close --------------------------------------------------

Error S3Select::Open(const getReaderFunc& getReader) {
    // A Parquet file keeps its metadata in a footer at the end and needs ranged reads, so its
    // reader gets the callback itself. CSV and JSON read a single stream from offset 0.
    if (Input.format == "parquet") {
        auto r = openParquetReader(getReader);
        if (!r.ok()) return r.err();
        recordReader_ = std::move(*r);
        return {};
    }
    auto rc = getReader(0, -1);
    if (!rc.ok()) return rc.err();
    std::unique_ptr<io::ReadCloser> stream = std::move(*rc);
    auto pr = progressReader::New(stream, Input.CompressionType);
    // After a failure `stream` still owns the object stream, so it is closed here; after success
    // progressReader owns it.
    if (!pr.ok()) {
        ignoreError(stream->Close(), "the open failed; its error is the answer");
        return pr.err();
    }
    // Remembers the counters before ownership moves through `input` into the record reader. The
    // plain pointer is valid only while that reader lives.
    progressReader* counters = pr->get();
    std::unique_ptr<io::ReadCloser> input = std::move(*pr);
    if (Input.format == "csv") {
        auto r = csv::Reader::New(input, Input.CSVArgs);
        // A failed New leaves `input` with this method, hence the Close. The JSON reader takes it
        // by move and has no error to return here.
        if (!r.ok()) {
            ignoreError(input->Close(), "the open failed; its error is the answer");
            return r.err();
        }
        recordReader_ = std::move(*r);
    } else {
        recordReader_ = std::make_unique<json::Reader>(std::move(input), Input.JSONArgs);
    }
    // Set last, when the record reader owns the counters, so a failed open never leaves a pointer
    // to a destroyed progressReader.
    progressReader_ = counters;
    return {};
}

std::pair<int64_t, int64_t> S3Select::getProgress() const {
    // Open sets no progressReader_ for Parquet, so both counts are -1. With progress enabled this
    // also runs on the writer's task, which the atomic counters allow.
    if (!progressReader_) return {-1, -1};
    return progressReader_->Stats();
}

namespace {

// A fresh output record for each row, reused: the row is marshalled before the next one.
struct outputRecords {
    explicit outputRecords(const std::string& format) : csv(format == "csv") {}
    sql::Record& fresh() {
        if (csv) {
            csvRecord.Reset();
            return csvRecord;
        }
        jsonRecord.Reset();
        return jsonRecord;
    }
    bool csv;
    csv::Record csvRecord;
    json::Record jsonRecord{sql::SelectObjectFormat::JSON};
};

bool isOverMaxRecordSize(const Error& err) {
    // Compares the code because errOverMaxRecordSize builds a new error on each call.
    const auto* se = err.As<sql::s3Error>();
    return se && se->ErrorCode() == "OverMaxRecordSize";
}

}  // namespace

// Runs the query to its end on the calling task and returns nothing, since failures travel in the
// answer. The answer ends through Finish or FinishWithError; if the writer's task has already
// ended, the loop just stops.
void S3Select::Evaluate(flushWriter& w, const messageTimings& timings) {
    messageWriter::progressFunc progress;
    // The lambda uses `this` from the writer's task. That task is over before this method returns,
    // because the destructor of `writer` waits for it.
    if (Progress.Enabled) progress = [this] { return getProgress(); };
    messageWriter writer(w, progress, timings);
    outputRecords outputs(Output.format);
    const bool csvOut = Output.format == "csv";
    // A single byte separates the fields, a comma when none is configured.
    const char fieldDelimiter = Output.CSVArgs.FieldDelimiter.empty() ? ',' : Output.CSVArgs.FieldDelimiter[0];
    const std::string& recordDelimiter = csvOut ? Output.CSVArgs.RecordDelimiter : Output.JSONArgs.RecordDelimiter;

    // Returns whether to go on; `failure` is set when marshalling failed.
    auto sendRecord = [&](sql::Record* rec, Error& failure) -> bool {
        // A null row has nothing to write, and the loop goes on with the next record.
        if (!rec) return true;
        Result<std::string> data = csvOut ? rec->MarshalCSV(fieldDelimiter) : rec->MarshalJSON();
        if (!data.ok()) {
            failure = data.err();
            return false;
        }
        std::string& bytes = *data;
        bytes += recordDelimiter;
        // The delimiter counts too: 1,048,575 bytes plus a one-byte delimiter make 1,048,576 and
        // pass, while one more byte ends the answer with an error.
        if (bytes.size() > maxRecordSize) {
            const Error over = errOverMaxRecordSize();
            const auto* se = over.As<sql::s3Error>();
            // Sends the error here and leaves `failure` empty, so the code after the loop does not
            // finish the writer a second time.
            ignoreError(writer.FinishWithError(se->ErrorCode(), se->ErrorMessage()), "the client has gone");
            return false;
        }
        // An Error tests true when it is set, so a writer that has ended gives false and stops the
        // loop with `failure` still empty.
        return !writer.SendRecord(io::AsBytes(bytes));
    };

    auto finish = [&] {
        auto [scanned, processed] = getProgress();
        ignoreError(writer.Finish(scanned, processed), "the client has gone");
    };

    Error failure;
    for (;;) {
        // Tested before Read, so once the limit is reached no further record is pulled from the
        // object.
        if (statement_->LimitReached()) return finish();
        Result<sql::Record*> rec = recordReader_->Read();
        if (!rec.ok()) {
            if (rec.err() != io::ErrEOF) {
                failure = rec.err();
                break;
            }
            // An aggregate has its single row only at the end of the input. The row is built even
            // if no record was read.
            if (statement_->IsAggregated()) {
                sql::Record& out = outputs.fresh();
                if (Error err = statement_->AggregateResult(out)) {
                    failure = err;
                    break;
                }
                if (!sendRecord(&out, failure)) break;
            }
            return finish();
        }
        // Applies the FROM path to the record in place, before aggregation or Eval sees it.
        // Without a path the empty Error tests false.
        if (Error err = statement_->HasFromPath() ? statement_->EvalFrom(Input.format, **rec) : Error{}) {
            failure = err;
            break;
        }
        if (statement_->IsAggregated()) {
            if (Error err = statement_->AggregateRow(**rec)) {
                failure = err;
                break;
            }
            continue;
        }
        // The returned pointer is what gets sent, since for SELECT * the row is the input record
        // itself and not the fresh output record.
        Result<sql::Record*> row = statement_->Eval(**rec, outputs.fresh());
        if (!row.ok()) {
            failure = row.err();
            break;
        }
        if (!sendRecord(*row, failure)) break;
    }
    // An empty `failure` means that sendRecord stopped the loop: either the size error is already
    // sent or the writer has ended.
    if (!failure) return;
    // This error keeps its own code and text; other failures are sent as InternalError with their
    // message.
    if (isOverMaxRecordSize(failure)) {
        const auto* se = failure.As<sql::s3Error>();
        ignoreError(writer.FinishWithError(se->ErrorCode(), se->ErrorMessage()), "the client has gone");
        return;
    }
    ignoreError(writer.FinishWithError("InternalError", failure.Message()), "the client has gone");
}

Error S3Select::Close() {
    // Without a successful Open there is nothing to close. The reader itself is kept, so
    // getProgress still finds its counters afterwards.
    if (!recordReader_) return {};
    return recordReader_->Close();
}

}  // namespace vorex::s3select
