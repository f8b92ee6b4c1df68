// The read side of one erasure set: the streaming reader of the GET path,
// the read into a caller's writer, and the information of objects and of
// directory objects. Data comes from the shards of the drives that agree on
// the object's newest metadata, verified and decoded part by part.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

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
#include "cmd/objectlayer/object_api_common.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_api_utils.h"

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

// A read whose version was chosen under the object's read lock: the drives
// that hold that version in shard order, their records, the range, and the
// shard files of the range's first part, opened while the lock was held.
// Streaming it needs the lock again only for a moment per later part, or
// for a drive it must open in place of one that failed: every shard file is
// opened under the lock after its drive's record is checked, and read to
// its end from that handle, so a write committed meanwhile changes nothing
// of what it serves.
struct xlChosenRead {
    StorageDisks onlineDisks;
    std::vector<xlMetaV1> metaArr;
    xlMetaV1 xlMeta;
    std::optional<Erasure> erasure;
    int64_t length = 0;
    xlMetaV1::PartOffset first;
    xlMetaV1::PartOffset last;
    ShardReaders opened;  // the first part's, slots of onlineDisks
    // Every shard of the range keeps to the file it opened; otherwise the
    // object's read lock must be held for the whole stream.
    bool keepsFiles = true;
    // A drive that answers failed a shard of the read: the object is healed
    // soon (deep scan, which checks every shard).
    bool shardFailed = false;

    xlChosenRead() = default;
    xlChosenRead(const xlChosenRead&) = delete;
    xlChosenRead& operator=(const xlChosenRead&) = delete;
    ~xlChosenRead() { closeBitrotReaders(opened); }
};

namespace {

// The version a drive's record describes is the one chosen.
bool sameVersion(const xlMetaV1& a, const xlMetaV1& b) {
    return a.Stat.ModTime == b.Stat.ModTime && a.Stat.Size == b.Stat.Size && a.Parts.size() == b.Parts.size();
}

// Whether a failure of the drive is about its data (a missing, cut or
// damaged file) rather than the drive being away: only that is healed now.
bool isDataFailure(const StorageAPI& disk, const Error& err) {
    if (err && std::find(offlineDiskErrors.begin(), offlineDiskErrors.end(), err) != offlineDiskErrors.end()) {
        return false;
    }
    return disk.IsOnline();
}

// The shard offset at which the decoder starts reading a part at `partOffset`.
int64_t firstShardOffset(const Erasure& e, int64_t partOffset) {
    return (partOffset / e.blockSize) * e.ShardSize();
}

}  // namespace

