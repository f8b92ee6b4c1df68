// The read side of one erasure set: the streaming reader of the GET path,
// the read into a caller's writer, and the information of objects and of
// directory objects. Data comes from the shards of the drives that agree on
// the object's newest metadata, verified and decoded part by part.
#include <cstring>
#include <mutex>

#include "base/bytes_reader.h"
#include "base/pipe.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/erasure/bitrot.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/object/object_api_utils.h"
#include "cmd/objectlayer/object_api_common.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"

namespace vorex {

namespace {

// The feeder's writer: once the request's context is done (the client went
// away) the next block is refused, so the feeder ends instead of decoding
// for no one.
class contextWriter final : public io::Writer {
public:
    contextWriter(const Context& ctx, io::Writer& w) : ctx_(ctx), w_(w) {}
    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (Error err = ctx_.Err()) return {0, err};
        return w_.Write(p);
    }

private:
    const Context& ctx_;
    io::Writer& w_;
};

// Stored bytes up to this many are read on the reader's own thread at its
// first Read, into memory: a small GET then hands nothing to another thread.
constexpr int64_t kReadInPlace = 64 * 1024;

// The stream of a small range: `read` fills the buffer at the first Read;
// what it wrote is served first, then its error, as through a pipe from a
// feeder. Never read: nothing is read from the drives. Close (the closer's
// clean-up) waits for a read in progress and ends the stream, so no drive is
// read once the object's lock is released.
class inPlaceReader final : public io::Reader {
public:
    inPlaceReader(std::function<Error(io::Writer&)> read, int64_t length)
        : s_(std::make_shared<State>(std::move(read), length)) {}

    // The clean-up that ends the stream.
    std::function<void()> Closer() const {
        return [s = s_] {
            std::lock_guard<std::mutex> l(s->mu);
            s->closed = true;
            s->read = nullptr;
        };
    }

    io::ReadResult Read(std::span<uint8_t> p) override {
        std::lock_guard<std::mutex> l(s_->mu);
        if (s_->closed) return {0, io::ErrClosedPipe};
        if (s_->read) s_->load();
        if (s_->off == s_->buf.size()) return {0, s_->err};
        if (p.empty()) return {};
        const size_t n = std::min(p.size(), s_->buf.size() - s_->off);
        std::memcpy(p.data(), s_->buf.data() + s_->off, n);
        s_->off += n;
        return {n, {}};
    }

private:
    class bufferWriter final : public io::Writer {
    public:
        explicit bufferWriter(std::vector<uint8_t>& b) : b_(b) {}
        io::WriteResult Write(std::span<const uint8_t> p) override {
            b_.insert(b_.end(), p.begin(), p.end());
            return {p.size(), {}};
        }

    private:
        std::vector<uint8_t>& b_;
    };

    struct State {
        State(std::function<Error(io::Writer&)> r, int64_t n) : read(std::move(r)), length(n) {}
        void load() {
            auto fn = std::move(read);
            read = nullptr;  // its captures go with the call
            buf.reserve(size_t(length));
            bufferWriter w(buf);
            // A throw ends the stream as it ends a feeder's (it was logged where thrown).
            err = errUnexpected;
            try {
                err = fn(w);
            } catch (...) {
            }
            if (!err) err = io::ErrEOF;
        }

        std::mutex mu;
        // Guarded by mu:
        std::function<Error(io::Writer&)> read;  // empty once run or closed
        const int64_t length;
        std::vector<uint8_t> buf;
        size_t off = 0;
        Error err;
        bool closed = false;
    };
    std::shared_ptr<State> s_;
};

}  // namespace

