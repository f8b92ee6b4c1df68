/*
 * Serves object downloads in three forms: a single GET, a seekable reader, and a download to disk
 * that can resume. Client::getObject sends the request and checks the answer; on success the open
 * body passes to its caller, who must close it. An Object turns an operation that needs the server
 * into a getRequest; exchange passes it to serve, which reuses the open stream or starts another
 * GET, and finishRead then moves the offset. FGetObjectWithContext stats the object, appends the
 * bytes it lacks to a part file and renames that file into place.
 */
#include "s3client/api_get_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

// Built on the first call and shared afterwards. Close stores it both as the task error and as the
// reader's sticky error, so later operations report this text.
const Error& getObjectClosedError() {
    static const Error e = Error::New("Object is already closed. Bad file descriptor.");
    return e;
}

// Appends to the part file of a download.
class getObjectFileWriter final : public io::Writer {
public:
    explicit getObjectFileWriter(int fd) : fd_(fd) {}
    // write(2) may take fewer bytes than asked, so the loop goes on from `done`: if 60 of 100
    // bytes were taken, the next call starts at byte 60 with 40 to go. A call interrupted by a
    // signal is retried. On another error the result still carries the count already stored.
    io::WriteResult Write(std::span<const uint8_t> p) override {
        size_t done = 0;
        while (done < p.size()) {
            ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return {done, SysError("write", "", errno)};
            }
            done += static_cast<size_t>(n);
        }
        return {done, {}};
    }

private:
    // Borrowed: FGetObjectWithContext opens the descriptor and closes it after the copy.
    int fd_;
};

}  // namespace

// ---- options ---------------------------------------------------------------

http::Header GetObjectOptions::Header() const {
    http::Header h;
    for (const auto& f : headers_) {
        // A key with several values sends just the first one.
        if (!f.Values.empty()) h.Set(f.Key, f.Values.front());
    }
    // With SSE-C the server does not keep the customer's key, so a read has to bring it again.
    // Other encryption types add nothing to these headers.
    if (ServerSideEncryption && ServerSideEncryption->Type() == encrypt::SSEC) ServerSideEncryption->Marshal(h);
    return h;
}

void GetObjectOptions::Set(std::string_view key, std::string value) { headers_.Set(key, std::move(value)); }

// Expects the bare tag, as getObject stores it after trimEtag, and adds the quotes that HTTP asks
// for. A tag passed with quotes would end up with two pairs.
Error GetObjectOptions::SetMatchETag(std::string_view etag) {
    if (etag.empty()) return ErrInvalidArgument("ETag cannot be empty.");
    Set("If-Match", "\"" + std::string(etag) + "\"");
    return {};
}

// Same quoting as SetMatchETag with the opposite condition: if the tag still matches, the server
// answers 304, which getObject reports as an error because it accepts just 200 and 206.
Error GetObjectOptions::SetMatchETagExcept(std::string_view etag) {
    if (etag.empty()) return ErrInvalidArgument("ETag cannot be empty.");
    Set("If-None-Match", "\"" + std::string(etag) + "\"");
    return {};
}

Error GetObjectOptions::SetModified(Time t) {
    // A zero time is refused before the header is touched, so a value set earlier stays in force.
    if (t.IsZero()) return ErrInvalidArgument("Modified since cannot be empty.");
    Set("If-Modified-Since", FormatHTTPDate(t));
    return {};
}

Error GetObjectOptions::SetUnmodified(Time t) {
    if (t.IsZero()) return ErrInvalidArgument("Modified since cannot be empty.");
    Set("If-Unmodified-Since", FormatHTTPDate(t));
    return {};
}

