// The copies of overwritten objects kept in the temporary area until the
// new object is in place. An overwrite moves the previous object there on
// every drive; a crash of the node running it before the commit leaves the
// name free on every drive and the previous object only there. Any node can
// then put it back: the copies of a name live under a directory named by the
// name's hash, so a read, a heal or a delete of the name finds them with one
// listing per drive.
//
// A copy may come back only while no later write or delete of its name can
// have been acknowledged: a delete removes every copy of its name (on a write
// quorum of drives) before it answers, and a copy goes back only when the
// drives that hold another version of the name, or did not answer, are too
// few for that version to have reached its write quorum.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "base/hash.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/task.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/erasure/xl_set_aside.h"
#include "cmd/erasure/xl_volumes.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_cleanup.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace {

// A drive that answered "nothing there" for a path of the temporary area.
bool isAbsent(const Error& err) { return err == errFileNotFound || err == errVolumeNotFound; }

}  // namespace

Result<std::pair<std::string, std::string>> setAsideObjectBelow(
    const std::function<Result<std::vector<std::string>>(const std::string& dir)>& listDir) {
    auto buckets = listDir("");
    if (!buckets.ok()) return buckets.err();
    for (const auto& b : *buckets) {
        if (!HasSuffix(b, "/")) continue;
        const std::string bucket(TrimSuffix(b, "/"));
        // Depth first along the directories; an object has no objects below it.
        std::vector<std::string> stack = {""};
        while (!stack.empty()) {
            const std::string object = stack.back();
            stack.pop_back();
            auto entries = listDir(pathJoin(bucket, object));
            if (!entries.ok()) return entries.err();
            if (!object.empty() &&
                std::find(entries->begin(), entries->end(), xlJSONFileName) != entries->end()) {
                return std::pair{bucket, object};
            }
            for (const auto& e : *entries) {
                if (HasSuffix(e, "/")) stack.push_back(pathJoin(object, std::string(TrimSuffix(e, "/"))));
            }
        }
    }
    return std::pair<std::string, std::string>{};
}

std::string setAsideKeyDir(const std::string& bucket, const std::string& object) {
    return pathJoin(setAsideDir, getSHA256Hash(pathJoin(bucket, object)));
}

std::string setAsideEntry(const std::string& root, const std::string& bucket, const std::string& object) {
    return pathJoin(root, bucket, object);
}

SetAsideCopies listSetAsideCopies(const Context& ctx, const StorageDisks& disks, const std::string& bucket,
                                  const std::string& object) {
    SetAsideCopies out;
    out.copies.resize(disks.size());
    const std::string key = setAsideKeyDir(bucket, object);
    out.errs = forEachDisk(disks, [&](size_t i, StorageAPI& disk) -> Error {
        auto ids = disk.ListDir(tmpVolume, key, -1, "");
        if (!ids.ok()) return isAbsent(ids.err()) ? Error{} : ids.err();
        for (const auto& id : *ids) {
            if (!HasSuffix(id, "/")) continue;
            const std::string root = pathJoin(key, std::string(TrimSuffix(id, "/")));
            auto meta = readXLMeta(ctx, disk, tmpVolume, setAsideEntry(root, bucket, object));
            // An entry without a readable record holds nothing to put back;
            // it still counts as one to remove.
            out.copies[i].push_back(SetAsideCopy{root, meta.ok() ? *meta : xlMetaV1{}, meta.ok()});
        }
        return {};
    });
    return out;
}

void setAsideRemover::removeNow(const removal& r) {
    const Context ctx = Context::Background();
    (void)forEachDisk(r.disks, [&](size_t, StorageAPI& disk) {
        ignoreError(cleanupDir(ctx, disk, tmpVolume, r.root), "the sweep removes what is left");
        return Error{};
    });
}

void setAsideRemover::Remove(StorageDisks disks, std::string root) {
    removal r{std::move(disks), std::move(root)};
    {
        std::lock_guard lk(mu_);
        if (queued_.size() < maxQueued_) {
            queued_.push_back(std::move(r));
            if (!running_) {
                running_ = true;
                go([this] { run(); });
            }
            return;
        }
    }
    removeNow(r);
}

