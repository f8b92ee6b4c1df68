/*
 * Sends an object from a reader or a file, choosing between one PUT and a multipart upload by
 * endpoint, signer, size and what the reader can do. The public calls end in putObjectCommon,
 * which picks the route. Multipart routes either spool each part before sending it, pass a
 * sequential reader straight through, or let several workers read different ranges at once. They
 * all begin with beginStream and keep the upload ID in a streamUpload, whose destructor aborts the
 * upload unless complete succeeded. An upload refused with an access error may be handed to
 * putObjectFallback for a single PUT.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/task.h"
#include "pkg/mimedb/db.h"
#include "s3client/api.h"
#include "s3client/api_get_object.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

// Parts up to this size are buffered in memory; a larger one is spooled to
// an unnamed temporary file, so that an upload of unknown length never holds
// a whole part (up to 5 GiB) in memory.
constexpr int64_t streamMaxMemoryPart = int64_t{16} << 20;
// Buffer size for copying a part into the temporary file: a 64 MiB part passes through memory in
// 64 pieces of 1 MiB.
constexpr size_t streamCopyPiece = size_t{1} << 20;
// Multipart threshold used when the options give no PartSize: 128 MiB, or 134217728 bytes.
constexpr int64_t streamDefaultThreshold = int64_t{128} << 20;

// One part's bytes, read from the source once and readable by position
// (the part request is retried from the start).
class streamPartSpool final : public io::ReaderAt {
public:
    // The part size is fixed for the life of the spool and decides once between memory and file.
    // The same spool is filled again for each part, so its buffer or descriptor is reused.
    explicit streamPartSpool(int64_t partSize) : partSize_(partSize) {}
    ~streamPartSpool() override {
        if (fd_ >= 0) ::close(fd_);
    }
    streamPartSpool(const streamPartSpool&) = delete;
    streamPartSpool& operator=(const streamPartSpool&) = delete;

    // Reads up to one part from `src` into the spool, feeding the hashers.
    // Returns the byte count and the source's error: io::ErrEOF when the
    // source ended before the part was full.
    io::ReadResult fill(io::Reader& src, Hasher* md5, Hasher* sha) {
        // Forget the previous part first: ReadAt and size go by len_, not by the capacity of the
        // buffer.
        len_ = 0;
        if (partSize_ <= streamMaxMemoryPart) {
            if (mem_.size() < static_cast<size_t>(partSize_)) mem_.resize(static_cast<size_t>(partSize_));
            auto r = io::ReadFull(src, std::span<uint8_t>(mem_.data(), static_cast<size_t>(partSize_)));
            len_ = static_cast<int64_t>(r.n);
            feed(std::span<const uint8_t>(mem_.data(), r.n), md5, sha);
            // A source that ends partway through the part is a normal last part, so
            // ErrUnexpectedEOF is reported as ErrEOF. The caller then tells a finished source from
            // a real failure by one value and uses n to see whether any bytes came.
            return {r.n, r.err == io::ErrUnexpectedEOF ? io::ErrEOF : r.err};
        }
        if (Error err = openFile()) return {0, err};
        // Drops the bytes of the part before, since the file is kept open from one fill to the
        // next.
        if (::ftruncate(fd_, 0) != 0) return {0, SysError("ftruncate", "part spool", errno)};
        if (mem_.size() < streamCopyPiece) mem_.resize(streamCopyPiece);
        while (len_ < partSize_) {
            // The last piece is cut to what the part still lacks, so no byte belonging to the next
            // part is taken from the source.
            size_t want = static_cast<size_t>(std::min<int64_t>(partSize_ - len_, streamCopyPiece));
            auto r = io::ReadFull(src, std::span<uint8_t>(mem_.data(), want));
            // Bytes that arrive together with an error are hashed and stored before the error is
            // looked at; otherwise the tail of a source that ends within a piece would be lost.
            if (r.n > 0) {
                feed(std::span<const uint8_t>(mem_.data(), r.n), md5, sha);
                if (Error err = writeAt(std::span<const uint8_t>(mem_.data(), r.n), len_)) return {0, err};
                len_ += static_cast<int64_t>(r.n);
            }
            if (r.err) return {static_cast<size_t>(len_), r.err == io::ErrUnexpectedEOF ? io::ErrEOF : r.err};
        }
        return {static_cast<size_t>(len_), {}};
    }
    int64_t size() const { return len_; }

    // A read that reaches past the end gives the bytes there are together with ErrEOF: with 10
    // bytes stored, asking for 4 at offset 8 returns 2 and ErrEOF. A full read returns no error
    // even when it stops exactly at the end.
    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override {
        if (off >= len_) return {0, io::ErrEOF};
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), len_ - off));
        // The descriptor tells the two modes apart: it is opened only for parts above
        // streamMaxMemoryPart, and in that mode mem_ holds just the last copied piece.
        if (fd_ < 0) {
            std::memcpy(p.data(), mem_.data() + off, n);
        } else {
            size_t done = 0;
            while (done < n) {
                ssize_t got = ::pread(fd_, p.data() + done, n - done, off + static_cast<int64_t>(done));
                if (got < 0 && errno == EINTR) continue;
                // n was already limited to len_, so a zero return means that the file is shorter
                // than what was recorded, which is an error and not a normal end.
                if (got <= 0) return {done, got < 0 ? Error(SysError("pread", "part spool", errno)) : io::ErrUnexpectedEOF};
                done += static_cast<size_t>(got);
            }
        }
        return {n, n < p.size() ? io::ErrEOF : Error()};
    }

private:
    // Either hasher may be null, which means that this digest was not asked for.
    static void feed(std::span<const uint8_t> p, Hasher* md5, Hasher* sha) {
        if (md5) md5->Write(p);
        if (sha) sha->Write(p);
    }
    Error openFile() {
        if (fd_ >= 0) return {};
        const char* dir = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        std::string d = dir != nullptr && *dir != '\0' ? dir : "/tmp";
        // O_TMPFILE takes a directory and creates a file without a name in it, so there is nothing
        // to unlink and the space is released when the descriptor closes, even if the process
        // dies. The directory's filesystem has to support the flag, or open fails and fill returns
        // that error.
        fd_ = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) return SysError("open", d, errno);
        return {};
    }
    // pwrite may store fewer bytes than asked, so it is repeated from where it stopped; an
    // interrupted call is simply tried again.
    Error writeAt(std::span<const uint8_t> p, int64_t off) {
        size_t done = 0;
        while (done < p.size()) {
            ssize_t n = ::pwrite(fd_, p.data() + done, p.size() - done, off + static_cast<int64_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return SysError("pwrite", "part spool", errno);
            done += static_cast<size_t>(n);
        }
        return {};
    }

    const int64_t partSize_;
    // Holds the whole part in memory mode and one copy piece in file mode. It only grows, so later
    // parts need no new allocation.
    std::vector<uint8_t> mem_;
    int fd_ = -1;
    // Bytes of the current part, which may be fewer than partSize_ for the last one.
    int64_t len_ = 0;
};

// The progress reader shared by the parallel workers, advanced by one at a time.
class streamLockedProgress final : public io::Reader {
public:
    // The wrapped reader is borrowed and must outlive this object. The lock covers a single Read,
    // so calls from different workers may interleave but never overlap.
    explicit streamLockedProgress(io::Reader& p) : p_(&p) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        std::lock_guard lk(mu_);
        return p_->Read(p);
    }

private:
    std::mutex mu_;
    io::Reader* p_;
};

// A plain file opened for an upload: positioned reads only for a regular
// file, so that a pipe or terminal is read in order.
class streamFile : public io::Reader {
public:
    // Takes ownership of the descriptor, which the destructor closes; the opener must not close it
    // after this.
    explicit streamFile(int fd) : fd_(fd) {}
    ~streamFile() override { ::close(fd_); }
    io::ReadResult Read(std::span<uint8_t> p) override {
        for (;;) {
            ssize_t n = ::read(fd_, p.data(), p.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {0, SysError("read", "", errno)};
            // A zero return is the end of the file only if bytes were asked for; an empty buffer
            // also gives zero and must not be taken for the end.
            if (n == 0 && !p.empty()) return {0, io::ErrEOF};
            return {static_cast<size_t>(n), {}};
        }
    }

protected:
    int fd_;
};

// The added interfaces are what putObjectMultipartStream looks for by dynamic_cast, so being of
// this type is what lets a file be uploaded in parallel.
class streamRegularFile final : public streamFile, public io::ReaderAt, public io::Seeker {
public:
    using streamFile::streamFile;
    // pread leaves the shared file offset alone, so several workers can read their own ranges
    // through one descriptor. The loop fills the whole buffer, and ErrEOF comes with the count of
    // bytes read before the end.
    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override {
        size_t done = 0;
        while (done < p.size()) {
            ssize_t n = ::pread(fd_, p.data() + done, p.size() - done, off + static_cast<int64_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {done, SysError("pread", "", errno)};
            if (n == 0) return {done, io::ErrEOF};
            done += static_cast<size_t>(n);
        }
        return {done, {}};
    }
    io::SeekResult Seek(int64_t offset, io::Whence whence) override {
        // The enumerator's number goes directly to lseek, so the values of io::Whence must equal
        // SEEK_SET, SEEK_CUR and SEEK_END.
        off_t r = ::lseek(fd_, offset, static_cast<int>(whence));
        if (r < 0) return {0, SysError("lseek", "", errno)};
        return {r, {}};
    }
};

}  // namespace

// A multipart attempt refused for lack of access becomes one PUT, which
// cannot be larger than a part.
Result<int64_t> Client::putObjectFallback(const Context& ctx, std::string_view bucketName,
                                          std::string_view objectName, io::Reader& reader, int64_t size,
                                          const PutObjectOptions& opts, Result<int64_t> attempt) {
    if (attempt.ok()) return attempt;
    ErrorResponse e = ToErrorResponse(attempt.err());
    // Both the code and the message text must match. Any other failure is returned unchanged, with
    // no second request.
    if (e.Code != "AccessDenied" || e.Message.find("Access Denied") == std::string::npos) return attempt;
    if (size > maxPartSize) {
        return ErrEntityTooLarge(size, maxPartSize, std::string(bucketName), std::string(objectName));
    }
    return putObjectNoChecksum(ctx, bucketName, objectName, reader, size, opts);
}

Result<int64_t> Client::PutObject(std::string_view bucketName, std::string_view objectName, io::Reader& reader,
                                  int64_t size, const PutObjectOptions& opts) {
    return PutObjectWithContext(Context::Background(), bucketName, objectName, reader, size, opts);
}

Result<int64_t> Client::PutObjectWithContext(const Context& ctx, std::string_view bucketName,
                                             std::string_view objectName, io::Reader& reader, int64_t size,
                                             const PutObjectOptions& opts) {
    // putObjectCommon does not validate the options itself, so this has to come first.
    if (Error err = opts.validate()) return err;
    return putObjectCommon(ctx, bucketName, objectName, reader, size, opts);
}

// Every test on size also has to make sense for a negative value, which stands for an unknown
// length. Such a value passes the upper limit here and is sorted out further down.
Result<int64_t> Client::putObjectCommon(const Context& ctx, std::string_view bucketName,
                                        std::string_view objectName, io::Reader& reader, int64_t size,
                                        const PutObjectOptions& opts) {
    if (size > maxMultipartPutObjectSize) {
        return ErrEntityTooLarge(size, maxMultipartPutObjectSize, std::string(bucketName), std::string(objectName));
    }
    // For a Google endpoint the object goes out in one PUT, whatever its size and the PartSize
    // option.
    if (s3utils::IsGoogleEndpoint(endpointURL())) {
        return putObjectNoChecksum(ctx, bucketName, objectName, reader, size, opts);
    }
    // The comparisons below are strict: with no PartSize, 100 MiB goes out in one PUT, while
    // exactly 128 MiB is already a multipart upload.
    const int64_t threshold = opts.PartSize != 0 ? static_cast<int64_t>(opts.PartSize) : streamDefaultThreshold;
    if (overrideSignerType_ == credentials::SignerV2) {
        // The lower bound keeps an unknown length out of the single PUT; without it, -1 would
        // count as a small object.
        if (size >= 0 && size < threshold) return putObjectNoChecksum(ctx, bucketName, objectName, reader, size, opts);
        return putObjectMultipart(ctx, bucketName, objectName, reader, size, opts);
    }
    // This test must precede the threshold test, since a negative size is also below the
    // threshold.
    if (size < 0) return putObjectMultipartStreamNoLength(ctx, bucketName, objectName, reader, opts);
    if (size < threshold) return putObjectNoChecksum(ctx, bucketName, objectName, reader, size, opts);
    return putObjectMultipartStream(ctx, bucketName, objectName, reader, size, opts);
}

Result<int64_t> Client::FPutObject(std::string_view bucketName, std::string_view objectName,
                                   const std::string& filePath, const PutObjectOptions& opts) {
    return FPutObjectWithContext(Context::Background(), bucketName, objectName, filePath, opts);
}

// The options are taken by value because the content type may be filled in below without changing
// the caller's copy.
Result<int64_t> Client::FPutObjectWithContext(const Context& ctx, std::string_view bucketName,
                                              std::string_view objectName, const std::string& filePath,
                                              PutObjectOptions opts) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysError("open", filePath, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the value from fstat is saved first.
        int e = errno;
        ::close(fd);
        return SysError("stat", filePath, e);
    }
    std::unique_ptr<streamFile> file;
    // A regular file redirected to standard input and named as /dev/stdin is still read in order,
    // from its current position, and so never takes the parallel route.
    if (S_ISREG(st.st_mode) && filePath != "/dev/stdin") {
        file = std::make_unique<streamRegularFile>(fd);
    } else {
        file = std::make_unique<streamFile>(fd);
    }
    if (opts.ContentType.empty()) {
        std::string_view base = filePath;
        // Directories are cut off before the dot is searched for. "dir.v2/README" gives "README",
        // which has no dot and gets the default type, instead of yielding ".v2/README". Only the
        // last extension counts: "a.tar.gz" is looked up as ".gz".
        if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
        size_t dot = base.rfind('.');
        opts.ContentType = dot == std::string_view::npos ? "application/octet-stream"
                                                         : mimedb::TypeByExtension(base.substr(dot));
    }
    return PutObjectWithContext(ctx, bucketName, objectName, *file, static_cast<int64_t>(st.st_size), opts);
}

Result<int64_t> Client::putObjectMultipart(const Context& ctx, std::string_view bucketName,
                                           std::string_view objectName, io::Reader& reader, int64_t size,
                                           const PutObjectOptions& opts) {
    auto r = putObjectMultipartNoStream(ctx, bucketName, objectName, reader, opts);
    return putObjectFallback(ctx, bucketName, objectName, reader, size, opts, std::move(r));
}

Result<int64_t> Client::putObjectMultipartStream(const Context& ctx, std::string_view bucketName,
                                                 std::string_view objectName, io::Reader& reader, int64_t size,
                                                 const PutObjectOptions& opts) {
    Result<int64_t> r = int64_t{0};
    // A cast from one interface to another: it gives null if the object behind reader does not
    // also implement ReaderAt.
    auto* at = dynamic_cast<io::ReaderAt*>(&reader);
    // The parallel route needs a source with both ReaderAt and Seeker. An Object is excluded even
    // if it offers them, and goes through the sequential route like a plain reader.
    if (at != nullptr && dynamic_cast<Object*>(&reader) == nullptr && dynamic_cast<io::Seeker*>(&reader) != nullptr) {
        r = putObjectMultipartStreamFromReadAt(ctx, bucketName, objectName, *at, size, opts);
    } else {
        r = putObjectMultipartStreamNoChecksum(ctx, bucketName, objectName, reader, size, opts);
    }
    return putObjectFallback(ctx, bucketName, objectName, reader, size, opts, std::move(r));
}

namespace {

// The frame shared by the strategies: the upload is aborted on every
// failure after its initiation.
struct streamUpload {
    Client& c;
    const Context& ctx;
    std::string_view bucket;
    std::string_view object;
    std::string uploadID;
    // Set only after the server has accepted the completion, so a failed completion leads to an
    // abort as well.
    bool done = false;

    ~streamUpload() {
        if (!done && !uploadID.empty()) {
            ignoreError(c.abortMultipartUpload(ctx, bucket, object, uploadID),
                        "the upload's own failure is what the caller needs; a failed abort leaves parts to be "
                        "removed later");
        }
    }
    // Takes the parts in any order and sorts them before sending. The total is passed through as
    // the caller's result and is not compared with anything.
    Result<int64_t> complete(std::vector<CompletePart> parts, int64_t total) {
        sortCompletedParts(parts);
        struct completeMultipartUpload body;
        body.Parts = std::move(parts);
        auto r = c.completeMultipartUpload(ctx, bucket, object, uploadID, body);
        if (!r.ok()) return r.err();
        done = true;
        return total;
    }
};

// The checks and the initiation every strategy starts with: the layout of
// the parts for `size` (-1: unknown) and the new upload.
struct streamStart {
    partInfo info;
    std::string uploadID;
};

// The layout is computed before the upload is opened, so an unusable size or part size fails while
// there is still nothing on the server to abort.
Result<streamStart> beginStream(Client& c, const Context& ctx, std::string_view bucketName,
                                std::string_view objectName, int64_t size, const PutObjectOptions& opts) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    auto info = optimalPartInfo(size, opts.PartSize);
    if (!info.ok()) return info.err();
    auto id = c.newUploadID(ctx, bucketName, objectName, opts);
    if (!id.ok()) return id.err();
    return streamStart{*info, std::move(*id)};
}

}  // namespace

// Both buffered strategies; `digests` selects those of the client's signer.
static Result<int64_t> streamBuffered(Client& c, const Context& ctx, std::string_view bucketName,
                                      std::string_view objectName, io::Reader& reader, const PutObjectOptions& opts,
                                      bool digests, bool emptyFirstPart) {
    // The length is given as unknown, so the layout provides a part size and an upper bound on the
    // count; the end of the source decides how many parts are really sent.
    auto start = beginStream(c, ctx, bucketName, objectName, -1, opts);
    if (!start.ok()) return start.err();
    streamUpload up{c, ctx, bucketName, objectName, start->uploadID};
    const partInfo& info = start->info;

    bool md5 = false, sha = false;
    if (digests) {
        auto t = c.overrideSignerType();
        // At most one digest is chosen. Default and V4 signing use MD5 on a secure connection and
        // SHA-256 otherwise, anonymous requests use MD5, and other signers get none.
        if (t == credentials::SignerDefault || t == credentials::SignerV4) {
            (c.secure() ? md5 : sha) = true;
        } else if (t == credentials::SignerAnonymous) {
            md5 = true;
        }
    }
    streamPartSpool spool(info.partSize);
    std::vector<CompletePart> parts;
    int64_t total = 0;
    for (int64_t n = 1; n <= info.totalPartsCount; n++) {
        // Each part needs fresh hashers, because its digest covers that part alone.
        auto hm = md5 ? NewMD5() : nullptr;
        auto hs = sha ? NewSHA256() : nullptr;
        auto got = spool.fill(reader, hm.get(), hs.get());
        if (got.err && got.err != io::ErrEOF) return got.err;
        // This handles a source whose length is an exact multiple of the part size. With 10 MiB
        // and 5 MiB parts, the first two fills are full and report no end; the third returns 0
        // bytes with ErrEOF, and no empty part is sent. With emptyFirstPart set, an empty source
        // still sends part 1 with zero bytes.
        if (got.n == 0 && got.err == io::ErrEOF && !(emptyFirstPart && n == 1)) break;
        std::string md5Text, shaText;
        if (hm) md5Text = Base64Encode(hm->Sum());
        if (hs) shaText = HexEncode(hs->Sum());
        // The section covers spool.size() and not the full part size, so a short last part is
        // announced with its real length.
        io::SectionReader section(spool, 0, spool.size());
        // Declared outside the newHook call, so that whatever is stored in it lives until the part
        // request has finished.
        std::unique_ptr<hookReader> hook;
        io::Reader* body = newHook(section, opts.Progress, hook);
        auto part = c.uploadPart(ctx, bucketName, objectName, up.uploadID, body, static_cast<int>(n), md5Text,
                                 shaText, spool.size(), opts.ServerSideEncryption);
        if (!part.ok()) return part.err();
        parts.push_back({part->PartNumber, part->ETag});
        total += spool.size();
        // The source ended within this part, so it was the last one; another fill would only find
        // the end again.
        if (got.err == io::ErrEOF) break;
    }
    return up.complete(std::move(parts), total);
}

// No digests are computed, and an empty source is still stored, as an object with one empty part.
Result<int64_t> Client::putObjectMultipartStreamNoLength(const Context& ctx, std::string_view bucketName,
                                                         std::string_view objectName, io::Reader& reader,
                                                         const PutObjectOptions& opts) {
    return streamBuffered(*this, ctx, bucketName, objectName, reader, opts, false, true);
}

Result<int64_t> Client::putObjectMultipartNoStream(const Context& ctx, std::string_view bucketName,
                                                   std::string_view objectName, io::Reader& reader,
                                                   const PutObjectOptions& opts) {
    return streamBuffered(*this, ctx, bucketName, objectName, reader, opts, true, false);
}

// Parts are sent one after another because they all draw from the same reader, each request
// continuing where the one before stopped. Nothing is buffered here, and the digest arguments stay
// empty.
Result<int64_t> Client::putObjectMultipartStreamNoChecksum(const Context& ctx, std::string_view bucketName,
                                                           std::string_view objectName, io::Reader& reader,
                                                           int64_t size, const PutObjectOptions& opts) {
    auto start = beginStream(*this, ctx, bucketName, objectName, size, opts);
    if (!start.ok()) return start.err();
    streamUpload up{*this, ctx, bucketName, objectName, start->uploadID};
    const partInfo& info = start->info;
    std::vector<CompletePart> parts;
    int64_t total = 0;
    for (int64_t n = 1; n <= info.totalPartsCount; n++) {
        // With 300 MiB in parts of 128 MiB, the layout has three parts, of 128, 128 and 44 MiB.
        int64_t length = n == info.totalPartsCount ? info.lastPartSize : info.partSize;
        std::unique_ptr<hookReader> hook;
        io::Reader* src = newHook(reader, opts.Progress, hook);
        // The limit marks where the part ends; without it, the request could read into the bytes
        // of the next part.
        auto limited = io::LimitReader(*src, length);
        auto part = uploadPart(ctx, bucketName, objectName, up.uploadID, &limited, static_cast<int>(n), "", "", length,
                               opts.ServerSideEncryption);
        if (!part.ok()) return part.err();
        parts.push_back({part->PartNumber, part->ETag});
        // The total adds up the planned lengths, not a count of bytes read.
        total += length;
    }
    return up.complete(std::move(parts), total);
}

Result<int64_t> Client::putObjectMultipartStreamFromReadAt(const Context& ctx, std::string_view bucketName,
                                                           std::string_view objectName, io::ReaderAt& reader,
                                                           int64_t size, const PutObjectOptions& opts) {
    auto start = beginStream(*this, ctx, bucketName, objectName, size, opts);
    if (!start.ok()) return start.err();
    streamUpload up{*this, ctx, bucketName, objectName, start->uploadID};
    const partInfo& info = start->info;

    struct uploadedPartRes {
        Error Error_;
        int64_t PartNum = 0;
        int64_t Size = 0;
        ObjectPart Part;
    };
    // Both channels have room for maxPartsCount entries. All part numbers can therefore be queued
    // before a worker exists, and a worker can always deliver its single result per part, even
    // after this method has stopped receiving because of an error.
    auto requests = MakeChan<int64_t>(static_cast<size_t>(maxPartsCount));
    auto results = MakeChan<uploadedPartRes>(static_cast<size_t>(maxPartsCount));
    for (int64_t n = 1; n <= info.totalPartsCount; n++) requests->Send(n);
    // Closing lets workers drain the queued numbers and then get an empty result from Recv, which
    // ends them.
    requests->Close();

    std::unique_ptr<streamLockedProgress> progress;
    if (opts.Progress) progress = std::make_unique<streamLockedProgress>(*opts.Progress);
    // Checked between parts only: a part already being sent runs to its end or failure.
    std::atomic<bool> stop{false};
    WaitGroup wg;
    const unsigned workers = opts.getNumThreads();
    const partInfo pi = info;
    for (unsigned w = 0; w < workers; w++) {
        wg.Add(1);
        // Everything but pi is captured by reference, including the channels, the progress reader
        // and the upload ID, so these locals must outlive the workers. The join guard below
        // ensures that.
        go([&, pi] {
            auto doneGuard = makeScopeGuard([&] { wg.Done(); });
            while (!stop.load()) {
                auto n = requests->Recv();
                if (!n) return;
                int64_t off = (*n - 1) * pi.partSize;
                int64_t length = pi.partSize;
                if (*n == pi.totalPartsCount) {
                    // The last part is placed from the end. For 300 MiB in parts of 128 MiB, part
                    // 2 starts at 128 MiB and part 3 at 300 - 44 = 256 MiB.
                    off = size - pi.lastPartSize;
                    length = pi.lastPartSize;
                }
                io::SectionReader section(reader, off, length);
                std::unique_ptr<hookReader> hook;
                // A null progress pointer is passed on when no progress was requested; otherwise
                // all workers share the one locked reader.
                io::Reader* body = newHook(section, progress.get(), hook);
                auto part = uploadPart(ctx, bucketName, objectName, up.uploadID, body, static_cast<int>(*n), "", "",
                                       length, opts.ServerSideEncryption);
                if (!part.ok()) {
                    results->Send({part.err(), 0, 0, {}});
                    return;
                }
                results->Send({{}, *n, length, *part});
            }
        });
    }
    // No worker may touch the source or the options once we return.
    auto join = makeScopeGuard([&] {
        stop.store(true);
        wg.Wait();
    });
    std::vector<CompletePart> parts;
    int64_t total = 0;
    for (int64_t i = 0; i < pi.totalPartsCount; i++) {
        // One result is expected per part, in order of completion. The first error ends the wait,
        // and the results still in the channel are dropped with it.
        auto res = results->Recv();
        if (!res) return Error::New("part upload workers ended early");
        if (res->Error_) return res->Error_;
        total += res->Size;
        parts.push_back({res->Part.PartNumber, res->Part.ETag});
    }
    return up.complete(std::move(parts), total);
}

}  // namespace vorex::s3client