// Both bounds are inclusive, and the order of the tests gives zero and negative values their
// meaning. (0, -5) becomes "bytes=-5", the last five bytes; (7, 0) becomes "bytes=7-", all from
// byte 7 on; (0, 0) reaches the last branch and becomes "bytes=0-0", a single byte. (5, 3) and
// (-1, 4) are refused and leave an earlier range as it was.
Error GetObjectOptions::SetRange(int64_t start, int64_t end) {
    if (start == 0 && end < 0) {
        Set("Range", "bytes=" + std::to_string(end));
    } else if (start > 0 && end == 0) {
        Set("Range", "bytes=" + std::to_string(start) + "-");
    } else if (start < 0 || end < start) {
        return ErrInvalidArgument("Invalid range specified: start=" + std::to_string(start) +
                                  " end=" + std::to_string(end));
    } else {
        Set("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end));
    }
    return {};
}

// ---- one GET ---------------------------------------------------------------

getObjectResult Client::getObject(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                  const GetObjectOptions& opts) {
    getObjectResult out;
    if ((out.err = s3utils::CheckValidBucketName(bucketName))) return out;
    if ((out.err = s3utils::CheckValidObjectName(objectName))) return out;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    md.customHeader = opts.Header();
    // A GET carries no body, so the payload hash is that of empty input.
    md.contentSHA256Hex = std::string(s3signer::emptySHA256);
    auto r = executeMethod(ctx, "GET", std::move(md));
    if (r.err) {
        // An error can come together with an answer; it is closed here because the caller receives
        // just the error.
        if (r.resp) closeResponse(&*r.resp);
        out.err = r.err;
        return out;
    }
    http::ClientResponse& resp = *r.resp;
    // 206 is the normal status for a request with a Range. The error is built from the answer
    // before the answer is closed.
    if (resp.StatusCode != 200 && resp.StatusCode != 206) {
        out.err = httpRespToErrorResponse(&resp, bucketName, objectName);
        closeResponse(&resp);
        return out;
    }
    const http::Header& h = resp.Header;
    auto lm = ParseHTTPDate(h.Get("Last-Modified"));
    // An unreadable date fails the whole GET. `h` refers into `resp`, so the request ids are
    // copied out before the close.
    if (!lm.ok()) {
        ErrorResponse e;
        e.Code = "InternalError";
        e.Message =
            "Last-Modified time format not recognized. Please report this issue to the makers of the "
            "object-storage client.";
        e.RequestID = h.Get("x-amz-request-id");
        e.HostID = h.Get("x-amz-id-2");
        e.Region = h.Get("x-amz-bucket-region");
        closeResponse(&resp);
        out.err = ErrorResponseError(std::move(e));
        return out;
    }
    out.info.ETag = trimEtag(h.Get("ETag"));
    out.info.Key = std::string(objectName);
    out.info.LastModified = *lm;
    // For a ranged answer this is the length of the range, not of the object: "bytes=300-" on 1000
    // bytes gives 700. The reader below takes a negative value as unknown size.
    out.info.Size = resp.ContentLength;
    out.info.ContentType = std::string(TrimSpace(h.Get("Content-Type")));
    if (out.info.ContentType.empty()) out.info.ContentType = "application/octet-stream";
    out.info.Metadata = objectMetadataOf(h);
    // Moving the body out hands over the open answer, which is why this path does not call
    // closeResponse.
    out.body = std::move(resp.Body);
    return out;
}

getObjectResult Core::GetObject(std::string_view bucket, std::string_view object,
                                const GetObjectOptions& opts) const {
    return client_->getObject(Context::Background(), bucket, object, opts);
}

// ---- the seekable reader -----------------------------------------------------

Result<std::shared_ptr<Object>> Client::GetObject(std::string_view bucketName, std::string_view objectName,
                                                  const GetObjectOptions& opts) {
    return getObjectWithContext(Context::Background(), bucketName, objectName, opts);
}

Result<std::shared_ptr<Object>> Client::GetObjectWithContext(const Context& ctx, std::string_view bucketName,
                                                             std::string_view objectName,
                                                             const GetObjectOptions& opts) {
    return getObjectWithContext(ctx, bucketName, objectName, opts);
}

Result<std::shared_ptr<Object>> Client::getObjectWithContext(const Context& ctx, std::string_view bucketName,
                                                             std::string_view objectName,
                                                             const GetObjectOptions& opts) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    // Sends no request, so a missing object shows up at the first operation that needs the server.
    // shared_from_this keeps the client alive as long as the reader and requires a Client owned by
    // a shared_ptr.
    return std::make_shared<Object>(shared_from_this(), ctx, std::string(bucketName), std::string(objectName),
                                    opts);
}

Object::Object(std::shared_ptr<Client> c, Context ctx, std::string bucket, std::string object,
               GetObjectOptions opts)
    : client_(std::move(c)),
      ctx_(std::move(ctx)),
      bucket_(std::move(bucket)),
      object_(std::move(object)),
      opts_(std::move(opts)) {}

Object::~Object() { closeStream(); }

void Object::closeStream() {
    // Dropping the connection is cheaper than draining the rest of an object.
    if (stream_) ignoreError(stream_->Close(), "the reader no longer needs the rest of the answer");
    // A null stream tells serve to open a new GET, and makes a repeated call harmless.
    stream_.reset();
}

