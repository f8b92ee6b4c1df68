/*
 * Runs a query on a stored object and hands back the matching records as a byte stream. The
 * options are written as an XML request, and the successful answer moves into a SelectResults,
 * whose decoder walks the framed messages of the body. Reading drives everything: Read passes
 * Records payloads straight to the caller and decodes the Stats and Progress messages met between
 * them, so the counters advance only as the caller reads. A running CRC covers each message and is
 * compared with the one at its end. SelectResults puts one mutex around reads, counters and Close.
 */
#include "s3client/api_select.h"

#include <pugixml.hpp>
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "base/xml.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

// Continues a running CRC-32, so feeding a message in pieces gives the same sum as feeding it
// whole.
uint32_t selectCRC(uint32_t crc, std::span<const uint8_t> p) {
    // zlib takes at most uInt bytes a call (our pieces are far smaller), and
    // answers a null buffer with the initial value instead of `crc`.
    if (p.empty()) return crc;
    return static_cast<uint32_t>(crc32(crc, p.data(), static_cast<uInt>(p.size())));
}

// Reads a big-endian number: bytes 00 00 01 2C give 300. Each byte is widened to unsigned before
// the shift, since a first byte of 0x80 or more would not fit a signed int.
uint32_t selectBE32(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// `got` is the sum carried by the stream and `want` the one computed here. The text with two
// eight-digit numbers stays well under the buffer's 128 bytes.
Error selectChecksumMismatch(uint32_t got, uint32_t want) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "Checksum Mismatch, MessageCRC of 0x%X does not equal expected CRC of 0x%X", got,
                  want);
    return Error::New(buf);
}

void selectOptional(XMLWriter& w, std::string_view name, const std::string& v) {
    if (!v.empty()) w.Element(name, v);
}

// Parses a counters document whose root has to be named after its event type. A counter that is
// absent keeps the default of StatsMessage, while one that is present but empty or malformed is an
// error.
Error selectDecodeCounters(std::span<const uint8_t> doc, std::string_view root, StatsMessage& out) {
    pugi::xml_document parsed;
    auto res = parsed.load_buffer(doc.data(), doc.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res) return Error::New(std::string("XML syntax error: ") + res.description());
    if (XMLTooDeep(parsed)) return Error::New("XML syntax error: elements nested too deeply");
    pugi::xml_node r = parsed.document_element();
    if (!r || std::string_view(r.name()) != root) {
        return Error::New("expected element type <" + std::string(root) + "> but have <" +
                          std::string(r ? r.name() : "") + ">");
    }
    // Filled aside and copied to `out` only at the end, so a bad document leaves the previous
    // counters whole.
    StatsMessage m;
    struct Field {
        const char* name;
        int64_t* dst;
    } fields[] = {{"BytesScanned", &m.BytesScanned},
                  {"BytesProcessed", &m.BytesProcessed},
                  {"BytesReturned", &m.BytesReturned}};
    for (const auto& f : fields) {
        pugi::xml_node n = r.child(f.name);
        if (!n) continue;
        std::string text(TrimSpace(n.text().get()));
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *f.dst);
        // The number has to use up the entire trimmed text: 1024 with spaces around it passes, 12a
        // stops at the letter and fails. A value too large for int64_t fails here as well.
        if (ec != std::errc() || end != text.data() + text.size()) {
            return Error::New("strconv.ParseInt: parsing " + quote(text) + ": invalid syntax");
        }
    }
    out = m;
    return {};
}

}  // namespace

// ---- the request -------------------------------------------------------------

http::Header SelectObjectOptions::Header() const {
    // Only a customer-provided key adds headers; other encryption kinds are left out.
    http::Header h;
    if (ServerSideEncryption && ServerSideEncryption->Type() == encrypt::SSEC) ServerSideEncryption->Marshal(h);
    return h;
}

