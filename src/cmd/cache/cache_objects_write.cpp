// Cached writes: the body is read once and streamed to the backend and to a
// cache drive at the same time; a cached multipart upload is mirrored on the
// drive under the backend's upload id. The caller always gets the backend's
// result: the cache copy is best effort.
#include <vector>

#include "base/chan.h"
#include "base/pipe.h"
#include "base/task.h"
#include "cmd/cache/cache_control.h"
#include "cmd/cache/cache_objects.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "pkg/hash/reader.h"

namespace vorex {

namespace {

constexpr size_t teeBufferSize = 1 << 20;

// The result of a teed upload: the backend's outcome, and whether the cache
// copy was written whole.
template <class T>
struct teeOutcome {
    Result<T> backend;
    bool cached = false;
};

// Streams `data` to `backendWrite` and `cacheWrite`, each on its own task and
// reading its own verifying reader over a pipe. A cache branch that fails is
// dropped and the backend still receives the whole body; a backend failure
// stops the copy and fails the cache branch with it. Returns when both tasks
// have ended, so no task is left waiting on a pipe.
template <class T>
teeOutcome<T> teeUpload(PutObjReader& data, std::function<Result<T>(PutObjReader&)> backendWrite,
                        std::function<Error(PutObjReader&)> cacheWrite) {
    const hash::Reader& in = *data.Reader;
    auto [bkR, bkW] = io::Pipe();
    auto [caR, caW] = io::Pipe();
    // Both sides take the MD5 of the data as its ETag, so that the copy
    // carries the backend's ETag and is served (a made-up ETag on either side
    // would never match the other).
    auto bkHash = hash::NewReader(*bkR, in.Size(), in.MD5HexString(), in.SHA256HexString(), in.ActualSize(), true);
    if (!bkHash.ok()) return {bkHash.err(), false};
    auto caHash = hash::NewReader(*caR, in.Size(), in.MD5HexString(), in.SHA256HexString(), in.ActualSize(), true);
    if (!caHash.ok()) return {caHash.err(), false};
    std::shared_ptr<hash::Reader> bkReader = std::move(*bkHash);
    std::shared_ptr<hash::Reader> caReader = std::move(*caHash);

    auto bkDone = std::make_shared<Chan<Result<T>>>(1);
    auto caDone = std::make_shared<Chan<Error>>(1);
    // A compressed upload keeps the client's raw reader for its ETag (the
    // MD5 of what the client sent, not of the stored form).
    const bool rawDiffers = data.rawReader && data.rawReader != data.Reader;
    go([&, bkR = bkR, bkW = bkW, caW = caW, bkReader, bkDone, rawDiffers] {
        PutObjReader r(bkReader, rawDiffers ? data.rawReader : bkReader, data.sealMD5Fn);
        Result<T> res = backendWrite(r);
        if (!res.ok()) {
            ignoreError(bkR->CloseWithError(res.err()), "the upload failed");
            ignoreError(caW->CloseWithError(res.err()), "the upload failed");
        }
        (void)bkDone->Send(std::move(res));
    });
    go([&, caR = caR, caReader, caDone] {
        auto r = NewPutObjReader(caReader);
        Error err = cacheWrite(*r);
        // Later writes into the cache pipe fail at once and drop the branch.
        ignoreError(caR->CloseWithError(err ? err : io::ErrClosedPipe), "the copy is over");
        (void)caDone->Send(err);
    });

    std::vector<uint8_t> buf(data.Size() > 0 && data.Size() < int64_t(teeBufferSize) ? size_t(data.Size())
                                                                                      : teeBufferSize);
    bool cacheLive = true;
    Error readErr;
    for (;;) {
        io::ReadResult r = data.Read(buf);
        if (r.n > 0) {
            std::span<const uint8_t> chunk(buf.data(), r.n);
            if (bkW->Write(chunk).err) break;  // the backend failed: its task closed both pipes
            if (cacheLive && caW->Write(chunk).err) cacheLive = false;
        }
        if (r.err == io::ErrEOF) break;
        if (r.err) {
            readErr = r.err;
            break;
        }
    }
    ignoreError(readErr ? bkW->CloseWithError(readErr) : bkW->Close(), "the body's end");
    ignoreError(readErr ? caW->CloseWithError(readErr) : caW->Close(), "the body's end");

    teeOutcome<T> out{*bkDone->Recv(), false};
    std::optional<Error> caErr = caDone->Recv();
    out.cached = caErr && !*caErr;
    return out;
}

}  // namespace

Result<ObjectInfo> cacheObjects::PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                           PutObjReader& data, const ObjectOptions& opts) {
    auto loc = cache->getCacheFS(ctx, bucket, object);
    if (!loc.ok()) return PutObjectFn(ctx, bucket, object, data, opts);
    std::shared_ptr<cacheFSObjects> drive = *loc;
    if (!drive->diskAvailable(ctx, data.Size())) return PutObjectFn(ctx, bucket, object, data, opts);
    if (isCacheExclude(bucket, object) || filterFromCache(opts.UserDefined)) {
        ignoreError(drive->Delete(ctx, bucket, object), "an older copy no longer matches the backend");
        return PutObjectFn(ctx, bucket, object, data, opts);
    }
    auto out = teeUpload<ObjectInfo>(
        data, [&](PutObjReader& r) { return PutObjectFn(ctx, bucket, object, r, opts); },
        [&](PutObjReader& r) {
            Error err = drive->Put(ctx, bucket, object, r, opts);
            if (err) logger::LogIf(logger::WithTag(ctx, "cachePath", drive->dir), err);
            return err;
        });
    // A copy of a body the backend refused must not outlive it.
    if (!out.backend.ok() && out.cached) {
        ignoreError(drive->Delete(ctx, bucket, object), "a copy the backend does not hold is never served");
    }
    return out.backend;
}