Result<std::unique_ptr<GetObjectReader>> xlObjects::GetObjectNInfo(
    const Context& ctx, const std::string& bucket, const std::string& object, const HTTPRangeSpec* rs,
    const http::Header& h, LockType lockType, const ObjectOptions& opts) {
    std::function<void()> nsUnlocker = [] {};
    if (lockType == LockType::readLock || lockType == LockType::writeLock) {
        std::shared_ptr<RWLocker> lk = nsMutex->NewNSLock(ctx, bucket, object);
        if (lockType == LockType::writeLock) {
            if (Error err = lk->GetLock(objectLockTimeout)) return err;
            nsUnlocker = [lk] { lk->Unlock(); };
        } else {
            if (Error err = lk->GetRLock(objectLockTimeout)) return err;
            nsUnlocker = [lk] { lk->RUnlock(); };
        }
    }
    // Runs unless the lock's release has been handed to a reader.
    auto unlockOnError = makeScopeGuard([&] { nsUnlocker(); });

    if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return err;

    if (HasSuffix(object, "/")) {
        auto oi = getObjectInfoDir(ctx, bucket, object);
        if (!oi.ok()) return toObjectErr(oi.err(), bucket, object);
        unlockOnError.Dismiss();
        return NewGetObjectReaderFromReader(std::make_unique<io::BytesReader>(), *oi, opts.CheckCopyPrecondFn,
                                            {nsUnlocker});
    }

    // Without a lock of its own the caller's lock is unknown: no put-back.
    auto oi = lockType == LockType::noLock ? getObjectInfo(ctx, bucket, object)
                                           : getObjectInfoRecovering(ctx, bucket, object);
    if (!oi.ok()) return toObjectErr(oi.err(), bucket, object);

    unlockOnError.Dismiss();
    auto objReader = NewGetObjectReader(rs, *oi, opts.CheckCopyPrecondFn, {nsUnlocker});
    if (objReader.err) return objReader.err;

    if (objReader.length <= kReadInPlace) {
        // The read runs under the object's lock as the feeder's would: the
        // reader's close releases the lock after it.
        auto read = [self = *this, ctx, bucket, object, offset = objReader.offset,
                     length = objReader.length](io::Writer& out) {
            contextWriter w(ctx, out);
            return self.getObject(ctx, bucket, object, offset, length, &w);
        };
        auto rd = std::make_shared<inPlaceReader>(std::move(read), objReader.length);
        std::function<void()> closer = rd->Closer();
        return objReader.fn(std::move(rd), h, opts.CheckCopyPrecondFn, {std::move(closer)});
    }

    auto [pr, pw] = io::Pipe();
    // The feeder owns copies of everything it uses: the reader, and so this
    // set's record, may be gone before the feeder notices.
    std::function<void()> feed = [self = *this, ctx, bucket, object, offset = objReader.offset,
                                  length = objReader.length, pw = pw] {
        // The reader learns the end on every way out, a throw included.
        Error err = errUnexpected;
        auto closeWriter = makeScopeGuard(
            [&] { ignoreError(pw->CloseWithError(err), "closing a pipe end always succeeds"); });
        contextWriter w(ctx, *pw);
        err = self.getObject(ctx, bucket, object, offset, length, &w);
    };
    auto fed = std::make_shared<Signal>();
    go([fed, feed = std::move(feed)]() mutable {
        auto done = makeScopeGuard([&] { fed->Close(); });
        auto f = std::move(feed);
        f();
        f = nullptr;  // its captures go before the reader's close can return
    });
    // Closing the reader stops the feeder at its next write and waits for it,
    // so no drive is read once the object's lock is released (the clean-ups
    // run last first: this one before the unlock).
    std::function<void()> pipeCloser = [pr = pr, fed] {
        ignoreError(pr->Close(), "closing a pipe end always succeeds");
        fed->Wait();
    };
    return objReader.fn(pr, h, opts.CheckCopyPrecondFn, {pipeCloser});
}

