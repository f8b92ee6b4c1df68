// Listing one directory of the local drive (ListDir) and the sorted walk of
// a volume (Walk).
//
// A walk's feeder runs only while someone takes its entries. When the caller
// stops reading (a listing page is full and the walk is parked for the next
// page), the feeder keeps its entry, gives its thread back and is started
// again when a receiver waits on the queue: thousands of parked walks cost
// memory, not threads. The tree walk under it is the resumable TreeWalkIter,
// so no second task and no queue of its own are needed. WalkBatches runs the
// same walk and hands its entries over in batches, for readers that take
// many in a row: one hand-over between tasks per batch instead of per entry.
//
// The drive and the volume are checked once, when the walk starts: a step of
// a walk lists and reads below the volume directory found then, so a listing
// of many objects costs one lookup per entry instead of three. Once the
// drive turns faulty, its later steps find nothing.
#include <algorithm>
#include <optional>

#include "base/parking_feeder.h"
#include "base/strings.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/posix_paths.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/tree_walk_iter.h"

namespace vorex {

struct posix::WalkState {
    std::shared_ptr<DriveRef> ref;
    std::shared_ptr<Signal> endWalk;
    std::string volume;
    std::string volDir;  // checked when the walk started
    std::string leafFile;
    readMetadataFunc readMetadata;
    TreeWalkIter iter;

    // The next FileInfo of the walk; none at its end or once the drive
    // handle is gone.
    std::optional<FileInfo> next() {
        std::optional<FileInfo> fi;
        onDrive([&](posix& d) { fi = nextOn(d); });
        return fi;
    }

    // The next walkBatchEntries entries, fewer at the end; none after it or
    // once the drive handle is gone.
    std::optional<std::vector<FileInfo>> nextBatch() {
        std::vector<FileInfo> batch;
        onDrive([&](posix& d) {
            batch.reserve(walkBatchEntries);
            while (batch.size() < walkBatchEntries) {
                auto fi = nextOn(d);
                if (!fi) break;
                batch.push_back(std::move(*fi));
            }
        });
        if (batch.empty()) return std::nullopt;
        return batch;
    }

    // Runs `step` on the drive, which cannot go away meanwhile; not at all
    // once the handle is gone.
    template <class F>
    void onDrive(F&& step) {
        posix* d;
        {
            std::lock_guard<std::mutex> l(ref->mu);
            d = ref->drive;
            if (d) ref->active++;
        }
        if (!d) return;  // the handle is gone: so is its walk
        struct Release {
            DriveRef& ref;
            ~Release() {
                {
                    std::lock_guard<std::mutex> l(ref.mu);
                    ref.active--;
                }
                ref.cv.notify_all();
            }
        } release{*ref};
        step(*d);
    }

    // Starts the feeder of this walk on a new queue of `capacity`, each
    // value made by `next`.
    template <class T>
    std::shared_ptr<Chan<T>> feed(const posix& d, size_t capacity, std::function<std::optional<T>()> next) const {
        auto results = MakeChan<T>(capacity);
        ParkingFeederOptions<T> o;
        o.next = std::move(next);
        o.end = endWalk;
        o.handOver = d.opts_.walkHandOver;
        o.clock = &d.clock_;
        // A walk whose handle is gone ends, also with an entry it made before.
        o.live = [ref = ref] {
            std::lock_guard<std::mutex> l(ref->mu);
            return ref->drive != nullptr;
        };
        o.onRun = [ref = ref](bool running) {
            {
                std::lock_guard<std::mutex> l(ref->mu);
                ref->feeding += running ? 1 : -1;
            }
            ref->cv.notify_all();
        };
        StartParkingFeeder(results, std::move(o));
        return results;
    }