Result<std::string> cacheObjects::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                     const std::string& object, const ObjectOptions& opts) {
    if (isCacheExclude(bucket, object) || filterFromCache(opts.UserDefined)) {
        return NewMultipartUploadFn(ctx, bucket, object, opts);
    }
    auto loc = cache->getCacheFS(ctx, bucket, object);
    if (!loc.ok()) return NewMultipartUploadFn(ctx, bucket, object, opts);
    auto uploadID = NewMultipartUploadFn(ctx, bucket, object, opts);
    if (uploadID.ok()) {
        ignoreError((*loc)->NewMultipartUpload(ctx, bucket, object, *uploadID, opts).err(),
                    "the parts then go to the backend alone");
    }
    return uploadID;
}

Result<PartInfo> cacheObjects::PutObjectPart(const Context& ctx, const std::string& bucket,
                                             const std::string& object, const std::string& uploadID, int partID,
                                             PutObjReader& data, const ObjectOptions& opts) {
    auto backendOnly = [&] { return PutObjectPartFn(ctx, bucket, object, uploadID, partID, data, opts); };
    auto loc = cache->getCacheFS(ctx, bucket, object);
    if (!loc.ok()) return backendOnly();
    std::shared_ptr<cacheFSObjects> drive = *loc;
    if (isCacheExclude(bucket, object)) return backendOnly();
    if (!drive->diskAvailable(ctx, data.Size())) {
        drive->wakePurge();
        return backendOnly();
    }
    // An upload the drive does not hold (started without the cache, or on a
    // drive gone since) keeps nothing: the part write below fails at once.
    auto out = teeUpload<PartInfo>(
        data, [&](PutObjReader& r) { return PutObjectPartFn(ctx, bucket, object, uploadID, partID, r, opts); },
        [&](PutObjReader& r) { return drive->fs->PutObjectPart(ctx, bucket, object, uploadID, partID, r, opts).err(); });
    return out.backend;
}

Error cacheObjects::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const std::string& uploadID) {
    if (isCacheExclude(bucket, object)) return AbortMultipartUploadFn(ctx, bucket, object, uploadID);
    auto loc = cache->getCacheFS(ctx, bucket, object);
    if (!loc.ok()) return AbortMultipartUploadFn(ctx, bucket, object, uploadID);
    if (Error err = AbortMultipartUploadFn(ctx, bucket, object, uploadID)) return err;
    ignoreError((*loc)->fs->AbortMultipartUpload(ctx, bucket, object, uploadID),
                "the drive's stale-upload cleaner removes what is left");
    return {};
}

Result<ObjectInfo> cacheObjects::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                         const std::string& object, const std::string& uploadID,
                                                         const CompletedParts& uploadedParts,
                                                         const ObjectOptions& opts) {
    auto backend = [&] { return CompleteMultipartUploadFn(ctx, bucket, object, uploadID, uploadedParts, opts); };
    if (isCacheExclude(bucket, object)) return backend();
    auto loc = cache->getCacheFS(ctx, bucket, object);
    if (!loc.ok()) return backend();
    auto info = backend();
    if (info.ok()) {
        (*loc)->forgetCopy(bucket, object);
        auto copy = (*loc)->fs->CompleteMultipartUpload(ctx, bucket, object, uploadID, uploadedParts, opts);
        (*loc)->forgetCopy(bucket, object);
        // A copy assembled from other parts than the backend's is never served
        // (its ETag differs); drop it rather than keep it around.
        if (copy.ok() && copy->ETag != info->ETag) {
            ignoreError((*loc)->Delete(ctx, bucket, object), "a copy that differs is never served");
        }
    }
    return info;
}

}  // namespace vorex