Error xlObjects::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                           int64_t startOffset, int64_t length, io::Writer& writer,
                           const std::string& /*etag*/, const ObjectOptions& /*opts*/) {
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetRLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->RUnlock(); });
    if (!HasSuffix(object, "/") && !checkBucketAndObjectNames(ctx, bucket, object)) {
        auto oi = getObjectInfoRecovering(ctx, bucket, object);
        if (!oi.ok()) return toObjectErr(oi.err(), bucket, object);
    }
    return getObject(ctx, bucket, object, startOffset, length, &writer);
}

Error xlObjects::getObject(const Context& ctx, const std::string& bucket, const std::string& object,
                           int64_t startOffset, int64_t length, io::Writer* writer) const {
    if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return err;
    if (startOffset < 0 || writer == nullptr) {
        logger::LogIf(ctx, errUnexpected);
        return errUnexpected;
    }
    if (HasSuffix(object, "/")) {
        auto w = writer->Write({});
        if (w.err) logger::LogIf(ctx, w.err);
        return toObjectErr(w.err, bucket, object);
    }

    // One look at the set's drives: the records and the online list are of the same drives.
    const StorageDisks disks = getDisks();
    auto reads = readAllXLMetadata(ctx, disks, bucket, object);
    auto quorum = objectQuorumFromMeta(ctx, *this, reads.metas, reads.errs);
    if (quorum.err) return toObjectErr(quorum.err, bucket, object);
    if (Error err = reduceReadQuorumErrs(ctx, reads.errs, objectIgnoredErrors, quorum.readQuorum)) {
        return toObjectErr(err, bucket, object);
    }
    auto online = listOnlineDisks(disks, reads.metas, reads.errs);
    auto xlMeta = getXLMetaInQuorum(ctx, reads.metas, online.modTime, quorum.readQuorum);
    if (!xlMeta.ok()) return toObjectErr(xlMeta.err(), bucket, object);

    StorageDisks onlineDisks = shuffleDisks(online.onlineDisks, xlMeta->Erasure.Distribution);
    // The records are not looked at again: they move into shard order.
    const std::vector<xlMetaV1> metaArr =
        shufflePartsMetadata(std::move(reads.metas), xlMeta->Erasure.Distribution);
    // A copy records which shard its drive holds: one that names another
    // position (an object directory moved between drives) would decode
    // into wrong bytes, so its drive counts as failed for this read.
    for (size_t i = 0; i < onlineDisks.size(); i++) {
        if (onlineDisks[i] && metaArr[i].Erasure.Index != static_cast<int>(i) + 1) onlineDisks[i].reset();
    }

    const int64_t size = xlMeta->Stat.Size;
    if (length < 0) length = size - startOffset;
    if (startOffset > size || startOffset + length > size) {
        Error err = InvalidRange(startOffset, length, size);
        logger::LogIf(ctx, err);
        return err;
    }
    auto first = xlMeta->ObjectToPartOffset(ctx, startOffset);
    if (!first.ok()) return InvalidRange(startOffset, length, size);
    const int64_t endOffset = length > 0 ? startOffset + length - 1 : startOffset;
    auto last = xlMeta->ObjectToPartOffset(ctx, endOffset);
    if (!last.ok()) return InvalidRange(startOffset, length, size);

    auto erasure =
        NewErasure(ctx, xlMeta->Erasure.DataBlocks, xlMeta->Erasure.ParityBlocks, xlMeta->Erasure.BlockSize);
    if (!erasure.ok()) return toObjectErr(erasure.err(), bucket, object);

    int64_t bytesRead = 0;
    int64_t partOffset = first->Offset;
    for (int partIndex = first->PartIndex; partIndex <= last->PartIndex && bytesRead < length; partIndex++) {
        const ObjectPartInfo& part = xlMeta->Parts[size_t(partIndex)];
        const int64_t partLength = std::min(length - bytesRead, part.Size - partOffset);
        const int64_t tillOffset = erasure->ShardFileTillOffset(partOffset, partLength, part.Size);

        ShardReaders readers(onlineDisks.size());
        for (size_t i = 0; i < onlineDisks.size(); i++) {
            if (!onlineDisks[i]) continue;
            ChecksumInfo ck = metaArr[i].Erasure.GetChecksumInfo(part.Name);
            // A copy that lacks the part's checksum cannot vouch for its
            // shard: that drive counts as failed for this read.
            if (!Available(ck.Algorithm)) {
                onlineDisks[i].reset();
                continue;
            }
            readers[i] = newBitrotReader(*onlineDisks[i], bucket, pathJoin(object, part.Name), tillOffset,
                                         ck.Algorithm, ck.Hash, erasure->ShardSize());
        }
        Error err = erasure->Decode(ctx, *writer, readers, partOffset, partLength, part.Size);
        closeBitrotReaders(readers);
        if (err) return toObjectErr(err, bucket, object);
        // A drive whose shard failed is not asked again in this read.
        for (size_t i = 0; i < readers.size(); i++) {
            if (!readers[i]) onlineDisks[i].reset();
        }
        bytesRead += partLength;
        partOffset = 0;
    }
    return {};
}