void Object::setDataRange(const getRequest& req) {
    // The end bound is inclusive, hence the -1: 10 bytes at offset 20 ask for "bytes=20-29".
    // ReadAt returns early on an empty buffer, which at offset 0 would become (0, -1), the last
    // byte of the object.
    if (req.isReadAt) {
        ignoreError(opts_.SetRange(req.Offset, req.Offset + static_cast<int64_t>(req.Buffer.size()) - 1),
                    "the reader checked the offset");
    } else if (req.Offset > 0) {
        ignoreError(opts_.SetRange(req.Offset, 0), "a positive offset is a valid range");
    } else {
        // From the start: a range left by an earlier ReadAt must not narrow it.
        opts_.Del("Range");
    }
}

// Needs an open stream. A buffer that the stream cannot fill, say 30 bytes left for 100, comes
// back as Size 30 with plain ErrEOF, so the callers test for one end marker.
getResponse Object::fill(const getRequest& req, ObjectInfo info) {
    getResponse res;
    auto r = io::ReadFull(*stream_, req.Buffer);
    res.Size = r.n;
    res.Error_ = r.err == io::ErrUnexpectedEOF ? io::ErrEOF : r.err;
    res.didRead = true;
    res.objectInfo = std::move(info);
    return res;
}

getResponse Object::serve(const getRequest& req) {
    getResponse res;
    // After a failed GET or stat, or after Close, requests are answered from the stored error
    // without going to the server.
    if (taskEnded_) {
        res.Error_ = taskErr_;
        return res;
    }
    auto fail = [&](Error err) {
        closeStream();
        taskEnded_ = true;
        taskErr_ = err;
        res.Error_ = std::move(err);
        return res;
    };
    // The first read gets description and data from one GET, which saves a separate stat. This
    // test must precede the next one, which catches the remaining first requests.
    if (req.isFirstReq && req.isReadOp) {
        setDataRange(req);
        auto g = client_->getObject(ctx_, bucket_, object_, opts_);
        if (g.err) return fail(g.err);
        etag_ = g.info.ETag;
        taskInfo_ = g.info;
        stream_ = std::move(g.body);
        return fill(req, taskInfo_);
    }
    if (req.isFirstReq) {
        // A range among the caller's options would make the stat describe a part of the object.
        opts_.Del("Range");
        auto st = client_->statObject(ctx_, bucket_, object_, StatObjectOptions(opts_));
        if (!st.ok()) return fail(st.err());
        etag_ = st->ETag;
        taskInfo_ = *st;
        res.objectInfo = *st;
        return res;
    }
    // Reached from Stat when a ReadAt came first. The remembered ETag makes the server refuse if
    // the object has been replaced since.
    if (req.settingObjectInfo) {
        opts_.Del("Range");
        if (!etag_.empty()) ignoreError(opts_.SetMatchETag(etag_), "the ETag is not empty");
        auto st = client_->statObject(ctx_, bucket_, object_, StatObjectOptions(opts_));
        if (!st.ok()) return fail(st.err());
        res.objectInfo = *st;
        return res;
    }
    if (req.isReadOp) {
        // The open stream serves a read just when it already stands at the wanted offset.
        // Otherwise a new GET starts there, tied by If-Match to the remembered ETag so that bytes
        // of two versions are not joined.
        if (req.DidOffsetChange || !req.beenRead || !stream_) {
            if (!etag_.empty()) ignoreError(opts_.SetMatchETag(etag_), "the ETag is not empty");
            closeStream();
            setDataRange(req);
            auto g = client_->getObject(ctx_, bucket_, object_, opts_);
            if (g.err) return fail(g.err);
            stream_ = std::move(g.body);
        }
        return fill(req, taskInfo_);
    }
    res.objectInfo = taskInfo_;
    return res;
}

getResponse Object::exchange(const getRequest& req) {
    getResponse res = serve(req);
    // An end of data still carries a good answer: the flags follow it, so a
    // read that reaches the end is known to have done so.
    if (res.Error_ && res.Error_ != io::ErrEOF) return res;
    isStarted_ = true;
    // The Size in a ReadAt answer covers its range, so that answer is not kept as the object's
    // description.
    if (!objectInfoSet_ && !req.isReadAt) {
        objectInfo_ = res.objectInfo;
        objectInfoSet_ = true;
    }
    if (res.didRead) beenRead_ = true;
    seekData_ = false;
    return res;
}