// Open and Close calls have to pair up, as the nesting depends on them. Fields written with
// Element appear even when empty, while selectOptional drops empty ones, leaving the choice of a
// default to the server. The CSV, JSON and Parquet parts appear only when set.
std::string SelectObjectOptions::marshalXML() const {
    XMLWriter w;
    w.Open("SelectObjectContentRequest");
    w.Element("Expression", Expression);
    w.Element("ExpressionType", ExpressionType);
    w.Open("InputSerialization");
    w.Element("CompressionType", InputSerialization.CompressionType);
    if (InputSerialization.Parquet) w.Element("Parquet", "");
    if (const auto& c = InputSerialization.CSV) {
        w.Open("CSV");
        w.Element("FileHeaderInfo", c->FileHeaderInfo);
        w.Element("RecordDelimiter", c->RecordDelimiter);
        selectOptional(w, "FieldDelimiter", c->FieldDelimiter);
        selectOptional(w, "QuoteCharacter", c->QuoteCharacter);
        selectOptional(w, "QuoteEscapeCharacter", c->QuoteEscapeCharacter);
        selectOptional(w, "Comments", c->Comments);
        w.Close();
    }
    if (const auto& j = InputSerialization.JSON) {
        w.Open("JSON");
        w.Element("Type", j->Type);
        w.Close();
    }
    w.Close();
    w.Open("OutputSerialization");
    if (const auto& c = OutputSerialization.CSV) {
        w.Open("CSV");
        selectOptional(w, "QuoteFields", c->QuoteFields);
        w.Element("RecordDelimiter", c->RecordDelimiter);
        selectOptional(w, "FieldDelimiter", c->FieldDelimiter);
        selectOptional(w, "QuoteCharacter", c->QuoteCharacter);
        selectOptional(w, "QuoteEscapeCharacter", c->QuoteEscapeCharacter);
        w.Close();
    }
    if (const auto& j = OutputSerialization.JSON) {
        w.Open("JSON");
        w.Element("RecordDelimiter", j->RecordDelimiter);
        w.Close();
    }
    w.Close();
    w.Open("RequestProgress");
    w.Element("Enabled", RequestProgress.Enabled ? "true" : "false");
    w.Close();
    w.Close();
    return std::move(w).str();
}

Result<std::shared_ptr<SelectResults>> Client::SelectObjectContent(const Context& ctx, std::string_view bucketName,
                                                                   std::string_view objectName,
                                                                   const SelectObjectOptions& opts) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    std::string doc = opts.marshalXML();
    // `doc` and `body` are locals that md.contentBody points into, so they have to last through
    // executeMethod. The length and both digests are taken from the same string that is sent.
    io::StringReader body(doc);
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    md.queryValues.Set("select", "");
    md.queryValues.Set("select-type", "2");
    md.customHeader = opts.Header();
    md.contentBody = &body;
    md.contentLength = static_cast<int64_t>(doc.size());
    md.contentMD5Base64 = sumMD5Base64(io::AsBytes(doc));
    md.contentSHA256Hex = sum256Hex(io::AsBytes(doc));
    auto r = executeMethod(ctx, "POST", std::move(md));
    if (Error err = checkAnswer(r, 200, bucketName, "")) return err;
    // The body is still unread here; the SelectResults takes the response over and closes it
    // later.
    return std::make_shared<SelectResults>(std::move(*r.resp));
}

// ---- the event stream ----------------------------------------------------------

Error eventStreamDecoder::readSummed(std::span<uint8_t> p) {
    auto r = io::ReadFull(*body_, p);
    crc_ = selectCRC(crc_, std::span<const uint8_t>(p.data(), r.n));
    return r.err;
}

// Reads the last four bytes of a message straight from the body, since they are not part of the
// sum they carry. To be called once the whole payload has gone through selectCRC.
Error eventStreamDecoder::checkMessageCRC() {
    uint8_t b[4];
    auto r = io::ReadFull(*body_, b);
    if (r.err) return r.err == io::ErrEOF ? io::ErrUnexpectedEOF : r.err;
    uint32_t got = selectBE32(b);
    if (got != crc_) return selectChecksumMismatch(got, crc_);
    return {};
}

Error eventStreamDecoder::skipPayload(uint64_t n) {
    // The buffer is capped, so a huge payload costs no more than 32 KiB of memory: 70000 bytes are
    // taken as 32768, 32768 and 4464. With nothing to skip the loop never runs.
    std::vector<uint8_t> buf(std::min<uint64_t>(n, 32 * 1024));
    while (n > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
        if (Error err = readSummed(std::span<uint8_t>(buf.data(), want))) {
            return err == io::ErrEOF ? io::ErrUnexpectedEOF : err;
        }
        n -= want;
    }
    return {};
}

