// Cached reads: a copy is served while the backend names the same ETag for
// the object and the copy is not stale; a whole-object read that misses
// copies the object while it streams to the client. While the backend
// cannot be reached, a copy is served as it is.
#include <atomic>

#include "base/pipe.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/cache/cache_control.h"
#include "cmd/cache/cache_objects.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/util/server_values.h"
#include "pkg/hash/reader.h"

namespace vorex {

namespace {

// A context for work that outlives the request's own steps (the fill of a
// copy): the request's log information, none of its cancellation; an
// abandoned fill ends through its pipe.
Context detached(const Context& ctx) {
    if (auto ri = logger::GetReqInfo(ctx)) return logger::SetReqInfo(Context::Background(), ri);
    return Context::Background();
}

// The bytes a client reads of `oi`: the uncompressed size of a compressed object.
int64_t clientSize(const ObjectInfo& oi) {
    return oi.IsCompressed() ? oi.GetActualSize() : oi.Size;
}

// A hit is served with the backend's view of the object: a metadata change
// that kept the data (and so the ETag) shows at once. Size, ETag and parts
// stay the copy's, as they describe the bytes served.
void useBackendInfo(ObjectInfo& served, ObjectInfo&& backend) {
    served.ModTime = backend.ModTime;
    served.ContentType = std::move(backend.ContentType);
    served.ContentEncoding = std::move(backend.ContentEncoding);
    served.Expires = backend.Expires;
    served.StorageClass = std::move(backend.StorageClass);
    constexpr std::string_view reserved = ReservedMetadataPrefixLower;
    std::erase_if(backend.UserDefined, [&](const auto& kv) {
        return kv.first.size() >= reserved.size() &&
               EqualFold(std::string_view(kv.first).substr(0, reserved.size()), reserved);
    });
    served.UserDefined = std::move(backend.UserDefined);
}

// The reader handed to a client while a miss fills the cache: what it reads
// from the backend also goes into the cache pipe. A cache branch that fails
// is dropped and the client goes on reading the backend; a backend failure
// or an early close fails the copy, so no partial copy remains. The end of
// the data, and a close, wait for the fill to finish: once the client has
// its last byte the copy is there (or given up), never half-written.
class cacheFillReader final : public io::Reader {
public:
    cacheFillReader(std::unique_ptr<GetObjectReader> backend, std::shared_ptr<io::PipeWriter> pw,
                    std::shared_ptr<Signal> filled)
        : backend_(std::move(backend)), pw_(std::move(pw)), filled_(std::move(filled)) {}
    ~cacheFillReader() override { abandon(); }

    io::ReadResult Read(std::span<uint8_t> p) override {
        io::ReadResult r = backend_->Read(p);
        if (pw_) {
            if (r.n > 0) {
                auto w = pw_->Write(std::span<const uint8_t>(p.data(), r.n));
                if (w.err) {
                    ignoreError(pw_->CloseWithError(w.err), "the copy is given up");
                    pw_.reset();
                }
            }
            if (pw_ && r.err) {
                if (r.err == io::ErrEOF) {
                    ignoreError(pw_->Close(), "the copy has every byte");
                } else {
                    ignoreError(pw_->CloseWithError(r.err), "the copy is given up");
                }
                pw_.reset();
                filled_->Wait();
            }
        }
        return r;
    }

    // Fails a copy that has not seen the end of the data, then closes the backend.
    void abandon() {
        if (pw_) {
            ignoreError(pw_->CloseWithError(io::ErrClosedPipe), "the reader was closed before its end");
            pw_.reset();
        }
        filled_->Wait();
        if (backend_) ignoreError(backend_->Close(), "the read is over");
    }

private:
    std::unique_ptr<GetObjectReader> backend_;
    std::shared_ptr<io::PipeWriter> pw_;
    const std::shared_ptr<Signal> filled_;  // closed by the fill task when it ends
};

// Writes each chunk to the caller's writer and then into the cache pipe; a
// failed cache branch is dropped, the caller's writer decides the result.
class cacheFillWriter final : public io::Writer {
public:
    cacheFillWriter(io::Writer& w, std::shared_ptr<io::PipeWriter> pw) : w_(w), pw_(std::move(pw)) {}

    io::WriteResult Write(std::span<const uint8_t> p) override {
        io::WriteResult r = w_.Write(p);
        if (r.err) return r;
        if (pw_) {
            auto c = pw_->Write(p);
            if (c.err) {
                ignoreError(pw_->CloseWithError(c.err), "the copy is given up");
                pw_.reset();
            }
        }
        return r;
    }

