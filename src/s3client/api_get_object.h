// The seekable object reader of the object-storage client: reads an object
// sequentially, at offsets and after seeks, opening ranged GETs on demand.
// Sequential reads share one open GET; a Seek or a ReadAt makes the next
// data request open a new one. The first failure other than end of data is
// sticky: every later Read, ReadAt, Seek and Stat returns it.
//
// Thread safety: every operation holds the reader's lock for its whole
// duration, so one reader may be shared, its operations served one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "s3client/api_records.h"

namespace vorex::s3client {

class Client;

// One request of the reader to the part that talks to the server.
struct getRequest {
    std::span<uint8_t> Buffer;
    int64_t Offset = 0;
    bool DidOffsetChange = false;
    bool beenRead = false;
    bool isReadAt = false;
    bool isReadOp = false;
    bool isFirstReq = false;
    bool settingObjectInfo = false;
};

struct getResponse {
    size_t Size = 0;
    Error Error_;
    bool didRead = false;
    ObjectInfo objectInfo;
};

class Object final : public io::ReadCloser, public io::ReaderAt, public io::Seeker {
public:
    Object(std::shared_ptr<Client> c, Context ctx, std::string bucket, std::string object, GetObjectOptions opts);
    ~Object() override;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // A read that reaches the object's size returns its bytes with io::ErrEOF.
    io::ReadResult Read(std::span<uint8_t> p) override;
    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override;
    // Whence 0 (start), 1 (current), 2 (end); sends nothing but a first stat.
    io::SeekResult Seek(int64_t offset, io::Whence whence) override;
    Result<ObjectInfo> Stat();
    // Final; a second Close returns "Object is already closed. Bad file descriptor.".
    Error Close() override;

private:
    // The exchange: serves one request and updates the reader's flags.
    getResponse exchange(const getRequest& req);
    // What the request task of the reader does for one request.
    getResponse serve(const getRequest& req);
    // Moves the offset and keeps the sticky error of a read's answer.
    io::ReadResult finishRead(const getResponse& res, bool sequential);
    void setDataRange(const getRequest& req);
    getResponse fill(const getRequest& req, ObjectInfo info);
    void closeStream();

    const std::shared_ptr<Client> client_;
    const Context ctx_;
    const std::string bucket_;
    const std::string object_;

    std::mutex mutex_;  // held for the whole of every operation; guards all below
    int64_t currOffset_ = 0;
    ObjectInfo objectInfo_;
    bool seekData_ = false;
    bool isClosed_ = false;
    bool isStarted_ = false;
    Error prevErr_;
    bool beenRead_ = false;
    bool objectInfoSet_ = false;

    // The request side: the open answer, its options, the description of the
    // first GET or stat and the ETag remembered from it.
    GetObjectOptions opts_;
    std::unique_ptr<io::ReadCloser> stream_;
    ObjectInfo taskInfo_;
    std::string etag_;
    bool taskEnded_ = false;
    Error taskErr_;
};

}  // namespace vorex::s3client