// Consumes one message, except that for Records it stops in front of the payload and leaves that,
// and the closing checksum, to Read. The layout is total length, header length, prelude checksum,
// headers, payload, message checksum. ErrEOF means the stream ended properly; an end inside the
// later parts is ErrUnexpectedEOF.
Error eventStreamDecoder::nextMessage() {
    crc_ = 0;
    uint8_t prelude[8];
    auto pr = io::ReadFull(*body_, prelude);
    // Between two messages the answer may end: that ends the stream as "End" would.
    if (pr.err) return pr.err;
    crc_ = selectCRC(crc_, prelude);
    const uint32_t totalLen = selectBE32(prelude);
    const uint32_t headerLen = selectBE32(prelude + 4);
    {
        uint8_t b[4];
        auto r = io::ReadFull(*body_, b);
        if (r.err) return r.err == io::ErrEOF ? io::ErrUnexpectedEOF : r.err;
        uint32_t got = selectBE32(b);
        // The lengths are checked before they are used for any allocation. The four checksum bytes
        // join the running sum only after the comparison, because the message checksum covers them
        // too.
        if (got != crc_) return selectChecksumMismatch(got, crc_);
        crc_ = selectCRC(crc_, b);
    }
    // A total below its own parts would wrap the payload length around.
    if (uint64_t{totalLen} < uint64_t{headerLen} + 16) {
        return Error::New("event stream message of " + std::to_string(totalLen) + " bytes cannot hold " +
                          std::to_string(headerLen) + " bytes of headers");
    }
    // Has to come before the vector below, whose size is taken from the stream.
    if (headerLen > maxEventHeadersLength) {
        return Error::New("event stream headers of " + std::to_string(headerLen) + " bytes exceed the limit of " +
                          std::to_string(maxEventHeadersLength));
    }
    // The 16 bytes are the two lengths, the prelude checksum and the message checksum, four each.
    // A total of 100 with 60 bytes of headers leaves a payload of 24.
    const uint64_t payloadLen = uint64_t{totalLen} - headerLen - 16;

    http::Header headers;
    std::vector<uint8_t> hb(headerLen);
    if (Error err = readSummed(hb)) return err == io::ErrEOF ? io::ErrUnexpectedEOF : err;
    for (size_t at = 0; at < hb.size();) {
        // name length, name, value type, value length, value
        size_t nameLen = hb[at];
        // The 3 stands for the type byte and the two length bytes, so the reads below stay inside
        // the buffer. For the name :event-type, 11 bytes long and at offset 0, the value length
        // sits at 13 and the value starts at 15.
        if (at + 1 + nameLen + 3 > hb.size()) return io::ErrUnexpectedEOF;
        std::string name(reinterpret_cast<const char*>(hb.data() + at + 1), nameLen);
        at += 1 + nameLen + 1;  // the value type is not interpreted
        size_t valueLen = (size_t{hb[at]} << 8) | hb[at + 1];
        at += 2;
        if (at + valueLen > hb.size()) return io::ErrUnexpectedEOF;
        std::string value(reinterpret_cast<const char*>(hb.data() + at), valueLen);
        at += valueLen;
        // Names such as :event-type lose the colon, which is how the lookups below spell them.
        if (!name.empty() && name[0] == ':') name.erase(0, 1);
        headers.Set(name, std::move(value));
    }

    const std::string messageType = headers.Get("message-type");
    if (messageType == "error") {
        return Error::New(headers.Get("error-code") + ":" + quote(headers.Get("error-message")));
    }
    if (messageType == "event") {
        const std::string eventType = headers.Get("event-type");
        // Read stores this ErrEOF and repeats it, so nothing after the End message is looked at.
        if (eventType == "End") return io::ErrEOF;
        if (eventType == "Records") {
            // Read takes over from here: it counts recordsLeft_ down and checks the checksum when
            // it reaches zero.
            recordsLeft_ = payloadLen;
            inRecords_ = true;
            return {};
        }
        if (eventType == "Stats" || eventType == "Progress") {
            const std::string contentType = headers.Get("content-type");
            if (contentType != "text/xml") {
                return Error::New("Unexpected content-type " + contentType + " sent for event-type " + eventType);
            }
            if (payloadLen > maxEventXMLLength) {
                return Error::New("event stream " + eventType + " document of " + std::to_string(payloadLen) +
                                  " bytes exceeds the limit");
            }
            std::vector<uint8_t> doc(static_cast<size_t>(payloadLen));
            if (Error err = readSummed(doc)) return err == io::ErrEOF ? io::ErrUnexpectedEOF : err;
            // The event type doubles as the expected root name, so a Progress document inside a
            // Stats message is refused.
            if (Error err = selectDecodeCounters(doc, eventType, eventType == "Stats" ? stats_ : progress_)) {
                return err;
            }
            return checkMessageCRC();
        }
    }
    // Messages of other kinds carry nothing for us; their payload still
    // belongs to the message and is covered by its checksum.
    if (Error err = skipPayload(payloadLen)) return err;
    return checkMessageCRC();
}

