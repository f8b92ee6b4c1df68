// The event-stream messages of a select answer and messageWriter, which
// batches output records into Records messages, keeps the connection alive
// and reports progress from a task of its own.
//
// The request's task fills the current batch; a full batch and the final
// command (Stats and End, or an error message) go to the writer's task, the
// only one that writes to the answer once the writer exists. So records cross
// threads once per 128 KiB batch, not once per record.
//
// Thread safety: SendRecord, Finish and FinishWithError are called by one
// task (the request's); the progress function runs on the writer's task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/io.h"
#include "base/sync.h"

namespace vorex::s3select {

// Where the answer goes: the writer flushes after every message.
class flushWriter : public io::Writer {
public:
    virtual Error Flush() = 0;
};

// The payload capacity of a Records message of `msgLen` bytes in total.
constexpr size_t payloadLenForMsgLen(size_t msgLen) {
    return msgLen - 85 - 16;
}
// A Records message is at most 128 KiB.
inline constexpr size_t maxRecordsPayload = payloadLenForMsgLen(128 << 10);

// One framed message: prelude, prelude CRC, header block, payload, message CRC.
std::vector<uint8_t> genMessage(std::string_view header, std::span<const uint8_t> payload);
std::vector<uint8_t> newRecordsMessage(std::span<const uint8_t> payload);
std::vector<uint8_t> newProgressMessage(int64_t bytesScanned, int64_t bytesProcessed, int64_t bytesReturned);
std::vector<uint8_t> newStatsMessage(int64_t bytesScanned, int64_t bytesProcessed, int64_t bytesReturned);
// An error message; a code or text longer than a header value can hold
// (65,535 bytes) is cut at a character boundary.
std::vector<uint8_t> newErrorMessage(std::string_view errorCode, std::string_view errorMessage);
// The ready-made Cont (57 bytes) and End (56 bytes) messages.
const std::vector<uint8_t>& continuationMessage();
const std::vector<uint8_t>& endMessage();

// The writer's intervals and clock; the defaults are the protocol's.
struct messageTimings {
    Clock* clock = nullptr;  // realClock() when null
    Duration flushInterval = std::chrono::milliseconds(500);
    Duration keepAliveInterval = std::chrono::seconds(1);
    Duration progressInterval = std::chrono::seconds(60);
};

inline const Error errMessageWriterDone = Error::New("messageWriter is done");

class messageWriter {
public:
    using progressFunc = std::function<std::pair<int64_t, int64_t>()>;

    // Starts the writer's task on `w` (borrowed until the task ended); with
    // `getProgress` a Progress message goes out every progress interval.
    messageWriter(flushWriter& w, progressFunc getProgress, const messageTimings& timings = {});
    // Stops the task if neither Finish nor FinishWithError did, and waits for it.
    ~messageWriter();
    messageWriter(const messageWriter&) = delete;
    messageWriter& operator=(const messageWriter&) = delete;

    // Copies the bytes into the current batch; a full batch goes out as a
    // Records message first (a record may span two). errMessageWriterDone once
    // the task has ended.
    Error SendRecord(std::span<const uint8_t> record);
    // Writes what is batched, then Stats and End; waits until the task ended.
    Error Finish(int64_t bytesScanned, int64_t bytesProcessed);
    // Writes what is batched, then the error message; waits until the task ended.
    Error FinishWithError(std::string_view errorCode, std::string_view errorMessage);

    int64_t BytesReturned() const { return bytesReturned_.load(); }

private:
    struct command {
        enum Kind { records, finish, fail } kind = records;
        std::vector<uint8_t> payload;  // records to write first
        std::vector<uint8_t> message;  // the error message of `fail`
        int64_t scanned = 0, processed = 0;
    };

    void start();
    // Writes one message and flushes; false when the client is gone.
    bool write(std::span<const uint8_t> msg);
    bool flushRecords(std::vector<uint8_t>& payload);
    std::vector<uint8_t> takeBatch();
    // Hands the command to the task; false when the task has ended.
    bool hand(command c);

    flushWriter& writer_;
    const progressFunc getProgressFunc_;
    const messageTimings timings_;
    std::atomic<int64_t> bytesReturned_{0};

    std::mutex mu_;                   // guards payloadBuffer_ between the request's task and the flush tick
    std::vector<uint8_t> payloadBuffer_;

    Chan<command> payloadCh_{0};
    Signal stop_;    // closed by the destructor
    Signal doneCh_;  // closed when the task ends
};

}  // namespace vorex::s3select