io::ReadResult Object::finishRead(const getResponse& res, bool sequential) {
    // On a failure the offset stays where it was, even if some bytes were delivered.
    if (res.Error_ && res.Error_ != io::ErrEOF) {
        prevErr_ = res.Error_;
        return {res.Size, res.Error_};
    }
    currOffset_ += static_cast<int64_t>(res.Size);
    // A sequential read at the end of the stream ends the object for reads
    // until a seek, also when its size is unknown.
    if ((objectInfoSet_ && objectInfo_.Size >= 0 && currOffset_ >= objectInfo_.Size) ||
        (sequential && res.Error_ == io::ErrEOF)) {
        prevErr_ = io::ErrEOF;
        return {res.Size, io::ErrEOF};
    }
    return {res.Size, res.Error_};
}

io::ReadResult Object::Read(std::span<uint8_t> p) {
    std::lock_guard lk(mutex_);
    if (prevErr_ || isClosed_) return {0, prevErr_};
    getRequest req;
    req.Buffer = p;
    req.Offset = currOffset_;
    req.isReadOp = true;
    req.isFirstReq = !isStarted_;
    req.DidOffsetChange = seekData_;
    req.beenRead = beenRead_;
    return finishRead(exchange(req), true);
}

io::ReadResult Object::ReadAt(std::span<uint8_t> p, int64_t off) {
    std::lock_guard lk(mutex_);
    if (prevErr_ || isClosed_) return {0, prevErr_};
    // Offset equal to size is already the end: with 100 bytes, 99 is readable and 100 gives
    // ErrEOF. Before the description is known this test cannot be made.
    if (objectInfoSet_ && (off < 0 || (objectInfo_.Size >= 0 && off >= objectInfo_.Size))) {
        return {0, io::ErrEOF};
    }
    if (off < 0) return {0, ErrInvalidArgument("Negative position not allowed for 0")};
    if (p.empty()) return {0, {}};
    getRequest req;
    req.Buffer = p;
    req.Offset = off;
    req.isReadAt = true;
    req.isReadOp = true;
    req.DidOffsetChange = true;
    req.isFirstReq = !isStarted_;
    req.beenRead = beenRead_;
    return finishRead(exchange(req), false);
}

io::SeekResult Object::Seek(int64_t offset, io::Whence whence) {
    std::lock_guard lk(mutex_);
    // End of data does not block a seek. It is cleared further down once the target proves valid;
    // a refused seek leaves both it and the offset unchanged.
    if (prevErr_ && prevErr_ != io::ErrEOF) return {0, prevErr_};
    const int w = static_cast<int>(whence);
    if (offset < 0 && w != 2) return {0, ErrInvalidArgument("Negative position not allowed for " + std::to_string(w))};
    if (!isStarted_ || !objectInfoSet_) {
        getRequest req;
        // With isReadOp left false this makes serve send a stat, also when a ReadAt has already
        // started the reader.
        req.isFirstReq = true;
        req.Offset = offset;
        getResponse res = exchange(req);
        if (res.Error_ && res.Error_ != io::ErrEOF) {
            prevErr_ = res.Error_;
            return {0, res.Error_};
        }
    }
    const int64_t size = objectInfo_.Size;
    int64_t next = 0;
    switch (w) {
        case 0:
            // Seeking exactly to the end is allowed: with size 100, offset 100 passes and 101
            // gives ErrEOF.
            if (size >= 0 && size < offset) return {0, io::ErrEOF};
            next = offset;
            break;
        case 1:
            if (size >= 0 && size < currOffset_ + offset) return {0, io::ErrEOF};
            next = currOffset_ + offset;
            break;
        case 2:
            if (size < 0) return {0, ErrInvalidArgument("Whence END is not supported when the object size is unknown")};
            if (offset > 0) return {0, io::ErrEOF};
            // The offset is zero or negative here: with size 100, -10 leads to 90, while -101
            // leads to -1 and is refused.
            next = size + offset;
            if (next < 0) {
                return {0, ErrInvalidArgument("Seeking at negative offset not allowed for " + std::to_string(w))};
            }
            break;
        default:
            return {0, ErrInvalidArgument("Invalid whence " + std::to_string(w))};
    }
    currOffset_ = next;
    if (prevErr_ == io::ErrEOF) prevErr_ = {};
    // Makes the next Read drop the open stream and start a GET at the new offset.
    seekData_ = true;
    return {next, {}};
}