    std::optional<FileInfo> nextOn(posix& d) {
        const ListDirFunc listDir = [&](const std::string&, const std::string& dir,
                                        const std::string& entryPrefix) {
            if (d.checkFaulty()) return std::vector<std::string>{};
            auto entries = d.counted(d.listDirAt(volDir, dir, -1, leafFile));
            if (!entries.ok()) return std::vector<std::string>{};
            std::sort(entries->begin(), entries->end());
            return filterMatchingPrefix(std::move(*entries), entryPrefix);
        };
        while (!endWalk->IsClosed()) {
            auto entry = iter.Next(listDir);
            if (!entry) return std::nullopt;
            if (HasSuffix(entry->entry, "/")) {
                // A recursive walk gives a directory only when it found it
                // empty: it is a directory object only if it still is once
                // no rename or delete below it is in flight.
                if (iter.Recursive() && !d.settledEmptyDir(PathClean(pathJoin(volDir, entry->entry)))) continue;
                FileInfo fi;
                fi.Volume = volume;
                fi.Name = std::move(entry->entry);
                fi.Mode = ModeDir;
                return fi;
            }
            // A half-written or removed object leaves the walk, not ends it.
            if (d.checkFaulty()) continue;
            auto buf = d.counted(d.readAllAt(volDir, pathJoin(entry->entry, leafFile)));
            if (!buf.ok()) continue;
            if (!readMetadata) {
                FileInfo fi;
                fi.Volume = volume;
                fi.Name = std::move(entry->entry);
                return fi;
            }
            auto fi = readMetadata(*buf, volume, entry->entry);
            if (!fi.ok()) continue;  // metadata that cannot be read is an object that cannot be listed
            return std::move(*fi);
        }
        return std::nullopt;
    }
};

Result<std::vector<std::string>> posix::ListDir(const std::string& volume, const std::string& dirPath,
                                                int count, const std::string& leafFile) {
    return counted([&]() -> Result<std::vector<std::string>> {
        auto volDir = openVolume(volume, VolLookup::Standard);
        if (!volDir.ok()) return volDir.err();
        return listDirAt(*volDir, dirPath, count, leafFile);
    }());
}

Result<std::vector<std::string>> posix::listDirAt(const std::string& volDir, const std::string& dirPath,
                                                  int count, const std::string& leafFile) {
    if (auto err = checkVolumePath(dirPath)) return err;
    const std::string dir = pathJoin(volDir, dirPath);
    if (!isPathUnder(volDir, dir)) return errInvalidArguments;
    auto entries = count > 0 ? readDirN(dir, count, sys_) : readDir(dir, sys_);
    if (!entries.ok()) return entries.err();
    if (!leafFile.empty()) {
        for (auto& entry : *entries) {
            // A directory holding the leaf file is an object, not a prefix.
            if (HasSuffix(entry, "/") && sys_.Stat(pathJoin(dir, entry, leafFile)).ok()) entry.pop_back();
        }
    }
    return entries;
}

Result<std::shared_ptr<posix::WalkState>> posix::startWalk(const std::string& volume, const std::string& dirPath,
                                                         const std::string& marker, bool recursive,
                                                         const std::string& leafFile, readMetadataFunc readMetadata,
                                                         std::shared_ptr<Signal>& endWalk) {
    auto volDir = openVolume(volume, VolLookup::Standard);
    if (!volDir.ok()) return volDir.err();
    if (auto err = checkVolumePath(dirPath)) return err;
    if (!endWalk) endWalk = std::make_shared<Signal>();
    return std::make_shared<WalkState>(WalkState{self_, endWalk, volume, *volDir, leafFile, std::move(readMetadata),
                                                 TreeWalkIter(volume, dirPath, marker, recursive)});
}

Result<WalkResults> posix::Walk(const std::string& volume, const std::string& dirPath,
                                const std::string& marker, bool recursive, const std::string& leafFile,
                                readMetadataFunc readMetadata, std::shared_ptr<Signal> endWalk) {
    return counted([&]() -> Result<WalkResults> {
        auto w = startWalk(volume, dirPath, marker, recursive, leafFile, std::move(readMetadata), endWalk);
        if (!w.ok()) return w.err();
        // Unbuffered: every entry is handed over only when the caller takes it.
        return (*w)->feed<FileInfo>(*this, 0, [w = *w] { return w->next(); });
    }());
}

Result<WalkBatchResults> posix::WalkBatches(const std::string& volume, const std::string& dirPath,
                                            const std::string& marker, bool recursive, const std::string& leafFile,
                                            readMetadataFunc readMetadata, std::shared_ptr<Signal> endWalk) {
    return counted([&]() -> Result<WalkBatchResults> {
        auto w = startWalk(volume, dirPath, marker, recursive, leafFile, std::move(readMetadata), endWalk);
        if (!w.ok()) return w.err();
        return (*w)->feed<std::vector<FileInfo>>(*this, walkBatchQueue, [w = *w] { return w->nextBatch(); });
    }());
}

}  // namespace vorex