// Calls `fn` with the object's read lock held.
static Error withReadLock(nsLockMap& locks, const Context& ctx, const std::string& bucket,
                          const std::string& object, const std::function<Error()>& fn) {
    auto lk = locks.NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetRLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->RUnlock(); });
    return fn();
}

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
        return NewGetObjectReaderFromReader(std::make_unique<io::BytesReader>(), *oi, opts.CheckCopyPrecondFn, {});
    }

    // Without a lock of its own the caller's lock is unknown: no put-back.
    auto oi = lockType == LockType::noLock ? getObjectInfo(ctx, bucket, object)
                                           : getObjectInfoRecovering(ctx, bucket, object);
    if (!oi.ok()) return toObjectErr(oi.err(), bucket, object);

    // The reader's clean-ups: the lock's release is added only when the
    // stream needs the lock (a read lock is released once the version is
    // chosen and its first shard files are open).
    CleanUpFns cleanUps;
    auto objReader = NewGetObjectReader(rs, *oi, opts.CheckCopyPrecondFn, {});
    if (objReader.err) return objReader.err;

    auto chosen = chooseRead(ctx, bucket, object, objReader.offset, objReader.length);
    if (!chosen.ok()) return chosen.err();
    std::shared_ptr<xlChosenRead> plan = std::move(*chosen);
    if (lockType == LockType::writeLock || !plan->keepsFiles) {
        unlockOnError.Dismiss();
        cleanUps.push_back(nsUnlocker);
    }
    // The clean-ups run last first: the stream ends before the lock goes.
    auto withCleanUps = [&](std::function<void()> closer) {
        cleanUps.push_back(std::move(closer));
        return std::move(cleanUps);
    };
    // Where the lock was released, the stream takes it again for every
    // shard file it opens later.
    std::shared_ptr<nsLockMap> locks =
        lockType == LockType::readLock && plan->keepsFiles ? nsMutex : nullptr;

    if (objReader.length <= kReadInPlace) {
        auto read = [self = *this, ctx, bucket, object, plan, locks](io::Writer& out) {
            contextWriter w(ctx, out);
            return self.streamRead(ctx, bucket, object, *plan, locks.get(), &w);
        };
        auto rd = std::make_shared<inPlaceReader>(std::move(read), objReader.length);
        std::function<void()> closer = rd->Closer();
        return objReader.fn(std::move(rd), h, opts.CheckCopyPrecondFn, withCleanUps(std::move(closer)));
    }

    auto [pr, pw] = io::Pipe();
    // The feeder owns copies of everything it uses: the reader, and so this
    // set's record, may be gone before the feeder notices.
    std::function<void()> feed = [self = *this, ctx, bucket, object, plan, locks, pw = pw] {
        // The reader learns the end on every way out, a throw included.
        Error err = errUnexpected;
        auto closeWriter = makeScopeGuard(
            [&] { ignoreError(pw->CloseWithError(err), "closing a pipe end always succeeds"); });
        contextWriter w(ctx, *pw);
        err = self.streamRead(ctx, bucket, object, *plan, locks.get(), &w);
    };
    plan.reset();
    auto fed = std::make_shared<Signal>();
    go([fed, feed = std::move(feed)]() mutable {
        auto done = makeScopeGuard([&] { fed->Close(); });
        auto f = std::move(feed);
        f();
        f = nullptr;  // its captures go before the reader's close can return
    });
    // Closing the reader stops the feeder at its next write and waits for it,
    // so no drive is read once the reader is closed (and, where the stream
    // holds it, the object's lock released: the clean-ups run last first).
    std::function<void()> pipeCloser = [pr = pr, fed] {
        ignoreError(pr->Close(), "closing a pipe end always succeeds");
        fed->Wait();
    };
    return objReader.fn(pr, h, opts.CheckCopyPrecondFn, withCleanUps(std::move(pipeCloser)));
}

Error xlObjects::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                           int64_t startOffset, int64_t length, io::Writer& writer,
                           const std::string& /*etag*/, const ObjectOptions& /*opts*/) {
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetRLock(objectLockTimeout)) return err;
    bool locked = true;
    auto unlock = makeScopeGuard([&] {
        if (locked) lk->RUnlock();
    });
    if (HasSuffix(object, "/")) return getObject(ctx, bucket, object, startOffset, length, &writer);
    if (!checkBucketAndObjectNames(ctx, bucket, object)) {
        auto oi = getObjectInfoRecovering(ctx, bucket, object);
        if (!oi.ok()) return toObjectErr(oi.err(), bucket, object);
    }
    auto chosen = chooseRead(ctx, bucket, object, startOffset, length);
    if (!chosen.ok()) return chosen.err();
    if ((*chosen)->keepsFiles) {
        lk->RUnlock();
        locked = false;
    }
    return streamRead(ctx, bucket, object, **chosen, locked ? nullptr : nsMutex.get(), &writer);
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
    auto chosen = chooseRead(ctx, bucket, object, startOffset, length);
    if (!chosen.ok()) return chosen.err();
    return streamRead(ctx, bucket, object, **chosen, nullptr, writer);
}

