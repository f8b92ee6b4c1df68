// S3 Select for the object-storage client: the request document, and the
// decoding of the answer's event stream (length-prefixed messages, each
// with a CRC-32 of its prelude and of the whole message). Record payloads
// are streamed to the caller's Read as they arrive; the latest "Stats" and
// "Progress" figures are kept.
//
// Decoding runs on the caller's thread, inside Read, a message at a time:
// nothing is read from the answer beyond what the caller asks for.
//
// Thread safety: SelectResults serialises its operations with a lock; the
// records are plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/http/client.h"
#include "base/http/header.h"
#include "base/io.h"
#include "s3client/pkg/encrypt/server_side.h"

namespace vorex::s3client {

struct CSVInputOptions {
    std::string FileHeaderInfo;  // CSVFileHeaderInfo
    std::string RecordDelimiter;
    std::string FieldDelimiter;
    std::string QuoteCharacter;
    std::string QuoteEscapeCharacter;
    std::string Comments;
};
struct JSONInputOptions {
    std::string Type;  // JSONType
};
struct ParquetInputOptions {};

struct SelectObjectInputSerialization {
    std::string CompressionType;  // SelectCompressionType
    std::optional<ParquetInputOptions> Parquet;
    std::optional<CSVInputOptions> CSV;
    std::optional<JSONInputOptions> JSON;
};

struct CSVOutputOptions {
    std::string QuoteFields;  // CSVQuoteFields
    std::string RecordDelimiter;
    std::string FieldDelimiter;
    std::string QuoteCharacter;
    std::string QuoteEscapeCharacter;
};
struct JSONOutputOptions {
    std::string RecordDelimiter;
};
struct SelectObjectOutputSerialization {
    std::optional<CSVOutputOptions> CSV;
    std::optional<JSONOutputOptions> JSON;
};

struct SelectObjectOptions {
    encrypt::ServerSidePtr ServerSideEncryption;
    std::string Expression;
    std::string ExpressionType;  // QueryExpressionType
    SelectObjectInputSerialization InputSerialization;
    SelectObjectOutputSerialization OutputSerialization;
    struct {
        bool Enabled = false;
    } RequestProgress;

    // Empty, or the customer-key headers for an "SSE-C" descriptor.
    http::Header Header() const;
    // The request document, without declaration or namespace.
    std::string marshalXML() const;
};

struct StatsMessage {
    int64_t BytesScanned = 0;
    int64_t BytesProcessed = 0;
    int64_t BytesReturned = 0;
};
using ProgressMessage = StatsMessage;

// The most a message's headers and a stats or progress document may hold:
// far more than a server sends, and all that a peer can make us buffer.
inline constexpr uint32_t maxEventHeadersLength = 128 * 1024;
inline constexpr uint32_t maxEventXMLLength = 1 << 20;

// Decodes an event stream read from `body` (borrowed): Read gives the record
// bytes in stream order, then io::ErrEOF after an "End" event or an answer
// that ends between two messages, or the error that ended the stream (kept:
// every later Read returns it).
class eventStreamDecoder final : public io::Reader {
public:
    explicit eventStreamDecoder(io::Reader& body) : body_(&body) {}
    io::ReadResult Read(std::span<uint8_t> p) override;
    const StatsMessage& Stats() const { return stats_; }
    const ProgressMessage& Progress() const { return progress_; }

private:
    // Reads one message up to its payload; sets recordsLeft_ for a "Records"
    // event, handles every other kind whole.
    Error nextMessage();
    // Reads exactly p.size() bytes into the running checksum.
    Error readSummed(std::span<uint8_t> p);
    Error checkMessageCRC();
    Error skipPayload(uint64_t n);

    io::Reader* body_;
    uint32_t crc_ = 0;
    uint64_t recordsLeft_ = 0;
    bool inRecords_ = false;
    Error err_;  // sticky end of the stream
    StatsMessage stats_;
    ProgressMessage progress_;
};

class SelectResults final : public io::ReadCloser {
public:
    explicit SelectResults(http::ClientResponse resp);
    ~SelectResults() override;
    io::ReadResult Read(std::span<uint8_t> p) override;
    // Drains and closes the answer; later Reads fail with io::ErrClosedPipe.
    // Always no error.
    Error Close() override;
    StatsMessage Stats() const;
    ProgressMessage Progress() const;

private:
    mutable std::mutex mu_;  // guards all below
    http::ClientResponse resp_;
    std::unique_ptr<eventStreamDecoder> decoder_;
    bool closed_ = false;
};

}  // namespace vorex::s3client