    // Ends the copy: complete without an error, given up with one.
    void finish(const Error& err) {
        if (!pw_) return;
        ignoreError(err ? pw_->CloseWithError(err) : pw_->Close(), "the copy's end");
        pw_.reset();
    }

private:
    io::Writer& w_;
    std::shared_ptr<io::PipeWriter> pw_;
};

}  // namespace

Result<std::unique_ptr<GetObjectReader>> cacheObjects::GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                                      const std::string& object,
                                                                      const HTTPRangeSpec* rs, const http::Header& h,
                                                                      LockType lockType, const ObjectOptions& opts) {
    auto backendRead = [&] { return GetObjectNInfoFn(ctx, bucket, object, rs, h, lockType, opts); };
    if (isCacheExclude(bucket, object)) return backendRead();

    std::shared_ptr<cacheFSObjects> drive;
    std::unique_ptr<GetObjectReader> cached;
    // The quick open looks where the lookup below looks first, on the first
    // online drive from the object's hashed position: a copy there is the
    // one the lookup would find. Whatever it cannot serve goes the general way.
    if (lockType == LockType::readLock) {
        if (auto first = cache->getCacheFS(ctx, bucket, object); first.ok()) {
            auto q = (*first)->openCopy(ctx, bucket, object, rs, opts);
            if (q.ok()) {
                drive = std::move(*first);
                cached = std::move(*q);
            } else if (q.err().As<OperationTimedOut>()) {
                // The general read would wait as long again: no copy to serve.
                logger::LogIf(ctx, q.err());
                drive = std::move(*first);
            }
        }
    }
    if (!drive) {
        auto loc = cache->getCachedFSLoc(ctx, bucket, object);
        if (!loc.ok()) return backendRead();
        drive = std::move(*loc);
        Result<std::unique_ptr<GetObjectReader>> opened =
            drive->fs->GetObjectNInfo(ctx, bucket, object, rs, h, lockType, opts);
        if (opened.ok()) cached = std::move(*opened);
    }
    // The copy's reader holds the drive's lock on the object: closed before
    // anything removes the copy.
    auto closeCached = [&] {
        if (cached) ignoreError(cached->Close(), "the copy is not served");
        cached.reset();
    };
    auto dropCopy = [&] { ignoreError(drive->Delete(ctx, bucket, object), "a copy left behind is never served"); };

    Result<ObjectInfo> objInfo = GetObjectInfoFn(ctx, bucket, object, opts);
    if (backendDownError(objInfo.err())) {
        if (cached) return cached;
        return objInfo.err();
    }
    if (!objInfo.ok()) {
        const bool hadCopy = cached != nullptr;
        closeCached();
        if (hadCopy && objInfo.err().As<ObjectNotFound>()) dropCopy();
        return objInfo.err();
    }
    if (!IsCacheable(*objInfo) || filterFromCache(objInfo->UserDefined)) {
        closeCached();
        return backendRead();
    }
    if (cached) {
        // A copy whose size is not the object's (a damaged or cut file on the
        // drive) is never served, whatever its recorded ETag says.
        if (cached->ObjInfo.ETag == objInfo->ETag && cached->ObjInfo.Size == clientSize(*objInfo) &&
            !isStaleCache(*objInfo)) {
            useBackendInfo(cached->ObjInfo, std::move(*objInfo));
            return cached;
        }
        closeCached();
        dropCopy();
    }
    if (rs != nullptr) return backendRead();
    if (!drive->diskAvailable(ctx, clientSize(*objInfo))) return backendRead();
    if (!beginFill(drive.get(), bucket, object)) return backendRead();
    auto fillEnd = std::shared_ptr<void>(nullptr, [self = shared_from_this(), d = drive.get(), bucket, object](void*) {
        self->endFill(d, bucket, object);
    });

    Result<std::unique_ptr<GetObjectReader>> bkReader = GetObjectNInfoFn(ctx, bucket, object, nullptr, h, lockType, opts);
    if (!bkReader.ok()) return bkReader.err();
    const ObjectInfo bkInfo = (*bkReader)->ObjInfo;
    const int64_t size = clientSize(bkInfo);

    auto [pr, pw] = io::Pipe();
    // Borrows the pipe's read side, which the fill task keeps alive.
    auto hashReader = hash::NewReader(*pr, size, "", "", size, s3CompatMode.load());
    if (!hashReader.ok()) {
        ignoreError((*bkReader)->Close(), "the read is not served");
        return hashReader.err();
    }
    std::shared_ptr<hash::Reader> hr = std::move(*hashReader);

    ObjectOptions putOpts;
    putOpts.UserDefined = getMetadata(bkInfo);
    auto filled = std::make_shared<Signal>();
    go([drive, bucket, object, hr, pr = pr, putOpts, fillEnd, filled, fctx = detached(ctx)]() mutable {
        auto data = NewPutObjReader(hr);
        Error err = drive->Put(fctx, bucket, object, *data, putOpts);
        // A copy that ended early must not hold up the client's stream. The
        // fill is over before its failure is logged: a log entry can take
        // long, and the client's close and the next read of the object wait
        // for the fill's end.
        ignoreError(pr->CloseWithError(err ? err : io::ErrClosedPipe), "the copy is over");
        fillEnd.reset();
        filled->Close();
        if (err) logger::LogIf(logger::WithTag(fctx, "cachePath", drive->dir), err);
    });

    auto fill = std::make_unique<cacheFillReader>(std::move(*bkReader), pw, filled);
    CleanUpFns cleanUp;
    // The reader owns `fill` and runs its clean-up before letting it go.
    cleanUp.push_back([f = fill.get()] { f->abandon(); });
    return NewGetObjectReaderFromReader(std::move(fill), bkInfo, opts.CheckCopyPrecondFn, std::move(cleanUp));
}

