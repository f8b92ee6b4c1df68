// The browser's ZIP download: POST /vorex/zip?token= with the bucket, a
// prefix and the selected names; the answer is one ZIP archive (Deflate
// entries with data descriptors, ZIP64 where sizes need it) written while
// the objects are read.
#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/pipe.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/sync.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/request_auth.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/audit.h"
#include "cmd/logger/logger.h"
#include "cmd/notify/send_event.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/fs_io.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "cmd/web/web_errors.h"
#include "cmd/web/web_handlers.h"
#include "cmd/web/web_access.h"
#include "cmd/web/web_zip.h"
#include "pkg/event/name.h"
#include "pkg/handlers/source_ip.h"
#include "pkg/snappy/stream.h"

namespace vorex {

namespace {

// In bytes. A longer body is read only up to this point, so a JSON value that runs past it reaches
// the parser cut off and is refused there.
constexpr int64_t zipBodyLimit = 10240;
constexpr int zipListPage = 1000;

// A ZIP archive written to an io::Writer as it is made: libarchive's writer
// without blocking, so every piece it makes goes out at once.
class zipArchive {
public:
    // entry_ takes *this while the object is still being built, which works because entryWriter's
    // constructor only stores the reference. archive_write_open receives `this` as callback data,
    // so out_ must outlive the archive.
    explicit zipArchive(io::Writer& out) : out_(out), a_(archive_write_new()), entry_(*this) {
        archive_write_set_format_zip(a_);
        archive_write_zip_set_compression_deflate(a_);
        archive_write_set_format_option(a_, "zip", "hdrcharset", "UTF-8");
        archive_write_set_bytes_per_block(a_, 0);
        archive_write_open(a_, this, nullptr, &zipArchive::writeCallback, nullptr);
    }
    ~zipArchive() {
        // Does nothing after an explicit Close. Otherwise it writes the end records here, while
        // out_ and entry_ still exist, and it must come before the free because closing uses a_.
        ignoreError(Close(), "the archive is cut short");
        archive_write_free(a_);
    }
    // libarchive keeps the address of this object for writeCallback, and entry_ refers back to it,
    // so the object has to stay where it was built.
    zipArchive(const zipArchive&) = delete;
    zipArchive& operator=(const zipArchive&) = delete;

    // Starts an entry; `size` is the number of bytes that will be written
    // (which decides ZIP64), or negative when it is not known.
    Error AddEntry(const std::string& name, int64_t size) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, name.c_str());
        // The trailing "/" that zipEntryName keeps is what marks a folder; such an entry is
        // declared with no data.
        if (HasSuffix(name, "/")) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
            archive_entry_set_size(e, 0);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            if (size >= 0) archive_entry_set_size(e, size);
        }
        const int rc = archive_write_header(a_, e);
        // Freed before the result is checked, so that the failing path does not leak it.
        archive_entry_free(e);
        // ARCHIVE_WARN still leaves an entry that can be filled, so only worse codes fail here.
        // Close is stricter and accepts nothing but ARCHIVE_OK.
        if (rc < ARCHIVE_WARN) return failure("zip entry");
        return {};
    }

    // The data of the current entry.
    io::Writer& Entry() { return entry_; }

    // Writes the central directory and the end records; once.
    Error Close() {
        if (closed_) return {};
        // Set before the attempt, so that a close that failed is not tried again by the
        // destructor.
        closed_ = true;
        if (archive_write_close(a_) != ARCHIVE_OK) return failure("zip close");
        return {};
    }