Result<ObjectInfo> Object::Stat() {
    std::lock_guard lk(mutex_);
    if ((prevErr_ && prevErr_ != io::ErrEOF) || isClosed_) return prevErr_ ? prevErr_ : getObjectClosedError();
    if (!isStarted_ || !objectInfoSet_) {
        getRequest req;
        // On an unused reader both flags are set and serve takes its first-request branch; after a
        // lone ReadAt just settingObjectInfo is set.
        req.isFirstReq = !isStarted_;
        req.settingObjectInfo = !objectInfoSet_;
        getResponse res = exchange(req);
        if (res.Error_ && res.Error_ != io::ErrEOF) {
            prevErr_ = res.Error_;
            return res.Error_;
        }
    }
    return objectInfo_;
}

Error Object::Close() {
    std::lock_guard lk(mutex_);
    if (isClosed_) return prevErr_;
    closeStream();
    taskEnded_ = true;
    taskErr_ = getObjectClosedError();
    // Besides serving a second Close, this is the value that Read, ReadAt, Seek and Stat test
    // before doing anything.
    prevErr_ = getObjectClosedError();
    isClosed_ = true;
    return {};
}

// ---- download into a file ----------------------------------------------------

Error Client::FGetObject(std::string_view bucketName, std::string_view objectName, const std::string& filePath,
                         const GetObjectOptions& opts) {
    return FGetObjectWithContext(Context::Background(), bucketName, objectName, filePath, opts);
}

Error Client::FGetObjectWithContext(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                    const std::string& filePath, const GetObjectOptions& opts) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    struct stat st {};
    // A missing target is the normal case. An existing file stays untouched until the rename
    // replaces it.
    if (::stat(filePath.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ErrInvalidArgument("fileName is a directory.");
    } else if (errno != ENOENT) {
        return SysError("stat", filePath, errno);
    }
    std::filesystem::path dir = std::filesystem::path(filePath).parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return SysError("mkdir", dir.string(), ec.value());
        ::chmod(dir.c_str(), 0700);
    }
    // The size tells whether the part file is complete, and the ETag becomes part of its name.
    auto info = StatObject(bucketName, objectName, StatObjectOptions(opts));
    if (!info.ok()) return info.err();
    // The ETag comes from the server: it must not move the part file into
    // another directory.
    std::string etag = info->ETag;
    for (char& ch : etag) {
        if (ch == '/' || ch == '\0') ch = '_';
    }
    const std::string partPath = filePath + etag + ".part.vorex";
    // Opened without truncation, so bytes from an earlier call stay and new ones go behind them.
    // An object with another ETag gets a part file of its own.
    int fd = ::open(partPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return SysError("open", partPath, errno);
    // Covers the early returns. It sees `fd` by reference, so setting it to -1 before an explicit
    // close prevents a second close.
    auto closeFd = makeScopeGuard([&] {
        if (fd >= 0) ::close(fd);
    });
    struct stat pst {};
    if (::fstat(fd, &pst) != 0) return SysError("stat", partPath, errno);
    GetObjectOptions o = opts;
    // An empty object also ends here: the new part file has 0 bytes, equal to Size 0, and is
    // renamed without a GET.
    if (info->Size >= 0 && pst.st_size == info->Size) {
        // An earlier call stored every byte and stopped before the rename.
        int cfd = fd;
        fd = -1;
        if (::close(cfd) != 0) return SysError("close", partPath, errno);
        if (::rename(partPath.c_str(), filePath.c_str()) != 0) return SysError("rename", filePath, errno);
        return {};
    }
    // With 300 of 1000 bytes stored, the GET asks for "bytes=300-", its answer has Size 700, and
    // the copy appends those 700.
    if (pst.st_size > 0) ignoreError(o.SetRange(pst.st_size, 0), "a positive offset is a valid range");
    auto g = getObject(ctx, bucketName, objectName, o);
    if (g.err) return g.err;
    getObjectFileWriter w(fd);
    auto copied = io::CopyN(w, *g.body, g.info.Size < 0 ? 0 : g.info.Size);
    ignoreError(g.body->Close(), "the part file holds what was read");
    // The part file is left behind on purpose of resuming: the next call continues from its
    // length.
    if (copied.err) return copied.err;
    int cfd = fd;
    fd = -1;
    // A delayed write error can surface at close, so the rename waits for its result and the
    // target is not replaced by a damaged file.
    if (::close(cfd) != 0) return SysError("close", partPath, errno);
    if (::rename(partPath.c_str(), filePath.c_str()) != 0) return SysError("rename", filePath, errno);
    return {};
}

}  // namespace vorex::s3client