Result<ObjectInfo> xlObjects::GetObjectInfo(const Context& ctx, const std::string& bucket,
                                            const std::string& object, const ObjectOptions& /*opts*/) {
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetRLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->RUnlock(); });
    if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return err;
    auto oi = HasSuffix(object, "/") ? getObjectInfoDir(ctx, bucket, object)
                                     : getObjectInfoRecovering(ctx, bucket, object);
    if (!oi.ok()) return toObjectErr(oi.err(), bucket, object);
    return oi;
}

Result<ObjectInfo> xlObjects::getObjectInfoRecovering(const Context& ctx, const std::string& bucket,
                                                      const std::string& object) const {
    auto oi = getObjectInfo(ctx, bucket, object);
    if (oi.ok() || (oi.err() != errFileNotFound && oi.err() != errReadQuorum)) return oi;
    if (!hasSetAsideCopies(ctx, bucket, object)) return oi;
    switch (restoreSetAside(ctx, bucket, object)) {
        case SetAsideOutcome::restored:
        case SetAsideOutcome::superseded:
            return getObjectInfo(ctx, bucket, object);
        case SetAsideOutcome::unrecoverable:
            return oi;
        case SetAsideOutcome::none:
            break;
    }
    return errReadQuorum;
}

Result<ObjectInfo> xlObjects::getObjectInfo(const Context& ctx, const std::string& bucket,
                                            const std::string& object) const {
    auto reads = readAllXLMetadata(ctx, getDisks(), bucket, object);
    auto quorum = objectQuorumFromMeta(ctx, *this, reads.metas, reads.errs);
    if (quorum.err) return quorum.err;
    const Time modTime = commonTime(listObjectModtimes(reads.metas, reads.errs)).modTime;
    auto xlMeta = getXLMetaInQuorum(ctx, reads.metas, modTime, quorum.readQuorum);
    if (!xlMeta.ok()) return xlMeta.err();
    return xlMeta->ToObjectInfo(bucket, object);
}

Result<ObjectInfo> xlObjects::getObjectInfoDir(const Context& ctx, const std::string& bucket,
                                               const std::string& object) const {
    // An absent drive says nothing about the directory.
    const std::vector<Error> errs = forEachDisk(getDisks(), [&](size_t, StorageAPI& disk) -> Error {
        auto entries = disk.ListDir(bucket, object, 1, "");
        if (!entries.ok()) return entries.err();
        // A directory with content is no directory object.
        return entries->empty() ? Error{} : errFileNotFound;
    });
    std::map<std::string, std::string> metadata;
    ObjectInfo oi = dirObjectInfo(bucket, object, 0, metadata);
    const int readQuorum = static_cast<int>(getDisks().size()) / 2;
    if (Error err = reduceReadQuorumErrs(ctx, errs, objectIgnoredErrors, readQuorum)) return err;
    return oi;
}

}  // namespace vorex
