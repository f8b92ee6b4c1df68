/*
 * Frames the answer of a select request as binary event messages and sends them from a task of its
 * own. SendRecord gathers rows in `payloadBuffer_`; full batches travel through `payloadCh_`, and
 * partly filled ones are fetched by the task on its flush tick. Only the task writes to `writer_`,
 * so messages never interleave. `mu_` guards the shared buffer, and a closed `doneCh_` tells
 * producers that the task has ended. Finish or FinishWithError comes last, as the task ends after
 * either.
 */
#include "pkg/s3select/message.h"

#include <zlib.h>

#include <optional>

#include "base/scope_guard.h"
#include "base/task.h"

namespace vorex::s3select {

namespace {

// Big-endian: 300 is written as 00 00 01 2C.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

uint32_t crc(std::span<const uint8_t> b) {
    return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// One string header: name length, name, type 7, value length, value.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    // The name's length has a single byte, so a name may have at most 255 bytes.
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(7);
    // The value's length takes two bytes, high one first, which limits a value to 65535 bytes.
    out += static_cast<char>(value.size() >> 8);
    out += static_cast<char>(value.size() & 0xff);
    out += value;
}

std::string headerBlock(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
    std::string out;
    for (const auto& [k, v] : headers) appendHeader(out, k, v);
    return out;
}

const std::string& recordsHeader() {
    // Built on the first call and shared afterwards; the language makes this initialisation
    // thread-safe.
    static const std::string h = headerBlock({{":message-type", "event"},
                                              {":content-type", "application/octet-stream"},
                                              {":event-type", "Records"}});
    return h;
}
const std::string& progressHeader() {
    static const std::string h =
        headerBlock({{":message-type", "event"}, {":content-type", "text/xml"}, {":event-type", "Progress"}});
    return h;
}
const std::string& statsHeader() {
    static const std::string h =
        headerBlock({{":message-type", "event"}, {":content-type", "text/xml"}, {":event-type", "Stats"}});
    return h;
}

std::vector<uint8_t> bytesMessage(const std::string& header, const std::string& payload) {
    return genMessage(header, io::AsBytes(payload));
}

std::string countsXML(std::string_view element, int64_t scanned, int64_t processed, int64_t returned) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><";
    s += element;
    s += "><BytesScanned>" + std::to_string(scanned) + "</BytesScanned><BytesProcessed>" +
         std::to_string(processed) + "</BytesProcessed><BytesReturned>" + std::to_string(returned) +
         "</BytesReturned></";
    s += element;
    s += '>';
    return s;
}

// At most `max` bytes of `s`, not ending inside a UTF-8 sequence.
std::string_view cutAtRune(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    // `s[n]` is the first byte to be dropped; while it is a continuation byte, the cut moves back.
    // If a two-byte character starts at 65534 and `max` is 65535, the result has 65534 bytes.
    size_t n = max;
    while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

std::vector<uint8_t> genMessage(std::string_view header, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    // The 16 bytes are four 32-bit numbers: total length, header length, checksum of these two,
    // and checksum of the message. A 50-byte header without payload gives 66.
    const size_t total = header.size() + payload.size() + 16;
    out.reserve(total);
    putU32(out, static_cast<uint32_t>(total));
    putU32(out, static_cast<uint32_t>(header.size()));
    // Covers just the two lengths, so it has to be computed before anything else is appended.
    putU32(out, crc(std::span<const uint8_t>(out.data(), 8)));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    // Covers all bytes so far, the first checksum included.
    putU32(out, crc(out));
    return out;
}

std::vector<uint8_t> newRecordsMessage(std::span<const uint8_t> payload) {
    return genMessage(recordsHeader(), payload);
}

std::vector<uint8_t> newProgressMessage(int64_t bytesScanned, int64_t bytesProcessed, int64_t bytesReturned) {
    return bytesMessage(progressHeader(), countsXML("Progress", bytesScanned, bytesProcessed, bytesReturned));
}

std::vector<uint8_t> newStatsMessage(int64_t bytesScanned, int64_t bytesProcessed, int64_t bytesReturned) {
    return bytesMessage(statsHeader(), countsXML("Stats", bytesScanned, bytesProcessed, bytesReturned));
}

std::vector<uint8_t> newErrorMessage(std::string_view errorCode, std::string_view errorMessage) {
    constexpr size_t maxValue = 65535;
    std::string h;
    appendHeader(h, ":message-type", "error");
    appendHeader(h, ":error-message", cutAtRune(errorMessage, maxValue));
    appendHeader(h, ":error-code", cutAtRune(errorCode, maxValue));
    return genMessage(h, {});
}

const std::vector<uint8_t>& continuationMessage() {
    static const std::vector<uint8_t> m = genMessage(headerBlock({{":message-type", "event"}, {":event-type", "Cont"}}), {});
    return m;
}

const std::vector<uint8_t>& endMessage() {
    static const std::vector<uint8_t> m = genMessage(headerBlock({{":message-type", "event"}, {":event-type", "End"}}), {});
    return m;
}

// ---- messageWriter ----------------------------------------------------------

messageWriter::messageWriter(flushWriter& w, progressFunc getProgress, const messageTimings& timings)
    : writer_(w), getProgressFunc_(std::move(getProgress)), timings_(timings) {
    payloadBuffer_.reserve(maxRecordsPayload);
    // Started last, because the task uses the members set up before it.
    go([this] { start(); });
}

messageWriter::~messageWriter() {
    // Ends the task's Select. The wait is needed because the task works on this object's members
    // and must be gone before they are destroyed.
    stop_.Close();
    doneCh_.Wait();
}

bool messageWriter::write(std::span<const uint8_t> msg) {
    if (writer_.Write(msg).err) return false;
    // Flushes after each message, so that keep-alives and small batches do not linger in a buffer.
    return !writer_.Flush();
}

bool messageWriter::flushRecords(std::vector<uint8_t>& payload) {
    if (payload.empty()) return true;
    if (!write(newRecordsMessage(payload))) return false;
    // Counts payload bytes without framing, and only after a successful write, so the reported
    // figure covers what was handed to the writer.
    bytesReturned_.fetch_add(static_cast<int64_t>(payload.size()));
    payload.clear();
    return true;
}

std::vector<uint8_t> messageWriter::takeBatch() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<uint8_t> out;
    // Swapping keeps the lock short: the batch is written without `mu_`, and SendRecord need not
    // wait for the connection.
    out.swap(payloadBuffer_);
    payloadBuffer_.reserve(maxRecordsPayload);
    return out;
}

bool messageWriter::hand(command c) {
    if (doneCh_.IsClosed()) return false;
    // Waiting on `doneCh_` as well keeps a producer from hanging when the task ends after the
    // check above.
    return payloadCh_.SendUntil(std::move(c), doneCh_);
}

void messageWriter::start() {
    // Closes `doneCh_` on every way out of this function, which releases waiting producers, Finish
    // and the destructor.
    auto done = makeScopeGuard([this] { doneCh_.Close(); });
    Clock& clock = timings_.clock ? *timings_.clock : realClock();
    Ticker keepAlive = clock.NewTicker(timings_.keepAliveInterval);
    Ticker flush = clock.NewTicker(timings_.flushInterval);
    std::optional<Ticker> progress;
    if (getProgressFunc_) progress.emplace(clock.NewTicker(timings_.progressInterval));

    for (;;) {
        RecvCase<command> cmd(&payloadCh_);
        RecvCase<Time> flushTick(flush.C());
        RecvCase<Time> keepAliveTick(keepAlive.C());
        RecvCase<Time> progressTick(progress ? progress->C() : std::shared_ptr<Chan<Time>>());
        switch (Select({&cmd, &flushTick, &keepAliveTick, &progressTick}, stop_)) {
            case 0: {
                if (!cmd.value) return;
                command& c = *cmd.value;
                // Rows that came with the command go out first, so a closing message never
                // overtakes them.
                if (!flushRecords(c.payload)) return;
                if (c.kind == command::records) break;
                if (c.kind == command::fail) {
                    (void)write(c.message);
                    // An error message ends the stream by itself; neither statistics nor an end
                    // message follow.
                    return;
                }
                // `bytesReturned_` is read after the flush above and so includes the last batch.
                if (!write(newStatsMessage(c.scanned, c.processed, bytesReturned_.load()))) return;
                (void)write(endMessage());
                return;
            }
            case 1: {
                // Sends rows that have not filled a batch, so a slow query still delivers them;
                // with an empty buffer nothing is written.
                std::vector<uint8_t> batch = takeBatch();
                if (!flushRecords(batch)) return;
                break;
            }
            case 2:
                if (!write(continuationMessage())) return;
                break;
            case 3: {
                auto [scanned, processed] = getProgressFunc_();
                if (!write(newProgressMessage(scanned, processed, bytesReturned_.load()))) return;
                break;
            }
            default:
                return;  // stopped
        }
    }
}

// Success means that the bytes are buffered or handed over, not that they are written.
Error messageWriter::SendRecord(std::span<const uint8_t> record) {
    if (doneCh_.IsClosed()) return errMessageWriterDone;
    while (!record.empty()) {
        std::vector<uint8_t> full;
        {
            std::lock_guard<std::mutex> l(mu_);
            // At least 1, since a buffer that fills up is swapped out before the lock is released.
            size_t room = maxRecordsPayload - payloadBuffer_.size();
            // A record may be split over messages: with 10 bytes of room, 10 of 25 bytes go into
            // this batch and 15 into the next.
            size_t n = std::min(room, record.size());
            payloadBuffer_.insert(payloadBuffer_.end(), record.begin(), record.begin() + static_cast<ptrdiff_t>(n));
            record = record.subspan(n);
            if (payloadBuffer_.size() < maxRecordsPayload) break;
            full.swap(payloadBuffer_);
            payloadBuffer_.reserve(maxRecordsPayload);
        }
        // Done without `mu_`: the task takes that lock on a flush tick, and a producer holding it
        // while waiting for the task would block both.
        if (!hand(command{command::records, std::move(full), {}, 0, 0})) return errMessageWriterDone;
    }
    return {};
}

Error messageWriter::Finish(int64_t bytesScanned, int64_t bytesProcessed) {
    // The rest of the buffer travels with the command, so no separate flush is needed before
    // finishing.
    if (!hand(command{command::finish, takeBatch(), {}, bytesScanned, bytesProcessed})) return errMessageWriterDone;
    // Returns only when the task has ended, after which it no longer touches the writer.
    doneCh_.Wait();
    return {};
}

Error messageWriter::FinishWithError(std::string_view errorCode, std::string_view errorMessage) {
    // The message is framed here in the caller's task; the error text is copied into it, so the
    // views need not outlive the call.
    if (!hand(command{command::fail, takeBatch(), newErrorMessage(errorCode, errorMessage), 0, 0})) {
        return errMessageWriterDone;
    }
    doneCh_.Wait();
    return {};
}

}  // namespace vorex::s3select
