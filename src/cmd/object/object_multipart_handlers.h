// The documents and the keep-alive of the multipart handlers: the answers
// of a new upload and of a completion, the reader of a completion's body,
// and the writer wrapper with its task that keeps a long completion's
// connection alive with whitespace.
//
// Thread safety: the documents and the parser are plain values and pure
// functions. A whiteSpaceWriter is shared by the handler and its keep-alive
// task, which never write at the same time (the task stops writing before
// it hands over its result). The keep-alive settings are a snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/http/handler.h"
#include "base/result.h"
#include "base/time.h"
#include "base/xml.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/response/api_errors.h"
#include "cmd/util/server_values.h"

namespace vorex {

// The largest completion body read: 10000 parts take well under 1 MiB, so
// anything above this is refused before it is parsed.
inline constexpr int64_t maxCompleteMultipartBody = 4 << 20;
// Parts of one upload are numbered 1 to this.
inline constexpr int64_t maxPartID = 10000;
// The answer to a part number of 0 or below, in an upload, a copy or a
// completion.
extern const APIError errInvalidPartNumber;
// The largest part accepted (5 GiB).
inline constexpr int64_t globalMaxPartSize = int64_t(5) << 30;

// "InitiateMultipartUploadResult".
struct InitiateMultipartUploadResponse {
    std::string Bucket;
    std::string Key;
    std::string UploadID;
    void EncodeXML(XMLWriter& x) const;
};

// "CompleteMultipartUploadResult".
struct CompleteMultipartUploadResponse {
    std::string Location;
    std::string Bucket;
    std::string Key;
    std::string ETag;
    void EncodeXML(XMLWriter& x) const;
};

// A completion's request body: every "Part" element under the root (whose
// name is not checked), each with "PartNumber" and "ETag"; other elements
// are ignored. A missing or empty PartNumber is 0.
struct CompleteMultipartUpload {
    std::vector<CompletePart> Parts;
};

// The body parsed. Errors: not XML, or a PartNumber that is not a decimal
// integer of 32 bits. The caller bounds the size beforehand.
Result<CompleteMultipartUpload> parseCompleteMultipartUpload(std::span<const uint8_t> body);

// The writer of a completion: once anything was written, the status is
// fixed and later WriteHeader calls do nothing.
class whiteSpaceWriter final : public http::ResponseWriterWrapper {
public:
    explicit whiteSpaceWriter(http::ResponseWriter& w) : ResponseWriterWrapper(w) {}
    io::WriteResult Write(std::span<const uint8_t> p) override;
    void WriteHeader(int statusCode) override;
    bool Written() const { return written.load(); }

private:
    std::atomic<bool> written{false};
};

// The clock and the interval of the keep-alive; the real clock and 10 s
// unless a test sets others.
struct completeKeepAliveSettings {
    Clock* clock = nullptr;  // null: realClock()
    Duration interval = std::chrono::seconds(10);
};
extern Snapshot<completeKeepAliveSettings> completeKeepAlive;

// The running keep-alive task of one completion.
class whiteSpaceTask {
public:
    // Stops the task and waits for it: true when it has written the prolog
    // (and with it the status 200). It writes nothing after this returns.
    // Called once.
    bool Done();

private:
    friend std::shared_ptr<whiteSpaceTask> sendWhiteSpace(whiteSpaceWriter& w);
    Chan<bool> stop{1};
    Chan<bool> result{1};
};

// Starts the keep-alive task on `w`: every interval (the first one interval
// after the start) it writes the XML prolog once, then one space, then
// flushes. `w` must outlive the task's Done().
std::shared_ptr<whiteSpaceTask> sendWhiteSpace(whiteSpaceWriter& w);

}  // namespace vorex