void setAsideRemover::run() {
    std::unique_lock lk(mu_);
    while (!queued_.empty()) {
        removal r = std::move(queued_.front());
        queued_.pop_front();
        lk.unlock();
        removeNow(r);
        lk.lock();
    }
    running_ = false;
    idle_.notify_all();
}

void setAsideRemover::Wait() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return !running_; });
}

setAsideRemover& setAsideRemovals() {
    // Never destroyed: its task may still run while the process exits.
    static auto* remover = new setAsideRemover(1024);
    return *remover;
}

bool SetAsideCopies::Any() const {
    return std::any_of(copies.begin(), copies.end(), [](const auto& c) { return !c.empty(); });
}

Error clearSetAside(const Context& ctx, const StorageDisks& disks, const SetAsideCopies& found) {
    const std::vector<Error> errs = forEachDisk(disks, [&](size_t i, StorageAPI& disk) -> Error {
        if (i < found.errs.size() && found.errs[i]) return found.errs[i];
        if (i >= found.copies.size()) return {};
        for (const auto& c : found.copies[i]) {
            if (Error err = cleanupDir(ctx, disk, tmpVolume, c.root); err && !isAbsent(err)) return err;
        }
        return {};
    });
    // What stays on the drives that missed this can never reach the read
    // quorum of a version: at most N/2 - 1 of them.
    const int quorum = static_cast<int>(disks.size()) / 2 + 1;
    return reduceWriteQuorumErrs(ctx, errs, objectIgnoredErrors, quorum);
}

Error xlObjects::clearSetAsideCopies(const Context& ctx, const std::string& bucket, const std::string& object) const {
    const StorageDisks disks = getDisks();
    SetAsideCopies found = listSetAsideCopies(ctx, disks, bucket, object);
    if (!found.Any()) {
        // Nothing here to remove; the drives that could not say may hold
        // copies, which must then stay below any read quorum.
        int answered = 0;
        for (const Error& err : found.errs) answered += err ? 0 : 1;
        return answered >= static_cast<int>(disks.size()) / 2 + 1 ? Error{} : errWriteQuorum;
    }
    return clearSetAside(ctx, disks, found);
}