// Loops until it has record bytes to return or an error is stored in err_, which then answers
// every later call. Bytes are handed out before their message's checksum has been read, so a
// mismatch shows up on a later call; callers have to read up to ErrEOF before relying on the data.
io::ReadResult eventStreamDecoder::Read(std::span<uint8_t> p) {
    while (!err_) {
        if (inRecords_) {
            // An empty Records message also lands here at once: its checksum is verified and the
            // loop goes on to the next message.
            if (recordsLeft_ == 0) {
                inRecords_ = false;
                if (Error err = checkMessageCRC()) err_ = err;
                continue;
            }
            // Without this, a zero-length read of the body could bring no bytes and no error, and
            // the loop would spin.
            if (p.empty()) return {0, {}};
            size_t want = static_cast<size_t>(std::min<uint64_t>(recordsLeft_, p.size()));
            auto r = body_->Read(p.first(want));
            crc_ = selectCRC(crc_, std::span<const uint8_t>(p.data(), r.n));
            recordsLeft_ -= r.n;
            // ErrEOF together with the last payload bytes is not a failure yet; if the checksum is
            // missing, the next turn finds out. With 10 bytes left and only 4 arriving at the end,
            // 6 are missing and the error becomes ErrUnexpectedEOF.
            if (r.err && !(r.err == io::ErrEOF && recordsLeft_ == 0)) {
                err_ = r.err == io::ErrEOF ? io::ErrUnexpectedEOF : r.err;
            }
            // Bytes are delivered first; an error stored just above waits for the next call.
            if (r.n > 0) return {r.n, {}};
            continue;
        }
        if (Error err = nextMessage()) err_ = err;
    }
    return {0, err_};
}

// ---- the results -----------------------------------------------------------------

SelectResults::SelectResults(http::ClientResponse resp) : resp_(std::move(resp)) {
    decoder_ = std::make_unique<eventStreamDecoder>(*resp_.Body);
}

SelectResults::~SelectResults() {
    if (!closed_ && resp_.Body) ignoreError(resp_.Body->Close(), "nobody reads the rest of the answer");
}

io::ReadResult SelectResults::Read(std::span<uint8_t> p) {
    // Held for the whole read, so Close, Stats and Progress wait until a running Read returns.
    std::lock_guard lk(mu_);
    if (closed_) return {0, io::ErrClosedPipe};
    auto r = decoder_->Read(p);
    return r;
}

// Can be called repeatedly; only the first call closes the response. Later reads answer
// ErrClosedPipe and do not touch the decoder.
Error SelectResults::Close() {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    closeResponse(&resp_);
    return {};
}

// Reflects the last Stats message that Read has passed, and still answers after Close because the
// decoder is kept.
StatsMessage SelectResults::Stats() const {
    std::lock_guard lk(mu_);
    return decoder_->Stats();
}

ProgressMessage SelectResults::Progress() const {
    std::lock_guard lk(mu_);
    return decoder_->Progress();
}

}  // namespace vorex::s3client