private:
    class entryWriter final : public io::Writer {
    public:
        explicit entryWriter(zipArchive& z) : z_(z) {}
        io::WriteResult Write(std::span<const uint8_t> p) override {
            size_t done = 0;
            while (done < p.size()) {
                // archive_write_data may take less than it was offered, hence the loop. A return
                // of zero is treated as a failure too, since otherwise the loop would never
                // advance.
                const la_ssize_t n = archive_write_data(z_.a_, p.data() + done, p.size() - done);
                if (n <= 0) return {done, z_.failure("zip data")};
                done += static_cast<size_t>(n);
            }
            return {done, {}};
        }

    private:
        zipArchive& z_;
    };

    Error failure(const char* what) {
        // An error from the output writer is the real cause, so it goes before libarchive's own
        // text. Once set it stays, and later failures of this archive report the same error.
        if (writeErr_) return writeErr_;
        const char* msg = archive_error_string(a_);
        return Error::New(std::string(what) + ": " + (msg ? msg : "failed"));
    }

    static la_ssize_t writeCallback(archive*, void* self, const void* buf, size_t n) {
        auto* z = static_cast<zipArchive*>(self);
        auto res = z->out_.Write(std::span<const uint8_t>(static_cast<const uint8_t*>(buf), n));
        if (res.err) {
            z->writeErr_ = res.err;
            return -1;
        }
        // A short count is allowed: without blocking, libarchive calls again with the bytes that
        // are left. An error has to travel through writeErr_, because the callback can only return
        // a number.
        return static_cast<la_ssize_t>(res.n);
    }

    io::Writer& out_;
    archive* a_;
    entryWriter entry_;
    Error writeErr_;
    bool closed_ = false;
};

Result<DownloadZipArgs> readZipArgs(http::Request& r) {
    std::string body;
    body.resize(static_cast<size_t>(zipBodyLimit));
    io::ReadResult rr = io::ReadFull(*r.Body, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()));
    // Running out of input before the buffer is full is the normal case for a body under the
    // limit. The resize below then drops the unused tail, so the parser does not see the padding
    // zeros.
    if (rr.err && rr.err != io::ErrEOF && rr.err != io::ErrUnexpectedEOF) return rr.err;
    body.resize(rr.n);
    return DownloadZipArgs::Parse(body);
}

// The pipe to the task that decodes a compressed object into its entry.
struct decompression {
    // Both pointers stay null for an object that is not compressed; the error paths test `writer`
    // to know whether a decoder is waiting.
    std::shared_ptr<io::PipeReader> reader;
    std::shared_ptr<io::PipeWriter> writer;
};

}  // namespace