xlObjects::SetAsideOutcome xlObjects::restoreSetAside(const Context& ctx, const std::string& bucket,
                                                      const std::string& object) const {
    // Readers of the name may put it back side by side: one at a time.
    auto lk = nsMutex->NewNSLock(ctx, systemMetaBucket, pathJoin(setAsideDir, bucket, object));
    if (lk->GetLock(objectLockTimeout)) return SetAsideOutcome::none;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });
    const StorageDisks disks = getDisks();
    const int n = static_cast<int>(disks.size());
    SetAsideCopies found = listSetAsideCopies(ctx, disks, bucket, object);
    if (!found.Any()) return SetAsideOutcome::none;
    auto reads = readAllXLMetadata(ctx, disks, bucket, object);

    // The name still reads in quorum: nothing goes back.
    if (auto quorum = objectQuorumFromMeta(ctx, *this, reads.metas, reads.errs); !quorum.err) {
        if (!reduceReadQuorumErrs(ctx, reads.errs, objectIgnoredErrors, quorum.readQuorum)) {
            const Time modTime = commonTime(listObjectModtimes(reads.metas, reads.errs)).modTime;
            if (getXLMetaInQuorum(ctx, reads.metas, modTime, quorum.readQuorum).ok()) {
                return SetAsideOutcome::superseded;
            }
        }
    }

    int offline = 0;
    for (int i = 0; i < n; i++) {
        const bool silent = !disks[size_t(i)] || IsErr(reads.errs[size_t(i)], objectIgnoredErrors) ||
                            bool(found.errs[size_t(i)]);
        offline += silent ? 1 : 0;
    }

    // The lowest write quorum any version of the name can have: data blocks
    // are never fewer than half the drives.
    const int minWriteQuorum = n - n / 2 + 1;

    // The version to put back: the latest one of which enough copies are
    // left (aside or still at the name) to decode it.
    struct candidate {
        Time modTime;
        int dataBlocks = 0;
        std::vector<std::string> roots;  // per drive: its copy's entry, empty for none
    };
    std::map<Time, candidate> versions;
    for (int i = 0; i < n; i++) {
        for (const auto& c : found.copies[size_t(i)]) {
            if (!c.valid || !c.meta.IsValid()) continue;
            auto& v = versions[c.meta.Stat.ModTime];
            v.modTime = c.meta.Stat.ModTime;
            v.dataBlocks = c.meta.Erasure.DataBlocks;
            v.roots.resize(size_t(n));
            v.roots[size_t(i)] = c.root;
        }
    }
    const candidate* chosen = nullptr;
    for (auto it = versions.rbegin(); it != versions.rend() && !chosen; ++it) {
        const candidate& v = it->second;
        int copies = 0;
        int newer = 0;
        for (int i = 0; i < n; i++) {
            const Error& err = reads.errs[size_t(i)];
            const bool atName = !err && reads.metas[size_t(i)].IsValid();
            const bool same = atName && reads.metas[size_t(i)].Stat.ModTime == v.modTime;
            if (!v.roots[size_t(i)].empty() || same) copies++;
            // A drive whose name holds another version counts against the
            // put-back even where a copy lies beside it; so does an
            // unreadable record, which may be of any version.
            if ((atName && !same) || (err && !isAbsent(err) && !IsErr(err, objectIgnoredErrors))) newer++;
        }
        if (copies >= v.dataBlocks && newer + offline < minWriteQuorum) chosen = &v;
    }
    // With every drive answering, copies that cannot go back now never will.
    if (!chosen) return offline == 0 ? SetAsideOutcome::unrecoverable : SetAsideOutcome::none;

    const std::vector<Error> errs = forEachDisk(disks, [&](size_t i, StorageAPI& disk) -> Error {
        const std::string& root = chosen->roots[i];
        if (root.empty()) return {};
        const bool sameAtName = !reads.errs[i] && reads.metas[i].IsValid() &&
                                reads.metas[i].Stat.ModTime == chosen->modTime;
        if (!sameAtName) {
            const std::string src = asDirEntry(setAsideEntry(root, bucket, object));
            Error err = disk.RenameFile(tmpVolume, src, bucket, asDirEntry(object));
            if (err == errFileAccessDenied) {
                // Remains of the version that did not make it hold the name:
                // they go, unless the name is a prefix of other objects.
                auto entries = disk.ListDir(bucket, object, -1, "");
                if (!entries.ok()) return entries.err();
                for (const auto& e : *entries) {
                    if (HasSuffix(e, "/")) return errFileAccessDenied;
                }
                const std::string remains = mustGetUUID();
                if (Error mv = disk.RenameFile(bucket, asDirEntry(object), tmpVolume, asDirEntry(remains))) return mv;
                ignoreError(cleanupDir(ctx, disk, tmpVolume, remains), "temporary area is purged at start-up");
                err = disk.RenameFile(tmpVolume, src, bucket, asDirEntry(object));
            }
            if (err) return err;
        }
        ignoreError(cleanupDir(ctx, disk, tmpVolume, root), "a copy left behind is removed by the next look");
        return {};
    });
    for (size_t i = 0; i < errs.size(); i++) {
        if (errs[i] && disks[i]) {
            logger::LogIf(ctx, Error::New("previous object of " + bucket + "/" + object + " could not be put back on " +
                                          disks[i]->String() + ": " + errs[i].Message()));
        }
    }
    return SetAsideOutcome::restored;
}

std::set<std::string> xlObjects::setAsideKeys(const Context& /*ctx*/) const {
    const StorageDisks disks = getDisks();
    std::vector<std::vector<std::string>> perDisk(disks.size());
    const std::vector<Error> errs = forEachDisk(disks, [&](size_t i, StorageAPI& disk) -> Error {
        auto keys = disk.ListDir(tmpVolume, std::string(setAsideDir), -1, "");
        if (!keys.ok()) return isAbsent(keys.err()) ? Error{} : keys.err();
        perDisk[i] = std::move(*keys);
        return {};
    });
    std::set<std::string> out;
    int answered = 0;
    for (size_t i = 0; i < disks.size(); i++) {
        if (errs[i]) continue;
        answered++;
        for (const auto& k : perDisk[i]) {
            if (HasSuffix(k, "/")) out.insert(pathJoin(std::string(setAsideDir), std::string(TrimSuffix(k, "/"))));
        }
    }
    if (answered < static_cast<int>(disks.size()) / 2 + 1) out.insert("");
    return out;
}