Error cacheObjects::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                              int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                              const ObjectOptions& opts) {
    auto backendRead = [&] { return GetObjectFn(ctx, bucket, object, startOffset, length, writer, etag, opts); };
    if (isCacheExclude(bucket, object)) return backendRead();
    std::optional<ObjectInfo> copy;
    auto loc = cache->findCachedCopy(ctx, bucket, object, copy);
    if (!loc.ok()) return backendRead();
    std::shared_ptr<cacheFSObjects> drive = *loc;
    auto dropCopy = [&] { ignoreError(drive->Delete(ctx, bucket, object), "a copy left behind is never served"); };

    Result<ObjectInfo> objInfo = GetObjectInfoFn(ctx, bucket, object, opts);
    const bool backendDown = backendDownError(objInfo.err());
    if (!objInfo.ok() && !backendDown) {
        if (objInfo.err().As<ObjectNotFound>()) dropCopy();
        return objInfo.err();
    }
    if (!backendDown && (!IsCacheable(*objInfo) || filterFromCache(objInfo->UserDefined))) return backendRead();

    if (copy) {
        if (backendDown ||
            (copy->ETag == objInfo->ETag && copy->Size == clientSize(*objInfo) && !isStaleCache(*objInfo))) {
            return drive->Get(ctx, bucket, object, startOffset, length, writer, etag, opts);
        }
        dropCopy();
    }
    if (backendDown) return objInfo.err();

    const int64_t size = clientSize(*objInfo);
    if (startOffset != 0 || (length > 0 && length != size)) return backendRead();
    if (!drive->diskAvailable(ctx, size)) return backendRead();
    if (!beginFill(drive.get(), bucket, object)) return backendRead();
    auto fillEnd = std::shared_ptr<void>(nullptr, [self = shared_from_this(), d = drive.get(), bucket, object](void*) {
        self->endFill(d, bucket, object);
    });

    auto [pr, pw] = io::Pipe();
    auto hashReader = hash::NewReader(*pr, size, "", "", size, s3CompatMode.load());
    if (!hashReader.ok()) return hashReader.err();
    std::shared_ptr<hash::Reader> hr = std::move(*hashReader);

    ObjectOptions putOpts = opts;
    putOpts.UserDefined = getMetadata(*objInfo);
    auto done = std::make_shared<Chan<int>>(1);
    go([drive, bucket, object, hr, pr = pr, putOpts, fillEnd, done, fctx = detached(ctx)]() mutable {
        auto data = NewPutObjReader(hr);
        Error err = drive->Put(fctx, bucket, object, *data, putOpts);
        ignoreError(pr->CloseWithError(err ? err : io::ErrClosedPipe), "the copy is over");
        fillEnd.reset();
        (void)done->Send(1);
        if (err) logger::LogIf(logger::WithTag(fctx, "cachePath", drive->dir), err);
    });

    cacheFillWriter tee(writer, pw);
    Error err = GetObjectFn(ctx, bucket, object, 0, size, tee, etag, opts);
    tee.finish(err);
    (void)done->Recv();
    return err;
}

Result<ObjectInfo> cacheObjects::GetObjectInfo(const Context& ctx, const std::string& bucket,
                                               const std::string& object, const ObjectOptions& opts) {
    if (isCacheExclude(bucket, object)) return GetObjectInfoFn(ctx, bucket, object, opts);
    // The drive lookup reads the copy's information: kept for the tests
    // below, which need nothing newer (a copy that changes meanwhile is
    // itself checked against the backend when it is read).
    std::optional<ObjectInfo> copy;
    auto loc = cache->findCachedCopy(ctx, bucket, object, copy);
    if (!loc.ok()) return GetObjectInfoFn(ctx, bucket, object, opts);
    std::shared_ptr<cacheFSObjects> drive = *loc;
    auto dropCopy = [&] { ignoreError(drive->Delete(ctx, bucket, object), "a copy left behind is never served"); };

    Result<ObjectInfo> objInfo = GetObjectInfoFn(ctx, bucket, object, opts);
    if (!objInfo.ok()) {
        if (objInfo.err().As<ObjectNotFound>()) {
            dropCopy();
            return objInfo.err();
        }
        if (backendDownError(objInfo.err())) {
            if (copy) return std::move(*copy);
            return Error(BackendDown());
        }
        return objInfo.err();
    }
    if (copy && copy->ETag != objInfo->ETag) dropCopy();
    return objInfo;
}

}  // namespace vorex