Result<std::shared_ptr<xlChosenRead>> xlObjects::chooseRead(const Context& ctx, const std::string& bucket,
                                                            const std::string& object, int64_t startOffset,
                                                            int64_t length) const {
    if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return err;
    if (startOffset < 0) {
        logger::LogIf(ctx, errUnexpected);
        return errUnexpected;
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

    auto plan = std::make_shared<xlChosenRead>();
    plan->onlineDisks = shuffleDisks(online.onlineDisks, xlMeta->Erasure.Distribution);
    // The records are not looked at again: they move into shard order.
    plan->metaArr = shufflePartsMetadata(std::move(reads.metas), xlMeta->Erasure.Distribution);
    plan->xlMeta = std::move(*xlMeta);
    const xlMetaV1& meta = plan->xlMeta;
    // A copy records which shard its drive holds: one that names another
    // position (an object directory moved between drives) would decode
    // into wrong bytes, so its drive counts as failed for this read.
    bool stale = false;
    for (size_t i = 0; i < plan->onlineDisks.size(); i++) {
        if (plan->onlineDisks[i] && plan->metaArr[i].Erasure.Index != static_cast<int>(i) + 1) {
            plan->onlineDisks[i].reset();
            stale = true;
        }
    }
    // A drive that answers with a missing, damaged or outdated copy gets
    // the object healed soon; one that is away waits for its return.
    for (size_t i = 0; i < disks.size() && i < online.onlineDisks.size(); i++) {
        if (!disks[i] || online.onlineDisks[i]) continue;
        if (isDataFailure(*disks[i], reads.errs[i])) stale = true;
    }
    if (stale) queueHeal(bucket, object, vadmin::HealScanMode::HealNormalScan);

    const int64_t size = meta.Stat.Size;
    if (length < 0) length = size - startOffset;
    if (startOffset > size || startOffset + length > size) {
        Error err = InvalidRange(startOffset, length, size);
        logger::LogIf(ctx, err);
        return err;
    }
    plan->length = length;
    auto first = meta.ObjectToPartOffset(ctx, startOffset);
    if (!first.ok()) return InvalidRange(startOffset, length, size);
    const int64_t endOffset = length > 0 ? startOffset + length - 1 : startOffset;
    auto last = meta.ObjectToPartOffset(ctx, endOffset);
    if (!last.ok()) return InvalidRange(startOffset, length, size);
    plan->first = *first;
    plan->last = *last;

    auto erasure = NewErasure(ctx, meta.Erasure.DataBlocks, meta.Erasure.ParityBlocks, meta.Erasure.BlockSize);
    if (!erasure.ok()) return toObjectErr(erasure.err(), bucket, object);
    plan->erasure.emplace(std::move(*erasure));
    if (length == 0) return plan;

    for (int p = first->PartIndex; p <= last->PartIndex && size_t(p) < meta.Parts.size(); p++) {
        for (size_t i = 0; i < plan->onlineDisks.size(); i++) {
            if (!plan->onlineDisks[i]) continue;
            ChecksumInfo ck = plan->metaArr[i].Erasure.GetChecksumInfo(meta.Parts[size_t(p)].Name);
            if (Available(ck.Algorithm) && ck.Algorithm != BitrotHighwayHash256S) plan->keepsFiles = false;
        }
    }
    plan->opened = openPart(bucket, object, *plan, first->PartIndex, first->Offset,
                            std::min(length, meta.Parts[size_t(first->PartIndex)].Size - first->Offset));
    return plan;
}

ShardReaders xlObjects::openPart(const std::string& bucket, const std::string& object, xlChosenRead& plan,
                                 int partIndex, int64_t partOffset, int64_t partLength) const {
    const ObjectPartInfo& part = plan.xlMeta.Parts[size_t(partIndex)];
    const Erasure& erasure = *plan.erasure;
    const int64_t tillOffset = erasure.ShardFileTillOffset(partOffset, partLength, part.Size);
    const int64_t shardOffset = firstShardOffset(erasure, partOffset);
    StorageDisks& onlineDisks = plan.onlineDisks;
    ShardReaders readers(onlineDisks.size());
    int toOpen = plan.xlMeta.Erasure.DataBlocks;
    for (size_t i = 0; i < onlineDisks.size(); i++) {
        if (!onlineDisks[i]) continue;
        ChecksumInfo ck = plan.metaArr[i].Erasure.GetChecksumInfo(part.Name);
        // A copy that lacks the part's checksum cannot vouch for its
        // shard: that drive counts as failed for this read.
        if (!Available(ck.Algorithm)) {
            onlineDisks[i].reset();
            plan.shardFailed = true;
            continue;
        }
        readers[i] = newBitrotReader(*onlineDisks[i], bucket, pathJoin(object, part.Name), tillOffset,
                                     ck.Algorithm, ck.Hash, erasure.ShardSize());
        // The shards the decoder reads first are opened now; a drive that
        // cannot open its file is passed over for the next one.
        if (toOpen > 0 && readers[i]->KeepsOpenFile()) {
            if (Error err = readers[i]->Open(shardOffset)) {
                if (isDataFailure(*onlineDisks[i], err)) plan.shardFailed = true;
                readers[i].reset();
                onlineDisks[i].reset();
                continue;
            }
            toOpen--;
        }
    }
    return readers;
}

Error xlObjects::streamRead(const Context& ctx, const std::string& bucket, const std::string& object,
                            xlChosenRead& plan, nsLockMap* locks, io::Writer* writer) const {
    const xlMetaV1& xlMeta = plan.xlMeta;
    const Erasure& erasure = *plan.erasure;
    StorageDisks& onlineDisks = plan.onlineDisks;
    const int64_t length = plan.length;

    // Whatever way the stream ends, a shard that failed gets its object healed.
    auto healFailed = makeScopeGuard([&] {
        if (plan.shardFailed) queueHeal(bucket, object, vadmin::HealScanMode::HealDeepScan);
    });
    int64_t bytesRead = 0;
    int64_t partOffset = plan.first.Offset;
    for (int partIndex = plan.first.PartIndex; partIndex <= plan.last.PartIndex && bytesRead < length;
         partIndex++) {
        const ObjectPartInfo& part = xlMeta.Parts[size_t(partIndex)];
        const int64_t partLength = std::min(length - bytesRead, part.Size - partOffset);

        ShardReaders readers;
        if (partIndex == plan.first.PartIndex) {
            readers = std::move(plan.opened);
            plan.opened.clear();
        } else if (!locks) {
            readers = openPart(bucket, object, plan, partIndex, partOffset, partLength);
        } else {
            // The drives whose record is no longer the chosen version's
            // are not read: their files are another object's now.
            Error err = withReadLock(*locks, ctx, bucket, object, [&]() -> Error {
                auto reads = readAllXLMetadata(ctx, onlineDisks, bucket, object);
                for (size_t i = 0; i < onlineDisks.size(); i++) {
                    if (reads.errs[i] || !sameVersion(reads.metas[i], xlMeta)) onlineDisks[i].reset();
                }
                readers = openPart(bucket, object, plan, partIndex, partOffset, partLength);
                return {};
            });
            if (err) return toObjectErr(err, bucket, object);
        }
        auto closeReaders = makeScopeGuard([&] { closeBitrotReaders(readers); });
        if (locks) {
            // A shard not opened yet (one read in place of a failed one) is
            // opened under the lock, once its drive's record is checked.
            for (size_t i = 0; i < readers.size(); i++) {
                if (!readers[i]) continue;
                std::shared_ptr<StorageAPI> disk = onlineDisks[i];
                readers[i]->SetOpenGuard([&ctx, &bucket, &object, &xlMeta, locks, disk](
                                             const std::function<Error()>& open) -> Error {
                    return withReadLock(*locks, ctx, bucket, object, [&]() -> Error {
                        auto m = readXLMeta(ctx, *disk, bucket, object);
                        if (!m.ok()) return m.err();
                        if (!sameVersion(*m, xlMeta)) return errFileNotFound;
                        return open();
                    });
                });
            }
        }
        std::vector<bool> reading(readers.size());
        for (size_t i = 0; i < readers.size(); i++) reading[i] = readers[i] != nullptr;
        Error err = erasure.Decode(ctx, *writer, readers, partOffset, partLength, part.Size);
        // A drive whose shard failed is not asked again in this read.
        for (size_t i = 0; i < readers.size(); i++) {
            if (readers[i] || !reading[i] || !onlineDisks[i]) continue;
            if (isDataFailure(*onlineDisks[i], {})) plan.shardFailed = true;
            onlineDisks[i].reset();
        }
        if (err) return toObjectErr(err, bucket, object);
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