bool xlObjects::hasSetAsideCopies(const Context& /*ctx*/, const std::string& bucket, const std::string& object) const {
    const std::string key = setAsideKeyDir(bucket, object);
    const std::vector<Error> errs = forEachDisk(
        getDisks(),
        [&](size_t, StorageAPI& disk) -> Error {
            auto ids = disk.ListDir(tmpVolume, key, 1, "");
            if (!ids.ok()) return ids.err();
            return ids->empty() ? errFileNotFound : Error{};
        },
        true);
    return std::any_of(errs.begin(), errs.end(), [](const Error& e) { return !e; });
}

namespace {

// The bucket and object a copy's own directory stands for, asked of the drive.
std::pair<std::string, std::string> setAsideName(StorageAPI& disk, const std::string& root) {
    auto name = setAsideObjectBelow(
        [&](const std::string& dir) { return disk.ListDir(tmpVolume, pathJoin(root, dir), -1, ""); });
    return name.ok() ? *name : std::pair<std::string, std::string>{};
}

}  // namespace

Error clearSetAsideOfBucket(const Context& ctx, StorageAPI& disk, const std::string& bucket) {
    auto keys = disk.ListDir(tmpVolume, std::string(setAsideDir), -1, "");
    if (!keys.ok()) return isAbsent(keys.err()) ? Error{} : keys.err();
    Error firstErr;
    for (const auto& key : *keys) {
        if (!HasSuffix(key, "/")) continue;
        const std::string keyDir = pathJoin(std::string(setAsideDir), std::string(TrimSuffix(key, "/")));
        auto ids = disk.ListDir(tmpVolume, keyDir, -1, "");
        if (!ids.ok()) {
            if (!isAbsent(ids.err()) && !firstErr) firstErr = ids.err();
            continue;
        }
        for (const auto& id : *ids) {
            if (!HasSuffix(id, "/")) continue;
            const std::string root = pathJoin(keyDir, std::string(TrimSuffix(id, "/")));
            if (setAsideName(disk, root).first != bucket) continue;
            if (Error err = cleanupDir(ctx, disk, tmpVolume, root); err && !isAbsent(err) && !firstErr) firstErr = err;
        }
    }
    return firstErr;
}

void xlObjects::sweepSetAside(const Context& ctx) const {
    std::set<std::pair<std::string, std::string>> names;
    for (const auto& disk : getDisks()) {
        if (!disk || !disk->IsLocal()) continue;
        auto keys = disk->ListDir(tmpVolume, std::string(setAsideDir), -1, "");
        if (!keys.ok()) continue;
        for (const auto& key : *keys) {
            if (!HasSuffix(key, "/")) continue;
            const std::string keyDir = pathJoin(std::string(setAsideDir), std::string(TrimSuffix(key, "/")));
            auto ids = disk->ListDir(tmpVolume, keyDir, -1, "");
            if (!ids.ok()) continue;
            for (const auto& id : *ids) {
                auto name = setAsideName(*disk, pathJoin(keyDir, std::string(TrimSuffix(id, "/"))));
                if (!name.first.empty()) names.insert(std::move(name));
            }
        }
    }
    for (const auto& [bucket, object] : names) {
        if (ctx.Err()) return;
        ignoreError(settleSetAside(ctx, bucket, object).err, "the next sweep tries again");
    }
}

xlObjects::SettledSetAside xlObjects::settleSetAside(const Context& ctx, const std::string& bucket,
                                                     const std::string& object) const {
    // The write lock: superseded copies are removed as well.
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetLock(objectLockTimeout)) return {SetAsideOutcome::none, err};
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });
    const SetAsideOutcome outcome = restoreSetAside(ctx, bucket, object);
    Error err;
    if (outcome == SetAsideOutcome::superseded || outcome == SetAsideOutcome::unrecoverable) {
        err = clearSetAsideCopies(ctx, bucket, object);
    }
    return {outcome, err};
}

}  // namespace vorex