void webAPIHandlers::DownloadZip(http::ResponseWriter& w, http::Request& r) {
    const std::string host = handlers::GetSourceIP(r);
    const Context ctx = newContext(r, w, "WebDownloadZip");
    const tokenClaims claims = mustGetClaimsFromToken(r);
    // Runs when the handler returns, on whichever path, so refused requests are audited as well.
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, "WebDownloadZip", claims.get()); });

    std::shared_ptr<ObjectLayer> objectAPI = ObjectAPI ? ObjectAPI() : nullptr;
    if (!objectAPI) return writeWebErrorResponse(w, errServerNotInitialized);

    Result<DownloadZipArgs> args = readZipArgs(r);
    if (!args.ok()) return writeWebErrorResponse(w, args.err());
    const std::string& bucket = args->BucketName;

    Result<webCaller> caller = webCallerOf(webTokenAuthenticate(webURLToken(r)));
    if (!caller.ok()) return writeWebErrorResponse(w, caller.err());
    // Every requested name is checked before the archive exists, so a refusal can still be sent as
    // an ordinary error response. For a folder this covers only the folder's own path; the objects
    // listed under it are checked one by one later.
    for (const std::string& name : args->Objects) {
        if (!webAllowed(r, *caller, "s3:GetObject", bucket, pathJoin(args->Prefix, name))) {
            return writeWebErrorResponse(w, errAuthenticationFailed);
        }
    }
    if (isReservedOrInvalidBucket(bucket, false)) return writeWebErrorResponse(w, errBucketNotValid);

    const bool encryptionSupported = objectAPI->IsEncryptionSupported();
    // Objects are read and listed through the disk cache when there is one.
    std::shared_ptr<CacheObjectLayer> cache = cacheLayer();
    auto getObjectInfo = [&](const std::string& objectName) {
        return cache ? cache->GetObjectInfo(ctx, bucket, objectName, ObjectOptions{})
                     : objectAPI->GetObjectInfo(ctx, bucket, objectName, ObjectOptions{});
    };
    auto getObject = [&](const std::string& objectName, int64_t offset, int64_t length, io::Writer& out) {
        return cache ? cache->GetObject(ctx, bucket, objectName, offset, length, out, "", ObjectOptions{})
                     : objectAPI->GetObject(ctx, bucket, objectName, offset, length, out, "", ObjectOptions{});
    };
    auto listObjects = [&](const std::string& prefix, const std::string& marker) {
        return cache ? cache->ListObjects(ctx, bucket, prefix, marker, "", zipListPage)
                     : objectAPI->ListObjects(ctx, bucket, prefix, marker, "", zipListPage);
    };
    // Counts the decoding task. addObjectToArchive waits for it before returning, so at most one
    // task runs at a time and none is left when the archive is closed.
    WaitGroup wg;
    // Created only after the checks above: its destructor writes the archive's end records to `w`,
    // which would otherwise follow an error response.
    zipArchive archive(w);

    // Streams one object into one entry. The chain is built backwards from the entry: first the
    // pipe and decoder if the object is compressed, then the decrypting writer if it is encrypted,
    // with `dest` as the current front. Data then runs the other way, from getObject into `dest`
    // and on to the entry. An error returned from here ends the whole download.
    auto addObjectToArchive = [&](const std::string& objectName) -> Error {
        Result<ObjectInfo> infoOr = getObjectInfo(objectName);
        if (!infoOr.ok()) return infoOr.err();
        ObjectInfo info = std::move(*infoOr);
        int64_t offset = 0;
        int64_t length = info.Size;
        int64_t plainSize = info.Size;
        const bool encrypted = encryptionSupported && crypto::IsEncrypted(info.UserDefined);
        if (encryptionSupported) {
            if (Error err = DecryptObjectInfo(info, r.Header).err) {
                writeWebErrorResponse(w, err);
                return err;
            }
            if (encrypted) {
                Result<int64_t> n = DecryptedSize(info);
                if (!n.ok()) {
                    writeWebErrorResponse(w, n.err());
                    return n.err();
                }
                plainSize = *n;
            }
        }
        const bool compressed = info.UserDefined.contains(std::string(compressionKey));
        if (compressed) {
            // The entry receives the unpacked bytes, so its declared size must be the actual one:
            // an object stored in 400 bytes that unpacks to 1000 is declared as 1000.
            info.Size = info.GetActualSize();
            plainSize = info.Size;
        }
        const std::string entryName = zipEntryName(objectName, args->Prefix);
        if (entryName.empty()) return {};  // the folder's own marker: nothing to unpack
        // The header has to be written before any data goes to archive.Entry(), and so before the
        // decoding task starts.
        if (Error err = archive.AddEntry(entryName, plainSize)) {
            writeWebErrorResponse(w, errUnexpected);
            return err;
        }

        io::Writer* dest = &archive.Entry();
        std::optional<ioutil::LimitWriter> plainLimit;
        decompression dec;
        Error decodeErr;
        if (compressed) {
            std::tie(dec.reader, dec.writer) = io::Pipe();
            plainLimit.emplace(ioutil::LimitedWriter(archive.Entry(), 0, info.Size));
            // The task uses plainLimit and decodeErr by reference, so every return after this
            // point must first wait on `wg`, or the task would write to variables that are gone.
            // The reader is copied into the task and stays alive by itself.
            wg.Go([&, reader = dec.reader] {
                snappy::Reader decoder(*reader);
                auto buf = std::make_unique_for_overwrite<uint8_t[]>(1 << 20);
                io::CopyResult copied = io::CopyBuffer(*plainLimit, decoder, {buf.get(), size_t(1) << 20});
                decodeErr = copied.err;
                // Closes the read end even after success, so that a later write to the pipe fails
                // instead of waiting for a reader that has stopped.
                ignoreError(reader->CloseWithError(copied.err ? copied.err : io::ErrClosedPipe), "decoded");
            });
            dest = dec.writer.get();
        }
        std::unique_ptr<io::WriteCloser> decrypter;
        if (encrypted) {
            info.Size = plainSize;  // the writer reads the size as the plain one
            DecryptBlocksResult d = DecryptBlocksRequest(*dest, r.Header, bucket, objectName, 0, plainSize, info);
            if (d.err) {
                // The decoder is blocked reading the pipe. Without this close it would never
                // finish, and the wait below would never return.
                if (dec.writer) ignoreError(dec.writer->CloseWithError(d.err), "no data follows");
                wg.Wait();
                writeWebErrorResponse(w, d.err);
                return d.err;
            }
            decrypter = std::move(d.writer);
            // getObject reads stored bytes, so the range changes from the plain one to the
            // encrypted one that DecryptBlocksRequest worked out.
            offset = d.encOff;
            length = d.encLength;
            dest = decrypter.get();
        }
        ioutil::WriteOnCloser wrapped(*dest);
        if (Error err = getObject(objectName, offset, length, wrapped)) {
            // As above, the pipe is closed before the wait. Passing the error on also keeps the
            // decoder from taking the cut-off data for a complete stream.
            if (dec.writer) ignoreError(dec.writer->CloseWithError(err), "the read failed");
            wg.Wait();
            return err;
        }
        // Closes the chain: the decrypting writer, then the pipe to the decoder.
        Error closeErr = wrapped.Close();
        if (compressed) {
            // Must follow the close, which ends the pipe's data and lets the decoder finish.
            // decodeErr may be read only after this wait, and it counts only if the close itself
            // gave no error.
            wg.Wait();
            if (!closeErr) closeErr = decodeErr;
        }
        if (closeErr) {
            if (!wrapped.HasWritten()) writeWebErrorResponse(w, closeErr);
            return closeErr;
        }
        if (compressed) info.Size = info.GetActualSize();
        // Reached only when the whole object is in the archive; failed objects and skipped folder
        // markers send no event.
        eventArgs ev = objectEventArgs(event::ObjectAccessedGet, bucket, info, r, &w);
        ev.Host = host;
        sendEvent(ev);
        return {};
    };

    for (const std::string& name : args->Objects) {
        const std::string full = pathJoin(args->Prefix, name);
        if (!HasSuffix(name, "/")) {
            if (Error err = addObjectToArchive(full)) {
                logger::LogIf(ctx, err);
                // One failed object ends the download: the remaining names are not added, but the
                // archive is still closed below.
                break;
            }
            continue;
        }
        std::string marker;
        bool stop = false;
        while (!stop) {
            // Each page starts at the marker the previous one returned. With pages of at most
            // 1000, a folder of 2500 objects takes at least three calls.
            Result<ListObjectsInfo> page = listObjects(full, marker);
            if (!page.ok()) {
                logger::LogIf(ctx, page.err());
                stop = true;
                break;
            }
            for (const ObjectInfo& obj : page->Objects) {
                // Permission for the folder's path does not imply permission for each object in
                // it. A refusal or a failure stops the outer loop too, not just this folder.
                if (!webAllowed(r, *caller, "s3:GetObject", bucket, obj.Name) ||
                    addObjectToArchive(obj.Name)) {
                    stop = true;
                    break;
                }
            }
            if (!page->IsTruncated) break;
            marker = page->NextMarker;
        }
        if (stop) break;
    }
    // Closed here rather than left to the destructor, which would drop the error instead of
    // logging it.
    if (Error err = archive.Close()) logger::LogIf(ctx, err);
}

}  // namespace vorex
